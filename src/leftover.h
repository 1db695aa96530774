// What a killed run leaves under the work name or the aside name: removed
// only where it is proven to be a killed run's work file.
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

// True when the bytes of leftover are exactly body: a work file that was
// whole and synced before any name changed. Reads as is_start_of_body.
bool is_whole_body(std::FILE* leftover, std::string_view body);

// Makes the work name free for this run's work file. Nothing there: free.
// A regular file no live run holds, that this user can read, that has no
// other name, is not the file being cut and whose bytes are the start of
// body is removed (remove_proven). False, with everything left as it was,
// for anything else. Call it while holding the lock on the file being cut,
// which every live run holds until its moves are done: a leftover no run
// holds open is then no live run's.
bool clear_work_name(const CutFiles& files, std::string_view body);

// The same for the aside name, where a run killed while removing a name
// leaves the file it was removing. Nothing but vorna puts a file there, so
// what is proven is removed by its name.
bool clear_aside_name(const CutFiles& files, std::string_view body);
