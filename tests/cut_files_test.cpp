// The names of a cut: NAME as the directory holds it, or as its backup
// shows it where a run killed between its two moves left nothing under it,
// and the three names made beside it.
#include "cut_files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"

using test_support::TempDir;
using test_support::write_file;

namespace {

TEST(NameCutFiles, TheThreeNamesBesideTheFileAreMadeFromItsOwnName) {
  TempDir dir;
  write_file(dir / "f", "the file");
  CutFiles files(dir.path());
  ASSERT_TRUE(name_cut_files(files, "f"));
  EXPECT_EQ(files.name.view(), "f");
  EXPECT_EQ(files.work_name.view(), "f.$$$");
  EXPECT_EQ(files.backup_name.view(), "f.bak");
  EXPECT_EQ(files.aside_name.view(), "f.$$-");
}

TEST(NameCutFiles, AMissingFileIsFoundByItsBackupAsARunKilledBetweenItsMovesLeavesIt) {
  // Only the backup is there. A case-blind directory (Windows) looks for
  // the name's own spelling, which finds nothing, then for the backup's,
  // whose own name gives NAME. POSIX takes every name as given.
  const struct {
    const char* given;
    const char* name;  // null: refused
  } cases[] = {
#ifdef _WIN32
      {"f", "f"},
      {"F", "f"},
      {"f ", nullptr},
      {"g", nullptr},
#else
      {"f", "f"},
      {"F", "F"},
      {"f ", "f "},
      {"g", "g"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    TempDir dir;
    write_file(dir / "f.bak", "the uncut file");
    CutFiles files(dir.path());
    const bool named = name_cut_files(files, c.given);
    EXPECT_EQ(named, c.name != nullptr);
    if (named && c.name != nullptr) {
      EXPECT_EQ(files.name.view(), c.name);
      EXPECT_EQ(files.backup_name.view(), std::string(c.name) + ".bak");
    }
  }
}

TEST(NameCutFiles, ANameTooLongForAnyEntryNamesNothingEvenAsABackup) {
  TempDir dir;
  CutFiles files(dir.path());
  EXPECT_FALSE(name_cut_files(files, std::string(platform::kLongestEntry + 1, 'n')));
}

}  // namespace
