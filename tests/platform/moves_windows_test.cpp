// Moves as the Windows platform layer makes them: the cut when the backup's
// hard link fails, and a file another program holds that cannot be replaced.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cut_files.h"
#include "platform/directory.h"
#include "platform/moves.h"
#include "platform/moves_windows_testing.h"
#include "platform/open_file.h"
#include "replace.h"
#include "support/files.h"

using platform::Directory;
using platform::FileIdentity;
using platform::LinkResult;
using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::filesystem::path native(const std::string& path) { return std::filesystem::u8path(path); }

// The backup link failing with an error CreateHardLinkW gives, as a file
// system would give it.
class LinkFailingWith final : public ReplaceOperations {
 public:
  explicit LinkFailingWith(DWORD error) : error_(error) {}
  LinkResult link_entry(const Directory& /*directory*/, const char* /*existing*/,
                        const char* /*link_name*/) const override {
    return platform::windows::link_failure(error_);
  }

 private:
  DWORD error_;
};

TEST(LinkEntry, ADriveWithoutHardLinksStillGetsTheCutAndAnyOtherFailedLinkChangesNothing) {
  // FAT, network shares and cloud folders have no hard links and say so in
  // many ways: the cut is then made by the two moves. A backup name taken
  // meanwhile, or a link that failed for any other reason, leaves the file
  // as it was and removes the work file.
  const std::string uncut = "uncut file bytes";
  const std::string body = "body";
  const Listing cut{{"f", describe_regular_file(body)}, {"f.bak", describe_regular_file(uncut)}};
  const Listing as_it_was{{"f", describe_regular_file(uncut)}};
  const struct {
    DWORD error;
    bool cut;
  } cases[] = {
      {ERROR_INVALID_FUNCTION, true},  // a file system's "invalid device request"
      {ERROR_INVALID_PARAMETER, true},
      {ERROR_NOT_SUPPORTED, true},
      {ERROR_CALL_NOT_IMPLEMENTED, true},
      {ERROR_TOO_MANY_LINKS, true},
      {ERROR_NOT_SAME_DEVICE, true},
      {ERROR_ACCESS_DENIED, true},  // a user who may not write the file's attributes
      // A cloud folder's placeholder takes no hard link.
      {platform::windows::kCloudFileIncompatibleHardLinks, true},
      {ERROR_ALREADY_EXISTS, false},
      {ERROR_FILE_EXISTS, false},
      {ERROR_DISK_FULL, false},
      {ERROR_SHARING_VIOLATION, false},
      {ERROR_PATH_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    write_file(dir / "f", uncut);
    write_file(dir / "f.$$$", body);
    CutFiles files(dir.path());
    ASSERT_TRUE(files.name.assign("f"));
    ASSERT_TRUE(files.work_name.assign("f.$$$"));
    ASSERT_TRUE(files.backup_name.assign("f.bak"));
    ASSERT_TRUE(files.aside_name.assign("f.$$-"));
    const std::optional<FileIdentity> input = platform::identify_target(files.directory, "f");
    const std::optional<FileIdentity> work = platform::identify_entry(files.directory, "f.$$$");
    ASSERT_TRUE(input && work);
    files.input = *input;
    files.work = *work;
    HeldFiles none_held;
    EXPECT_EQ(replace_with_backup(files, false, none_held, LinkFailingWith(c.error)),
              c.cut ? ReplaceResult::replaced : ReplaceResult::unchanged);
    EXPECT_EQ(list_directory(dir.path()), c.cut ? cut : as_it_was);
  }
}

TEST(CanBeReplaced, AFileAnotherProgramHoldsSoThatItCannotBeReplacedRefusesTheCutBeforeAnyLink) {
  // A holder that refuses deletion (an editor, a viewer) or that may write
  // the file makes the replacing move fail after the backup link is made:
  // the cut is refused before. One that only reads and shares everything,
  // as vorna's own input handle does, cannot be seen, and lets it go on.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const struct {
    const char* what;
    bool there;
    DWORD access;  // of the handle another program holds; 0: none held
    DWORD sharing;
    bool replaceable;
  } cases[] = {
      // Gone since it was opened: the link then fails on its own.
      {"gone", false, 0, 0, true},
      {"nobody holds it", true, 0, 0, true},
      {"read, sharing everything", true, GENERIC_READ, kShareAll, true},
      {"read, deletion not shared", true, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"written, sharing everything", true, GENERIC_WRITE, kShareAll, false},
      {"read, nothing shared", true, GENERIC_READ, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", "bytes");
    HANDLE held = c.access == 0 ? INVALID_HANDLE_VALUE
                                : ::CreateFileW(native(dir / "f").wstring().c_str(), c.access,
                                                c.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(held != INVALID_HANDLE_VALUE, c.access != 0);
    const Directory in(dir.path());
    const std::optional<FileIdentity> looked = platform::identify_target(in, "f");
    ASSERT_TRUE(looked);
    const FileIdentity input = *looked;
    if (!c.there) {
      std::filesystem::remove(native(dir / "f"));
    }
    EXPECT_EQ(platform::can_be_replaced(in, "f", input, nullptr), c.replaceable);
    if (held != INVALID_HANDLE_VALUE) {
      ::CloseHandle(held);
    }
  }
}

TEST(CanBeReplaced, AUserWhoMayNotDeleteTheFileIsRefusedUnlessItIsOnlyReadOnly) {
  // Wine, run by root, neither refuses a deletion nor keeps the read-only
  // attribute: the probe's errors are given as Windows gives them.
  const struct {
    DWORD error;
    bool read_only;
    bool refuses;
  } cases[] = {
      {ERROR_ACCESS_DENIED, false, true},
      // A read-only file is only ever renamed, never linked.
      {ERROR_ACCESS_DENIED, true, false},
      // But a holder that refuses deletion makes the rename fail too.
      {ERROR_SHARING_VIOLATION, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::windows::delete_probe_refuses(c.error, c.read_only), c.refuses)
        << "error " << c.error << (c.read_only ? ", read-only" : "");
  }
}

TEST(MoveNoReplace, SaysWhetherTheNewNameWasTakenOrTheOldOneMissingAndChangesNothing) {
  // What a caller learns without looking at either name again: a file or a
  // folder under the new name is taken, nothing under the old one missing.
  const struct {
    const char* what;
    bool from_there;
    void (*make_destination)(const std::string& path);
    platform::MoveResult result;
  } cases[] = {
      {"a file under the new name", true, [](const std::string& path) { write_file(path, "kept"); },
       platform::MoveResult::taken},
      {"a folder under the new name", true,
       [](const std::string& path) {
         std::filesystem::create_directory(std::filesystem::u8path(path));
       },
       platform::MoveResult::taken},
      {"nothing under the old name", false, [](const std::string& /*path*/) {},
       platform::MoveResult::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.from_there) {
      write_file(dir / "from", "moving");
    }
    c.make_destination(dir / "to");
    const Listing before = list_directory(dir.path());
    EXPECT_EQ(platform::move_no_replace(Directory(dir.path()), "from", "to"), c.result);
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(MoveFailure, OnlyAnExistingNameIsTakenAndOnlyAMissingFileIsMissing) {
  const struct {
    DWORD error;
    platform::MoveResult result;
  } cases[] = {
      {ERROR_ALREADY_EXISTS, platform::MoveResult::taken},
      {ERROR_FILE_EXISTS, platform::MoveResult::taken},
      {ERROR_FILE_NOT_FOUND, platform::MoveResult::missing},
      {ERROR_ACCESS_DENIED, platform::MoveResult::failed},
      {ERROR_SHARING_VIOLATION, platform::MoveResult::failed},
      {ERROR_PATH_NOT_FOUND, platform::MoveResult::failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::windows::move_failure(c.error), c.result) << c.error;
  }
}

}  // namespace
