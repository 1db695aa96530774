// The step of a look for a name's own spelling that the tests of
// directory_windows.cpp reach into, to change the folder in that very
// instant.
#pragma once

namespace platform::windows {

// Called at each step of a look for a name's own spelling in its folder
// (0: before the listing, 1: after it, 2: between the looks at the two
// names), so that a test can change the folder in that very instant.
// Null outside tests.
extern void (*name_look_pause)(int step);
void name_look_paused(int step);

}  // namespace platform::windows
