// vorna when a system call fails: each call of a run that can fail, at each
// of its occurrences, is made to fail with each error it may give (strace's
// fault injection), and one rule is held over every outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expected_messages.h"
#include "test_support.h"

using test_support::bytes;
using test_support::counting_bytes;
using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunResult;
using test_support::TempDir;
using test_support::under_strace;
using test_support::write_file;

namespace {

const std::string kUncut = bytes({0x00, 0x10, 0x00, 0x28}) + counting_bytes(0x1900);
const std::string kBody = kUncut.substr(4, 0x1800);

// The calls a run makes that can fail, and the errors each may give there.
const std::map<std::string, std::vector<std::string>> kLikelyErrors = {
    {"openat", {"EIO", "EACCES", "EPERM", "ENOSPC", "EDQUOT", "EINTR"}},
    {"newfstatat", {"EIO", "EACCES"}},
    {"statx", {"EIO", "ENOSYS"}},
    {"flock", {"EIO", "ENOLCK", "EINTR"}},
    {"read", {"EIO", "EINTR"}},
    {"write", {"EIO", "ENOSPC", "EDQUOT", "EINTR"}},
    {"fchown", {"EIO", "EPERM", "ENOSYS"}},
    {"fchmod", {"EIO", "EPERM", "ENOSYS"}},
    {"fgetxattr", {"EIO", "EOPNOTSUPP", "ENOSYS"}},
    {"fremovexattr", {"EIO", "EOPNOTSUPP", "EPERM"}},
    {"fsync", {"EIO", "ENOSPC", "EDQUOT"}},
    {"fdatasync", {"EIO", "ENOSPC"}},
    {"linkat", {"EIO", "EPERM", "EMLINK", "EXDEV", "ENOSPC", "EACCES", "EOPNOTSUPP"}},
    {"renameat2", {"EIO", "EINVAL", "ENOSYS", "EPERM", "EACCES", "EXDEV", "ENOSPC"}},
    {"unlinkat", {"EIO", "EPERM", "EACCES"}},
    {"close", {"EIO", "EINTR"}},
};

// Errors that only say "not here": the run takes the documented way round
// and cuts. The work file is made owner-only, no wider than the file's 0644,
// and vorna runs as the file's owner.
const std::set<std::pair<std::string, std::string>> kNotSupportedHere = {
    {"linkat", "EPERM"},         {"linkat", "EMLINK"},    {"linkat", "EOPNOTSUPP"},
    {"renameat2", "EINVAL"},     {"renameat2", "ENOSYS"}, {"fchown", "EPERM"},
    {"fchown", "ENOSYS"},        {"fchmod", "ENOSYS"},    {"fchmod", "EPERM"},
    {"fgetxattr", "EOPNOTSUPP"}, {"fgetxattr", "ENOSYS"}, {"fremovexattr", "EOPNOTSUPP"},
    {"flock", "ENOLCK"},         {"flock", "EINTR"},      {"statx", "ENOSYS"},
};

// How many times each call is made by vorna itself, after the dynamic
// loader (whose failures are not vorna's to handle): from its first look
// at its standard streams on.
std::map<std::string, std::pair<int, int>> calls_of_a_run() {
  TempDir dir;
  TempDir trace_dir;
  write_file(dir / "f", kUncut);
  const auto traced = under_strace({"-o", trace_dir / "trace"}, {"f"});
  run_vorna(dir.path(), traced.args, traced.options);
  std::map<std::string, std::pair<int, int>> calls;  // name -> (before main, in vorna)
  bool in_vorna = false;
  std::istringstream trace(read_file(trace_dir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    const std::string name = line.substr(0, line.find('('));
    in_vorna = in_vorna || line.rfind("fcntl(0, F_GETFD)", 0) == 0;
    auto& count = calls[name];
    ++(in_vorna ? count.second : count.first);
  }
  return calls;
}

// The body's descriptor and whether its fsync succeeded, from a trace.
bool body_synced(const std::string& trace) {
  std::istringstream lines(trace);
  std::string body_fd;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"f.$$$\", O_WRONLY|O_CREAT|O_EXCL") != std::string::npos) {
      body_fd = line.substr(line.rfind('=') + 2);
    } else if (!body_fd.empty() && line.rfind("fsync(" + body_fd + ")", 0) == 0) {
      return line.find("= 0") != std::string::npos && line.find("INJECTED") == std::string::npos;
    }
  }
  return false;
}

TEST(ErrorSweep, EveryFailingCallGivesACompleteCutOrOneMessageAndNothingLost) {
  SKIP_WITHOUT_STRACE();
  const Listing cut{{"f", describe_regular_file(kBody)}, {"f.bak", describe_regular_file(kUncut)}};
  // Where the file system cannot change modes, the body keeps the work
  // file's own, owner-only: no wider than the file's.
  const Listing cut_no_wider{{"f", describe_regular_file(kBody, 0600)},
                             {"f.bak", describe_regular_file(kUncut)}};
  const std::set<std::string> messages{expected::kCannotRead, expected::kBackupExists,
                                       expected::kCannotWrite, expected::kCannotReplace};
  int points = 0;
  std::map<std::string, std::vector<std::string>> outcomes;  // outcome -> points
  for (const auto& [call, count] : calls_of_a_run()) {
    const auto errors = kLikelyErrors.find(call);
    if (errors == kLikelyErrors.end()) {
      continue;
    }
    for (int occurrence = 1; occurrence <= count.second; ++occurrence) {
      for (const std::string& error : errors->second) {
        const std::string point = call + "#" + std::to_string(occurrence) + " " + error;
        SCOPED_TRACE(point);
        ++points;
        TempDir dir;
        TempDir trace_dir;
        write_file(dir / "f", kUncut);
        const Listing before = list_directory(dir.path());
        const auto traced = under_strace({"-o", trace_dir / "trace", "-e",
                                          "inject=" + call + ":error=" + error +
                                              ":when=" + std::to_string(count.first + occurrence)},
                                         {"f"});
        const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
        ASSERT_EQ(result.signal, 0) << result.err;
        if (result.exit_status == 0) {
          outcomes["cut"].push_back(point);
          EXPECT_EQ(result.err, "");
          EXPECT_EQ(list_directory(dir.path()), call == "fchmod" ? cut_no_wider : cut);
          EXPECT_TRUE(body_synced(read_file(trace_dir / "trace")))
              << "a cut without a durable body";
          continue;
        }
        ASSERT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(messages.count(result.err), 1U) << "not one message: " << result.err;
        EXPECT_EQ(kNotSupportedHere.count({call, error}), 0U)
            << "refused where the error only means \"not here\"";
        if (list_directory(dir.path()) == before) {
          outcomes["refused, nothing changed"].push_back(point);
          continue;
        }
        // Left as a killed run leaves it: the next run finishes the cut, or
        // finds it done and only tidies up.
        outcomes["refused, finished by the next run"].push_back(point);
        const RunResult rerun = run_vorna(dir.path(), {"f"});
        EXPECT_TRUE(rerun.exit_status == 0 ||
                    (rerun.exit_status == 1 && rerun.err == expected::kBackupExists))
            << rerun.err;
        EXPECT_EQ(list_directory(dir.path()), cut);
      }
    }
  }
  std::printf("%d failing calls:\n", points);
  for (const auto& [outcome, at] : outcomes) {
    std::printf("  %zu %s", at.size(), outcome.c_str());
    if (at.size() < 20) {
      for (const std::string& point : at) {
        std::printf(" | %s", point.c_str());
      }
    }
    std::printf("\n");
  }
}

}  // namespace
