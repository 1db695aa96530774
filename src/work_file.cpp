#include "work_file.h"

#include "leftover.h"
#include "platform/open_file.h"
#include "platform/work_file.h"
#include "top_header.h"

namespace {

// Makes the work file under its name, clearing a killed run's leftover
// from the name where it is taken.
platform::OpenFile create_named(const CutFiles& files, std::string_view body, std::FILE* input) {
  const char* name = files.work_name.c_str();
  platform::OpenFile work = platform::create_work_file(files.directory, name, input);
  if (!work.is_open() && clear_work_name(files, body, input)) {
    work = platform::create_work_file(files.directory, name, input);
  }
  return work;
}

// Sets files.work to the identity of the work file just made. Without it
// the work file cannot be told from another program's file later, so it
// cannot be removed safely: false, with the work file let go.
bool identify_work_file(CutFiles& files, HeldFiles& held) {
  const std::optional<platform::FileIdentity> work =
      platform::identify_open_file(held.work.stream());
  if (!work) {
    held.work.close();
    return false;
  }
  files.work = *work;
  return true;
}

enum class Unnamed { named, unavailable, fill_failed, cannot_name };

// Fills an unnamed file and names it. unavailable where there are no
// unnamed files here, or no way to name one; cannot_name where the work name
// holds what is not a killed run's, or the link fails: nothing is left.
Unnamed make_unnamed(CutFiles& files, std::string_view body, HeldFiles& held) {
  held.work = platform::create_unnamed_work_file(files.directory);
  if (!held.work.is_open()) {
    return Unnamed::unavailable;
  }
  if (!identify_work_file(files, held)) {
    return Unnamed::cannot_name;
  }
  if (!fill_work_file(body, held.input.stream(), held.work.stream())) {
    held.work.close();
    return Unnamed::fill_failed;
  }
  const char* name = files.work_name.c_str();
  platform::LinkResult named =
      platform::name_unnamed_file(files.directory, held.work.stream(), name);
  if (named == platform::LinkResult::exists && clear_work_name(files, body, held.input.stream())) {
    named = platform::name_unnamed_file(files.directory, held.work.stream(), name);
  }
  if (named != platform::LinkResult::linked) {
    held.work.close();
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
  held.work = create_named(files, body, held.input.stream());
  if (!held.work.is_open()) {
    return WorkFileResult::cannot_make;
  }
  // A named work file whose identity cannot be had stays, empty and held
  // by no one once this run ends, for the next run to remove.
  return identify_work_file(files, held) ? WorkFileResult::made_empty : WorkFileResult::cannot_make;
}

bool fill_work_file(std::string_view body, std::FILE* input, std::FILE* work) {
  platform::copy_storage_flags(input, work);
  return copy_body(body, work) && std::fflush(work) == 0 &&
         platform::copy_what_the_body_keeps(input, work) && platform::sync_to_disk(work) &&
         platform::sync_input(input);
}
