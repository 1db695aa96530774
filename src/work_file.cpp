#include "work_file.h"

#include "backup.h"
#include "leftover.h"
#include "top_header.h"

namespace {

// Makes the work file under its name, clearing a killed run's leftover
// from the name where it is taken.
std::FILE* create_named(const CutFiles& files, std::string_view body, std::FILE* input) {
  const char* name = files.work_name.c_str();
  std::FILE* work = platform::create_work_file(files.directory, name, input);
  if (work == nullptr && clear_work_name(files, body)) {
    work = platform::create_work_file(files.directory, name, input);
  }
  return work;
}

enum class Unnamed { named, unavailable, fill_failed, cannot_name };

// Fills an unnamed file and names it. unavailable where there are no
// unnamed files here, or no way to name one; cannot_name where the work name
// holds what is not a killed run's, or the link fails: nothing is left.
Unnamed make_unnamed(CutFiles& files, std::string_view body, std::FILE* input, WorkFile& work) {
  std::FILE* unnamed = platform::create_unnamed_work_file(files.directory);
  if (unnamed == nullptr) {
    return Unnamed::unavailable;
  }
  if (!platform::identify_open_file(unnamed, files.work)) {
    static_cast<void>(std::fclose(unnamed));
    return Unnamed::cannot_name;
  }
  if (!fill_work_file(body, input, unnamed)) {
    static_cast<void>(std::fclose(unnamed));
    return Unnamed::fill_failed;
  }
  const char* name = files.work_name.c_str();
  platform::LinkResult named = platform::name_unnamed_file(files.directory, unnamed, name);
  if (named == platform::LinkResult::exists && clear_work_name(files, body)) {
    named = platform::name_unnamed_file(files.directory, unnamed, name);
  }
  if (named != platform::LinkResult::linked) {
    static_cast<void>(std::fclose(unnamed));
    return named == platform::LinkResult::unavailable ? Unnamed::unavailable : Unnamed::cannot_name;
  }
  work.stream = unnamed;
  work.filled = true;
  return Unnamed::named;
}

}  // namespace

WorkFileResult make_work_file(CutFiles& files, std::string_view body, std::FILE* input,
                              WorkFile& work) {
  work = WorkFile{};
  switch (make_unnamed(files, body, input, work)) {
    case Unnamed::named:
      return WorkFileResult::made;
    case Unnamed::fill_failed:
      return WorkFileResult::fill_failed;
    case Unnamed::cannot_name:
      return WorkFileResult::cannot_make;
    case Unnamed::unavailable:
      break;
  }
  work.stream = create_named(files, body, input);
  if (work.stream == nullptr) {
    return WorkFileResult::cannot_make;
  }
  if (!platform::identify_open_file(work.stream, files.work)) {
    // Without its identity the work file cannot be told from another
    // program's file later, so it cannot be removed safely: it stays, empty
    // and held by no one once this run ends, for the next run to remove.
    static_cast<void>(std::fclose(work.stream));
    work.stream = nullptr;
    return WorkFileResult::cannot_make;
  }
  return WorkFileResult::made;
}

bool fill_work_file(std::string_view body, std::FILE* input, std::FILE* work) {
  platform::copy_storage_flags(input, work);
  return copy_body(body, work) && std::fflush(work) == 0 &&
         platform::copy_owner_and_mode(input, work) && platform::sync_to_disk(work) &&
         platform::sync_input(input);
}

void discard_work_file(std::FILE* work, const CutFiles& files) {
  // Removed while still open, so that this run holds it until it is gone;
  // the work file is thrown away, so how its closing went does not matter.
  remove_work_file(files);
  static_cast<void>(std::fclose(work));
}
