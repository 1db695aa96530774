// What vorna asks of the system, seen through strace: the order in which it
// writes, syncs and moves, and what it does when a call fails that no file
// or flag can make fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "expected_messages.h"
#include "sample_file.h"
#include "support/files.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::list_directory;
using test_support::Listing;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunResult;
using test_support::TempDir;
using test_support::under_strace;
using test_support::write_file;

namespace {

using expected::kBackupExists;
using expected::kCannotRead;
using expected::kCannotWrite;
using sample::kBody;
using sample::kReport;
using sample::kUncut;

// The quoted name in a traced call, or "" when it has none.
std::string quoted_name(const std::string& line) {
  const std::string::size_type open = line.find('"');
  const std::string::size_type close = line.find('"', open + 1);
  return open == std::string::npos || close == std::string::npos
             ? std::string()
             : line.substr(open + 1, close - open - 1);
}

int first_argument(const std::string& line) { return std::atoi(line.c_str() + line.find('(') + 1); }

// The steps of a traced run that make a cut durable, in the order made:
// descriptors are told apart by the name each openat gave them (an unnamed
// file is the body).
std::vector<std::string> durability_steps(const std::string& trace,
                                          const std::string& directory_name) {
  // descriptor -> "look" (at the file), "file", "body" or "directory"
  std::map<int, std::string> opened;
  std::vector<std::string> steps;
  const auto add = [&steps](const std::string& step) {
    if (steps.empty() || steps.back() != step) {
      steps.push_back(step);
    }
  };
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::string call = line.substr(0, line.find('('));
    const std::string what = opened[first_argument(line)];
    if (call == "openat") {
      const std::string name = quoted_name(line);
      const int fd = std::atoi(line.c_str() + line.rfind('=') + 1);
      // The file is looked at through one descriptor and opened through it.
      const std::string reopened = "/proc/self/fd/";
      const bool reopening = name.rfind(reopened, 0) == 0;
      const std::string through =
          reopening ? opened[std::atoi(name.c_str() + reopened.size())] : "";
      opened[fd] = line.find("O_TMPFILE") != std::string::npos               ? "body"
                   : line.find("O_PATH") != std::string::npos && name == "f" ? "look"
                   : name == "f"                                             ? "file"
                   : name == "f.$$$"                                         ? "body"
                   : name == directory_name                                  ? "directory"
                   : reopening ? (through == "look" ? "file" : through)
                               : "";
    } else if (call == "write" && what == "body") {
      add("body written");
    } else if (call == "fchmod" && what == "body") {
      add("mode set");
    } else if (call == "fsync" && !what.empty()) {
      add(what + " synced");
    } else if (call == "fdatasync" && !what.empty()) {
      // Its data only: enough for the file vorna only read.
      add(what + "'s data synced");
    } else if (call == "linkat") {
      add("link");
    } else if (call == "renameat2" && line.find("RENAME_EXCHANGE") != std::string::npos) {
      add("exchange");
    } else if (call == "renameat2" && quoted_name(line) == "f.$$$" &&
               line.find("\"f\",") != std::string::npos) {
      add("body moved to the name");
    } else if (call == "close" && (what == "file" || what == "body")) {
      add(what + " closed");
    }
  }
  return steps;
}

TEST(SystemCalls, TheBodyIsCompleteAndDurableBeforeAnyNameChanges) {
  SKIP_WITHOUT_STRACE();
  // The body's mode, owner and list are forced to disk with it (fsync, not
  // fdatasync), and the directory synced is the one that holds the file,
  // however it was named. The file is closed before that sync: through FUSE
  // a file renamed over while open keeps a hidden name until it is closed,
  // which a power cut would make for good.
  const struct {
    const char* argument;
    const char* directory_opened;
  } cases[] = {{"f", "."}, {"sub/f", "sub/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    TempDir dir;
    TempDir trace_dir;
    test_support::make_directory(dir / "sub");
    write_file(dir / "sub/f", kUncut);
    const auto traced =
        under_strace({"-o", trace_dir / "trace", "-e",
                      "trace=openat,write,fchmod,fsync,fdatasync,linkat,renameat2,close"},
                     {c.argument});
    const std::string run_in = std::string(c.argument) == "f" ? dir / "sub" : dir.path();
    const RunResult result = run_vorna(run_in, traced.args, traced.options);
    ASSERT_EQ(result.exit_status, 0);
    const std::vector<std::string> expected{
        "body written", "mode set",    "body synced", "file's data synced", "link",
        "exchange",     "body closed", "file closed", "directory synced"};
    EXPECT_EQ(durability_steps(read_file(trace_dir / "trace"), c.directory_opened), expected);
  }
}

TEST(SystemCalls, AKilledRunsMovesAreFinishedWithTheBodyClosedBeforeTheDirectoryIsSynced) {
  SKIP_WITHOUT_STRACE();
  // A run killed between its two moves left the uncut file as the backup
  // and the whole body under the work name; the rerun moves the body to the
  // name, and closes it before the sync, as a cut does.
  TempDir dir;
  TempDir trace_dir;
  write_file(dir / "f.bak", kUncut);
  write_file(dir / "f.$$$", kBody);
  const auto traced =
      under_strace({"-o", trace_dir / "trace", "-e", "trace=openat,fsync,renameat2,close"}, {"f"});
  const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kReport);
  const std::vector<std::string> steps = durability_steps(read_file(trace_dir / "trace"), ".");
  const std::vector<std::string> last_steps{"body moved to the name", "body closed",
                                            "directory synced"};
  ASSERT_GE(steps.size(), last_steps.size());
  EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()), last_steps);
  EXPECT_EQ(read_file(dir / "f"), kBody);
}

// Which fsync of a traced run (from 1, as strace's when= counts) syncs the
// directory it opened; 0 where none does.
int directory_sync(const std::vector<test_support::TracedCall>& calls) {
  std::vector<std::string> lines;
  for (const auto& call : calls) {
    lines.push_back(call.line);
  }
  const std::vector<std::size_t> syncs = test_support::directory_syncs(lines);
  return syncs.empty() ? 0 : test_support::occurrence_of(calls, syncs.front());
}

TEST(SystemCalls, ADirectorySyncThatFailsIsNeverACut) {
  SKIP_WITHOUT_STRACE();
  // Status 0 promises the cut is on disk. The names show it by the time the
  // directory is synced, so a failed sync gives the report line, the write
  // message and status 1, and the next run meets the backup. Only what says
  // the directory cannot be synced at all lets the cut stand.
  const Listing cut{{"f", test_support::describe_regular_file(kBody)},
                    {"f.bak", test_support::describe_regular_file(kUncut)}};
  const struct {
    const char* what;
    Listing before;
  } runs[] = {
      {"a cut", {{"f", test_support::describe_regular_file(kUncut)}}},
      {"a rerun that finishes a killed run's two moves",
       {{"f.bak", test_support::describe_regular_file(kUncut)},
        {"f.$$$", test_support::describe_regular_file(kBody)}}},
  };
  const struct {
    const char* error;
    bool cut;
  } errors[] = {{"EIO", false}, {"ENOSPC", false}, {"EBADF", true}, {"EINVAL", true}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    const auto lay_down = [&r](const TempDir& dir) {
      for (const auto& [name, description] : r.before) {
        write_file(dir / name, name == "f.$$$" ? kBody : kUncut);
      }
    };
    TempDir traced_dir;
    lay_down(traced_dir);
    const int sync = directory_sync(test_support::trace_system_calls(traced_dir.path(), "f", {}));
    ASSERT_GT(sync, 0) << "the directory is never synced";
    for (const auto& e : errors) {
      SCOPED_TRACE(e.error);
      TempDir dir;
      lay_down(dir);
      ASSERT_EQ(list_directory(dir.path()), r.before);
      const auto traced = under_strace(
          {"-e", "inject=fsync:error=" + std::string(e.error) + ":when=" + std::to_string(sync)},
          {"f"});
      const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
      EXPECT_EQ(result.exit_status, e.cut ? 0 : 1);
      EXPECT_EQ(result.out, kReport);
      EXPECT_EQ(result.err, e.cut ? "" : kCannotWrite);
      EXPECT_EQ(list_directory(dir.path()), cut);
      const RunResult rerun = run_vorna(dir.path(), {"f"});
      EXPECT_EQ(rerun.exit_status, 1);
      EXPECT_EQ(rerun.err, kBackupExists);
    }
  }
}

// Which of its kind (from 1, as strace's when= counts) the first call named
// call whose line holds text is, among all of a run's calls; 0 where none.
int occurrence_of(const std::vector<test_support::TracedCall>& calls, const std::string& call,
                  const std::string& text) {
  for (std::size_t place = 0; place < calls.size(); ++place) {
    if (calls[place].name == call && calls[place].line.find(text) != std::string::npos) {
      return test_support::occurrence_of(calls, place);
    }
  }
  return 0;
}

TEST(SystemCalls, ANameMissingAtAFewLooksIsLookedAtAgainBeforeTheRunGivesUp) {
  // A name may be missing for an instant (another program renaming its save
  // over it, a file system through FUSE): the look at it is made again a
  // few times, a pause apart, and only then does the run give up.
  SKIP_WITHOUT_STRACE();
  TempDir traced_dir;
  write_file(traced_dir / "f", kUncut);
  const int look = occurrence_of(test_support::trace_system_calls(traced_dir.path(), "f", {}),
                                 "openat", "\"f\", O_RDONLY|O_CLOEXEC|O_PATH");
  ASSERT_GT(look, 0);
  const struct {
    int missing_looks;
    int status;
    std::string out;
    std::string err;
  } cases[] = {{3, 0, kReport, ""}, {4, 1, "", kCannotRead}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing_looks);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const Listing before = list_directory(dir.path());
    // Each look that fails is followed by the next one's open.
    const auto traced =
        under_strace({"-e", "inject=openat:error=ENOENT:when=" + std::to_string(look) + ".." +
                                std::to_string(look + c.missing_looks - 1)},
                     {"f"});
    const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(read_file(dir / "f"), kBody);
    } else {
      EXPECT_EQ(list_directory(dir.path()), before);
    }
  }
}

TEST(SystemCalls, ALookAtTheBackupNameThatFailsRefusesTheRunAsABackupWould) {
  // Only "nothing there" lets a run go on past the backup name: a look that
  // fails otherwise may hide a backup, which is never overwritten.
  SKIP_WITHOUT_STRACE();
  TempDir traced_dir;
  write_file(traced_dir / "f", kUncut);
  const int look = occurrence_of(test_support::trace_system_calls(traced_dir.path(), "f", {}),
                                 "newfstatat", "\"f.bak\"");
  ASSERT_GT(look, 0);
  for (const char* error : {"EIO", "EACCES", "ENOMEM"}) {
    SCOPED_TRACE(error);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const Listing before = list_directory(dir.path());
    const auto traced = under_strace(
        {"-e", std::string("inject=newfstatat:error=") + error + ":when=" + std::to_string(look)},
        {"f"});
    const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kBackupExists);
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(SystemCalls, AStandardStreamThatCannotBeFilledRefusesTheRunBeforeAnythingIsOpened) {
  // A closed standard stream is filled on the null device, or else on the
  // root directory; where neither can be opened, any file the run opened
  // could take its place and receive the report line or a message.
  SKIP_WITHOUT_STRACE();
  TempDir traced_dir;
  write_file(traced_dir / "f", kUncut);
  const auto calls = test_support::trace_system_calls(traced_dir.path(), "f", {});
  int loaders_opens = 0;
  for (std::size_t place = 0; place < test_support::first_call_of_vorna(calls); ++place) {
    loaders_opens += calls[place].name == "openat" ? 1 : 0;
  }
  const struct {
    int closed;
    std::string err;  // nothing where standard error itself is closed
  } cases[] = {{0, kCannotWrite}, {1, kCannotWrite}, {2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const Listing before = list_directory(dir.path());
    test_support::RunOptions options;
    options.in_child = [closed = c.closed] { ::close(closed); };
    // The null device's open, then the root directory's.
    const auto traced =
        under_strace({"-e", "inject=openat:error=ENOENT:when=" + std::to_string(loaders_opens + 1) +
                                ".." + std::to_string(loaders_opens + 2)},
                     {"f"}, options);
    const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(SystemCalls, AReadThatFailsInTheBodyGivesTheReportLineThenTheReadMessage) {
  SKIP_WITHOUT_STRACE();
  // Only the calls on the file itself are counted (-P, given its whole
  // name, which strace then does not announce): the first read is the
  // header's, the second the body's, however many reads the loader or a
  // sanitizer's run-time makes before them.
  TempDir fresh;
  write_file(fresh / "f", kUncut);
  const Listing before = list_directory(fresh.path());
  const auto traced =
      under_strace({"-P", fresh / "f", "-e", "inject=read:error=EIO:when=2"}, {"f"});
  const RunResult result = run_vorna(fresh.path(), traced.args, traced.options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, kReport);
  EXPECT_EQ(result.err, kCannotRead);
  EXPECT_EQ(list_directory(fresh.path()), before);
}

// Runs vorna on f in dir under strace's injection, expecting the report
// line and then either a cut (status 0, the body under f) or a refusal with
// err and the directory as it was.
void expect_cut_or_refusal_under(const char* injection, const TempDir& dir, int status,
                                 const std::string& err) {
  const Listing before = list_directory(dir.path());
  const auto traced = under_strace({"-e", injection}, {"f"});
  const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
  EXPECT_EQ(result.exit_status, status);
  EXPECT_EQ(result.out, kReport);
  EXPECT_EQ(result.err, err);
  if (status != 0) {
    EXPECT_EQ(list_directory(dir.path()), before);
  } else {
    EXPECT_EQ(read_file(dir / "f"), kBody);
  }
}

TEST(SystemCalls, AnAccessListThatCannotBeKeptRefusesTheCut) {
  SKIP_WITHOUT_STRACE();
  if (std::system("command -v setfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl (package acl) is not installed";
  }
  const struct {
    const char* what;
    const char* setfacl;  // its arguments, run in the directory
    const char* injection;
    int status;
    std::string err;
  } cases[] = {
      {"the body cannot take the list", "-m u:1:r f", "inject=fsetxattr:error=EIO", 1,
       kCannotWrite},
      {"the file's file system has no lists", "-m u:1:r f", "inject=fgetxattr:error=EOPNOTSUPP", 0,
       ""},
      // The body, made in the directory, takes its default list: the file
      // never had one, so the body must not keep it.
      {"no lists where the file is, a default list where the body is made", "-d -m u:1:rwx .",
       "inject=fgetxattr:error=EOPNOTSUPP", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut, 0600);
    if (std::system(("cd '" + dir.path() + "' && setfacl " + c.setfacl + " 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "this file system has no access control lists";
    }
    struct stat file {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &file), 0);
    expect_cut_or_refusal_under(c.injection, dir, c.status, c.err);
    if (c.status == 0) {
      // Where the file's list could not be read, the body has none: it is
      // open to no one but by its mode, which is the file's as it showed.
      EXPECT_EQ(::getxattr((dir / "f").c_str(), "system.posix_acl_access", nullptr, 0), -1);
      EXPECT_EQ(errno, ENODATA);
      struct stat body {};
      ASSERT_EQ(::stat((dir / "f").c_str(), &body), 0);
      EXPECT_EQ(body.st_mode & 07777, file.st_mode & 07777);
    }
  }
}

TEST(SystemCalls, AUserAttributeThatCannotBeKeptRefusesTheCut) {
  // The user's own attributes go with the body, exactly: one the body cannot
  // take refuses the cut before any name changes. A file system that keeps
  // no attributes at all has none to keep.
  SKIP_WITHOUT_STRACE();
  const struct {
    const char* what;
    const char* injection;
    int status;
    std::string err;
  } cases[] = {
      {"the body cannot take it", "inject=fsetxattr:error=EIO", 1, kCannotWrite},
      {"the body's file system keeps none", "inject=fsetxattr:error=ENOSPC", 1, kCannotWrite},
      {"the file's file system keeps none", "inject=flistxattr:error=EOPNOTSUPP", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut, 0600);
    static const char kOrigin[] = "https://example.org/f";
    if (::setxattr((dir / "f").c_str(), "user.xdg.origin.url", kOrigin, sizeof kOrigin - 1, 0) !=
        0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
    expect_cut_or_refusal_under(c.injection, dir, c.status, c.err);
  }
}

TEST(SystemCalls, AModeTheFileSystemCannotChangeIsKeptOnlyWhereItIsNoWider) {
  SKIP_WITHOUT_STRACE();
  // As on FAT through FUSE: chmod is not implemented. The work file is
  // made owner-only, which is no wider than 0600 but wider than 0400.
  const struct {
    int mode;
    int status;
    std::string err;
  } cases[] = {{0600, 0, ""}, {0640, 0, ""}, {0400, 1, kCannotWrite}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    write_file(dir / "f", kUncut, c.mode);
    const Listing before = list_directory(dir.path());
    const auto traced = under_strace({"-e", "inject=fchmod:error=ENOSYS"}, {"f"});
    const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, kReport);
    EXPECT_EQ(result.err, c.err);
    if (c.status == 0) {
      struct stat body {};
      ASSERT_EQ(::stat((dir / "f").c_str(), &body), 0);
      EXPECT_EQ(body.st_mode & 07777, 0600U);
      EXPECT_EQ(read_file(dir / "f.bak"), kUncut);
    } else {
      EXPECT_EQ(list_directory(dir.path()), before);
    }
  }
}

}  // namespace
