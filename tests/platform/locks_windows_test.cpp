// vorna's lock as the Windows platform layer takes it and looks at it: a
// file no run can open counts as held, and no other program's lock meets it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "live_run.h"
#include "platform/directory.h"
#include "platform/handles_windows.h"
#include "platform/locks.h"
#include "platform/names_windows.h"
#include "platform/open_file.h"
#include "support/files.h"

using platform::Directory;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::wstring wide_name(const std::string& path) { return std::filesystem::u8path(path).wstring(); }

// A handle of the test's own on path, as another program would hold it.
class Held {
 public:
  Held(const std::string& path, DWORD access, DWORD sharing)
      : handle_(::CreateFileW(wide_name(path).c_str(), access, sharing, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
  ~Held() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

TEST(LookAtLock, AFileThisRunCannotOpenMayBeALiveRunsAndCountsAsHeld) {
  // A live run's work file is open to no one its input is not, and another
  // program may hold a file so that it cannot be opened at all: neither may
  // be taken for free, or a live run's work file would be removed.
  constexpr DWORD kShareAll = platform::windows::kShareAll;
  const struct {
    const char* what;
    bool made;
    DWORD sharing;  // of the handle another program holds meanwhile
    bool locked;    // the holder takes vorna's lock
    platform::LockLook look;
    bool live_run;
  } cases[] = {
      {"nothing there", false, kShareAll, false, platform::LockLook::nothing, false},
      {"open, sharing everything", true, kShareAll, false, platform::LockLook::free, false},
      {"locked by a live run", true, kShareAll, true, platform::LockLook::held, true},
      {"held so that nobody may open it", true, 0, false, platform::LockLook::cannot_open, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.made) {
      write_file(dir / "f.$$$", "a work file");
    }
    const Directory in(dir.path());
    const Held holder(dir / "f.$$$", GENERIC_READ, c.sharing);
    ASSERT_EQ(holder.handle() != INVALID_HANDLE_VALUE, c.made);
    if (c.locked) {
      ASSERT_EQ(platform::windows::try_lock(holder.handle()), platform::LockTry::locked);
    }
    EXPECT_EQ(platform::look_at_lock(in, "f.$$$"), c.look);
    EXPECT_EQ(held_by_live_run(in, "f.$$$"), c.live_run);
  }
}

TEST(TryLockExclusive, TheLockLiesFarBeyondTheBytesSoThatNoOtherProgramsRangeMeetsIt) {
  // vorna's lock tells one run from another; a program that locks the
  // file's bytes (a database, an editor) must never be refused for it.
  TempDir dir;
  write_file(dir / "f", "the file's bytes");
  const Directory in(dir.path());
  const platform::OpenedFile opened = platform::open_regular_file(in, "f");
  ASSERT_EQ(opened.result, platform::OpenFileResult::opened);
  std::FILE* stream = opened.file.stream();
  ASSERT_EQ(platform::try_lock_exclusive(stream), platform::LockTry::locked);
  {
    const Held other(dir / "f", GENERIC_READ | GENERIC_WRITE, platform::windows::kShareAll);
    ASSERT_NE(other.handle(), INVALID_HANDLE_VALUE);
    // Every byte up to a terabyte, far past the data.
    OVERLAPPED from_the_start{};
    EXPECT_NE(::LockFileEx(other.handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                           0, 1U << 8U, &from_the_start),
              0)
        << "another program's lock on the bytes is refused";
    char first = '\0';
    DWORD got = 0;
    EXPECT_NE(::ReadFile(other.handle(), &first, 1, &got, nullptr), 0);
    EXPECT_EQ(got, 1U);
    // Another run still finds vorna's lock taken.
    EXPECT_EQ(platform::windows::try_lock(other.handle()), platform::LockTry::held_elsewhere);
  }
}

}  // namespace
