// A work file left by a run that was killed: what stands under the work
// name is removed only where removing it loses nothing.
#pragma once

#include <cstdio>
#include <string_view>

#include "cut_files.h"

// True when the bytes of leftover are the start of body, the empty file
// included: what a run killed while copying this body leaves. A byte that is
// zero where the body's is not counts as not yet written, as a power cut
// during the copy can leave it. Reads at most the body's length plus one
// byte.
bool is_start_of_body(std::FILE* leftover, std::string_view body);

// Makes the work name free for this run's work file. Nothing there: free. A
// regular file no live run holds, which is not the file being cut, is
// removed when it has other names left (its data stays under them), or
// when its bytes are the start of body; where this user may not open it,
// when it belongs to the superuser or to this user and is no larger than
// body. False, with everything left as it was, for anything else. Call it
// while holding the lock on the file being cut, which every live run holds
// until its moves are done: a leftover no run holds open is then no live
// run's.
bool clear_work_name(const CutFiles& files, std::string_view body);

// Creates this run's work file (platform::create_work_file). Only where
// that fails is the work name looked at, cleared as above, and the work
// file made again. Null when it cannot be made.
std::FILE* make_work_file(const CutFiles& files, std::string_view body, std::FILE* input);
