#include "replace.h"

#include <optional>

#include "leftover.h"
#include "live_run.h"
#include "platform/open_file.h"

using platform::ExchangeResult;
using platform::FileIdentity;
using platform::LinkResult;
using platform::MoveResult;

namespace {

bool entry_is(const CutFiles& files, const char* name, const FileIdentity& identity) {
  return platform::identify_entry(files.directory, name) == identity;
}

// b is looked at last: where b is then removed, only what is put under it
// in the instant between that look and the removal can be taken for it.
bool same_entry(const CutFiles& files, const char* a, const char* b) {
  const std::optional<FileIdentity> entry = platform::identify_entry(files.directory, a);
  return entry && entry_is(files, b, *entry);
}

// found, what a name holds after this run renamed a file to it, is that
// file: by the identity read when it was opened, or, since a rename may
// give a file another id (FAT and exFAT on Windows, where the new name is
// longer), by the one the stream still open on it has now.
bool is_moved_file(const FileIdentity& found, const FileIdentity& opened, std::FILE* open) {
  return found == opened || (open != nullptr && platform::identify_open_file(open) == found);
}

// name reaches the file this run opened and read (input, where still open,
// follows it through a rename).
bool reaches_input(const CutFiles& files, const char* name, std::FILE* input) {
  const std::optional<FileIdentity> target = platform::identify_target(files.directory, name);
  return target && is_moved_file(*target, files.input, input);
}

// The backup name reaches the file that was read, so the file kept is the
// file that was cut.
bool backup_is_input(const CutFiles& files, std::FILE* input = nullptr) {
  return reaches_input(files, files.backup_name.c_str(), input);
}

// Puts the uncut file back under the name after the first of the two
// moves; never another program's save over the backup.
ReplaceResult move_back(const CutFiles& files, std::FILE* input,
                        const ReplaceOperations& operations, ReplaceResult after_undo) {
  if (!backup_is_input(files, input) ||
      operations.move_no_replace(files.directory, files.backup_name.c_str(), files.name.c_str()) !=
          MoveResult::moved) {
    return ReplaceResult::left_apart;
  }
  remove_work_file(files);
  return after_undo;
}

// Where no hard link can be made: two renames that never replace. Between
// them the name is empty for an instant.
ReplaceResult replace_by_two_moves(const CutFiles& files, std::FILE* input, std::FILE* work,
                                   const ReplaceOperations& operations) {
  // A file saved under the name since it was read stays there: nothing
  // moves. The first move goes through the input's own handle where the
  // system has one, so that a save in the instant after this look stays too.
  if (!reaches_input(files, files.name.c_str(), input) ||
      operations.move_open_file_no_replace(files.directory, files.name.c_str(), input,
                                           files.backup_name.c_str()) != MoveResult::moved) {
    remove_work_file(files);
    return ReplaceResult::unchanged;
  }
  const bool work_checked = entry_is(files, files.work_name.c_str(), files.work);
  if (!backup_is_input(files, input)) {
    // Another program saved its file over the backup since the first move
    // (or, by name, over the name in the instant before it): it stays, and
    // the body takes the name, where the work name still holds it. The cut
    // is not reported as done.
    if (work_checked) {
      static_cast<void>(
          operations.move_no_replace(files.directory, files.work_name.c_str(), files.name.c_str()));
    }
    return ReplaceResult::left_apart;
  }
  // Where another program put a file of its own under the work name, or
  // the second move fails, the uncut file goes back; another program's file
  // stays where it was put.
  if (!work_checked || operations.move_no_replace(files.directory, files.work_name.c_str(),
                                                  files.name.c_str()) != MoveResult::moved) {
    return move_back(files, input, operations,
                     work_checked ? ReplaceResult::rolled_back : ReplaceResult::unchanged);
  }
  // The cut is done when the name holds the body and the backup is still
  // the uncut file. A file renamed over the work name after the look above
  // was moved in place of the body: it stays, the uncut file stays the
  // backup, and the cut is not reported as done; nor where a file was saved
  // over the backup meanwhile.
  const std::optional<FileIdentity> body =
      platform::identify_entry(files.directory, files.name.c_str());
  return body && is_moved_file(*body, files.work, work) && backup_is_input(files, input)
             ? ReplaceResult::replaced
             : ReplaceResult::left_apart;
}

// The identity of the backup link this run made, which an undo removes
// while the backup name still holds it; none where the link was left by an
// earlier run and is kept, or where what stands under the backup name is
// another program's.
using OwnLink = std::optional<FileIdentity>;

// Takes back what the link path did before the exchange, or after it was
// exchanged back: this run's own backup link and the work file.
ReplaceResult undo_link(const CutFiles& files, const OwnLink& own_link) {
  if (own_link && entry_is(files, files.backup_name.c_str(), *own_link)) {
    static_cast<void>(platform::remove_entry(files.directory, files.backup_name.c_str()));
  }
  remove_work_file(files);
  return ReplaceResult::unchanged;
}

enum class LinkStep {
  linked,       // the backup name reaches the file read
  unavailable,  // no hard link can be made here: the two moves instead
  undone,       // the link failed or reached another file; nothing is left
};

// Makes the backup name a second name of the file under the name, then
// checks that it reaches the file that was read.
LinkStep link_backup(const CutFiles& files, const ReplaceOperations& operations,
                     OwnLink& own_link) {
  switch (operations.link_entry(files.directory, files.name.c_str(), files.backup_name.c_str())) {
    case LinkResult::linked:
      break;
    case LinkResult::unavailable:
      return LinkStep::unavailable;
    case LinkResult::exists:
    case LinkResult::failed:
      remove_work_file(files);
      return LinkStep::undone;
  }
  // The link is this run's own while it reaches the file read, or the file
  // under the name (saved there just before the link); anything else under
  // the backup name was put there by another program since, and stays.
  const std::optional<FileIdentity> linked =
      platform::identify_entry(files.directory, files.backup_name.c_str());
  if (linked && (*linked == files.input || entry_is(files, files.name.c_str(), *linked))) {
    own_link = linked;
  }
  if (!own_link || !(*own_link == files.input || backup_is_input(files))) {
    // The link reaches another file than the one read: the file under the
    // name was replaced during the cut.
    static_cast<void>(undo_link(files, own_link));
    return LinkStep::undone;
  }
  return LinkStep::linked;
}

// Where the file system cannot swap two names (Windows cannot at all), the
// work file is renamed over the name. The rename takes the name's hold on
// the file read, so the backup is looked at right before it: a file saved
// over the backup since the link would otherwise leave the uncut file with
// no name. Windows cannot replace a file held open, so the input is let go
// first.
ReplaceResult replace_by_plain_rename(const CutFiles& files, HeldFiles& held,
                                      const OwnLink& own_link) {
  if (!backup_is_input(files, held.input.stream())) {
    return undo_link(files, own_link);
  }
  if (platform::kInputClosedBeforeReplacing) {
    held.input.close();
  }
  if (!platform::move_replacing(files.directory, files.work_name.c_str(), files.name.c_str())) {
    return undo_link(files, own_link);
  }
  // What was moved may be another program's file, put over the work file
  // after its check, and what is under the backup name another program's
  // save, made in the instant before the rename: then the cut is not
  // reported as done. The input may be closed by now, so the backup is
  // told by the identity read when it was opened.
  return entry_is(files, files.name.c_str(), files.work) && backup_is_input(files)
             ? ReplaceResult::replaced
             : ReplaceResult::left_apart;
}

// After the exchange, what came out under the work name must be the file
// kept as the backup, and the backup still the file read. The work name is
// then only a second name of the backup, or gone already, removed by
// another program; it is removed only while it is still the backup's
// (looked at once the name is aside, so that a file saved over the backup
// meanwhile is not left the only copy). The backup is followed only where
// it is a symbolic link (the file was given as one).
ReplaceResult check_after_exchange(const CutFiles& files, const ReplaceOperations& operations) {
  const RemovedName removed = remove_second_name_of_backup(files, files.work_name.c_str());
  const Removal removal = removed.removal;
  bool backup_kept = false;
  switch (removal) {
    case Removal::removed:
      backup_kept = removed.file == files.input || backup_is_input(files);
      break;
    case Removal::missing:
      backup_kept =
          entry_is(files, files.backup_name.c_str(), files.input) || backup_is_input(files);
      break;
    case Removal::failed:
    case Removal::left_aside:
      // The work name could not be removed: the cut is done but not tidy,
      // the state a run killed here leaves, which the next run tidies before
      // it is refused by the backup. Or another program's file came out of
      // the swap and the work name was taken before it could go back: it
      // stays under the aside name.
      return ReplaceResult::left_apart;
    case Removal::other_file:
      break;
  }
  if (removal != Removal::other_file) {
    // A file under the name other than this run's body was saved there by
    // another program just after the swap, or put over the work file just
    // before it, which cannot be told apart. It stays, the backup holds the
    // uncut file, but the cut is not reported as done.
    return backup_kept && entry_is(files, files.name.c_str(), files.work)
               ? ReplaceResult::replaced
               : ReplaceResult::left_apart;
  }
  // Another file came out under the work name: another program saved the
  // file just before the swap, or put a file under the work name just after
  // it, which cannot be told apart. That file goes back under the name,
  // untouched, and the backup stays, so that neither program's file is
  // lost. Where the swap back fails, the body stays under the name, the
  // other program's file under the work name and the uncut file under the
  // backup name.
  if (operations.exchange_entries(files.directory, files.work_name.c_str(), files.name.c_str()) ==
      ExchangeResult::exchanged) {
    remove_work_file(files);
  }
  return ReplaceResult::left_apart;
}

}  // namespace

ProbeResult probe_backup(const CutFiles& files) {
  // Only nothing at all under the backup name lets the run go on.
  if (platform::entry_state(files.directory, files.backup_name.c_str()) ==
      platform::EntryState::missing) {
    return ProbeResult::no_backup;
  }
  if (same_entry(files, files.name.c_str(), files.backup_name.c_str()) && backup_is_input(files) &&
      !held_by_live_run(files.directory, files.work_name.c_str())) {
    return ProbeResult::killed_run_link;
  }
  // A run killed after its swap leaves a second name of the backup under
  // the work name, or under the aside name: nothing is lost by removing
  // either.
  remove_killed_runs_names_of_backup(files);
  return ProbeResult::backup_exists;
}

ReplaceResult replace_with_backup(const CutFiles& files, bool backup_linked, HeldFiles& held,
                                  const ReplaceOperations& operations) {
  // Checked before the work file was made; again here, since the copy and
  // the syncs leave time for a directory's mode or a file's flags to change
  // (or, on Windows, for another program to open the file), and a link this
  // run could not remove again must never be made.
  if (!platform::can_be_replaced(files.directory, files.name.c_str(), files.input,
                                 held.input.stream())) {
    remove_work_file(files);
    return ReplaceResult::unchanged;
  }
  OwnLink own_link;
  if (!backup_linked) {
    switch (link_backup(files, operations, own_link)) {
      case LinkStep::linked:
        break;
      case LinkStep::unavailable:
        return replace_by_two_moves(files, held.input.stream(), held.work.stream(), operations);
      case LinkStep::undone:
        return ReplaceResult::unchanged;
    }
  }
  if (!entry_is(files, files.work_name.c_str(), files.work)) {
    // Whatever else was put under the work name is left there.
    return undo_link(files, own_link);
  }
  switch (
      operations.exchange_entries(files.directory, files.work_name.c_str(), files.name.c_str())) {
    case ExchangeResult::exchanged:
      return check_after_exchange(files, operations);
    case ExchangeResult::unsupported:
      return replace_by_plain_rename(files, held, own_link);
    case ExchangeResult::failed:
      break;
  }
  return undo_link(files, own_link);
}
