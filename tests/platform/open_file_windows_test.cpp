// What the Windows platform layer finds when it looks at a name or an open
// file: whether an entry is there, and which file it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/directory.h"
#include "platform/handles_windows.h"
#include "platform/open_file.h"
#include "support/files.h"

using platform::Directory;
using platform::FileIdentity;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::filesystem::path native(const std::string& path) { return std::filesystem::u8path(path); }

TEST(EntryState, OnlyANameThatNamesNothingIsMissingAndALookThatFailsIsNot) {
  TempDir dir;
  write_file(dir / "f", "bytes");
  std::filesystem::create_directory(std::filesystem::u8path(dir / "folder"));
  const Directory in(dir.path());
  // A share that cannot be reached answers neither "there" nor "not there":
  // a run must not take its name for free.
  const Directory unreachable("\\\\no-such-server.invalid\\share\\");
  const struct {
    const Directory& directory;
    std::string name;
    platform::EntryState state;
  } cases[] = {
      {in, "f", platform::EntryState::present},
      {in, "folder", platform::EntryState::present},
      {in, "g", platform::EntryState::missing},
      {in, "g\\h", platform::EntryState::missing},
      {in, std::string(300, 'g'), platform::EntryState::missing},  // longer than any entry
      {unreachable, "f", platform::EntryState::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directory.path()) + c.name.substr(0, 20));
    EXPECT_EQ(platform::entry_state(c.directory, c.name.c_str()), c.state);
  }
}

TEST(Identity, TwoNamesOfOneFileAreOneFileAndTwoFilesWithTheSameBytesAreTwo) {
  TempDir dir;
  write_file(dir / "f", "same bytes");
  write_file(dir / "g", "same bytes");
  std::filesystem::create_hard_link(native(dir / "f"), native(dir / "f2"));
  const Directory in(dir.path());
  const std::optional<FileIdentity> f = platform::identify_entry(in, "f");
  const std::optional<FileIdentity> f2 = platform::identify_target(in, "f2");
  const std::optional<FileIdentity> g = platform::identify_entry(in, "g");
  ASSERT_TRUE(f && f2 && g);
  const platform::OpenedFile opened = platform::open_regular_file(in, "f");
  ASSERT_EQ(opened.result, platform::OpenFileResult::opened);
  EXPECT_EQ(opened.identity, *f);
  EXPECT_EQ(platform::identify_open_file(opened.file.stream()), *f);
  EXPECT_EQ(*f, *f2);
  EXPECT_NE(*f, *g);

  // A rename keeps a file's identity.
  std::filesystem::rename(native(dir / "g"), native(dir / "h"));
  EXPECT_EQ(platform::identify_entry(in, "h"), *g);
}

TEST(Identity, AFileIdOfAllZerosOrAllOnesIsUnknown) {
  constexpr unsigned long long kAllOnes = ~0ULL;
  const struct {
    unsigned long long number;
    unsigned long long number_high;
    bool unknown;
  } cases[] = {
      {0, 0, true},         {kAllOnes, kAllOnes, true},
      {kAllOnes, 0, true},  // 64 bits of ones, widened
      {1, 0, false},        {0, 1, false},
      {kAllOnes, 1, false}, {0x0005000000000123ULL, 0, false},
  };
  for (const auto& c : cases) {
    FileIdentity identity;
    identity.device = 0x5a000000;
    identity.number = c.number;
    identity.number_high = c.number_high;
    EXPECT_EQ(platform::windows::is_unknown(identity), c.unknown)
        << std::hex << c.number_high << ":" << c.number;
  }
}

}  // namespace
