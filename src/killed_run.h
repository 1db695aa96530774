// Finishing a run killed between its two moves (where no hard link can be
// made): the file already under the backup name, the whole body under the
// work name, and nothing under the name.
#pragma once

#include "cut_files.h"
#include "top_header.h"

// Where the name is missing, the backup name reaches a regular file and the
// work name holds a regular file no live run holds, with no other name,
// whose bytes are exactly the body the backup's header announces: moves the
// work file to the name (never replacing) and syncs the directory. header:
// the backup's, for the report line. False, with nothing changed, anywhere
// else.
bool finish_two_moves(const CutFiles& files, TopHeader& header);
