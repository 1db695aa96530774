// The crash sweep: vorna killed at each system call of a run in turn, in a
// fresh directory under parent each time, every state left checked, then a
// rerun (under the same strace_options) expected to finish the cut.
// no_link: the run cannot make hard links (strace_options say how), so the
// one state with the name missing between two moves is allowed, and
// finished by the rerun. A test's failures are its own.
#pragma once

#include <string>
#include <vector>

void run_crash_sweep(const std::vector<std::string>& strace_options, bool no_link,
                     const std::string& parent);
