// Keeping the uncut file: the backup probe before the work file is created,
// and the replacement that puts the body under the file's name while the
// uncut file stays under the backup name.
#pragma once

#include <cstdio>

#include "cut_files.h"
#include "held_files.h"
#include "platform/directory.h"
#include "platform/moves.h"

enum class ProbeResult {
  no_backup,        // nothing under the backup name: the run goes on
  killed_run_link,  // the name and the backup name are two names of the file
                    // being cut and no live run holds the work file, as a run
                    // killed right after linking them left it: that link is
                    // this run's backup
  backup_exists,    // something else is under the backup name: the run ends
};

// Looks at the backup name. When the run must end, a work name or aside
// name that is only another name of the backup (left by a run killed just
// before removing it) is removed first: nothing is lost by that. Works on
// files.work unset.
ProbeResult probe_backup(const CutFiles& files);

enum class ReplaceResult {
  replaced,     // the body is under the name, the uncut file under the backup name
  unchanged,    // the name holds what it held; no backup this run made and no work file
                // are left (a killed run's link is kept as it was)
  rolled_back,  // the second move failed; the uncut file is back, the work file removed
  left_apart,   // an undo or the last removal failed, or a file came out of the swap
                // that was not the backup: nothing is lost, but names hold other files
                // than after a cut or a refusal (doc/design.md lists each state)
};

// The system calls of the replacement, which tests override to reach every
// outcome; this class itself makes the system's.
class ReplaceOperations {
 public:
  virtual ~ReplaceOperations() = default;

  virtual platform::LinkResult link_entry(const platform::Directory& directory,
                                          const char* existing, const char* link_name) const {
    return platform::link_entry(directory, existing, link_name);
  }
  virtual platform::ExchangeResult exchange_entries(const platform::Directory& directory,
                                                    const char* a, const char* b) const {
    return platform::exchange_entries(directory, a, b);
  }
  virtual platform::MoveResult move_no_replace(const platform::Directory& directory,
                                               const char* from, const char* to) const {
    return platform::move_no_replace(directory, from, to);
  }
  virtual platform::MoveResult move_open_file_no_replace(const platform::Directory& directory,
                                                         const char* from, std::FILE* file,
                                                         const char* to) const {
    return platform::move_open_file_no_replace(directory, from, file, to);
  }
};

// Puts the synced work file under the name and keeps the file that was read
// under the backup name, in one of three ways:
// - the backup made a hard link to the name (unless backup_linked: the probe
//   found it one already), then the work file and the name exchanged in one
//   step, so that the name always holds a whole file;
// - where names cannot be exchanged (always on Windows), the link made the
//   same way, then the work file renamed over the name (the input closed
//   first where platform::kInputClosedBeforeReplacing);
// - where no hard link can be made, two renames that never replace: the
//   file to the backup name (looked at right before, and moved through its
//   own handle on Windows), the work file to the name. Between them the
//   name is empty for an instant. Only the uncut file is ever moved back: a
//   file found under the backup name after the first move is another
//   program's save over it, which stays, and the body takes the name.
// Nothing is done where the name could no longer be given back
// (platform::can_be_replaced). A file another program saved under the name,
// or put under the work name, during the cut makes the run take its own
// steps back where it is found before the exchange or the second move; where
// it is found after, it stays, the uncut file stays the backup, and the
// result is left_apart. A backup is never replaced. Only a plain rename
// (here, or in platform::move_no_replace where the file system lacks the
// flag) can replace a file: one saved in the instant before it.
//
// held: the file read, whose lock keeps other runs out until the moves are
// done, and the synced work file; both still open (or closed, in tests) so
// that a file to which a rename gives another id is still told by its
// stream. The input is closed here only where it must be for the rename
// (platform::kInputClosedBeforeReplacing).
ReplaceResult replace_with_backup(const CutFiles& files, bool backup_linked, HeldFiles& held,
                                  const ReplaceOperations& operations = ReplaceOperations());
