// Opening the file a run cuts, looking at entries and their identities, and
// vorna's lock, which tells a live run's files.
#include <fcntl.h>

#include <string>

#include "platform.h"
#include "windows_calls.h"

namespace platform {

OpenFileResult open_regular_file(const Directory& directory, const char* entry, std::FILE*& stream,
                                 FileIdentity& identity) {
  stream = nullptr;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all;
  // the type check turns away devices such as CON and NUL.
  // Delete sharing lets the file be renamed while vorna holds it open; write
  // sharing lets it be opened while another run still holds it as its work
  // file, just after that run's move, so that this run waits for its lock.
  windows::OpenAs how;
  how.access = GENERIC_READ;
  how.flags = FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = windows::open_name(directory, entry, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return windows::names_nothing(::GetLastError()) ? OpenFileResult::missing
                                                    : OpenFileResult::failed;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    static_cast<void>(::CloseHandle(handle));
    return OpenFileResult::not_regular;
  }
  bool known = false;
  identity = windows::identity_of(handle, known);
  if (!known) {
    static_cast<void>(::CloseHandle(handle));
    return OpenFileResult::failed;
  }
  stream = windows::stream_for(handle, _O_RDONLY | _O_BINARY, "rb");
  return stream != nullptr ? OpenFileResult::opened : OpenFileResult::failed;
}

EntryState entry_state(const Directory& directory, const char* name) {
  const std::wstring wide = windows::full_name(directory, name);
  if (wide.empty()) {
    return EntryState::missing;
  }
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return EntryState::present;
  }
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EntryState::missing;
    default:
      return EntryState::unknown;
  }
}

bool identify_open_file(std::FILE* stream, FileIdentity& identity) {
  bool known = false;
  identity = windows::identity_of(windows::handle_of(stream), known);
  return known;
}

namespace {

// Opens name only to look at it: no access to its contents, no sharing
// refused; a reparse point (symbolic link) is opened itself unless follow.
bool identify_name(const Directory& directory, const char* name, bool follow,
                   FileIdentity& identity) {
  windows::OpenAs how;
  how.flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
  HANDLE handle = windows::open_name(directory, name, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool known = false;
  identity = windows::identity_of(handle, known);
  static_cast<void>(::CloseHandle(handle));
  return known;
}

}  // namespace

bool identify_entry(const Directory& directory, const char* name, FileIdentity& identity) {
  return identify_name(directory, name, false, identity);
}

bool identify_target(const Directory& directory, const char* name, FileIdentity& identity) {
  return identify_name(directory, name, true, identity);
}

namespace windows {

LockResult try_lock(HANDLE handle) {
  // vorna's lock covers one byte far beyond any real offset, so that it
  // never stops another program from reading or writing the file.
  OVERLAPPED far_beyond{};
  far_beyond.Offset = 0xFFFFFFFEU;
  far_beyond.OffsetHigh = 0x7FFFFFFFU;
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &far_beyond) != 0) {
    return LockResult::locked;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockResult::held_elsewhere
                                                                    : LockResult::unsupported;
}

}  // namespace windows

LockResult try_lock_exclusive(std::FILE* stream) {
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
  const bool held = windows::try_lock(handle) == LockResult::held_elsewhere;
  static_cast<void>(::CloseHandle(handle));
  return held ? LockLook::held : LockLook::free;
}

void pause_briefly() { ::Sleep(10); }

}  // namespace platform
