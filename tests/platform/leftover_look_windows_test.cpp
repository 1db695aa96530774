// A work file left behind, as the Windows platform layer tells it: whether
// it is still the file that was looked at, unchanged.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/directory.h"
#include "platform/leftover_look.h"
#include "platform/locks.h"
#include "support/files.h"

using platform::Directory;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::wstring wide_name(const std::string& path) { return std::filesystem::u8path(path).wstring(); }

// When the file's bytes or attributes last changed, as Windows tells it.
LONGLONG change_time_of(const std::string& path) {
  HANDLE handle = ::CreateFileW(wide_name(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  FILE_BASIC_INFO basic{};
  const bool told =
      handle != INVALID_HANDLE_VALUE &&
      ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
  }
  return told ? basic.ChangeTime.QuadPart : -1;
}

// Writes bytes over the start of the file, keeping its size, until its change
// time has moved on: the clock may tick more coarsely than two writes.
bool rewrite_in_place(const std::string& path, const std::string& bytes) {
  const LONGLONG before = change_time_of(path);
  for (int tried = 0; tried < 200 && change_time_of(path) == before; ++tried) {
    platform::pause_briefly();
    HANDLE handle = ::CreateFileW(wide_name(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    const bool wrote =
        handle != INVALID_HANDLE_VALUE &&
        ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
    }
    if (!wrote) {
      return false;
    }
  }
  return change_time_of(path) != before;
}

enum class Change { none, grown, rewritten_same_size, replaced_same_size, removed };

TEST(LeftoverUnchanged, AnyWriteOrAnotherFileUnderTheNameTellsTheLeftoverChanged) {
  // A run removes a killed run's work file only while it is the one looked
  // at, unchanged: a live run that writes it, even without changing its
  // size, must keep it.
  const struct {
    const char* what;
    Change change;
    bool unchanged;
  } cases[] = {
      {"left alone", Change::none, true},
      {"grown", Change::grown, false},
      {"written over, the size kept", Change::rewritten_same_size, false},
      {"another file of the same size put under the name", Change::replaced_same_size, false},
      {"removed", Change::removed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f.$$$", "a killed run's work");
    const Directory in(dir.path());
    platform::Leftover leftover = platform::look_at_leftover(in, "f.$$$");
    ASSERT_EQ(leftover.kind, platform::LeftoverKind::readable);
    leftover.file.close();
    switch (c.change) {
      case Change::none:
        break;
      case Change::grown:
        write_file(dir / "f.$$$", "a killed run's work, and more");
        break;
      case Change::rewritten_same_size:
        ASSERT_TRUE(rewrite_in_place(dir / "f.$$$", "A LIVE"));
        break;
      case Change::replaced_same_size:
        write_file(dir / "other", "another run's work!");
        std::filesystem::rename(std::filesystem::u8path(dir / "other"),
                                std::filesystem::u8path(dir / "f.$$$"));
        break;
      case Change::removed:
        std::filesystem::remove(std::filesystem::u8path(dir / "f.$$$"));
        break;
    }
    EXPECT_EQ(platform::leftover_unchanged(in, "f.$$$", leftover), c.unchanged);
  }
}

}  // namespace
