// vorna while something else touches the same file: a second run, another
// program saving the file, a live run's work file, a lock held elsewhere,
// and a user whom protected hard links refuse the link. strace pauses a run
// at a chosen system call, so that each race is played out the same way
// every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "expected_messages.h"
#include "support/background.h"
#include "support/files.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::bytes;
using test_support::describe_regular_file;
using test_support::exists;
using test_support::list_directory;
using test_support::Listing;
using test_support::read_file;
using test_support::RunningVorna;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::under_strace;
using test_support::write_file;

namespace {

const std::string kUncut = bytes({0x00, 0x10, 0x04, 0x10}) + "bodydropped";
const std::string kBody = "body";
const std::string kReport = "START=1000 END=1004 SIZE=0003\n";
const std::string kSaved = "another program's save";
using expected::kBackupExists;
using expected::kCannotReplace;
using expected::kCannotWrite;

Listing cut_listing() {
  return {{"f", describe_regular_file(kBody)}, {"f.bak", describe_regular_file(kUncut)}};
}

void save_over_the_name(const TempDir& dir) {
  test_support::another_program_saves(dir, "f", kSaved);
}

TEST(TwoRuns, TheSecondWaitsForTheFirstAndIsRefusedByItsBackup) {
  SKIP_WITHOUT_STRACE();
  // The second run starts while the first is paused at each step of its
  // replacement. Between the link and the exchange the name and the backup
  // are one file, as a killed run leaves them; between the exchange and the
  // removal of the work name, that name is another name of the backup, as a
  // killed run leaves it too. Neither may be taken for a killed run's.
  const struct {
    const char* what;
    std::vector<std::string> pause;  // strace's options
    bool (*reached)(const TempDir& dir);
    // The second run's own pause: its lock taken before the first run's
    // exchange, and its probe made only after it.
    std::vector<std::string> second_pause;
    // The second run cannot end before the first has cut: it waits for the
    // lock the first holds to the end.
    bool second_ends_after_the_cut;
  } cases[] = {
      // The first link names the work file; the second is the backup.
      {"before the link",
       {"-e", "inject=linkat:delay_enter=1500000:when=2"},
       [](const TempDir&) { return true; },
       {},
       true},
      {"between the link and the exchange",
       {"-e", "inject=renameat2:delay_enter=1500000:when=1"},
       [](const TempDir& dir) { return exists(dir / "f.bak"); },
       {},
       true},
      // Where the file system cannot swap two names, a plain rename puts
      // the body under the name; the first run's lock outlasts it.
      // Where no hard link can be made, the name is missing between the
      // first run's two moves: the second waits as for its lock.
      {"between the two moves where no link can be made",
       {"-e", "inject=linkat:error=EPERM", "-e", "inject=renameat2:delay_enter=1500000:when=2"},
       [](const TempDir& dir) { return exists(dir / "f.bak") && !exists(dir / "f"); },
       {},
       true},
      {"before the plain rename where the exchange is unsupported",
       {"-e", "inject=renameat2:error=EINVAL:when=1", "-e",
        "inject=renameat:delay_enter=1500000:when=1"},
       [](const TempDir& dir) { return exists(dir / "f.bak"); },
       {},
       true},
      {"between the exchange and the removal of the work name",
       {"-e", "inject=renameat2:delay_enter=1000000:delay_exit=2000000:when=1"},
       [](const TempDir& dir) { return exists(dir / "f.bak"); },
       {"-e", "inject=flock:delay_exit=1500000:when=1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const auto first_run = under_strace(c.pause, {"f"});
    RunningVorna first(dir.path(), first_run.args, first_run.options);
    ASSERT_TRUE(first.wait_for_pause());
    ASSERT_TRUE(c.reached(dir));
    const auto second_run = c.second_pause.empty() ? test_support::TracedRun{{"f"}, {}}
                                                   : under_strace(c.second_pause, {"f"});
    RunningVorna second(dir.path(), second_run.args, second_run.options);
    const RunResult second_result = second.finish();
    if (c.second_ends_after_the_cut) {
      EXPECT_EQ(list_directory(dir.path()), cut_listing()) << "the second run ended first";
    }
    const RunResult first_result = first.finish();
    EXPECT_EQ(first_result.exit_status, 0);
    EXPECT_EQ(first_result.err, "");
    EXPECT_EQ(second_result.exit_status, 1);
    EXPECT_EQ(second_result.err, kBackupExists);
    EXPECT_EQ(second_result.out, "");
    EXPECT_EQ(list_directory(dir.path()), cut_listing());
  }
}

TEST(TwoRuns, AWorkFileThisUserCannotOpenBesideALinkedBackupIsTakenForALiveRun) {
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs a work file of another user's";
  }
  // The name and the backup are one file, as a run leaves them between its
  // link and its exchange, and the work name holds a file this user cannot
  // open to try its lock: it may be a live run's, whose cut must not be
  // finished as a killed run's.
  TempDir dir;
  TempDir binary_dir;
  write_file(dir / "f", kUncut);
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "f.bak").c_str()), 0);
  write_file(dir / "f.$$$", "bo", 0600);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const Listing before = list_directory(dir.path());
  const RunResult result = test_support::run_vorna(
      dir.path(), {"f"}, test_support::as_owner_of(dir.path(), binary_dir, {"f"}));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kBackupExists);
  EXPECT_EQ(list_directory(dir.path()), before);
}

TEST(TwoRuns, HundredsOfPairsStartedTogetherCutOnceAndLeaveNothingBehind) {
  test_support::TwoRunsAtOnce runs;
  runs.uncut = kUncut;
  runs.report = kReport;
  runs.cut = [](const TempDir&) { return cut_listing(); };
  runs.pairs = 300;
  test_support::expect_two_runs_at_once_cut_once(runs);
}

// Another program saves over the backup, then removes the work name,
// which the uncut file has as its last name after the swap.
void save_over_the_backup_and_remove_the_work_name(const TempDir& dir) {
  test_support::another_program_saves(dir, "f.bak", kSaved);
  ASSERT_EQ(std::remove((dir / "f.$$$").c_str()), 0);
}

TEST(AnotherProgramsSave, IsNeverUndoneWhereverItFalls) {
  SKIP_WITHOUT_STRACE();
  const struct {
    const char* what;
    const char* pause;
    bool (*reached)(const TempDir& dir);
    void (*save)(const TempDir& dir);
    int status;  // a save during the cut refuses it; one after the last check follows it
    std::string err;
    Listing after;
  } cases[] = {
      {"saved while the body is copied",
       "inject=fsync:delay_enter=1500000:when=1",
       [](const TempDir&) { return true; },
       save_over_the_name,
       1,
       kCannotReplace,
       {{"f", describe_regular_file(kSaved)}}},
      // The swap took the save out of the name; it goes back, and the file
      // as it was before it stays as the backup.
      {"saved between the link and the exchange",
       "inject=renameat2:delay_enter=1500000:when=1",
       [](const TempDir& dir) { return exists(dir / "f.bak"); },
       save_over_the_name,
       1,
       kCannotReplace,
       {{"f", describe_regular_file(kSaved)}, {"f.bak", describe_regular_file(kUncut)}}},
      // Just after the swap a save cannot be told from a file put over the
      // work file just before it: it stays, the backup too, and the cut is
      // not reported as done.
      {"saved just after the exchange",
       "inject=renameat2:delay_exit=1500000:when=1",
       [](const TempDir& dir) { return exists(dir / "f") && read_file(dir / "f") == kBody; },
       save_over_the_name,
       1,
       kCannotReplace,
       {{"f", describe_regular_file(kSaved)}, {"f.bak", describe_regular_file(kUncut)}}},
      // The backup no longer holds the uncut file: not a cut.
      {"saved over the backup just after the exchange, the work name removed",
       "inject=renameat2:delay_exit=1500000:when=1",
       [](const TempDir& dir) { return exists(dir / "f") && read_file(dir / "f") == kBody; },
       save_over_the_backup_and_remove_the_work_name,
       1,
       kCannotReplace,
       {{"f", describe_regular_file(kBody)}, {"f.bak", describe_regular_file(kSaved)}}},
      // After the run's last check, a save comes after the cut.
      {"saved after the last check",
       "inject=fsync:delay_enter=1500000:when=2",
       [](const TempDir& dir) { return exists(dir / "f") && read_file(dir / "f") == kBody; },
       save_over_the_name,
       0,
       "",
       {{"f", describe_regular_file(kSaved)}, {"f.bak", describe_regular_file(kUncut)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const auto traced = under_strace({"-e", c.pause}, {"f"});
    RunningVorna run(dir.path(), traced.args, traced.options);
    // Stopped at the call (on its way in, or out), not merely past the
    // state reached.
    ASSERT_TRUE(run.wait_for_pause());
    ASSERT_TRUE(c.reached(dir));
    c.save(dir);
    ASSERT_TRUE(run.still_paused()) << "the save came after the pause had ended";
    const RunResult result = run.finish();
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, kReport);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(list_directory(dir.path()), c.after);
    // A run after it finds the save where the other program put it: it is
    // refused by the backup where one was kept, and cuts the save
    // otherwise.
    if (c.after.count("f.bak") != 0) {
      const Listing before = list_directory(dir.path());
      const RunResult rerun = test_support::run_vorna(dir.path(), {"f"});
      EXPECT_EQ(rerun.err, kBackupExists);
      EXPECT_EQ(list_directory(dir.path()), before);
    } else {
      test_support::run_vorna(dir.path(), {"f"});
      EXPECT_EQ(read_file(dir / "f.bak"), kSaved);
    }
  }
}

// Holds an exclusive lock on a file, as a live run of vorna does.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

TEST(AnotherProgramsFile, RenamedOverTheWorkNameOrBackupBetweenTheTwoMovesIsNeverACut) {
  SKIP_WITHOUT_STRACE();
  // No hard link can be made, so the file moves to the backup name and the
  // work file to the name. A file another program renames over the work
  // name stays where it was put, and the run is not reported as a cut; nor
  // is it where the backup no longer holds the uncut file.
  const struct {
    const char* what;
    const char* pause;
    const char* renamed_over;
    Listing after;
  } cases[] = {
      // Seen before the second move: the file goes back.
      {"renamed over the work name before the first move",
       "inject=renameat2:delay_enter=1500000:when=1",
       "f.$$$",
       {{"f", describe_regular_file(kUncut)}, {"f.$$$", describe_regular_file(kSaved)}}},
      // Moved in place of the body: it stays there, the uncut file as the
      // backup.
      {"renamed over the work name before the second move",
       "inject=renameat2:delay_enter=1500000:when=2",
       "f.$$$",
       {{"f", describe_regular_file(kSaved)}, {"f.bak", describe_regular_file(kUncut)}}},
      {"renamed over the backup before the second move",
       "inject=renameat2:delay_enter=1500000:when=2",
       "f.bak",
       {{"f", describe_regular_file(kBody)}, {"f.bak", describe_regular_file(kSaved)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const auto traced = under_strace({"-e", "inject=linkat:error=EPERM", "-e", c.pause}, {"f"});
    RunningVorna run(dir.path(), traced.args, traced.options);
    ASSERT_TRUE(run.wait_for_output(kReport));
    ASSERT_TRUE(run.wait_for_pause());
    write_file(dir / "saved", kSaved);
    ASSERT_EQ(std::rename((dir / "saved").c_str(), (dir / c.renamed_over).c_str()), 0);
    ASSERT_TRUE(run.still_paused()) << "the change came after the pause had ended";
    const RunResult result = run.finish();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kReport);
    EXPECT_EQ(result.err, kCannotReplace);
    EXPECT_EQ(list_directory(dir.path()), c.after);
  }
}

TEST(AnotherProgramsFile, PutWhereAMoveGoesWhileItsLookFailsIsNeverReplaced) {
  SKIP_WITHOUT_STRACE();
  // Without hard links or rename flags (FAT through FUSE), a move that must
  // not replace looks at where it goes and renames only when that is
  // missing. The look fails with an I/O error just as another program puts
  // a file there: the move is not made, and that file stays.
  const std::vector<std::string> no_link_no_flags{"-e", "inject=linkat:error=EPERM", "-e",
                                                  "inject=renameat2:error=EINVAL"};
  const struct {
    const char* what;
    int move;            // the first or the second move
    const char* target;  // where that move goes
    Listing after;
  } cases[] = {
      {"the backup name, before the first move",
       1,
       "f.bak",
       {{"f", describe_regular_file(kUncut)}, {"f.bak", describe_regular_file(kSaved)}}},
      // The file cannot move back either: it stays the backup, the body
      // the work file.
      {"the name, before the second move",
       2,
       "f",
       {{"f", describe_regular_file(kSaved)},
        {"f.$$$", describe_regular_file(kBody)},
        {"f.bak", describe_regular_file(kUncut)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir traced_dir;
    write_file(traced_dir / "f", kUncut);
    // The look at the target right after the move's rename with flags fails.
    int moves = 0;
    int look = 0;
    const std::string quoted = std::string("\"") + c.target + "\"";
    const auto calls = test_support::trace_system_calls(traced_dir.path(), "f", no_link_no_flags);
    for (std::size_t place = 0; place < calls.size() && look == 0; ++place) {
      moves += calls[place].name == "renameat2" ? 1 : 0;
      if (calls[place].name == "newfstatat" && moves == c.move &&
          calls[place].line.find(quoted) != std::string::npos) {
        look = test_support::occurrence_of(calls, place);
      }
    }
    ASSERT_GT(look, 0);
    TempDir dir;
    write_file(dir / "f", kUncut);
    std::vector<std::string> options = no_link_no_flags;
    options.insert(options.end(), {"-e", "inject=newfstatat:error=EIO:delay_enter=1500000:when=" +
                                             std::to_string(look)});
    const auto traced = under_strace(options, {"f"});
    RunningVorna run(dir.path(), traced.args, traced.options);
    ASSERT_TRUE(run.wait_for_pause());
    write_file(dir / c.target, kSaved);
    ASSERT_TRUE(run.still_paused()) << "the change came after the pause had ended";
    const RunResult result = run.finish();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, kReport);
    EXPECT_EQ(result.err, kCannotReplace);
    EXPECT_EQ(list_directory(dir.path()), c.after);
  }
}

TEST(AnotherProgramsFile, AKilledRunsLeftoverWrittenToWhileItIsComparedIsLeftAlone) {
  SKIP_WITHOUT_STRACE();
  // A killed run's work file, compared with the body, is removed (beside
  // the uncut file) or moved to the name (beside the backup, the run killed
  // between its two moves). Its owner writes to it between the compare and
  // the move. Before a removal it is moved aside and read again there; before
  // the move to the name, the last look must see the write: by its size, or
  // by its change time where the size stays and the modification time is
  // set back, which its owner may do.
  const struct {
    const char* what;
    std::string uncut_name;
    std::string leftover;
    const std::string* message;
    const char* paused_call;  // the last call naming the work file before its move
  } leftovers[] = {
      {"the start of the body beside the uncut file", "f", "bo", &kCannotWrite, "renameat2"},
      {"the whole body beside the backup", "f.bak", kBody, &expected::kCannotRead, "newfstatat"},
  };
  const struct {
    const char* what;
    void (*write)(int fd);
    std::string (*written)(const std::string& leftover);
  } writes[] = {
      {"an append",
       [](int fd) {
         struct stat before {};
         ASSERT_EQ(::fstat(fd, &before), 0);
         ASSERT_EQ(::pwrite(fd, "!", 1, before.st_size), 1);
       },
       [](const std::string& leftover) { return leftover + "!"; }},
      {"a write of the same size, its modification time set back",
       [](int fd) {
         struct stat before {};
         ASSERT_EQ(::fstat(fd, &before), 0);
         ASSERT_EQ(::pwrite(fd, "BO", 2, 0), 2);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
       },
       [](const std::string& leftover) { return "BO" + leftover.substr(2); }},
  };
  for (const auto& l : leftovers) {
    SCOPED_TRACE(l.what);
    const auto fixture = [&l](const TempDir& dir) {
      write_file(dir / l.uncut_name, kUncut);
      write_file(dir / "f.$$$", l.leftover, 0600);
    };
    TempDir traced_dir;
    fixture(traced_dir);
    const auto calls = test_support::trace_system_calls(traced_dir.path(), "f", {});
    // The last call naming the work file after the read that compared its
    // bytes, up to its move (which is that call where it moves aside).
    int pause_at = 0;
    for (std::size_t place = 0; place < calls.size(); ++place) {
      const auto& call = calls[place];
      const bool names_work_file = call.line.find("\"f.$$$\"") != std::string::npos;
      if (call.name == "read") {
        pause_at = 0;
      }
      if (names_work_file && call.name == l.paused_call) {
        pause_at = test_support::occurrence_of(calls, place);
      }
      if (names_work_file && call.name == "renameat2") {
        break;
      }
    }
    ASSERT_GT(pause_at, 0) << "no " << l.paused_call << " of the work file before its move";
    for (const auto& w : writes) {
      SCOPED_TRACE(w.what);
      TempDir dir;
      fixture(dir);
      const auto traced =
          under_strace({"-e", std::string("inject=") + l.paused_call +
                                  ":delay_enter=1500000:when=" + std::to_string(pause_at)},
                       {"f"});
      RunningVorna run(dir.path(), traced.args, traced.options);
      ASSERT_TRUE(run.wait_for_pause());
      const int leftover = ::open((dir / "f.$$$").c_str(), O_WRONLY);
      ASSERT_GE(leftover, 0);
      w.write(leftover);
      ::close(leftover);
      ASSERT_TRUE(run.still_paused()) << "the change came after the pause had ended";
      const RunResult result = run.finish();
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, *l.message);
      const Listing kept{{l.uncut_name, describe_regular_file(kUncut)},
                         {"f.$$$", describe_regular_file(w.written(l.leftover), 0600)}};
      EXPECT_EQ(list_directory(dir.path()), kept);
    }
  }
}

// Holds the file's lock, as a live run of vorna does, and with it a write
// lease, taken again and again, so that every open by another process would
// wait for the lease to be broken (45 s by default) if it waited at all. A
// process of its own, since a lease is broken by a signal to its holder.
class LockAndLeaseHolder {
 public:
  explicit LockAndLeaseHolder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(ready[0]);
      static_cast<void>(std::signal(SIGIO, SIG_IGN));
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 ||
          ::write(ready[1], "!", 1) != 1) {
        ::_exit(1);
      }
      for (;;) {
        static_cast<void>(::fcntl(fd, F_SETLEASE, F_WRLCK));
        ::usleep(1000);
      }
    }
    ::close(ready[1]);
    char got = 0;
    taken_ = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
  }
  ~LockAndLeaseHolder() {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  LockAndLeaseHolder(const LockAndLeaseHolder&) = delete;
  LockAndLeaseHolder& operator=(const LockAndLeaseHolder&) = delete;

  bool taken() const { return taken_; }

 private:
  pid_t holder_ = -1;
  bool taken_ = false;
};

TEST(Locks, AWaitForAnotherHolderEndsWithinItsTimeAndChangesNothing) {
  // The wait is about ten seconds, however the holder keeps each try waiting.
  const struct {
    const char* what;
    bool lease;
  } cases[] = {
      {"another run holds the file for longer than the wait", false},
      {"the file's owner holds its lock and keeps taking a write lease", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut);
    const Listing before = list_directory(dir.path());
    std::unique_ptr<HeldLock> lock;
    std::unique_ptr<LockAndLeaseHolder> lease;
    if (c.lease) {
      lease = std::make_unique<LockAndLeaseHolder>(dir / "f");
      ASSERT_TRUE(lease->taken());
    } else {
      lock = std::make_unique<HeldLock>(dir / "f");
    }
    RunningVorna run(dir.path(), {"f"});
    if (!run.ends_within(30000)) {
      ADD_FAILURE() << "still waiting after 30 s";
      run.send_signal(SIGKILL);
    }
    const RunResult result = run.finish();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kCannotWrite);
    // Let go first: the listing reads the file, which the lease would hold up.
    lease.reset();
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(Locks, ALockThatCannotBeTakenIsNoObstacle) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  write_file(dir / "f", kUncut);
  const auto traced = under_strace({"-e", "inject=flock:error=ENOLCK"}, {"f"});
  const RunResult result = test_support::run_vorna(dir.path(), traced.args, traced.options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kReport);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(list_directory(dir.path()), cut_listing());
}

TEST(ProtectedHardLinks, AUserWhoMayReadButNotWriteTheFileStillGetsTheCut) {
  // The kernel refuses such a user a hard link to the file, so vorna falls
  // back to its two moves, in a directory the user owns.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs a file owned by another user than the one running vorna";
  }
  TempDir dir;
  TempDir binary_dir;
  write_file(dir / "f", kUncut, 0644);
  // The directory is the user's; the file stays root's.
  const RunOptions options = test_support::as_owner_of(dir.path(), binary_dir, {""});
  const RunResult result = test_support::run_vorna(dir.path(), {"f"}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, kReport);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(list_directory(dir.path()), cut_listing());
}

}  // namespace
