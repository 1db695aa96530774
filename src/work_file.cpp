#include "work_file.h"

#include "leftover.h"
#include "removal.h"
#include "top_header.h"

namespace {

// How a proven leftover goes: moved aside and checked first
// (remove_proven), or removed by its name, where nothing else can be put.
enum class Removing { proven, by_name };

// Clears name (the work name or the aside name) of a killed run's leftover.
bool clear_leftover(const CutFiles& files, const char* name, std::string_view body,
                    Removing removing) {
  const LeftoverLook look(files.directory, name);
  if (look.found.kind == platform::LeftoverKind::none) {
    return true;
  }
  // Looked at once more right before it is removed, so that a file written
  // to since its bytes were compared is left alone.
  if (!is_killed_runs_work_file(files, look.found, body) ||
      !platform::leftover_unchanged(files.directory, name, look.found)) {
    return false;
  }
  if (removing == Removing::by_name) {
    return platform::remove_entry(files.directory, name);
  }
  const Removal removal = remove_proven(files, name, &look.found.identity);
  return removal == Removal::removed || removal == Removal::missing;
}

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
Unnamed make_unnamed(CutFiles& files, std::string_view body, HeldFiles& held) {
  held.work = platform::create_unnamed_work_file(files.directory);
  if (held.work == nullptr) {
    return Unnamed::unavailable;
  }
  if (!platform::identify_open_file(held.work, files.work)) {
    held.close_work();
    return Unnamed::cannot_name;
  }
  if (!fill_work_file(body, held.input, held.work)) {
    held.close_work();
    return Unnamed::fill_failed;
  }
  const char* name = files.work_name.c_str();
  platform::LinkResult named = platform::name_unnamed_file(files.directory, held.work, name);
  if (named == platform::LinkResult::exists && clear_work_name(files, body)) {
    named = platform::name_unnamed_file(files.directory, held.work, name);
  }
  if (named != platform::LinkResult::linked) {
    held.close_work();
    return named == platform::LinkResult::unavailable ? Unnamed::unavailable : Unnamed::cannot_name;
  }
  return Unnamed::named;
}

}  // namespace

WorkFileResult make_work_file(CutFiles& files, std::string_view body, HeldFiles& held) {
  switch (make_unnamed(files, body, held)) {
    case Unnamed::named:
      return WorkFileResult::made_filled;
    case Unnamed::fill_failed:
      return WorkFileResult::fill_failed;
    case Unnamed::cannot_name:
      return WorkFileResult::cannot_make;
    case Unnamed::unavailable:
      break;
  }
  held.work = create_named(files, body, held.input);
  if (held.work == nullptr) {
    return WorkFileResult::cannot_make;
  }
  if (!platform::identify_open_file(held.work, files.work)) {
    // Without its identity the work file cannot be told from another
    // program's file later, so it cannot be removed safely: it stays, empty
    // and held by no one once this run ends, for the next run to remove.
    held.close_work();
    return WorkFileResult::cannot_make;
  }
  return WorkFileResult::made_empty;
}

bool fill_work_file(std::string_view body, std::FILE* input, std::FILE* work) {
  platform::copy_storage_flags(input, work);
  return copy_body(body, work) && std::fflush(work) == 0 &&
         platform::copy_what_the_body_keeps(input, work) && platform::sync_to_disk(work) &&
         platform::sync_input(input);
}

bool clear_work_name(const CutFiles& files, std::string_view body) {
  return clear_leftover(files, files.work_name.c_str(), body, Removing::proven);
}

bool clear_aside_name(const CutFiles& files, std::string_view body) {
  return clear_leftover(files, files.aside_name.c_str(), body, Removing::by_name);
}

void remove_work_file(const CutFiles& files) {
  static_cast<void>(remove_proven(files, files.work_name.c_str(), &files.work));
}
