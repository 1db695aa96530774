#include "backup.h"

#include <chrono>

#include "messages.h"

using platform::ExchangeResult;
using platform::FileIdentity;
using platform::LinkResult;

namespace {

// A cut takes milliseconds, so a run that waits this long for another one
// has met something stuck. Measured on a clock no one can set back.
constexpr std::chrono::seconds kLongestWait{10};
// A name missing or changing under the open is looked at again this many
// times, a pause apart.
constexpr int kChangingNameLooks = 3;

bool entry_is(const CutFiles& files, const char* name, const FileIdentity& identity) {
  FileIdentity entry;
  return platform::identify_entry(files.directory, name, entry) && entry == identity;
}

// b is looked at last: where b is then removed, only what is put under it
// in the instant between that look and the removal can be taken for it.
bool same_entry(const CutFiles& files, const char* a, const char* b) {
  FileIdentity entry;
  return platform::identify_entry(files.directory, a, entry) && entry_is(files, b, entry);
}

// Takes back what the link path did before the exchange, or after it was
// exchanged back: the backup link this run made (own_link, null when the
// link was left by an earlier run and is kept) and the work file.
ReplaceResult undo_link(const CutFiles& files, const FileIdentity* own_link) {
  if (own_link != nullptr && entry_is(files, files.backup_name.c_str(), *own_link)) {
    platform::remove_entry(files.directory, files.backup_name.c_str());
  }
  remove_work_file(files);
  return ReplaceResult::unchanged;
}

// Puts the file back under the name after the first of the two moves.
ReplaceResult move_back(const CutFiles& files, const ReplaceOperations& operations,
                        ReplaceResult after_undo) {
  if (!operations.move_no_replace(files.directory, files.backup_name.c_str(), files.name.c_str())) {
    return ReplaceResult::left_apart;
  }
  remove_work_file(files);
  return after_undo;
}

// found, what a name holds after this run renamed a file to it, is that
// file: by the identity read when it was opened, or, since a rename may
// give a file another id (FAT and exFAT on Windows, where the new name is
// longer), by the one the stream still open on it has now.
bool is_moved_file(const FileIdentity& found, const FileIdentity& opened, std::FILE* open) {
  FileIdentity now;
  return found == opened ||
         (open != nullptr && platform::identify_open_file(open, now) && found == now);
}

// The backup name reaches the file this run opened and read (input, where
// still open, follows it through a rename), so the file kept is the file
// that was cut.
bool backup_is_input(const CutFiles& files, std::FILE* input = nullptr) {
  FileIdentity target;
  return platform::identify_target(files.directory, files.backup_name.c_str(), target) &&
         is_moved_file(target, files.input, input);
}

// Where no hard link can be made: two renames that never replace. Between
// them the name is empty for an instant.
ReplaceResult replace_by_two_moves(const CutFiles& files, std::FILE* input, std::FILE* work,
                                   const ReplaceOperations& operations) {
  if (!operations.move_no_replace(files.directory, files.name.c_str(), files.backup_name.c_str())) {
    remove_work_file(files);
    return ReplaceResult::unchanged;
  }
  // Another program saved the file during the cut, or put a file of its own
  // under the work name: the file goes back, and the other program's file
  // stays where it was put.
  if (!backup_is_input(files, input) || !entry_is(files, files.work_name.c_str(), files.work)) {
    return move_back(files, operations, ReplaceResult::unchanged);
  }
  if (!operations.move_no_replace(files.directory, files.work_name.c_str(), files.name.c_str())) {
    return move_back(files, operations, ReplaceResult::rolled_back);
  }
  // A file renamed over the work name after the look above was moved in
  // place of the body: it stays, the uncut file stays the backup, and the
  // cut is not reported as done. Nor is it where a file was saved over the
  // backup meanwhile, which is then not the uncut file.
  FileIdentity body;
  return platform::identify_entry(files.directory, files.name.c_str(), body) &&
                 is_moved_file(body, files.work, work) && backup_is_input(files, input)
             ? ReplaceResult::replaced
             : ReplaceResult::left_apart;
}

// Another run is between its two moves where no hard link can be made: the
// name is missing for an instant, the file already under the backup name
// and that run's work file alive. Waited for like its lock.
bool in_two_move_window(const CutFiles& files) {
  return !platform::entry_exists(files.directory, files.name.c_str()) &&
         platform::entry_exists(files.directory, files.backup_name.c_str()) &&
         platform::held_by_live_run(files.directory, files.work_name.c_str());
}

}  // namespace

OpenResult open_for_cut(CutFiles& files, std::FILE*& input) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  int changing_name_looks = 0;
  for (;;) {
    switch (platform::open_regular_file(files.directory, files.name.c_str(), input, files.input)) {
      case platform::OpenFileResult::opened:
        if (platform::try_lock_exclusive(input) != platform::LockResult::held_elsewhere) {
          return OpenResult::opened;
        }
        static_cast<void>(std::fclose(input));
        input = nullptr;
        break;
      case platform::OpenFileResult::busy:
        // Held by another program as a lock would hold it.
        break;
      case platform::OpenFileResult::missing:
      case platform::OpenFileResult::changed:
        // A name may be missing, or hold another file than the one looked
        // at, only for an instant: between another run's two moves, or
        // while another run renames its body over it (a file system through
        // FUSE may not reopen a file renamed away). It is looked at again a
        // few times before the run gives up.
        if (!in_two_move_window(files) && ++changing_name_looks > kChangingNameLooks) {
          return OpenResult::cannot_read;
        }
        break;
      case platform::OpenFileResult::not_regular:
      case platform::OpenFileResult::failed:
        if (!in_two_move_window(files)) {
          return OpenResult::cannot_read;
        }
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return OpenResult::wait_ran_out;
    }
    platform::pause_briefly();
  }
}

ProbeResult probe_backup(const CutFiles& files) {
  if (!platform::entry_exists(files.directory, files.backup_name.c_str())) {
    return ProbeResult::no_backup;
  }
  if (same_entry(files, files.name.c_str(), files.backup_name.c_str()) && backup_is_input(files) &&
      !platform::held_by_live_run(files.directory, files.work_name.c_str())) {
    return ProbeResult::killed_run_link;
  }
  if (same_entry(files, files.backup_name.c_str(), files.work_name.c_str())) {
    platform::remove_entry(files.directory, files.work_name.c_str());
  }
  messages::write_message(messages::backup_exists);
  return ProbeResult::backup_exists;
}

void remove_work_file(const CutFiles& files) {
  if (entry_is(files, files.work_name.c_str(), files.work)) {
    platform::remove_entry(files.directory, files.work_name.c_str());
  }
}

ReplaceResult replace_with_backup(const CutFiles& files, bool backup_linked, std::FILE* input,
                                  std::FILE* work, const ReplaceOperations& operations) {
  if (!platform::can_be_replaced(files.directory, files.name.c_str(), files.input, input)) {
    remove_work_file(files);
    return ReplaceResult::unchanged;
  }
  FileIdentity link_made;
  const FileIdentity* own_link = nullptr;
  if (!backup_linked) {
    switch (operations.link_entry(files.directory, files.name.c_str(), files.backup_name.c_str())) {
      case LinkResult::linked:
        break;
      case LinkResult::unavailable:
        return replace_by_two_moves(files, input, work, operations);
      case LinkResult::exists:
      case LinkResult::failed:
        remove_work_file(files);
        return ReplaceResult::unchanged;
    }
    // The link is this run's own while it reaches the file read, or the
    // file under the name (saved there just before the link); anything else
    // under the backup name was put there by another program since, and
    // stays.
    if (platform::identify_entry(files.directory, files.backup_name.c_str(), link_made) &&
        (link_made == files.input || entry_is(files, files.name.c_str(), link_made))) {
      own_link = &link_made;
    }
    if (own_link == nullptr || !(link_made == files.input || backup_is_input(files))) {
      // The file under the name was replaced during the cut.
      return undo_link(files, own_link);
    }
  }

  if (!entry_is(files, files.work_name.c_str(), files.work)) {
    // Something else was put under the work name; it is left there.
    return undo_link(files, own_link);
  }
  switch (
      operations.exchange_entries(files.directory, files.work_name.c_str(), files.name.c_str())) {
    case ExchangeResult::exchanged:
      break;
    case ExchangeResult::unsupported:
      // The file system cannot swap two names (Windows cannot at all): a
      // plain rename, right after the check that the backup is the file
      // that was read. A file held open cannot be replaced on Windows.
      platform::release_before_replacing(input);
      if (platform::move_replacing(files.directory, files.work_name.c_str(), files.name.c_str())) {
        // What was moved may be another program's file, put over the work
        // file after its check: then the body is not under the name.
        return entry_is(files, files.name.c_str(), files.work) ? ReplaceResult::replaced
                                                               : ReplaceResult::left_apart;
      }
      return undo_link(files, own_link);
    case ExchangeResult::failed:
      return undo_link(files, own_link);
  }

  // What came out under the work name must be the file kept as the backup.
  // The backup is looked at last, so that a file saved over it in the
  // meantime is not left as the only backup; it is followed only where it
  // is a symbolic link (the file was given as one).
  // The work name is only a second name of the backup now, or gone already,
  // removed by another program.
  FileIdentity work_entry;
  FileIdentity backup_entry;
  const bool work_there =
      platform::identify_entry(files.directory, files.work_name.c_str(), work_entry);
  const bool backup_kept =
      platform::identify_entry(files.directory, files.backup_name.c_str(), backup_entry) &&
      (backup_entry == files.input || backup_is_input(files));
  const bool work_is_backup = work_there && work_entry == backup_entry;
  if ((work_is_backup || !platform::entry_exists(files.directory, files.work_name.c_str())) &&
      backup_kept) {
    // Where it cannot be removed, the cut is done but not tidy: the state a
    // run killed here leaves, which the next run tidies before it is refused
    // by the backup.
    const bool tidy = !work_is_backup ||
                      platform::remove_entry(files.directory, files.work_name.c_str()) ||
                      !platform::entry_exists(files.directory, files.work_name.c_str());
    // A file under the name other than this run's body was saved there by
    // another program just after the swap, or put over the work file just
    // before it, which cannot be told apart. It stays, the backup holds the
    // uncut file, but the cut is not reported as done.
    return tidy && entry_is(files, files.name.c_str(), files.work) ? ReplaceResult::replaced
                                                                   : ReplaceResult::left_apart;
  }
  // Another file came out under the work name: another program saved the
  // file just before the swap, or put a file under the work name just after
  // it, which cannot be told apart. That file goes back under the name,
  // untouched, and the backup stays, so that neither program's file is lost.
  if (operations.exchange_entries(files.directory, files.work_name.c_str(), files.name.c_str()) !=
      ExchangeResult::exchanged) {
    // The body stays under the name, the other program's file under the
    // work name and the uncut file under the backup name: nothing is lost.
    return ReplaceResult::left_apart;
  }
  remove_work_file(files);
  return ReplaceResult::left_apart;
}
