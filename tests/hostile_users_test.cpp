// vorna on a shared machine, where whoever owns a directory on the path, or
// can write beside the file, acts while a run is under way. strace pauses
// the run at one system call at a time, and the test makes the hostile
// change during that pause, so every window is played out the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "expected_messages.h"
#include "pause_points.h"
#include "support/background.h"
#include "support/files.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::bytes;
using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::make_directory;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

namespace {

const std::string kHeader = bytes({0x00, 0x10, 0x04, 0x10});  // keeps 4 bytes
const std::string kAttackersFile = kHeader + "AAAAattacker's bytes";
const std::string kVictimsFile = kHeader + "VVVVroot's own bytes";

// User A owns atk/, with A's file in atk/R/ and atk/sub a symbolic link to
// R; victim/ may be entered by root alone. Root cuts atk/sub/target, as
// `find DIR | xargs vorna` does over users' folders.
void attacker_and_victim(const TempDir& dir) {
  const uid_t a = test_support::kUnprivilegedUser;
  const gid_t group = test_support::kUnprivilegedGroup;
  make_directory(dir / "atk");
  make_directory(dir / "atk/R");
  write_file(dir / "atk/R/target", kAttackersFile, 0644);
  ASSERT_EQ(::symlink("R", (dir / "atk/sub").c_str()), 0);
  for (const char* path : {"atk", "atk/R", "atk/R/target"}) {
    ASSERT_EQ(::chown((dir / path).c_str(), a, group), 0);
  }
  ASSERT_EQ(::lchown((dir / "atk/sub").c_str(), a, group), 0);
  make_directory(dir / "victim");
  ASSERT_EQ(::chmod((dir / "victim").c_str(), 0700), 0);
  write_file(dir / "victim/target", kVictimsFile, 0600);
}

// A points atk/sub at the victim's directory, in one step.
void flip_to_victim(const TempDir& dir) {
  ASSERT_EQ(::symlink("../victim", (dir / "atk/flipped").c_str()), 0);
  ASSERT_EQ(std::rename((dir / "atk/flipped").c_str(), (dir / "atk/sub").c_str()), 0);
}

Listing cut_of(const std::string& file, int mode) {
  return {{"target", describe_regular_file(file.substr(4, 4), mode)},
          {"target.bak", describe_regular_file(file, mode)}};
}

TEST(HostileUsers, ADirectoryFlippedOnThePathNeverSplitsARunBetweenTwoDirectories) {
  SKIP_WITHOUT_STRACE();
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs root's run and a directory only root may enter";
  }
  const Listing attackers_before{{"target", describe_regular_file(kAttackersFile, 0644)}};
  const Listing victims_before{{"target", describe_regular_file(kVictimsFile, 0600)}};
  at_every_file_system_call(
      attacker_and_victim, {"atk/sub/target"},
      [](const TempDir& dir, const PausePoint&) { flip_to_victim(dir); },
      [&](const TempDir& dir, const PausePoint&, const RunResult& result) {
        // The run acts wholly in the directory it opened first: A's, where
        // it cuts A's file, or, flipped before that, the victim's, where it
        // cuts root's own file. Never a file of one in the other.
        const Listing attackers = list_directory(dir / "atk/R");
        const Listing victims = list_directory(dir / "victim");
        const bool in_attackers =
            attackers == cut_of(kAttackersFile, 0644) && victims == victims_before;
        const bool in_victims =
            victims == cut_of(kVictimsFile, 0600) && attackers == attackers_before;
        EXPECT_TRUE(in_attackers || in_victims)
            << "A's directory: " << ::testing::PrintToString(attackers)
            << "\nthe victim's: " << ::testing::PrintToString(victims);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
      });
}

TEST(HostileUsers, AFifoSwappedInForTheFileIsNeverOpened) {
  SKIP_WITHOUT_STRACE();
  // A writer waits for a reader on a FIFO put under the file's name while
  // the run is paused: opening it, even without blocking, lets it go on.
  std::unique_ptr<test_support::FifoWriter> writer;
  at_every_file_system_call(
      [](const TempDir& dir) { write_file(dir / "f", kAttackersFile); }, {"f"},
      [&writer](const TempDir& dir, const PausePoint&) {
        ASSERT_EQ(std::rename((dir / "f").c_str(), (dir / "moved").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0666), 0);
        // Blocked in its open before vorna goes on: otherwise a run that
        // opens the FIFO could come first, and the writer's open would
        // return as if nobody had.
        writer = std::make_unique<test_support::FifoWriter>(dir / "f");
        ASSERT_TRUE(writer->blocked()) << "the FIFO's writer never blocked in its open";
      },
      [&writer](const TempDir& /*dir*/, const PausePoint&, const RunResult& result) {
        EXPECT_TRUE(result.exit_status == 0 || result.exit_status == 1);
        EXPECT_FALSE(writer->has_opened()) << "vorna opened the FIFO";
        writer.reset();
      });
}

TEST(HostileUsers, ADirectoryMadeStickyDuringTheCopyGetsNoLinkItsUserCouldNotTakeBack) {
  SKIP_WITHOUT_STRACE();
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs another user's file and a run of an ordinary user";
  }
  // The directory's owner makes it sticky while the run copies the body:
  // this user may then no longer rename or remove another user's file
  // there, nor a link to it. The look made before the work file is made
  // again after the copy and its syncs, before any link.
  TempDir dir;
  TempDir binary_dir;
  write_file(dir / "f", kVictimsFile, 0666);
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const Listing before = list_directory(dir.path());
  // The pause falls at the sync of the file read, the last step before the
  // replacement.
  const auto traced =
      test_support::under_strace({"-e", "inject=fdatasync:delay_enter=1500000"}, {"f"},
                                 test_support::as_unprivileged_user(binary_dir));
  test_support::RunningVorna run(dir.path(), traced.args, traced.options);
  ASSERT_TRUE(run.wait_for_pause());
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  ASSERT_TRUE(run.still_paused()) << "the change came after the pause had ended";
  const RunResult result = run.finish();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, expected::kCannotReplace);
  EXPECT_EQ(list_directory(dir.path()), before);
}

}  // namespace
