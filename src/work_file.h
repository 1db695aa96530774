// The work file's life: made, where the work name holds a killed run's
// leftover only after that is cleared; filled, whole, owned and on disk
// before any other name changes; removed again where the run cannot finish.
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

// Makes the work name free for this run's work file. Nothing there: free.
// A killed run's work file for body (is_killed_runs_work_file, input being
// the file cut) is moved to the aside name, never replacing, and removed
// only once proven there: the same file, alone (platform::alone_under_aside),
// its bytes read again still the start of body. False, with the leftover
// back under the work name (or left under the aside name, where the work
// name was taken meanwhile), for anything else. Call it while holding the
// lock on the file being cut, which every live run holds until its moves
// are done: a leftover no run holds open is then no live run's.
bool clear_work_name(const CutFiles& files, std::string_view body, std::FILE* input);

// The same for the aside name, where a run killed while removing a name
// leaves the file it was removing: proven where it is, and removed.
bool clear_aside_name(const CutFiles& files, std::string_view body, std::FILE* input);

// Removes this run's work file, but only while the work name still holds
// it (remove_proven). The holder closes it afterwards, so that this run
// holds it until it is gone.
void remove_work_file(const CutFiles& files);
