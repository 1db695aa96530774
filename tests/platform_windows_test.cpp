// The Windows platform layer on its own: file identities, what a failed hard
// link leads to, a name held by another program, the names handed to
// Windows' calls, and console events while interrupts are held.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cut_files.h"
#include "platform/directory.h"
#include "platform/handles_windows.h"
#include "platform/leftover_look.h"
#include "platform/locks.h"
#include "platform/moves.h"
#include "platform/moves_windows_testing.h"
#include "platform/names_windows.h"
#include "platform/open_file.h"
#include "platform/process.h"
#include "platform/process_windows_testing.h"
#include "platform/work_file.h"
#include "platform/work_file_windows_testing.h"
#include "replace.h"
#include "test_support.h"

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

TEST(CreateWorkFile, AnEncryptedFilesWorkFileMustBeEncrypted) {
  // Wine keeps no encryption: the attributes are given as Windows gives
  // them. A plain file with a plain work file is what every other test cuts.
  constexpr DWORD kEncrypted = FILE_ATTRIBUTE_ENCRYPTED;
  constexpr DWORD kNormal = FILE_ATTRIBUTE_ARCHIVE;
  const struct {
    const char* what;
    DWORD input;
    DWORD work;
    bool kept;
  } cases[] = {
      {"a folder that encrypts every new file", kNormal, kEncrypted, true},
      {"an encrypted file", kEncrypted, kEncrypted | kNormal, true},
      {"encryption refused", kEncrypted | kNormal, kNormal, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::windows::encryption_kept(c.input, c.work), c.kept) << c.what;
  }
}

TEST(CopyNamedStreams, TheMarkOfADownloadFirstEveryNamedStreamAndNoneThatFailsIsPassedOver) {
  const std::wstring zone = L":Zone.Identifier:$DATA";
  const struct {
    const char* what;
    std::vector<std::wstring> listed;
    std::wstring failing;
    bool copied;
    std::vector<std::wstring> tried;
  } cases[] = {
      {"no named stream", {L"::$DATA"}, L"", true, {}},
      {"the mark of a download before the others",
       {L"::$DATA", L":a:$DATA", zone, L":b:$DATA"},
       L"",
       true,
       {zone, L":a:$DATA", L":b:$DATA"}},
      {"a stream that cannot be copied ends the copy",
       {L"::$DATA", L":a:$DATA", L":b:$DATA"},
       L":a:$DATA",
       false,
       {L":a:$DATA"}},
      {"the mark of a download that cannot be copied", {zone, L":a:$DATA"}, zone, false, {zone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> tried;
    EXPECT_EQ(platform::windows::copy_named_streams(c.listed,
                                                    [&](const std::wstring& name) {
                                                      tried.push_back(name);
                                                      return name != c.failing;
                                                    }),
              c.copied);
    EXPECT_TRUE(tried == c.tried);
  }
}

TEST(SystemName, ANameTooLongForThePlainFormGetsTheLongFormOfItsFullPath) {
  const std::wstring folder(150, L'a');
  const std::wstring other(150, L'b');
  const struct {
    std::wstring name;
    std::wstring expected;
  } cases[] = {
      {L"f", L"f"},
      {L"C:/short/../f", L"C:/short/../f"},
      {L"C:/" + folder + L"/" + other + L"/f", L"\\\\?\\C:\\" + folder + L"\\" + other + L"\\f"},
      {L"C:\\" + folder + L"\\.\\x\\..\\" + other + L"\\f.$$$",
       L"\\\\?\\C:\\" + folder + L"\\" + other + L"\\f.$$$"},
      {L"\\\\server\\share\\" + folder + L"\\" + other + L"\\f",
       L"\\\\?\\UNC\\server\\share\\" + folder + L"\\" + other + L"\\f"},
      {L"\\\\?\\C:\\" + folder + L"\\..\\" + other, L"\\\\?\\C:\\" + folder + L"\\..\\" + other},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(platform::windows::system_name(c.name) == c.expected)
        << std::filesystem::path(c.name).u8string();
  }
}

// Holds interrupts and hands event to the handler on a thread of its own,
// as Windows does; releases them once the handler has had ample time to
// return. Ends the process with 2 if the handler returned while held, and
// with 3 if the release returned after the event.
[[noreturn]] void console_event_while_held(DWORD event) {
  platform::hold_interrupts();
  std::atomic<bool> returned{false};
  std::thread handler([&returned, event] {
    static_cast<void>(platform::windows::hold_console_event(event));
    returned = true;
  });
  ::Sleep(300);
  if (returned) {
    std::_Exit(2);
  }
  platform::release_interrupts();
  std::_Exit(3);
}

TEST(HoldInterrupts, EveryConsoleEventWaitsForTheReleaseWhichThenEndsTheProcess) {
  for (const DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    EXPECT_EXIT(console_event_while_held(event),
                ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "")
        << "event " << event;
  }
}

// A real Ctrl-C, on a console of this process's own.
[[noreturn]] void control_c_while_held() {
  ::FreeConsole();
  if (::AllocConsole() == 0 || ::SetConsoleCtrlHandler(nullptr, FALSE) == 0) {
    std::_Exit(4);
  }
  platform::hold_interrupts();
  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
    std::_Exit(5);
  }
  ::Sleep(300);
  std::fputs("still cutting\n", stderr);
  platform::release_interrupts();
  std::_Exit(3);
}

TEST(HoldInterrupts, ControlCTakesEffectWhenReleased) {
  EXPECT_EXIT(control_c_while_held(),
              ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "still cutting");
}

TEST(HoldInterrupts, WithoutAnEventTheRunGoesOnAndAnEventAfterTheReleaseIsNotHeld) {
  platform::hold_interrupts();
  platform::release_interrupts();
  // Its handler may start just before the release and only look after it.
  std::atomic<bool> returned{false};
  std::atomic<bool> passed_on{false};
  std::thread handler([&returned, &passed_on] {
    passed_on = !platform::windows::hold_console_event(CTRL_CLOSE_EVENT);
    returned = true;
  });
  EXPECT_TRUE(test_support::wait_until([&returned] { return returned.load(); }, 5000))
      << "the handler still waits after the release";
  if (returned) {
    handler.join();
  } else {
    handler.detach();
  }
  EXPECT_TRUE(passed_on) << "the default handling must end the process";
}

}  // namespace
