// vorna paused at one file system call of a run at a time (strace's
// delay_enter) while the test acts in the directory as another program or
// user could at that instant, so that every window between two steps of a
// run is played out, the same way every time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/runs.h"

struct PausePoint {
  std::string call;       // the system call's name
  int occurrence = 0;     // which of its calls in the whole process, from 1, as strace counts
  std::size_t place = 0;  // its place among the file system calls of vorna's own run
  std::string line;       // what strace wrote for it in a run left alone
  std::string name() const { return call + "#" + std::to_string(occurrence); }
};

// The file system calls that vorna itself (after the dynamic loader) makes
// in a run with args, in a directory make_fixture fills, in order, under
// strace with strace_options (faults that steer the run down one path).
std::vector<PausePoint> file_system_call_points(
    const std::function<void(const test_support::TempDir& dir)>& make_fixture,
    const std::vector<std::string>& args, const std::vector<std::string>& strace_options = {});

// Runs vorna (args, in a fresh directory make_fixture fills, under strace
// with strace_options) once for each of those points, paused there while
// change acts, and hands what the run gave to check. Stops at the first
// point whose check fails.
void at_every_file_system_call(
    const std::function<void(const test_support::TempDir& dir)>& make_fixture,
    const std::vector<std::string>& args,
    const std::function<void(const test_support::TempDir& dir, const PausePoint& point)>& change,
    const std::function<void(const test_support::TempDir& dir, const PausePoint& point,
                             const test_support::RunResult& result)>& check,
    const std::vector<std::string>& strace_options = {});
