// The work file: made, where the work name holds a killed run's leftover
// only after that is cleared (leftover.h, which also removes it where the
// run cannot finish); filled, whole, owned and on disk before any other
// name changes.
#pragma once

#include <cstdio>
#include <string_view>

#include "cut_files.h"
#include "held_files.h"

enum class WorkFileResult {
  made_filled,  // held.work is open and locked under the work name, already
                // holding the whole body, owned and synced; files.work set
  made_empty,   // the same, but empty: fill_work_file comes next
  fill_failed,  // the body could not be written, given its owner and mode or
                // synced: nothing is left
  cannot_make,  // no work file can be made, or the work name holds what is
                // not a killed run's: nothing is left
};

// Where the file system allows, an unnamed file is filled and only then
// named: a run ended before that leaves nothing at all. Elsewhere the work
// file is made empty under the work name. A leftover under the work name is
// cleared (clear_work_name) only where the name is found taken.
WorkFileResult make_work_file(CutFiles& files, std::string_view body, HeldFiles& held);

// Gives the empty work file the input's storage flags, writes every byte of
// body to it, then gives it the input's owner, mode and attributes, and
// syncs it and the input: the body and the file it replaces are both on
// disk before either gets a new name.
bool fill_work_file(std::string_view body, std::FILE* input, std::FILE* work);
