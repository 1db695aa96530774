// Moves as the POSIX platform layer makes them: a move that never replaces
// refuses every kind of entry under the new name and moves a link itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/directory.h"
#include "platform/moves.h"
#include "support/files.h"

using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::TempDir;
using test_support::write_file;

namespace {

TEST(MoveNoReplace, RefusesEveryKindOfExistingDestinationAndChangesNothing) {
  // Each refusal says that the destination is taken, so that a caller
  // knows it without looking at the name again.
  const struct {
    const char* what;
    void (*make_destination)(const std::string& path);
  } cases[] = {
      {"regular file", [](const std::string& path) { write_file(path, "kept", 0644); }},
      {"unreadable file", [](const std::string& path) { write_file(path, "kept", 0); }},
      {"directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
      {"dangling symlink",
       [](const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "from", "moving");
    c.make_destination(dir / "to");
    const Listing before = list_directory(dir.path());
    EXPECT_EQ(platform::move_no_replace(platform::Directory(dir.path()), "from", "to"),
              platform::MoveResult::taken)
        << c.what;
    EXPECT_EQ(list_directory(dir.path()), before) << c.what;
  }
}

TEST(MoveNoReplace, ANameWithNothingUnderItIsMissingAndChangesNothing) {
  TempDir dir;
  write_file(dir / "to", "kept");
  const Listing before = list_directory(dir.path());
  const platform::Directory in(dir.path());
  EXPECT_EQ(platform::move_no_replace(in, "from", "to"), platform::MoveResult::missing);
  EXPECT_EQ(platform::move_no_replace(in, "from", "elsewhere"), platform::MoveResult::missing);
  EXPECT_EQ(list_directory(dir.path()), before);
}

TEST(MoveNoReplace, MovesASymlinkItselfAndNotItsTarget) {
  TempDir dir;
  write_file(dir / "target", "target bytes");
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  EXPECT_EQ(platform::move_no_replace(platform::Directory(dir.path()), "link", "moved"),
            platform::MoveResult::moved);
  const Listing expected{{"moved", "777 link -> target"},
                         {"target", describe_regular_file("target bytes", 0644)}};
  EXPECT_EQ(list_directory(dir.path()), expected);
}

}  // namespace
