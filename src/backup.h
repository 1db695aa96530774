// Keeping the uncut file: one run at a time per file, the backup probe before
// the work file is created, and the replacement that puts the body under the
// file's name while the uncut file stays under the backup name.
#pragma once

#include <cstdio>
#include <string_view>

#include "platform.h"

// The directory and the three names of one cut in it (entries, without a
// directory part), and the two files behind them.
struct CutFiles {
  // Opens the directory part as platform::Directory does; the names are
  // empty until set.
  explicit CutFiles(std::string_view directory_part) : directory(directory_part) {}

  platform::Directory directory;
  platform::Name name;
  platform::Name work_name;
  platform::Name backup_name;
  platform::FileIdentity input;  // the file that was opened and read
  platform::FileIdentity work;   // this run's work file
};

enum class OpenResult { opened, cannot_read, wait_ran_out };

// Opens the file to cut (a regular file) and takes its lock, waiting for a
// bounded time while another run holds it, or while another run is between
// its two moves and the name is missing. Between tries the file is closed
// again, so that a waiting run never keeps open a file that the run it waits
// for is about to replace: Windows cannot replace a file held open.
// Sets files.input to the identity of the file opened.
OpenResult open_for_cut(CutFiles& files, std::FILE*& input);

enum class ProbeResult {
  no_backup,        // nothing under the backup name: the run goes on
  killed_run_link,  // the name and the backup name are two names of the file
                    // being cut and no live run holds the work file, as a run
                    // killed right after linking them left it: that link is
                    // this run's backup
  backup_exists,    // the run ends; the backup message has been written
};

// Looks at the backup name. When the run must end, a work name that is only
// another name of the backup (left by a run killed just before removing it)
// is removed first: nothing is lost by that. Works on files.work unset.
ProbeResult probe_backup(const CutFiles& files);

// Removes the work file, but only while the work name still holds this run's
// own work file.
void remove_work_file(const CutFiles& files);

enum class ReplaceResult {
  replaced,     // the body is under the name, the uncut file under the backup name
  unchanged,    // the name holds what it held; no backup and no work file are left
  rolled_back,  // the second move failed; the uncut file is back, the work file removed
  left_apart,   // an undo or the last removal failed: nothing is lost, but the body,
                // the uncut file and any file another program saved stand under other
                // names than after a cut or a refusal (the uncut file at the backup
                // name, the body at the work name after the fallback's moves; or a cut
                // with the work name still a second name of the backup; or another
                // program's file back under the name with the uncut file kept as the
                // backup, where a file came out of the swap that was not the backup)
};

// The system calls of the replacement that tests replace, to reach every
// outcome.
struct ReplaceOperations {
  platform::LinkResult (*link_entry)(const platform::Directory& directory, const char* existing,
                                     const char* link_name);
  platform::ExchangeResult (*exchange_entries)(const platform::Directory& directory, const char* a,
                                               const char* b);
  bool (*move_no_replace)(const platform::Directory& directory, const char* from, const char* to);
};

inline constexpr ReplaceOperations kSystemOperations{
    platform::link_entry, platform::exchange_entries, platform::move_no_replace};

// Puts the synced work file under the name and keeps the file that was read
// under the backup name. backup_linked: the probe found the backup name
// already a second name of the file. input is the file read, whose lock
// keeps other runs out until the moves are done, and work the synced work
// file; both still open (or null, in tests) so that a file that a rename
// gives another id is still told by its stream. Where the
// name must be replaced by a plain rename (always on Windows, which cannot
// replace a file held open), platform::release_before_replacing is called
// right before that rename.
//
// Nothing is done when another program holds the file so that it cannot be
// replaced. The backup is first made a hard link to the name, then the work
// file and the name are exchanged in one step, so the name always holds a
// whole file.
// After the link and after the exchange the run checks that the file kept is
// the one it read; if another program saved the file meanwhile, everything
// is undone and that program's file stays under the name. Where no hard link
// can be made, the file moves to the backup name and the work file to the
// name with two renames that never replace; between them the name is empty
// for an instant. A backup is never replaced and nothing is ever lost.
ReplaceResult replace_with_backup(const CutFiles& files, bool backup_linked, std::FILE* input,
                                  std::FILE* work,
                                  const ReplaceOperations& operations = kSystemOperations);
