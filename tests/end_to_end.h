// What the end-to-end tests of every platform share: the demo file and the
// expectations of a cut and of a refusal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/runs.h"

namespace end_to_end {

inline const std::string kDemoHeader = test_support::bytes({0x00, 0x10, 0x40, 0x10});
inline const std::string kDemoReport = "START=1000 END=1040 SIZE=003f\n";

// What a cut of name, written as kDemoHeader + "body", leaves beside it.
inline test_support::Listing demo_cut_listing(const std::string& name = "f") {
  return {{name, test_support::describe_regular_file("body")},
          {name + ".bak", test_support::describe_regular_file(kDemoHeader + "body")}};
}

// Runs vorna expecting a refusal: status 1, message on standard error,
// expected_out on standard output, and the directory exactly as it was.
inline void expect_refusal(const test_support::TempDir& dir, const std::vector<std::string>& args,
                           const std::string& message, const std::string& expected_out = "",
                           const test_support::RunOptions& options = {}) {
  const test_support::Listing before = test_support::list_directory(dir.path());
  const test_support::RunResult result = test_support::run_vorna(dir.path(), args, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, test_support::as_text(message));
  EXPECT_EQ(result.out, test_support::as_text(expected_out));
  EXPECT_EQ(test_support::list_directory(dir.path()), before);
}

// Runs vorna on name expecting a completed cut: status 0, the report line,
// nothing on standard error.
inline void expect_cut(const test_support::TempDir& dir, const std::string& name,
                       const std::string& report, const test_support::RunOptions& options = {}) {
  const test_support::RunResult result = test_support::run_vorna(dir.path(), {name}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, test_support::as_text(report));
  EXPECT_EQ(result.err, "");
}

}  // namespace end_to_end
