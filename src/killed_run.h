// Finishing a run killed between its two moves (where no hard link can be
// made): the file already under the backup name, the whole body under the
// work name, and nothing under the name.
#pragma once

#include "cut_files.h"
#include "top_header.h"

enum class Finished {
  finished,          // the body is under the name, on disk
  not_synced,        // the body is under the name, but the directory's sync
                     // failed: the move may not last
  not_a_killed_run,  // nothing changed
};

// Where the name is missing, the backup name reaches a regular file and the
// work name holds a regular file no live run holds, with no other name,
// owned by this user or by the backup's owner, whose bytes are exactly the
// body the backup's header announces: moves the work file to the name
// (never replacing) and syncs the directory. header: the backup's, for the
// report line. not_a_killed_run, with nothing changed, anywhere else.
Finished finish_two_moves(const CutFiles& files, TopHeader& header);
