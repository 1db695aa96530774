// Looking at what is under a work name before a run makes its own: a
// leftover of a killed run, whether a live run holds it, and whether it has
// changed since.
#include <fcntl.h>

#include <string>

#include "platform.h"
#include "windows_calls.h"

namespace platform {

namespace {

// When the file's bytes or attributes last changed; 0 where not told.
unsigned long long change_time(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
    return 0;
  }
  return static_cast<unsigned long long>(basic.ChangeTime.QuadPart);
}

}  // namespace

Leftover look_at_leftover(const Directory& directory, const char* name) {
  Leftover leftover;
  const std::wstring wide = windows::full_name(directory, name);
  if (wide.empty()) {
    return leftover;
  }
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!windows::names_nothing(::GetLastError())) {
      leftover.kind = LeftoverKind::other;
    }
    return leftover;
  }
  leftover.kind = LeftoverKind::other;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return leftover;
  }
  // Read access to tell its bytes; every kind of sharing, so that it can be
  // removed while this run holds it, and no other program is refused.
  windows::OpenAs how;
  how.access = GENERIC_READ;
  how.flags = FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = windows::open_name(wide, how);
  if (handle == INVALID_HANDLE_VALUE) {
    // A file this user may not read cannot be told for a leftover.
    return leftover;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  bool known = false;
  leftover.identity = windows::identity_of(handle, known);
  if (!known || ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0 ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
    static_cast<void>(::CloseHandle(handle));
    return leftover;
  }
  if (windows::try_lock(handle) == LockResult::held_elsewhere) {
    static_cast<void>(::CloseHandle(handle));
    leftover.kind = LeftoverKind::held;
    return leftover;
  }
  leftover.size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32U) |
                  information.nFileSizeLow;
  leftover.names = information.nNumberOfLinks;
  leftover.changed = change_time(handle);
  leftover.stream = windows::stream_for(handle, _O_RDONLY | _O_BINARY, "rb");
  if (leftover.stream != nullptr) {
    leftover.kind = LeftoverKind::readable;
  }
  return leftover;
}

bool leftover_unchanged(const Directory& directory, const char* name, const Leftover& leftover) {
  windows::OpenAs how;
  how.access = FILE_READ_ATTRIBUTES;
  how.flags = FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = windows::open_name(directory, name, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool known = false;
  const FileIdentity identity = windows::identity_of(handle, known);
  LARGE_INTEGER size{};
  const bool unchanged = known && identity == leftover.identity &&
                         ::GetFileSizeEx(handle, &size) != 0 &&
                         static_cast<unsigned long long>(size.QuadPart) == leftover.size &&
                         change_time(handle) == leftover.changed;
  static_cast<void>(::CloseHandle(handle));
  return unchanged;
}

}  // namespace platform
