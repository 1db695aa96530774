// vorna run under strace (POSIX): whether strace can trace here, a run
// traced with faults injected or paused, and the system calls a run makes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/runs.h"

// For tests that run vorna under strace.
#define SKIP_WITHOUT_STRACE()                                                         \
  if (test_support::usable_strace().empty()) {                                        \
    GTEST_SKIP() << "strace is missing or may not trace here (ptrace not permitted)"; \
  }

namespace test_support {

// strace's path when it is installed and may trace processes here (ptrace
// is permitted); empty otherwise.
const std::string& usable_strace();

// What run_vorna or RunningVorna take to run vorna (options.binary, or the
// built one) under strace with its trace discarded: strace_options are
// strace's own (-e inject=...), args vorna's.
struct TracedRun {
  std::vector<std::string> args;
  RunOptions options;
};
TracedRun under_strace(const std::vector<std::string>& strace_options,
                       const std::vector<std::string>& args, RunOptions options = {});

// One system call of a run under strace: its name and the line strace wrote.
struct TracedCall {
  std::string name;
  std::string line;
};
// The system calls a normal run of vorna on name in dir makes, in order,
// under strace with strace_options.
std::vector<TracedCall> trace_system_calls(const std::string& dir, const std::string& name,
                                           const std::vector<std::string>& strace_options);

// strace's `when` for the call at place in such a trace: which call of its
// name it is, counted from 1 from the start of the process.
int occurrence_of(const std::vector<TracedCall>& calls, std::size_t place);

// Where vorna's own calls begin in such a trace, after the dynamic loader's
// (whose failures are not vorna's to handle): at its first look at its
// standard streams.
std::size_t first_call_of_vorna(const std::vector<TracedCall>& calls);

// Where among strace's lines vorna syncs the directory it opened (the
// first descriptor opened with O_DIRECTORY), in order.
std::vector<std::size_t> directory_syncs(const std::vector<std::string>& lines);

// How many times a normal run of vorna on name in dir makes each system
// call, under strace with strace_options.
std::map<std::string, int> count_system_calls(const std::string& dir, const std::string& name,
                                              const std::vector<std::string>& strace_options);

}  // namespace test_support
