#include "pause_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/background.h"
#include "support/traces.h"

using test_support::RunningVorna;
using test_support::TempDir;

namespace {

// The calls that name a file or act on one, where another program's or
// user's change can fall between two steps.
const std::set<std::string> kFileSystemCalls = {
    "openat",   "newfstatat", "statx", "flock",     "linkat", "renameat2",
    "renameat", "unlinkat",   "fsync", "fdatasync", "fchown", "fchmod",
};

// Long enough for the test to act, short enough for a sweep of hundreds.
constexpr int kPauseMicroseconds = 200000;

}  // namespace

std::vector<PausePoint> file_system_call_points(
    const std::function<void(const TempDir& dir)>& make_fixture,
    const std::vector<std::string>& args, const std::vector<std::string>& strace_options) {
  const TempDir dir;
  make_fixture(dir);
  const auto calls = test_support::trace_system_calls(dir.path(), args.front(), strace_options);
  const std::size_t vorna_begins = test_support::first_call_of_vorna(calls);
  std::map<std::string, int> occurrences;
  std::vector<PausePoint> points;
  for (std::size_t place = 0; place < calls.size(); ++place) {
    const int occurrence = ++occurrences[calls[place].name];
    if (place >= vorna_begins && kFileSystemCalls.count(calls[place].name) != 0) {
      points.push_back({calls[place].name, occurrence, points.size(), calls[place].line});
    }
  }
  return points;
}

void at_every_file_system_call(
    const std::function<void(const TempDir& dir)>& make_fixture,
    const std::vector<std::string>& args,
    const std::function<void(const TempDir& dir, const PausePoint& point)>& change,
    const std::function<void(const TempDir& dir, const PausePoint& point,
                             const test_support::RunResult& result)>& check,
    const std::vector<std::string>& strace_options) {
  const std::vector<PausePoint> points =
      file_system_call_points(make_fixture, args, strace_options);
  ASSERT_FALSE(points.empty());
  for (const PausePoint& point : points) {
    SCOPED_TRACE(point.name() + ": " + point.line);
    // A sanitizer's runtime may make a call of the same name more or fewer
    // times in one run than in another, so that a run now and then ends
    // before the count is reached; it is run again. So is a run whose pause
    // ended before the change was made (a machine busy enough to hold the
    // test back that long), with a longer pause.
    constexpr int kTries = 4;
    int pause_microseconds = kPauseMicroseconds;
    for (int tried = 1;; ++tried) {
      TempDir dir;
      make_fixture(dir);
      // strace keeps only the last injection into one call: a pause at a
      // call the options already fail joins their injection instead, and
      // pauses each of those calls; the one waited for is still this one.
      const std::string delay = ":delay_enter=" + std::to_string(pause_microseconds);
      std::vector<std::string> options = strace_options;
      const auto injected = std::find_if(options.begin(), options.end(), [&point](const auto& o) {
        return o.rfind("inject=" + point.call + ":", 0) == 0;
      });
      if (injected != options.end()) {
        *injected += delay;
      } else {
        options.insert(options.end(), {"-e", "inject=" + point.call + delay +
                                                 ":when=" + std::to_string(point.occurrence)});
      }
      auto run = test_support::under_strace(options, args);
      run.options.pause->occurrence = point.occurrence;
      run.options.pause->expected_line = point.line;
      RunningVorna vorna(dir.path(), run.args, run.options);
      if (!vorna.wait_for_pause()) {
        vorna.finish();
        ASSERT_LT(tried, kTries) << "the run never came to this call, or took another way";
        continue;
      }
      change(dir, point);
      if (!vorna.still_paused()) {
        vorna.finish();
        ASSERT_LT(tried, kTries) << "the change never fell inside the pause";
        pause_microseconds *= 4;
        continue;
      }
      check(dir, point, vorna.finish());
      break;
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}
