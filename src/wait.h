// Waiting for another run: one run at a time per file, and a bounded wait
// for the run that holds it.
#pragma once

#include <cstdio>

#include "cut_files.h"

enum class OpenResult { opened, cannot_read, wait_ran_out };

// Opens the file to cut (a regular file) and takes its lock, waiting for a
// bounded time while another run holds it, or while another run is between
// its two moves and the name is missing. Between tries the file is closed
// again, so that a waiting run never keeps open a file that the run it waits
// for is about to replace: Windows cannot replace a file held open.
// Sets files.input to the identity of the file opened.
OpenResult open_for_cut(CutFiles& files, std::FILE*& input);
