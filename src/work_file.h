// The work file: the body, whole, owned and on disk, under the work name
// before any other name changes.
#pragma once

#include <cstdio>
#include <string_view>

#include "cut_files.h"

enum class WorkFileResult {
  made,         // work is open and locked under the work name; files.work set
  fill_failed,  // the body could not be written, given its owner and mode or
                // synced: nothing is left
  cannot_make,  // no work file can be made, or the work name holds what is
                // not a killed run's: nothing is left
};

struct WorkFile {
  std::FILE* stream = nullptr;
  bool filled = false;  // already holds the whole body, synced (fill_work_file)
};

// Where the file system allows, an unnamed file is filled and only then
// named: a run ended before that leaves nothing at all. Elsewhere the work
// file is made empty under the work name, left for fill_work_file. A
// leftover under the work name is cleared (clear_work_name) only where the
// name is found taken.
WorkFileResult make_work_file(CutFiles& files, std::string_view body, std::FILE* input,
                              WorkFile& work);

// Gives the empty work file the input's storage flags, writes every byte of
// body to it, then gives it the input's owner, mode and attributes, and
// syncs it and the input: the body and the file it replaces are
// both on disk before either gets a new name.
bool fill_work_file(std::string_view body, std::FILE* input, std::FILE* work);

// Takes back this run's work file, named or not, and closes it.
void discard_work_file(std::FILE* work, const CutFiles& files);
