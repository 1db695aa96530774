// vorna when a system call fails: each call of a run that can fail, at each
// of its occurrences, is made to fail with each error it may give (strace's
// fault injection), and one rule is held over every outcome.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expected_messages.h"
#include "sample_file.h"
#include "support/files.h"
#include "support/rules.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunResult;
using test_support::same_file;
using test_support::TempDir;
using test_support::under_strace;
using test_support::write_file;

namespace {

using sample::kBody;
using sample::kUncut;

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
    {"renameat", {"EIO", "EPERM", "EACCES", "ENOSPC"}},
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

// Errors that must refuse the cut: the body, its mode or its access list
// might otherwise not be what the file had, or not be on disk.
const std::set<std::string> kMustRefuse = {
    "fgetxattr#1 EIO", "fremovexattr#1 EIO", "fchmod#1 EIO",    "fsync#1 EIO",
    "fsync#1 ENOSPC",  "fsync#1 EDQUOT",     "fdatasync#1 EIO", "fdatasync#1 ENOSPC",
};

// How many times each call is made by vorna itself, after the dynamic
// loader (whose failures are not vorna's to handle): from its first look
// at its standard streams on.
std::map<std::string, std::pair<int, int>> calls_of_a_run(const std::vector<std::string>& path) {
  TempDir dir;
  write_file(dir / "f", kUncut);
  const auto calls = test_support::trace_system_calls(dir.path(), "f", path);
  const std::size_t vorna_begins = test_support::first_call_of_vorna(calls);
  std::map<std::string, std::pair<int, int>> counts;  // name -> (before main, in vorna)
  for (std::size_t place = 0; place < calls.size(); ++place) {
    auto& count = counts[calls[place].name];
    ++(place < vorna_begins ? count.first : count.second);
  }
  return counts;
}

// Whether call (fsync, fchmod) on the last work file made (unnamed, or
// under the work name where an unnamed one could not be named) succeeded,
// from a trace.
bool last_work_file_call_succeeded(const std::string& trace, const std::string& call) {
  std::istringstream lines(trace);
  std::string body_fd;
  bool succeeded = false;
  for (std::string line; std::getline(lines, line);) {
    if ((line.rfind("openat(", 0) == 0 && line.find("O_TMPFILE") != std::string::npos) ||
        line.find("\"f.$$$\", O_WRONLY|O_CREAT|O_EXCL") != std::string::npos) {
      body_fd = line.substr(line.rfind('=') + 2);
      succeeded = false;
    } else if (!body_fd.empty() && (line.rfind(call + "(" + body_fd + ",", 0) == 0 ||
                                    line.rfind(call + "(" + body_fd + ")", 0) == 0)) {
      succeeded =
          line.find("= 0") != std::string::npos && line.find("INJECTED") == std::string::npos;
    }
  }
  return succeeded;
}

// Whether every fsync of the directory the run opened succeeded, from a
// trace: a cut must be on disk.
bool every_directory_sync_succeeded(const std::string& trace) {
  std::istringstream text(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  for (const std::size_t place : test_support::directory_syncs(lines)) {
    if (lines[place].find("= 0") == std::string::npos ||
        lines[place].find("INJECTED") != std::string::npos) {
      return false;
    }
  }
  return true;
}

// What a refusal may leave other than the directory as it was, each a state
// the manual page names and the next run finishes: the name and the backup two
// names of the uncut file (a link not known to be this run's own is never
// removed), the cut done with the work name (or the aside name its removal
// goes through) a second name of the backup, the cut done but not seen to
// be, or an empty work file whose identity could not be read.
const char* named_refusal_state(const TempDir& dir, const Listing& listing) {
  const std::string uncut = describe_regular_file(kUncut);
  const Listing two_names{{"f", uncut}, {"f.bak", uncut}};
  if (listing == two_names && same_file(dir, "f", "f.bak")) {
    return "the name and the backup two names of the uncut file";
  }
  // The swap made, but the name not seen to hold the body afterwards, or
  // the directory not synced.
  if (listing == Listing{{"f", describe_regular_file(kBody)}, {"f.bak", uncut}}) {
    return "cut, but not seen to be, or not synced";
  }
  // Made under its name, its identity could not be read: without it the
  // file cannot be proven this run's, so it is not removed by name; no run
  // holds it once this one has ended, and the next run removes it.
  if (listing == Listing{{"f", uncut}, {"f.$$$", describe_regular_file("", 0600)}}) {
    return "an empty work file no run holds";
  }
  for (const char* extra : {"f.$$$", "f.$$-"}) {
    const Listing cut_with_extra_name{
        {"f", describe_regular_file(kBody)}, {extra, uncut}, {"f.bak", uncut}};
    if (listing == cut_with_extra_name && same_file(dir, extra, "f.bak")) {
      return extra == std::string("f.$$$") ? "cut, the work name a second name of the backup"
                                           : "cut, the aside name a second name of the backup";
    }
  }
  return nullptr;
}

// Runs the sweep on the replacement path that path (strace's options)
// makes vorna take, skipping the call that path already fails.
void sweep_errors(const std::vector<std::string>& path, const std::string& failed_by_path) {
  if (test_support::usable_strace().empty()) {
    GTEST_SKIP() << "strace is missing or may not trace here (ptrace not permitted)";
  }
  const Listing cut{{"f", describe_regular_file(kBody)}, {"f.bak", describe_regular_file(kUncut)}};
  // Where the file system cannot change modes, the body keeps the work
  // file's own, owner-only: no wider than the file's.
  const Listing cut_no_wider{{"f", describe_regular_file(kBody, 0600)},
                             {"f.bak", describe_regular_file(kUncut)}};
  const std::set<std::string> messages{expected::kCannotRead, expected::kBackupExists,
                                       expected::kCannotWrite, expected::kCannotReplace};
  int points = 0;
  std::map<std::string, std::vector<std::string>> outcomes;  // outcome -> points
  for (const auto& [call, count] : calls_of_a_run(path)) {
    const auto errors = kLikelyErrors.find(call);
    if (errors == kLikelyErrors.end() || call == failed_by_path) {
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
        std::vector<std::string> options{"-o", trace_dir / "trace", "-e",
                                         "inject=" + call + ":error=" + error +
                                             ":when=" + std::to_string(count.first + occurrence)};
        options.insert(options.end(), path.begin(), path.end());
        const auto traced = under_strace(options, {"f"});
        const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
        ASSERT_EQ(result.signal, 0) << result.err;
        if (result.exit_status == 0) {
          outcomes["cut"].push_back(point);
          EXPECT_EQ(result.err, "");
          const std::string trace = read_file(trace_dir / "trace");
          EXPECT_EQ(list_directory(dir.path()),
                    last_work_file_call_succeeded(trace, "fchmod") ? cut : cut_no_wider);
          EXPECT_TRUE(last_work_file_call_succeeded(trace, "fsync"))
              << "a cut without a durable body";
          EXPECT_TRUE(every_directory_sync_succeeded(trace)) << "a cut whose names may not last";
          EXPECT_EQ(kMustRefuse.count(point), 0U) << "a failure taken for success";
          continue;
        }
        ASSERT_EQ(result.exit_status, 1) << result.err;
        EXPECT_EQ(messages.count(result.err), 1U) << "not one message: " << result.err;
        EXPECT_EQ(kNotSupportedHere.count({call, error}), 0U)
            << "refused where the error only means \"not here\"";
        Listing after = list_directory(dir.path());
        if (after == before) {
          outcomes["refused, nothing changed"].push_back(point);
          continue;
        }
        EXPECT_EQ(test_support::whole_file_fault(after, {kUncut, kBody, {"f.$$$", "f.$$-"}}), "");
        const char* state = named_refusal_state(dir, after);
        ASSERT_NE(state, nullptr) << "refused, leaving " << ::testing::PrintToString(after);
        outcomes[std::string("refused, leaving ") + state].push_back(point);
        const bool name_held_body = test_support::holds(after["f"], kBody);
        const RunResult rerun = run_vorna(dir.path(), {"f"});
        EXPECT_EQ(test_support::rerun_fault(name_held_body, rerun, list_directory(dir.path()), cut),
                  "");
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

TEST(ErrorSweep, LinkAndExchange) { sweep_errors({}, ""); }

TEST(ErrorSweep, NoHardLinksTwoMoves) {
  sweep_errors({"-e", "inject=linkat:error=EPERM"}, "linkat");
}

TEST(ErrorSweep, NoExchangeAPlainRename) {
  sweep_errors({"-e", "inject=renameat2:error=EINVAL"}, "renameat2");
}

}  // namespace
