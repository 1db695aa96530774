// vorna's lock, which tells a live run's files, and the pause between two
// tries of it.
#include "platform/handles_windows.h"
#include "platform/locks.h"
#include "platform/names_windows.h"

namespace platform {

namespace windows {

LockTry try_lock(HANDLE handle) {
  // vorna's lock covers one byte far beyond any real offset, so that it
  // never stops another program from reading or writing the file.
  OVERLAPPED far_beyond{};
  far_beyond.Offset = 0xFFFFFFFEU;
  far_beyond.OffsetHigh = 0x7FFFFFFFU;
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &far_beyond) != 0) {
    return LockTry::locked;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockTry::held_elsewhere
                                                                    : LockTry::unsupported;
}

}  // namespace windows

LockTry try_lock_exclusive(std::FILE* stream) {
  return windows::try_lock(windows::handle_of(stream));
}

LockLook look_at_lock(const Directory& directory, const char* name) {
  windows::OpenAs how;
  how.access = GENERIC_READ;
  how.flags = FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = windows::open_name(directory, name, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return windows::names_nothing(::GetLastError()) ? LockLook::nothing : LockLook::cannot_open;
  }
  const bool held = windows::try_lock(handle) == LockTry::held_elsewhere;
  static_cast<void>(::CloseHandle(handle));
  return held ? LockLook::held : LockLook::free;
}

void pause_briefly() { ::Sleep(10); }

}  // namespace platform
