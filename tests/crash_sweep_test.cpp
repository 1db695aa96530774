// vorna killed at every system call of a run: whatever instant it dies at,
// the file is never lost or misplaced, and running it again finishes the
// cut. strace's fault injection kills the run at the entry of the Kth call
// of each name.
#include "crash_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "sample_file.h"
#include "support/files.h"
#include "support/rules.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::exists;
using test_support::list_directory;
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

// Names what the directory holds after a killed run, or says what is wrong
// with it: the sweeps' rule (test_support::whole_file_fault), and besides,
// the work name a prefix of the body or another name of the backup, the
// aside name another name of the backup on its way out. name_may_be_missing
// allows the one state where the uncut file is the backup and the whole
// body the work file.
std::string state_after_kill(const TempDir& dir, bool name_may_be_missing) {
  const std::string fault = test_support::whole_file_fault(
      list_directory(dir.path()), {kUncut, kBody, {"f.$$$", "f.$$-"}, name_may_be_missing});
  if (!fault.empty()) {
    return fault;
  }
  if (exists(dir / "f.$$-")) {
    return exists(dir / "f.$$$") || !same_file(dir, "f.$$-", "f.bak") || !exists(dir / "f") ||
                   read_file(dir / "f") != kBody
               ? "the aside name is not only another name of the backup beside the cut"
               : "body under the name, aside name another name of the backup";
  }
  const bool has_name = exists(dir / "f");
  const bool has_backup = exists(dir / "f.bak");
  const bool has_work = exists(dir / "f.$$$");
  const std::string name = has_name ? read_file(dir / "f") : "";
  std::string work;
  if (has_work) {
    work = read_file(dir / "f.$$$");
    const bool backup_name = has_backup && same_file(dir, "f.$$$", "f.bak");
    if (!backup_name && kBody.compare(0, work.size(), work) != 0) {
      return "the work file is neither a prefix of the body nor the backup";
    }
    if (backup_name) {
      return has_name && name == kBody ? "body under the name, work name another name of the backup"
                                       : "work name another name of the backup, name wrong";
    }
  }
  if (!has_name) {
    return has_backup && work == kBody
               ? "name missing: uncut file as backup, whole body as work file"
               : "the name is missing, and not between the two moves";
  }
  if (name == kUncut) {
    if (has_backup) {
      if (!same_file(dir, "f", "f.bak")) {
        return "the name holds a copy of the backup";
      }
      return has_work ? "name and backup one file, work file written"
                      : "name and backup one file, no work file";
    }
    if (!has_work) {
      return "untouched";
    }
    return work == kBody ? "uncut file, whole body as work file" : "uncut file, work file begun";
  }
  return has_work ? "body under the name, backup, work file" : "cut";
}

// The mode is the one the file was written with, or the only one the file
// system shows (FAT, exFAT or NTFS through FUSE).
test_support::Listing cut_listing(const TempDir& dir) {
  struct stat status {};
  const int mode = ::stat((dir / "f.bak").c_str(), &status) == 0 ? status.st_mode & 07777 : 0644;
  return {{"f", test_support::describe_regular_file(kBody, mode)},
          {"f.bak", test_support::describe_regular_file(kUncut, mode)}};
}
bool cut_state(const TempDir& dir) { return list_directory(dir.path()) == cut_listing(dir); }

struct SweepReport {
  // State reached -> the crash points (call#occurrence) that reached it.
  std::map<std::string, std::vector<std::string>> states;
  int points = 0;
  std::string table() const {
    std::ostringstream out;
    for (const auto& state : states) {
      out << "  " << state.second.size() << "  " << state.first << ":";
      for (const auto& point : state.second) {
        out << ' ' << point;
      }
      out << '\n';
    }
    return out.str();
  }
};

// Kills a run of vorna at each (call, occurrence) of a normal run made with
// strace_options, checks the state left, then runs vorna again and expects
// the cut to be complete. The rerun meets the same file system, so what
// strace_options take away (links, locks) it lacks too.
SweepReport sweep(const std::vector<std::string>& strace_options, bool no_link,
                  const std::string& parent) {
  SweepReport report;
  std::map<std::string, int> counts;
  {
    TempDir dir(parent);
    write_file(dir / "f", kUncut);
    counts = test_support::count_system_calls(dir.path(), "f", strace_options);
    EXPECT_TRUE(cut_state(dir)) << "a normal run under strace does not cut";
  }
  EXPECT_GT(counts["renameat2"], 0);
  for (const auto& call : counts) {
    // A call already injected with an error (the link where links are
    // refused) does nothing, and a kill at its entry is a kill at the next
    // call's entry.
    if (std::any_of(strace_options.begin(), strace_options.end(), [&call](const std::string& o) {
          return o.rfind("inject=" + call.first + ":error=", 0) == 0;
        })) {
      continue;
    }
    for (int occurrence = 1; occurrence <= call.second; ++occurrence) {
      const std::string point = call.first + "#" + std::to_string(occurrence);
      SCOPED_TRACE(point);
      TempDir dir(parent);
      write_file(dir / "f", kUncut);
      std::vector<std::string> options = strace_options;
      options.push_back("-e");
      options.push_back("inject=" + call.first + ":signal=KILL:when=" + std::to_string(occurrence));
      const auto run = under_strace(options, {"f"});
      run_vorna(dir.path(), run.args, run.options);
      const std::string state = state_after_kill(dir, no_link);
      report.states[state].push_back(point);
      ++report.points;

      const bool name_held_body = exists(dir / "f") && read_file(dir / "f") == kBody;
      const auto again = under_strace(strace_options, {"f"});
      const RunResult rerun = strace_options.empty()
                                  ? run_vorna(dir.path(), {"f"})
                                  : run_vorna(dir.path(), again.args, again.options);
      // A rerun on a cut file meets the backup; on any other state it cuts,
      // or makes the last of a killed run's two moves.
      EXPECT_EQ(test_support::rerun_fault(name_held_body, rerun, list_directory(dir.path()),
                                          cut_listing(dir)),
                "")
          << "state after the kill: " << state << "\nrerun printed " << rerun.out;
    }
  }
  return report;
}

bool acceptable(const std::string& state, bool no_link) {
  static const char* const link_path_states[] = {
      "untouched",
      "uncut file, work file begun",
      "uncut file, whole body as work file",
      "name and backup one file, work file written",
      "body under the name, work name another name of the backup",
      "body under the name, aside name another name of the backup",
      "cut",
  };
  for (const char* allowed : link_path_states) {
    if (state == allowed) {
      return true;
    }
  }
  return no_link && state == "name missing: uncut file as backup, whole body as work file";
}

}  // namespace

void run_crash_sweep(const std::vector<std::string>& strace_options, bool no_link,
                     const std::string& parent) {
  if (test_support::usable_strace().empty()) {
    GTEST_SKIP() << "strace is missing or may not trace here (ptrace not permitted)";
  }
  const SweepReport report = sweep(strace_options, no_link, parent);
  for (const auto& state : report.states) {
    EXPECT_TRUE(acceptable(state.first, no_link))
        << state.first << " after a kill at " << ::testing::PrintToString(state.second);
  }
  std::printf("%d crash points, states reached:\n%s", report.points, report.table().c_str());
}

namespace {

void run_sweep(const std::vector<std::string>& strace_options, bool no_link) {
  run_crash_sweep(strace_options, no_link, TempDir().path());
}

TEST(CrashPoints, AKillAtAnyCallLosesNothingAndARerunFinishesTheCut) { run_sweep({}, false); }

TEST(CrashPoints, WithoutHardLinksOnlyTheOneWindowLeavesTheNameEmpty) {
  run_sweep({"-e", "inject=linkat:error=EPERM"}, true);
}

TEST(CrashPoints, WithoutHardLinksOrRenameFlagsTheSameWindowOnly) {
  // As on exFAT or FAT through FUSE: no link, and a rename that knows no
  // flags, so "never replace" is a look and then a plain rename.
  run_sweep({"-e", "inject=linkat:error=EPERM", "-e", "inject=renameat2:error=EINVAL"}, true);
}

TEST(CrashPoints, TheOwnersRerunFinishesWhateverARootRunKilledBeforeItsReportLeft) {
  // Root cuts a user's file in a sticky directory both may write in, and is
  // killed at each call until its work file is whole and named (the report
  // line comes next). The file's owner then runs vorna: every state is one
  // the owner can finish. With unnamed files a kill leaves nothing; without
  // them (O_TMPFILE refused, as on FAT through FUSE) the work file is made
  // by the owner, so the owner can read, prove and remove it.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs root's run on another user's file";
  }
  if (test_support::usable_strace().empty()) {
    GTEST_SKIP() << "strace is missing or may not trace here (ptrace not permitted)";
  }
  const auto fixture = [](const TempDir& dir) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    write_file(dir / "f", kUncut);
    ASSERT_EQ(::chown((dir / "f").c_str(), test_support::kUnprivilegedUser,
                      test_support::kUnprivilegedGroup),
              0);
  };
  std::vector<std::string> no_unnamed_files;
  {
    TempDir dir;
    fixture(dir);
    const auto calls = test_support::trace_system_calls(dir.path(), "f", {});
    for (std::size_t place = 0; place < calls.size(); ++place) {
      if (calls[place].name == "openat" &&
          calls[place].line.find("O_TMPFILE") != std::string::npos) {
        no_unnamed_files = {"-e", "inject=openat:error=EOPNOTSUPP:when=" +
                                      std::to_string(test_support::occurrence_of(calls, place))};
      }
    }
    ASSERT_FALSE(no_unnamed_files.empty()) << "no unnamed work file was made";
  }
  for (const auto& path : {std::vector<std::string>{}, no_unnamed_files}) {
    SCOPED_TRACE(path.empty() ? "unnamed work file" : "work file made under its name");
    TempDir traced_dir;
    fixture(traced_dir);
    const auto calls = test_support::trace_system_calls(traced_dir.path(), "f", path);
    bool made_by_owner = path.empty();
    for (std::size_t place = test_support::first_call_of_vorna(calls);
         place < calls.size() && calls[place].line.rfind("write(1,", 0) != 0; ++place) {
      made_by_owner = made_by_owner || calls[place].name == "setfsuid";
      // strace takes one fault per call name: where the path refuses the
      // unnamed file, the opens are not killed (the calls either side are).
      if (!path.empty() && calls[place].name == "openat") {
        continue;
      }
      const std::string point =
          calls[place].name + "#" + std::to_string(test_support::occurrence_of(calls, place));
      SCOPED_TRACE(point);
      TempDir dir;
      TempDir binary_dir;
      fixture(dir);
      std::vector<std::string> options = path;
      options.insert(options.end(),
                     {"-e", "inject=" + calls[place].name + ":signal=KILL:when=" +
                                std::to_string(test_support::occurrence_of(calls, place))});
      const auto killed = under_strace(options, {"f"});
      run_vorna(dir.path(), killed.args, killed.options);
      // A sanitizer's run-time makes some calls more or fewer times from one
      // run to the next, so that the kill may fall at another call than this
      // one, past the report line, or nowhere: the rerun is held to the rule
      // for whatever state the kill left.
      const bool name_held_body = exists(dir / "f") && read_file(dir / "f") == kBody;
      const RunResult rerun =
          run_vorna(dir.path(), {"f"}, test_support::as_unprivileged_user(binary_dir));
      EXPECT_EQ(test_support::rerun_fault(name_held_body, rerun, list_directory(dir.path()),
                                          cut_listing(dir)),
                "");
    }
    EXPECT_TRUE(made_by_owner) << "root made the work file as itself";
  }
}

TEST(CrashPoints, WithoutLocksTheSameStatesAndARerunFinishesTheCut) {
  // As on NFS, which cannot lock: every flock fails, and the run goes on
  // without the lock on the file or on its work file.
  run_sweep({"-e", "inject=flock:error=ENOLCK"}, false);
}

}  // namespace
