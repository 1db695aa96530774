// Opening the file a run cuts, and looking at entries and their identities.
#include <fcntl.h>

#include <string>

#include "platform/handles_windows.h"
#include "platform/names_windows.h"
#include "platform/open_file.h"

namespace platform {

OpenedFile open_regular_file(const Directory& directory, const char* entry) {
  OpenedFile opened;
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
    opened.result =
        windows::names_nothing(::GetLastError()) ? OpenFileResult::missing : OpenFileResult::failed;
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    static_cast<void>(::CloseHandle(handle));
    opened.result = OpenFileResult::not_regular;
    return opened;
  }
  const std::optional<FileIdentity> identity = windows::identity_of(handle);
  if (!identity) {
    static_cast<void>(::CloseHandle(handle));
    opened.result = OpenFileResult::failed;
    return opened;
  }
  opened.file = OpenFile(windows::stream_for(handle, _O_RDONLY | _O_BINARY, "rb"));
  opened.identity = *identity;
  opened.result = opened.file.is_open() ? OpenFileResult::opened : OpenFileResult::failed;
  return opened;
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

std::optional<FileIdentity> identify_open_file(std::FILE* stream) {
  return windows::identity_of(windows::handle_of(stream));
}

namespace {

// Opens name only to look at it: no access to its contents, no sharing
// refused; a reparse point (symbolic link) is opened itself unless follow.
std::optional<FileIdentity> identify_name(const Directory& directory, const char* name,
                                          bool follow) {
  windows::OpenAs how;
  how.flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
  HANDLE handle = windows::open_name(directory, name, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  const std::optional<FileIdentity> identity = windows::identity_of(handle);
  static_cast<void>(::CloseHandle(handle));
  return identity;
}

}  // namespace

std::optional<FileIdentity> identify_entry(const Directory& directory, const char* name) {
  return identify_name(directory, name, false);
}

std::optional<FileIdentity> identify_target(const Directory& directory, const char* name) {
  return identify_name(directory, name, true);
}

}  // namespace platform
