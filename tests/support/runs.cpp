// Running vorna, one run or several at once, on every platform.
#include "support/runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "expected_messages.h"

namespace test_support {

std::string as_text(const std::string& s) {
#ifdef _WIN32
  std::string text;
  for (const char c : s) {
    // Each line feed gets a carriage return before it, so "a\nb" becomes "a\r\nb".
    if (c == '\n') {
      text += '\r';
    }
    text += c;
  }
  return text;
#else
  return s;
#endif
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  // Measured by the clock, not by polls, which a loaded machine slows.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The condition is asked before the clock is read, so a timeout of 0 still asks once, and each
    // sleep is followed by one more ask before giving up.
    if (condition()) {
      return true;
    }
    if (Clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RunResult run_vorna(const std::string& dir, const std::vector<std::string>& args,
                    const RunOptions& options) {
  return start_vorna(dir, args, options)();
}

std::vector<RunResult> run_vorna_together(const std::string& dir,
                                          const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::function<RunResult()>> runs;
  for (const auto& args : calls) {
    // Every run starts before any is waited for, so they overlap; results come back in the order
    // of calls.
    runs.push_back(start_vorna(dir, args));
  }
  std::vector<RunResult> results;
  for (const auto& finish : runs) {
    results.push_back(finish());
  }
  return results;
}

void expect_two_runs_at_once_cut_once(const TwoRunsAtOnce& runs) {
  for (int pair = 0; pair < runs.pairs; ++pair) {
    SCOPED_TRACE(pair);
    // A pointer lets either constructor be chosen at run time, since TempDir can be neither copied
    // nor moved.
    const std::unique_ptr<TempDir> dir =
        runs.parent.empty() ? std::make_unique<TempDir>() : std::make_unique<TempDir>(runs.parent);
    write_file(*dir / "f", runs.uncut);
    const std::string& second =
        runs.second_names[static_cast<std::size_t>(pair) % runs.second_names.size()];
    SCOPED_TRACE(second);
    int cuts = 0;
    for (const RunResult& result : run_vorna_together(dir->path(), {{"f"}, {second}})) {
      if (result.exit_status == 0) {
        ++cuts;
        EXPECT_EQ(result.out, as_text(runs.report));
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, as_text(expected::kBackupExists));
        EXPECT_EQ(result.out, "");
      }
    }
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(list_directory(dir->path()), runs.cut(*dir));
    // HasFailure counts every failure of the current test so far, so one made before this call
    // also stops after the first pair.
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
}

}  // namespace test_support
