// Looking at what is under a work name before a run makes its own: a
// leftover of a killed run, whether a live run holds it, and whether it has
// changed since.
#include <fcntl.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cstdio>
#include <string>

#include "platform/handles_windows.h"
#include "platform/leftover_look.h"
#include "platform/names_windows.h"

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
  const std::optional<FileIdentity> identity = windows::identity_of(handle);
  if (!identity || ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0 ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
    static_cast<void>(::CloseHandle(handle));
    return leftover;
  }
  leftover.identity = *identity;
  if (windows::try_lock(handle) == LockTry::held_elsewhere) {
    static_cast<void>(::CloseHandle(handle));
    leftover.kind = LeftoverKind::held;
    return leftover;
  }
  leftover.size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32U) |
                  information.nFileSizeLow;
  leftover.names = information.nNumberOfLinks;
  leftover.changed = change_time(handle);
  leftover.file = OpenFile(windows::stream_for(handle, _O_RDONLY | _O_BINARY, "rb"));
  if (leftover.file.is_open()) {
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
  LARGE_INTEGER size{};
  const bool unchanged = windows::identity_of(handle) == leftover.identity &&
                         ::GetFileSizeEx(handle, &size) != 0 &&
                         static_cast<unsigned long long>(size.QuadPart) == leftover.size &&
                         change_time(handle) == leftover.changed;
  static_cast<void>(::CloseHandle(handle));
  return unchanged;
}

namespace {

// The owner of the open file, into owner (at most SECURITY_MAX_SID_SIZE
// bytes). False where the file system keeps none (FAT).
bool owner_of(HANDLE handle, unsigned char* owner) {
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  const bool known = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid,
                                       nullptr, nullptr, nullptr, &held) == ERROR_SUCCESS &&
                     sid != nullptr && ::CopySid(SECURITY_MAX_SID_SIZE, owner, sid) != 0;
  ::LocalFree(held);
  return known;
}

// Whether sid is this process's user or the owner it gives new files.
bool is_this_user(PSID sid) {
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return false;
  }
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD length = 0;
  bool found = false;
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) != 0) {
    found = ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid) != 0;
  }
  if (!found && ::GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &length) != 0) {
    found = ::EqualSid(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, sid) != 0;
  }
  static_cast<void>(::CloseHandle(token));
  return found;
}

}  // namespace

bool owned_as_work_file(const Directory& directory, std::FILE* file, const char* cut_name,
                        std::FILE* cut) {
  alignas(SID) unsigned char owner[SECURITY_MAX_SID_SIZE];
  alignas(SID) unsigned char cut_owner[SECURITY_MAX_SID_SIZE];
  const bool cut_has_owner = owner_of(windows::handle_of(cut), cut_owner);
  if (!owner_of(windows::handle_of(file), owner)) {
    // A file system that keeps no owners (FAT) has no other user's files.
    return !cut_has_owner;
  }
  if (is_this_user(owner)) {
    return true;
  }
  if (!cut_has_owner || ::EqualSid(owner, cut_owner) == 0) {
    return false;
  }
  // The entry itself, where it is a symbolic link, has an owner of its own.
  windows::OpenAs how;
  how.access = READ_CONTROL;
  how.flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE entry = windows::open_name(directory, cut_name, how);
  if (entry == INVALID_HANDLE_VALUE) {
    return false;
  }
  alignas(SID) unsigned char entry_owner[SECURITY_MAX_SID_SIZE];
  const bool same = owner_of(entry, entry_owner) && ::EqualSid(entry_owner, cut_owner) != 0;
  static_cast<void>(::CloseHandle(entry));
  return same;
}

bool alone_under_aside(const Directory& directory, const char* aside, Leftover& leftover) {
  // This run's own look would make an open that shares nothing fail.
  leftover.file.close();
  windows::OpenAs how;
  how.access = GENERIC_READ;
  how.sharing = 0;
  how.flags = FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = windows::open_name(directory, aside, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (windows::identity_of(handle) != leftover.identity ||
      ::GetFileInformationByHandle(handle, &information) == 0 || information.nNumberOfLinks != 1) {
    static_cast<void>(::CloseHandle(handle));
    return false;
  }
  leftover.file = OpenFile(windows::stream_for(handle, _O_RDONLY | _O_BINARY, "rb"));
  return leftover.file.is_open();
}

}  // namespace platform
