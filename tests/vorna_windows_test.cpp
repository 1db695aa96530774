// End-to-end on Windows: line ends, files other programs hold open, every
// name of a file, rights, attributes and long paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>

#include "end_to_end.h"
#include "expected_messages.h"
#include "platform/directory.h"
#include "platform/moves.h"
#include "support/files.h"
#include "support/runs.h"

using test_support::as_text;
using test_support::bytes;
using test_support::exists;
using test_support::list_directory;
using test_support::Listing;
using test_support::make_directory;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

namespace {

using end_to_end::demo_cut_listing;
using end_to_end::expect_cut;
using end_to_end::expect_refusal;
using end_to_end::kDemoHeader;
using end_to_end::kDemoReport;
using expected::kBackupExists;
using expected::kCannotReplace;
using expected::kCannotWrite;

TEST(Windows, ReportLineAndMessagesEndInCarriageReturnLineFeed) {
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  const RunResult cut = run_vorna(dir.path(), {"f"});
  EXPECT_EQ(cut.out, "START=1000 END=1040 SIZE=003f\r\n");
  const RunResult refused = run_vorna(dir.path(), {"f"});
  EXPECT_EQ(refused.err, kBackupExists.substr(0, kBackupExists.size() - 1) + "\r\n");
  const RunResult usage = run_vorna(dir.path(), {});
  EXPECT_EQ(usage.err, "VORNA.EXE: cut top 4-byte header (for QUENWORT)\r\nUsage: vorna file\r\n");
}

TEST(Windows, AFileAnotherProgramHoldsOpenIsLeftAsItWas) {
  // A file held open by another program cannot be replaced by a move. Most
  // holders are found before anything is made; one that only reads and
  // shares everything is met only at the move, and then the backup link
  // goes again, at once where the system can remove a name while the file
  // is open, else when the holder closes the file.
  const struct {
    const char* what;
    DWORD access;
    DWORD sharing;
    bool found_first;
  } cases[] = {
      {"an editor: reads, shares reading only", GENERIC_READ, FILE_SHARE_READ, true},
      {"a writer that shares everything", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a deleter that shares everything", DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a reader that shares everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    const Listing before = list_directory(dir.path());
    HANDLE other_program =
        ::CreateFileW(std::filesystem::u8path(dir / "f").wstring().c_str(), c.access, c.sharing,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other_program, INVALID_HANDLE_VALUE);
    const RunResult result = run_vorna(dir.path(), {"f"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, as_text(kCannotReplace));
    if (c.found_first) {
      // Refused before the work file, the report line and the link.
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(exists(dir / "f.bak"));
      EXPECT_FALSE(exists(dir / "f.$$$"));
    }
    ::CloseHandle(other_program);
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(Windows, ALeftoverAnotherProgramHoldsOpenOrAnotherUserOwnsIsLeftAsItWas) {
  // Only a file no other program has open and that this user or the file's
  // owner owns can be a killed run's work file: anything else under the
  // work name, whatever its bytes, refuses the run and stays as it was.
  const struct {
    const char* what;
    DWORD access;  // another program's open, sharing everything; 0: none
    bool another_owner;
  } cases[] = {
      {"open elsewhere for reading, sharing everything", GENERIC_READ, false},
      {"open elsewhere for writing, sharing everything", GENERIC_WRITE, false},
      {"owned by another user", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    write_file(dir / "f.$$$", "bo");
    const std::wstring leftover = std::filesystem::u8path(dir / "f.$$$").wstring();
    if (c.another_owner) {
      // The local system account: no user's own token is it.
      PSID system = nullptr;
      ASSERT_NE(::ConvertStringSidToSidW(L"S-1-5-18", &system), 0);
      const DWORD given =
          ::SetNamedSecurityInfoW(const_cast<LPWSTR>(leftover.c_str()), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, system, nullptr, nullptr, nullptr);
      ASSERT_EQ(given, DWORD{ERROR_SUCCESS}) << "the owner could not be given";
      PSID owner = nullptr;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      const bool kept = ::GetNamedSecurityInfoW(leftover.c_str(), SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                                nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                        ::EqualSid(owner, system) != 0;
      ::LocalFree(descriptor);
      ::LocalFree(system);
      if (!kept) {
        // Wine reports success but keeps its one user as every file's owner.
        std::printf("skipped: %s: the file system keeps no owner but this user\n", c.what);
        continue;
      }
    }
    HANDLE other_program = INVALID_HANDLE_VALUE;
    if (c.access != 0) {
      other_program = ::CreateFileW(leftover.c_str(), c.access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(other_program, INVALID_HANDLE_VALUE);
    }
    expect_refusal(dir, {"f"}, kCannotWrite);
    if (other_program != INVALID_HANDLE_VALUE) {
      ::CloseHandle(other_program);
    }
  }
}

TEST(Windows, EveryNameOfTheFileCutsItOnceUnderItsOwnName) {
  // Windows drops trailing dots and spaces and matches a name in any case:
  // the backup and the work file take the name the file itself has, so a
  // run by another of its names meets the backup.
  // Trailing dots beyond the longest name an entry can have are dropped too.
  for (const std::string& other_name :
       {std::string("a.bin."), std::string("a.bin "), std::string("A.BIN"), std::string("a.bin. ."),
        "a.bin" + std::string(800, '.')}) {
    SCOPED_TRACE(other_name);
    TempDir dir;
    write_file(dir / "a.bin", kDemoHeader + "body");
    expect_cut(dir, other_name, kDemoReport);
    const Listing cut = demo_cut_listing("a.bin");
    EXPECT_EQ(list_directory(dir.path()), cut);
    expect_refusal(dir, {"a.bin"}, kBackupExists);
    expect_refusal(dir, {other_name}, kBackupExists);
  }
}

// The attributes a user sets on a file. Archive is kept too, but Wine
// shows it on every file, so it cannot be told apart here.
constexpr DWORD kUserAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

DWORD attributes_of(const std::string& path) {
  return ::GetFileAttributesW(std::filesystem::u8path(path).wstring().c_str()) & kUserAttributes;
}

void set_attributes(const std::string& path, DWORD attributes) {
  ASSERT_NE(::SetFileAttributesW(std::filesystem::u8path(path).wstring().c_str(),
                                 attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes),
            0);
}

// A file's access list as text (SDDL), to compare two files' rights.
std::wstring access_list_of(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(std::filesystem::u8path(path).wstring().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return L"(cannot be read)";
  }
  LPWSTR text = nullptr;
  std::wstring list = L"(cannot be shown)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != 0) {
    list = text;
  }
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return list;
}

// Writes a file that only this user may open, as chmod 600 does: made with
// a list of its own, not inherited from its folder, that names this user
// alone.
void write_owner_only_file(const std::string& path, const std::string& bytes) {
  HANDLE token = nullptr;
  ASSERT_NE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token), 0);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_NE(::GetTokenInformation(token, TokenUser, user.data(), size, &size), 0);
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD list_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  std::vector<unsigned char> list(list_size);
  const auto acl = reinterpret_cast<PACL>(list.data());
  ASSERT_NE(::InitializeAcl(acl, list_size, ACL_REVISION), 0);
  ASSERT_NE(::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid), 0);
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_NE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), 0);
  ASSERT_NE(::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE), 0);
  ASSERT_NE(::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED), 0);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE file = ::CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_WRITE, 0,
                              &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  const BOOL wrote =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  ASSERT_NE(wrote, 0);
}

TEST(Windows, TheBodyHasTheFilesRightsNotTheFolders) {
  const struct {
    const char* what;
    bool owner_only;
  } cases[] = {{"a file only its owner may open", true},
               {"a file with its folder's rights", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.owner_only) {
      write_owner_only_file(dir / "f", kDemoHeader + "body");
    } else {
      write_file(dir / "f", kDemoHeader + "body");
    }
    const std::wstring rights = access_list_of(dir / "f");
    ASSERT_EQ(rights.find(L"(cannot"), std::wstring::npos);
    // Everyone (WD) may read a file with its folder's rights, not this one.
    ASSERT_EQ(rights.find(L";WD)") == std::wstring::npos, c.owner_only)
        << std::filesystem::path(rights).u8string();
    expect_cut(dir, "f", kDemoReport);
    EXPECT_TRUE(access_list_of(dir / "f") == rights)
        << std::filesystem::path(access_list_of(dir / "f")).u8string() << " instead of "
        << std::filesystem::path(rights).u8string();
    EXPECT_TRUE(access_list_of(dir / "f.bak") == rights);
  }
}

TEST(Windows, TheBodyKeepsTheFilesAttributesAndAReadOnlyFileIsCutLikeAnyOther) {
  for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_READONLY}, DWORD{FILE_ATTRIBUTE_HIDDEN},
                                 DWORD{FILE_ATTRIBUTE_SYSTEM}, kUserAttributes}) {
    SCOPED_TRACE(attributes);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    set_attributes(dir / "f", attributes);
    expect_cut(dir, "f", kDemoReport);
    const Listing cut = demo_cut_listing();
    EXPECT_EQ(list_directory(dir.path()), cut);
    EXPECT_EQ(attributes_of(dir / "f"), attributes);
    EXPECT_EQ(attributes_of(dir / "f.bak"), attributes);
    expect_refusal(dir, {"f"}, kBackupExists);
    // Read-only files would outlive the temporary directory.
    set_attributes(dir / "f", 0);
    set_attributes(dir / "f.bak", 0);
  }
}

TEST(Windows, RemovingASecondNameOfAReadOnlyFileLeavesTheFileReadOnly) {
  // As a killed run's work name beside its backup is removed: the
  // attribute that would refuse the removal is lifted for it alone.
  TempDir dir;
  write_file(dir / "f.bak", "uncut");
  std::filesystem::create_hard_link(std::filesystem::u8path(dir / "f.bak"),
                                    std::filesystem::u8path(dir / "f.$$$"));
  set_attributes(dir / "f.bak", FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(platform::remove_entry(platform::Directory(dir.path()), "f.$$$"));
  EXPECT_FALSE(exists(dir / "f.$$$"));
  EXPECT_EQ(attributes_of(dir / "f.bak"), DWORD{FILE_ATTRIBUTE_READONLY});
  set_attributes(dir / "f.bak", 0);
}

TEST(Windows, AReadOnlyFileIsRenamedNotReplacedSoAReaderSharingEverythingCannotStopItsCut) {
  // A move cannot replace a read-only file on Windows (Wine allows it), so
  // such a file is never linked: the two moves only rename it, lifting
  // nothing. A reader that shares everything stops a replacement (see
  // AFileAnotherProgramHoldsOpenIsLeftAsItWas) but not a rename, so the cut
  // goes through only if the file went the two moves' way.
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  set_attributes(dir / "f", FILE_ATTRIBUTE_READONLY);
  HANDLE reader = ::CreateFileW(std::filesystem::u8path(dir / "f").wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  expect_cut(dir, "f", kDemoReport);
  ::CloseHandle(reader);
  const Listing cut = demo_cut_listing();
  EXPECT_EQ(list_directory(dir.path()), cut);
  EXPECT_EQ(attributes_of(dir / "f"), DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(attributes_of(dir / "f.bak"), DWORD{FILE_ATTRIBUTE_READONLY});
  // Read-only files would outlive the temporary directory.
  set_attributes(dir / "f", 0);
  set_attributes(dir / "f.bak", 0);
}

TEST(Windows, CutsAFileWhoseNameIsOutsideTheAnsiCodePage) {
  TempDir dir;
  const std::string name = "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin";  // データ.bin
  write_file(dir / name, kDemoHeader + "body");
  expect_cut(dir, name, kDemoReport);
  const Listing expected = demo_cut_listing(name);
  EXPECT_EQ(list_directory(dir.path()), expected);
}

TEST(Windows, ADriveLetterNameRunFromAnotherDriveIsCutInThatDrivesFolder) {
  // C:name is name in drive C's current folder (its root, for a process
  // given none), wherever vorna runs; with a trailing dot too, which
  // Windows drops: its names are made there, from the file's own name.
  char other_drive = 0;
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'D'; letter <= 'Z' && other_drive == 0; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if ((drives & (1U << static_cast<unsigned>(letter - 'A'))) != 0 &&
        ::GetDriveTypeA(root.c_str()) == DRIVE_FIXED) {
      other_drive = letter;
    }
  }
  if (other_drive == 0) {
    GTEST_SKIP() << "needs a second fixed drive besides C:";
  }
  TempDir elsewhere(std::string(1, other_drive) + ":\\");
  TempDir on_c("C:\\");
  // The file lies directly in C:'s root, named after a fresh folder there so
  // that no other test's file is met.
  const std::string name = on_c.path().substr(3) + "-f";
  const std::string file = "C:\\" + name;
  write_file(file, kDemoHeader + "body");
  for (const std::string& argument : {"C:" + name + ".", "C:" + name}) {
    SCOPED_TRACE(argument);
    const RunResult result = run_vorna(elsewhere.path(), {argument});
    if (argument.back() == '.') {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, as_text(kDemoReport));
    } else {
      EXPECT_EQ(result.err, as_text(kBackupExists)) << "cut twice";
    }
    EXPECT_EQ(read_file(file), "body");
    EXPECT_EQ(read_file(file + ".bak"), kDemoHeader + "body");
    EXPECT_FALSE(exists(file + "..bak"));
    EXPECT_TRUE(list_directory(elsewhere.path()).empty());
  }
  std::filesystem::remove(std::filesystem::u8path(file));
  std::filesystem::remove(std::filesystem::u8path(file + ".bak"));
}

TEST(Windows, CutsAFileWhoseFullPathIsLongerThanMaxPath) {
  TempDir dir;
  // Four folders of 80 characters each, and the file named through / and ..
  // too, which the long form of a name does not resolve by itself.
  std::string folder;
  for (const char c : {'a', 'b', 'c', 'd'}) {
    folder += std::string(80, c) + "\\";
  }
  make_directory(dir / folder);
  const std::string name =
      std::string(80, 'a') + "/" + std::string(80, 'b') + "\\..\\" + folder.substr(81) + "f.bin";
  ASSERT_GT(dir.path().size() + folder.size(), 260U);
  write_file(dir / folder + "f.bin", kDemoHeader + "body");
  expect_cut(dir, name, kDemoReport);
  // The C runtime's directory listing stops at MAX_PATH, so each name is
  // looked at instead.
  EXPECT_TRUE(exists(dir / folder + "f.bin"));
  EXPECT_EQ(read_file(dir / folder + "f.bin"), "body");
  EXPECT_EQ(read_file(dir / folder + "f.bin.bak"), kDemoHeader + "body");
  EXPECT_FALSE(exists(dir / folder + "f.bin.$$$"));
}

TEST(Windows, TheProgramDeclaresItselfLongPathAware) {
  wchar_t tests[MAX_PATH];
  const std::wstring tests_path(tests, ::GetModuleFileNameW(nullptr, tests, MAX_PATH));
  const std::wstring vorna =
      tests_path.substr(0, tests_path.find_last_of(L"\\/") + 1) + L"vorna.exe";
  HMODULE module = ::LoadLibraryExW(vorna.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // The manifest Windows reads when it starts a program: type RT_MANIFEST,
  // id 1.
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  std::string manifest;
  if (resource != nullptr) {
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(module, resource)));
    manifest.assign(data, ::SizeofResource(module, resource));
  }
  ::FreeLibrary(module);
  EXPECT_NE(manifest.find("<windowsSettings "
                          "xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
      << manifest;
}

}  // namespace
