// The moves that cut a file: whether its name can be replaced, the backup
// link, renames that replace or never do, and removal.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/handles_windows.h"
#include "platform/moves.h"
#include "platform/moves_windows_testing.h"
#include "platform/names_windows.h"

namespace platform {

namespace windows {

bool delete_probe_refuses(unsigned long error, bool read_only) {
  // A read-only file may refuse deletion for that alone; it is never
  // linked (it takes the two moves, which only rename it), so no link can
  // be left.
  return error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && !read_only);
}

}  // namespace windows

bool can_be_replaced(const Directory& directory, const char* name, const FileIdentity& /*input*/,
                     std::FILE* /*input_stream*/) {
  // A file another program holds open cannot be replaced by a move, and
  // would make the replacing move fail after the backup link is made. Two
  // opens that ask for what such a holder refuses find most of them out:
  // one for deletion finds a holder that does not share deletion (an
  // editor, a viewer); one that shares only reading finds a holder that
  // may write or delete it, whatever it shares. vorna's own input handle
  // only reads and shares everything, so it meets neither. A holder that
  // only reads and shares everything cannot be seen from here. The open for
  // deletion also finds a user who may not delete the file, nor delete in
  // the folder: the link made would stay.
  const std::wstring wide = windows::full_name(directory, name);
  if (wide.empty()) {
    return false;
  }
  const auto refused = [&wide](DWORD access, DWORD sharing) -> DWORD {
    windows::OpenAs how;
    how.access = access;
    how.sharing = sharing;
    how.flags = FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = windows::open_name(wide, how);
    if (handle == INVALID_HANDLE_VALUE) {
      return ::GetLastError();
    }
    static_cast<void>(::CloseHandle(handle));
    return ERROR_SUCCESS;
  };
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  const bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return !windows::delete_probe_refuses(refused(DELETE, windows::kShareAll), read_only) &&
         refused(GENERIC_READ, FILE_SHARE_READ) != ERROR_SHARING_VIOLATION;
}

namespace windows {

LinkResult link_failure(unsigned long error) {
  switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return LinkResult::exists;
    // FAT, network shares and cloud folders have no hard links, and say so
    // in many ways (a file system's "invalid device request" arrives as
    // ERROR_INVALID_FUNCTION); a user who may not write the file's
    // attributes may not link it.
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_TOO_MANY_LINKS:
    case ERROR_NOT_SAME_DEVICE:
    case kCloudFileIncompatibleHardLinks:
      return LinkResult::unavailable;
    default:
      return LinkResult::failed;
  }
}

}  // namespace windows

LinkResult link_entry(const Directory& directory, const char* existing, const char* link_name) {
  const std::wstring wide_existing = windows::full_name(directory, existing);
  const std::wstring wide_link = windows::full_name(directory, link_name);
  if (wide_existing.empty() || wide_link.empty()) {
    return LinkResult::failed;
  }
  // A read-only file can be renamed but not replaced by a move, which the
  // link path ends with: the two moves keep it without lifting anything.
  const DWORD attributes = ::GetFileAttributesW(wide_existing.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return LinkResult::unavailable;
  }
  // CreateHardLinkW never replaces an existing entry.
  if (::CreateHardLinkW(wide_link.c_str(), wide_existing.c_str(), nullptr) != 0) {
    return LinkResult::linked;
  }
  return windows::link_failure(::GetLastError());
}

ExchangeResult exchange_entries(const Directory& /*directory*/, const char* /*a*/,
                                const char* /*b*/) {
  // Windows cannot swap two names in one step; the caller replaces the name
  // with one move instead.
  return ExchangeResult::unsupported;
}

namespace windows {

MoveResult move_failure(unsigned long error) {
  switch (error) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return MoveResult::taken;
    case ERROR_FILE_NOT_FOUND:
      return MoveResult::missing;
    default:
      return MoveResult::failed;
  }
}

}  // namespace windows

MoveResult move_no_replace(const Directory& directory, const char* from, const char* to) {
  const std::wstring wide_from = windows::full_name(directory, from);
  const std::wstring wide_to = windows::full_name(directory, to);
  if (wide_from.empty() || wide_to.empty()) {
    return MoveResult::failed;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
    return MoveResult::moved;
  }
  return windows::move_failure(::GetLastError());
}

MoveResult move_open_file_no_replace(const Directory& directory, const char* from, std::FILE* file,
                                     const char* to) {
  // A symbolic link under the name is moved itself, as by name: the handle
  // reaches its target.
  const std::wstring wide_from = windows::full_name(directory, from);
  const DWORD attributes =
      wide_from.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide_from.c_str());
  if (file == nullptr ||
      (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    return move_no_replace(directory, from, to);
  }
  // The new name whole, as a move by name takes it: the system reads it as
  // it reads any name a program gives.
  const std::wstring entry = windows::full_name(directory, to);
  if (entry.empty()) {
    return MoveResult::failed;
  }
  HANDLE handle = ::ReOpenFile(windows::handle_of(file), DELETE, windows::kShareAll, 0);
  if (handle == INVALID_HANDLE_VALUE) {
    return MoveResult::failed;
  }
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + entry.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(entry.size() * sizeof(wchar_t));
  std::copy(entry.begin(), entry.end(), rename->FileName);
  const bool moved = ::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                                  static_cast<DWORD>(buffer.size())) != 0;
  const DWORD error = ::GetLastError();
  static_cast<void>(::CloseHandle(handle));
  return moved ? MoveResult::moved : windows::move_failure(error);
}

bool move_replacing(const Directory& directory, const char* from, const char* to) {
  const std::wstring wide_from = windows::full_name(directory, from);
  const std::wstring wide_to = windows::full_name(directory, to);
  if (wide_from.empty() || wide_to.empty()) {
    return false;
  }
  // A file that any process holds open cannot be replaced. Another run
  // waiting for this one opens the file for an instant between two tries,
  // so the move is tried again for a while before it counts as failed.
  constexpr int kTries = 50;
  for (int tried = 1;; ++tried) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      return true;
    }
    const DWORD error = ::GetLastError();
    if (tried == kTries || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      return false;
    }
    pause_briefly();
  }
}

namespace {

// Windows 10's removal of a name at once (FileDispositionInfoEx with
// FILE_DISPOSITION_FLAG_DELETE and FILE_DISPOSITION_FLAG_POSIX_SEMANTICS),
// which the headers give only to programs that require Windows 10.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionAtOnce {
  DWORD flags = 0x1U | 0x2U;
};

}  // namespace

bool remove_entry(const Directory& directory, const char* name) {
  // The entry name itself goes (a link is not followed). A read-only
  // attribute, which would refuse the removal, is lifted only for it: on
  // the same handle, and put back, so that the file's other names (the
  // backup, when this is a second name of it) keep it.
  windows::OpenAs how;
  how.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  how.flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE handle = windows::open_name(directory, name, how);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  FILE_BASIC_INFO basic{};
  const bool read_only =
      ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  FILE_BASIC_INFO writable = basic;
  writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (writable.FileAttributes == 0) {
    writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  if (read_only &&
      ::SetFileInformationByHandle(handle, FileBasicInfo, &writable, sizeof writable) == 0) {
    static_cast<void>(::CloseHandle(handle));
    return false;
  }
  // Where the system can, the name goes at once even while another program
  // holds the file open; elsewhere it goes when the last holder closes it.
  DispositionAtOnce at_once{};
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  const bool removed =
      ::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &at_once, sizeof at_once) != 0 ||
      ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) !=
          0;
  if (read_only) {
    static_cast<void>(::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic));
  }
  static_cast<void>(::CloseHandle(handle));
  return removed;
}

bool sync_directory(const Directory& /*directory*/) {
  // NTFS journals renames itself; a directory cannot be flushed from here.
  return true;
}

}  // namespace platform
