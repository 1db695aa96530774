#include "leftover.h"

#include <algorithm>

#include "platform/leftover_look.h"
#include "platform/moves.h"
#include "platform/process.h"

namespace {

// zeros_unwritten: a zero byte where the body has another counts as not yet
// written; otherwise every byte must be the body's and none may be missing.
bool matches_body(std::FILE* leftover, std::string_view body, bool zeros_unwritten) {
  char chunk[512];
  std::size_t compared = 0;
  for (;;) {
    // One byte more than the body has left tells a longer file.
    const std::size_t wanted = std::min(sizeof chunk, body.size() - compared + 1);
    const std::size_t got = std::fread(chunk, 1, wanted, leftover);
    if (got > body.size() - compared) {
      return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] != body[compared + i] && !(zeros_unwritten && chunk[i] == '\0')) {
        return false;
      }
    }
    compared += got;
    if (got < wanted) {
      return std::ferror(leftover) == 0 && (zeros_unwritten || compared == body.size());
    }
  }
}

// A killed run's work file for body, as far as its look can tell (see
// clear_work_name).
bool is_killed_runs_work_file(const CutFiles& files, const platform::Leftover& leftover,
                              std::string_view body, std::FILE* input) {
  return leftover.kind == platform::LeftoverKind::readable && leftover.names == 1 &&
         leftover.identity != files.input && leftover.size <= body.size() &&
         platform::owned_as_work_file(files.directory, leftover.file.stream(), files.name.c_str(),
                                      input) &&
         is_start_of_body(leftover.file.stream(), body);
}

// Proves the leftover looked at, once it is under the aside name, and
// removes it there; anything else goes back under the work name where it
// was moved aside from there, tried twice, or stays aside where that name
// was taken meanwhile.
bool remove_if_proven_aside(const CutFiles& files, bool from_work_name, std::string_view body,
                            platform::Leftover& leftover) {
  const char* aside = files.aside_name.c_str();
  if (platform::alone_under_aside(files.directory, aside, leftover) &&
      std::fseek(leftover.file.stream(), 0, SEEK_SET) == 0 &&
      is_start_of_body(leftover.file.stream(), body)) {
    leftover.file.close();
    return platform::remove_entry(files.directory, aside);
  }
  const char* work_name = files.work_name.c_str();
  if (from_work_name &&
      platform::move_no_replace(files.directory, aside, work_name) != platform::MoveResult::moved) {
    static_cast<void>(platform::move_no_replace(files.directory, aside, work_name));
  }
  return false;
}

// Clears the work name, or the aside name, of a killed run's leftover.
// What the look tells is proven again where no other program looks: under
// the aside name, the work name's leftover moved there first (never
// replacing). Only then is it removed.
bool clear_leftover(const CutFiles& files, bool under_work_name, std::string_view body,
                    std::FILE* input) {
  const char* name = under_work_name ? files.work_name.c_str() : files.aside_name.c_str();
  platform::Leftover leftover = platform::look_at_leftover(files.directory, name);
  if (leftover.kind == platform::LeftoverKind::none) {
    return true;
  }
  if (!is_killed_runs_work_file(files, leftover, body, input)) {
    return false;
  }
  // Interrupts wait from the move aside until the file is removed or back:
  // a run ended in between would leave another program's file aside.
  platform::hold_interrupts();
  const platform::MoveResult aside =
      under_work_name ? platform::move_no_replace(files.directory, name, files.aside_name.c_str())
                      : platform::MoveResult::moved;
  // Removed meanwhile by someone else: the name is free all the same.
  const bool cleared = aside == platform::MoveResult::moved
                           ? remove_if_proven_aside(files, under_work_name, body, leftover)
                           : aside == platform::MoveResult::missing;
  platform::release_interrupts();
  return cleared;
}

// Moves name aside and removes it there where proof holds for the file
// found under the aside name; anything else goes back under name.
template <typename Proof>
RemovedName remove_proven(const CutFiles& files, const char* name, const Proof& proof) {
  RemovedName removed;
  const char* aside = files.aside_name.c_str();
  switch (platform::move_no_replace(files.directory, name, aside)) {
    case platform::MoveResult::moved:
      break;
    case platform::MoveResult::missing:
      removed.removal = Removal::missing;
      return removed;
    case platform::MoveResult::taken:
    case platform::MoveResult::failed:
      removed.removal = Removal::failed;
      return removed;
  }
  const std::optional<platform::FileIdentity> found =
      platform::identify_entry(files.directory, aside);
  if (found && proof(*found)) {
    removed.file = *found;
    removed.removal =
        platform::remove_entry(files.directory, aside) ? Removal::removed : Removal::failed;
    return removed;
  }
  removed.removal =
      platform::move_no_replace(files.directory, aside, name) == platform::MoveResult::moved
          ? Removal::other_file
          : Removal::left_aside;
  return removed;
}

}  // namespace

bool is_start_of_body(std::FILE* leftover, std::string_view body) {
  return matches_body(leftover, body, true);
}

bool is_whole_body(std::FILE* leftover, std::string_view body) {
  return matches_body(leftover, body, false);
}

bool clear_work_name(const CutFiles& files, std::string_view body, std::FILE* input) {
  return clear_leftover(files, true, body, input);
}

bool clear_aside_name(const CutFiles& files, std::string_view body, std::FILE* input) {
  return clear_leftover(files, false, body, input);
}

void remove_work_file(const CutFiles& files) {
  static_cast<void>(
      remove_proven(files, files.work_name.c_str(),
                    [&files](const platform::FileIdentity& found) { return found == files.work; }));
}

RemovedName remove_second_name_of_backup(const CutFiles& files, const char* name) {
  return remove_proven(files, name, [&files](const platform::FileIdentity& found) {
    return platform::identify_entry(files.directory, files.backup_name.c_str()) == found;
  });
}

void remove_killed_runs_names_of_backup(const CutFiles& files) {
  const std::optional<platform::FileIdentity> backup =
      platform::identify_entry(files.directory, files.backup_name.c_str());
  if (!backup) {
    return;
  }
  if (platform::identify_entry(files.directory, files.aside_name.c_str()) == *backup) {
    static_cast<void>(platform::remove_entry(files.directory, files.aside_name.c_str()));
  }
  if (platform::identify_entry(files.directory, files.work_name.c_str()) == *backup) {
    static_cast<void>(remove_second_name_of_backup(files, files.work_name.c_str()));
  }
}
