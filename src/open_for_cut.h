// Opening the file to cut: one run at a time per file, and a bounded wait
// for the run that holds it.
#pragma once

#include "cut_files.h"
#include "platform/open_file.h"

enum class OpenForCut { opened, cannot_read, wait_ran_out };

// Opens the file to cut (a regular file) and takes its lock, waiting for a
// bounded time while another run holds it, or while another run is between
// its two moves and the name is missing. Between tries the file is closed
// again, so that a waiting run never keeps open a file that the run it waits
// for is about to replace: Windows cannot replace a file held open.
// Sets input to the file opened, and files.input to its identity.
OpenForCut open_for_cut(CutFiles& files, platform::OpenFile& input);
