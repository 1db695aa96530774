#include "work_file.h"

#include "leftover.h"
#include "removal.h"
#include "top_header.h"

namespace {

// Proves the leftover looked at, once it is under the aside name, and
// removes it there; anything else goes back under name (moved: it was
// moved aside from there), tried twice, or stays aside where name was taken
// meanwhile.
bool remove_if_proven_aside(const CutFiles& files, const char* name, bool moved,
                            std::string_view body, LeftoverLook& look) {
  const char* aside = files.aside_name.c_str();
  if (platform::alone_under_aside(files.directory, aside, look.found) &&
      std::fseek(look.found.stream, 0, SEEK_SET) == 0 &&
      is_start_of_body(look.found.stream, body)) {
    look.close();
    return platform::remove_entry(files.directory, aside);
  }
  if (moved && !platform::move_no_replace(files.directory, aside, name)) {
    static_cast<void>(platform::move_no_replace(files.directory, aside, name));
  }
  return false;
}

// Clears name (the work name or the aside name) of a killed run's leftover.
// What the look tells is proven again where no other program looks: under
// the aside name, the work name's leftover moved there first (never
// replacing). Only then is it removed.
bool clear_leftover(const CutFiles& files, const char* name, std::string_view body,
                    std::FILE* input) {
  LeftoverLook look(files.directory, name);
  if (look.found.kind == platform::LeftoverKind::none) {
    return true;
  }
  if (!is_killed_runs_work_file(files, look.found, body, input)) {
    return false;
  }
  const bool moved = name != files.aside_name.c_str();
  // Interrupts wait from the move aside until the file is removed or back:
  // a run ended in between would leave another program's file aside.
  platform::hold_interrupts();
  bool cleared = false;
  if (moved && !platform::move_no_replace(files.directory, name, files.aside_name.c_str())) {
    // Removed meanwhile by someone else: the name is free all the same.
    cleared = platform::entry_state(files.directory, name) == platform::EntryState::missing;
  } else {
    cleared = remove_if_proven_aside(files, name, moved, body, look);
  }
  platform::release_interrupts();
  return cleared;
}

// Makes the work file under its name, clearing a killed run's leftover
// from the name where it is taken.
std::FILE* create_named(const CutFiles& files, std::string_view body, std::FILE* input) {
  const char* name = files.work_name.c_str();
  std::FILE* work = platform::create_work_file(files.directory, name, input);
  if (work == nullptr && clear_work_name(files, body, input)) {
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
  if (named == platform::LinkResult::exists && clear_work_name(files, body, held.input)) {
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

bool clear_work_name(const CutFiles& files, std::string_view body, std::FILE* input) {
  return clear_leftover(files, files.work_name.c_str(), body, input);
}

bool clear_aside_name(const CutFiles& files, std::string_view body, std::FILE* input) {
  return clear_leftover(files, files.aside_name.c_str(), body, input);
}

void remove_work_file(const CutFiles& files) {
  static_cast<void>(remove_proven(files, files.work_name.c_str(), &files.work));
}
