#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"
#include "platform_windows_testing.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace platform {

namespace {

// File names travel through the rest of vorna as UTF-8, so that any name
// Windows accepts works, whatever the ANSI code page.
std::wstring to_wide(std::string_view name) {
  if (name.empty()) {
    return std::wstring();
  }
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
  if (length <= 0) {
    return std::wstring();
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide.data(), length);
  return wide;
}

std::string to_utf8(const wchar_t* wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) {
    return std::string();
  }
  std::string name(static_cast<std::size_t>(length), '\0');
  static_cast<void>(
      ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), length, nullptr, nullptr));
  name.pop_back();  // the terminating zero
  return name;
}

// Windows' calls take whole names: the directory part as given, then the
// entry's name.
std::wstring full_name(const Directory& directory, const char* name) {
  std::string whole(directory.path());
  if (!whole.empty() && whole.find_last_of("/\\:") != whole.size() - 1) {
    whole += '\\';
  }
  whole += name;
  return windows::system_name(to_wide(whole));
}

// Wraps a handle in a C stream, closing the handle if that fails.
std::FILE* stream_for(HANDLE handle, int open_flags, const char* mode) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), open_flags);
  if (fd < 0) {
    static_cast<void>(::CloseHandle(handle));
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, mode);
  if (stream == nullptr) {
    static_cast<void>(::_close(fd));
  }
  return stream;
}

// The volume's 64-bit serial number and the whole 128-bit file id, which
// the 64-bit file index only abridges (ReFS); where that is not supported
// (before Windows 8, some file systems and redirectors), the file index.
FileIdentity identity_of(HANDLE handle, bool& known) {
  FileIdentity identity;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) != 0) {
    static_assert(sizeof id.FileId.Identifier == 2 * sizeof identity.number);
    identity.device = id.VolumeSerialNumber;
    std::memcpy(&identity.number, id.FileId.Identifier, sizeof identity.number);
    std::memcpy(&identity.number_high, id.FileId.Identifier + sizeof identity.number,
                sizeof identity.number_high);
  } else {
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0) {
      known = false;
      return identity;
    }
    identity.device = information.dwVolumeSerialNumber;
    identity.number = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32U) |
                      information.nFileIndexLow;
  }
  known = !windows::is_unknown(identity);
  return identity;
}

// Opens name only to look at it: no access to its contents, no sharing
// refused; a reparse point (symbolic link) is opened itself unless follow.
bool identify_name(const Directory& directory, const char* name, bool follow,
                   FileIdentity& identity) {
  const std::wstring wide = full_name(directory, name);
  if (wide.empty()) {
    return false;
  }
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
  HANDLE handle =
      ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool known = false;
  identity = identity_of(handle, known);
  static_cast<void>(::CloseHandle(handle));
  return known;
}

// vorna's lock covers one byte far beyond any real offset, so that it never
// stops another program from reading or writing the file.
LockResult try_lock(HANDLE handle) {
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

// When the file's bytes or attributes last changed; 0 where not told.
unsigned long long change_time(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0) {
    return 0;
  }
  return static_cast<unsigned long long>(basic.ChangeTime.QuadPart);
}

HANDLE handle_of(std::FILE* stream) {
  // The C runtime gives the handle back as an integer.
  const std::intptr_t number = ::_get_osfhandle(::_fileno(stream));
  return reinterpret_cast<HANDLE>(number);  // NOLINT(performance-no-int-to-ptr)
}

// The attributes the body takes from the file through its basic
// information; compression and encryption are given their own ways.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The input's group and access list, the list protected so that the
// folder's inheritable entries are not added to it, and its owner where
// this user may give it: the body is never, not even while it is written,
// open to anyone the file was not.
class InputRights {
 public:
  explicit InputRights(HANDLE input) {
    known_ =
        ::GetSecurityInfo(
            input, SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &owner_, &group_, &list_, nullptr, &held_) == ERROR_SUCCESS &&
        ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) != 0 &&
        ::SetSecurityDescriptorDacl(&descriptor_, TRUE, list_, FALSE) != 0 &&
        ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0 &&
        ::SetSecurityDescriptorGroup(&descriptor_, group_, FALSE) != 0;
  }
  ~InputRights() { ::LocalFree(held_); }
  InputRights(const InputRights&) = delete;
  InputRights& operator=(const InputRights&) = delete;

  // Null where the file system keeps no rights (FAT): the body then gets
  // what any new file there gets, as the file did.
  SECURITY_ATTRIBUTES* with_owner(bool owner) {
    if (!known_ ||
        ::SetSecurityDescriptorOwner(&descriptor_, owner ? owner_ : nullptr, FALSE) == 0) {
      return nullptr;
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSID owner_ = nullptr;
  PSID group_ = nullptr;
  PACL list_ = nullptr;
  PSECURITY_DESCRIPTOR held_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool known_ = false;
};

// The full name of an open file, in the \\?\ form, to which a stream's
// name can be added.
std::wstring final_name(HANDLE handle) {
  const DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
  if (needed == 0) {
    return std::wstring();
  }
  std::wstring name(needed, L'\0');
  const DWORD length =
      ::GetFinalPathNameByHandleW(handle, name.data(), needed, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= needed) {
    return std::wstring();
  }
  name.resize(length);
  return name;
}

// The names of the file's data streams (":name:$DATA"; the file's own
// "::$DATA" among them), or false where they cannot be listed. A file
// system without named streams (FAT) lists none.
bool list_streams(HANDLE handle, std::vector<std::wstring>& names) {
  names.clear();
  std::vector<unsigned char> buffer(4096);
  for (;;) {
    if (::GetFileInformationByHandleEx(handle, FileStreamInfo, buffer.data(),
                                       static_cast<DWORD>(buffer.size())) != 0) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA && buffer.size() < (1U << 24U)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED ||
           error == ERROR_HANDLE_EOF;
  }
  for (std::size_t offset = 0;;) {
    FILE_STREAM_INFO entry{};
    std::memcpy(&entry, buffer.data() + offset, offsetof(FILE_STREAM_INFO, StreamName));
    if (entry.StreamNameLength == 0) {
      break;
    }
    std::wstring name(entry.StreamNameLength / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), buffer.data() + offset + offsetof(FILE_STREAM_INFO, StreamName),
                entry.StreamNameLength);
    names.push_back(name);
    if (entry.NextEntryOffset == 0) {
      break;
    }
    offset += entry.NextEntryOffset;
  }
  return true;
}

// Copies one named stream of the file named from to the one named to.
bool copy_stream(const std::wstring& from, const std::wstring& to) {
  HANDLE source = ::CreateFileW(from.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (source == INVALID_HANDLE_VALUE) {
    return false;
  }
  HANDLE target = ::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
  bool copied = target != INVALID_HANDLE_VALUE;
  static char chunk[65536];
  while (copied) {
    DWORD got = 0;
    DWORD written = 0;
    copied = ::ReadFile(source, chunk, sizeof chunk, &got, nullptr) != 0;
    if (!copied || got == 0) {
      break;
    }
    copied = ::WriteFile(target, chunk, got, &written, nullptr) != 0 && written == got;
  }
  if (target != INVALID_HANDLE_VALUE) {
    copied = ::CloseHandle(target) != 0 && copied;
  }
  static_cast<void>(::CloseHandle(source));
  return copied;
}

// Windows 10's removal of a name at once (FileDispositionInfoEx with
// FILE_DISPOSITION_FLAG_DELETE and FILE_DISPOSITION_FLAG_POSIX_SEMANTICS),
// which the headers give only to programs that require Windows 10.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionAtOnce {
  DWORD flags = 0x1U | 0x2U;
};

// Removes the entry name itself (a link is not followed). A read-only
// attribute, which would refuse the removal, is lifted only for it: on the
// same handle, and put back, so that the file's other names (the backup,
// when this is a second name of it) keep it.
bool remove_name(const std::wstring& wide) {
  HANDLE handle =
      ::CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// The first console event that came while interrupts were held, plus one;
// 0 while none came.
volatile LONG held_event = 0;
// Set, with release_event, once release_interrupts lets go.
volatile LONG interrupts_released = 1;
HANDLE release_event = nullptr;

BOOL WINAPI hold_control_event(DWORD event) {
  return windows::hold_console_event(event) ? TRUE : FALSE;
}

}  // namespace

Arguments command_arguments(int /*argc*/, char* /*argv*/[]) {
  // The narrow argv has already lost every character outside the ANSI code
  // page; the wide command line has not. Held until the run ends.
  static std::vector<std::string> utf8;
  static std::vector<const char*> values;
  int count = 0;
  LPWSTR* wide_arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_arguments == nullptr) {
    return {};
  }
  for (int i = 1; i < count; ++i) {
    utf8.push_back(to_utf8(wide_arguments[i]));
  }
  static_cast<void>(::LocalFree(wide_arguments));
  values.reserve(utf8.size());
  std::transform(utf8.begin(), utf8.end(), std::back_inserter(values),
                 [](const std::string& argument) { return argument.c_str(); });
  return {values.data(), values.size()};
}

SplitName split_file_name(std::string_view name) {
  // A drive letter's colon ends a directory part too: C:f is f in drive C's
  // current directory. Any other colon belongs to the entry's name.
  std::string_view::size_type separator = name.find_last_of("/\\");
  if (separator == std::string_view::npos && name.size() >= 2 && name[1] == ':') {
    separator = 1;
  }
  if (separator == std::string_view::npos) {
    return {std::string_view(), name};
  }
  return {std::string_view(name.data(), separator + 1),
          std::string_view(name.data() + separator + 1, name.size() - separator - 1)};
}

Directory::Directory(std::string_view directory_part)
    : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)),  // NOLINT
      path_(directory_part) {
  if (directory_part.size() > kLongestPath) {
    return;
  }
  // Held open without delete sharing, the directory cannot be renamed or
  // removed while the run names entries in it; where another program holds
  // it for deletion, it is held as that allows. Its files are still named
  // by whole names, as most of Windows' calls take no directory handle.
  const std::wstring wide = windows::system_name(
      to_wide(directory_part.empty() ? std::string_view(".") : directory_part));
  if (wide.empty()) {
    return;
  }
  HANDLE opened =
      ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    opened = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (opened != INVALID_HANDLE_VALUE &&
      (::GetFileInformationByHandle(opened, &information) == 0 ||
       (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)) {
    static_cast<void>(::CloseHandle(opened));
    opened = INVALID_HANDLE_VALUE;
  }
  handle_ = reinterpret_cast<std::intptr_t>(opened);  // NOLINT(performance-no-int-to-ptr)
}

Directory::~Directory() {
  if (is_open()) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // NOLINT(performance-no-int-to-ptr)
  }
}

Directory::Directory(Directory&& other) noexcept
    : handle_(other.handle_), path_(other.path_) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);  // NOLINT
}

bool Directory::is_open() const {
  return handle_ != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);  // NOLINT
}

namespace {

// How many times a name is looked for in the listing, a pause apart, before
// the run takes it for missing: another run's replacement may make the
// file's two looks disagree for an instant.
constexpr int kNameLooks = 3;

// The entry's own name in the directory's listing, for a name given as
// Windows resolves it (trailing dots and spaces dropped, an 8.3 alias or
// another case matched). Only a name that reaches the very entry given
// counts: not "." or ".." (which a search resolves to the folder's own
// name), and not another file that a search matched in a folder that tells
// case apart, nor one that replaced it between the looks.
bool own_name_of(const Directory& directory, const std::string& given, std::string& own) {
  const std::wstring wide = full_name(directory, given.c_str());
  windows::name_look_paused(0);
  WIN32_FIND_DATAW found{};
  HANDLE search = wide.empty() ? INVALID_HANDLE_VALUE : ::FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  static_cast<void>(::FindClose(search));
  own = to_utf8(found.cFileName);
  windows::name_look_paused(1);
  FileIdentity given_identity;
  FileIdentity held;
  if (own.empty() || own == "." || own == ".." ||
      !identify_name(directory, given.c_str(), false, given_identity)) {
    return false;
  }
  windows::name_look_paused(2);
  return identify_name(directory, own.c_str(), false, held) && given_identity == held;
}

}  // namespace

namespace windows {

void (*name_look_pause)(int step) = nullptr;

void name_look_paused(int step) {
  if (name_look_pause != nullptr) {
    name_look_pause(step);
  }
}

}  // namespace windows

bool name_in_directory(const Directory& directory, std::string_view entry, Name& name) {
  // The names a run makes are built from the name the directory holds,
  // never from the spelling given, which would give one file a second
  // backup name. Wildcards are not names: FindFirstFileW would match them.
  if (entry.find_first_of("*?<>\"") != std::string_view::npos) {
    return false;
  }
  const std::string given(entry);
  std::string own;
  for (int look = 0; look < kNameLooks; ++look) {
    if (look > 0) {
      pause_briefly();
    }
    if (own_name_of(directory, given, own)) {
      return name.assign(own);
    }
  }
  // Not there: a run killed or paused between its two moves has the file
  // under the backup name, whose own name gives the file's. Otherwise the
  // name names nothing.
  constexpr std::string_view kBackup = ".bak";
  if (own_name_of(directory, given + std::string(kBackup), own) && own.size() > kBackup.size() &&
      ::_stricmp(own.c_str() + own.size() - kBackup.size(), ".bak") == 0) {
    return name.assign(std::string_view(own).substr(0, own.size() - kBackup.size()));
  }
  return false;
}

OpenFileResult open_regular_file(const Directory& directory, const char* entry, std::FILE*& stream,
                                 FileIdentity& identity) {
  stream = nullptr;
  const std::wstring wide = full_name(directory, entry);
  if (wide.empty()) {
    return OpenFileResult::missing;
  }
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened at all;
  // the type check turns away devices such as CON and NUL.
  // Delete sharing lets the file be renamed while vorna holds it open; write
  // sharing lets it be opened while another run still holds it as its work
  // file, just after that run's move, so that this run waits for its lock.
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OpenFileResult::missing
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
  identity = identity_of(handle, known);
  if (!known) {
    static_cast<void>(::CloseHandle(handle));
    return OpenFileResult::failed;
  }
  stream = stream_for(handle, _O_RDONLY | _O_BINARY, "rb");
  return stream != nullptr ? OpenFileResult::opened : OpenFileResult::failed;
}

EntryState entry_state(const Directory& directory, const char* name) {
  const std::wstring wide = full_name(directory, name);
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
  identity = identity_of(handle_of(stream), known);
  return known;
}

bool identify_entry(const Directory& directory, const char* name, FileIdentity& identity) {
  return identify_name(directory, name, false, identity);
}

bool identify_target(const Directory& directory, const char* name, FileIdentity& identity) {
  return identify_name(directory, name, true, identity);
}

LockResult try_lock_exclusive(std::FILE* stream) { return try_lock(handle_of(stream)); }

LockLook look_at_lock(const Directory& directory, const char* name) {
  const std::wstring wide = full_name(directory, name);
  if (wide.empty()) {
    return LockLook::nothing;
  }
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LockLook::nothing
                                                                          : LockLook::cannot_open;
  }
  const bool held = try_lock(handle) == LockResult::held_elsewhere;
  static_cast<void>(::CloseHandle(handle));
  return held ? LockLook::held : LockLook::free;
}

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
  const std::wstring wide = full_name(directory, name);
  if (wide.empty()) {
    return false;
  }
  const auto refused = [&wide](DWORD access, DWORD sharing) -> DWORD {
    HANDLE handle = ::CreateFileW(wide.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return ::GetLastError();
    }
    static_cast<void>(::CloseHandle(handle));
    return ERROR_SUCCESS;
  };
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  const bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  return !windows::delete_probe_refuses(
             refused(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), read_only) &&
         refused(GENERIC_READ, FILE_SHARE_READ) != ERROR_SHARING_VIOLATION;
}

void pause_briefly() { ::Sleep(10); }

Leftover look_at_leftover(const Directory& directory, const char* name) {
  Leftover leftover;
  const std::wstring wide = full_name(directory, name);
  if (wide.empty()) {
    return leftover;
  }
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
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
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A file this user may not read cannot be told for a leftover.
    return leftover;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  bool known = false;
  leftover.identity = identity_of(handle, known);
  if (!known || ::GetFileType(handle) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(handle, &information) == 0 ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
    static_cast<void>(::CloseHandle(handle));
    return leftover;
  }
  if (try_lock(handle) == LockResult::held_elsewhere) {
    static_cast<void>(::CloseHandle(handle));
    leftover.kind = LeftoverKind::held;
    return leftover;
  }
  leftover.size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32U) |
                  information.nFileSizeLow;
  leftover.names = information.nNumberOfLinks;
  leftover.changed = change_time(handle);
  leftover.stream = stream_for(handle, _O_RDONLY | _O_BINARY, "rb");
  if (leftover.stream != nullptr) {
    leftover.kind = LeftoverKind::readable;
  }
  return leftover;
}

bool leftover_unchanged(const Directory& directory, const char* name, const Leftover& leftover) {
  const std::wstring wide = full_name(directory, name);
  if (wide.empty()) {
    return false;
  }
  HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool known = false;
  const FileIdentity identity = identity_of(handle, known);
  LARGE_INTEGER size{};
  const bool unchanged = known && identity == leftover.identity &&
                         ::GetFileSizeEx(handle, &size) != 0 &&
                         static_cast<unsigned long long>(size.QuadPart) == leftover.size &&
                         change_time(handle) == leftover.changed;
  static_cast<void>(::CloseHandle(handle));
  return unchanged;
}

std::FILE* create_work_file(const Directory& directory, const char* name, std::FILE* input) {
  const std::wstring wide = full_name(directory, name);
  BY_HANDLE_FILE_INFORMATION information{};
  if (wide.empty() || ::GetFileInformationByHandle(handle_of(input), &information) == 0) {
    return nullptr;
  }
  // An encrypted file's body is encrypted from its first byte.
  const DWORD asked =
      FILE_ATTRIBUTE_NORMAL | (information.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED);
  // CREATE_NEW fails whenever anything has appeared under the name
  // meanwhile, a reparse point included, which is never followed; delete
  // sharing lets it be renamed while vorna holds it open, and read sharing
  // lets a run that opens it under the file's name, in the instant after
  // the move, wait for its lock instead of failing to read it. It gets the
  // file's rights at once: the same list gives this user the same access
  // to it as to the file, which may be renamed and removed by this user.
  InputRights rights(handle_of(input));
  const auto create = [&wide, asked](SECURITY_ATTRIBUTES* attributes) {
    // Read access too, which setting its compression asks for.
    return ::CreateFileW(wide.c_str(), GENERIC_WRITE | GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, attributes, CREATE_NEW,
                         asked | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE handle = create(rights.with_owner(true));
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_OWNER) {
    // Only the owner, or a process that may restore files, may give a file
    // to its owner: the body is this user's, with the file's list.
    handle = create(rights.with_owner(false));
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION created{};
  if (::GetFileInformationByHandle(handle, &created) == 0 ||
      !windows::encryption_kept(information.dwFileAttributes, created.dwFileAttributes)) {
    static_cast<void>(::CloseHandle(handle));
    remove_name(wide);
    return nullptr;
  }
  // Nobody else can hold a file this run has just created, so only a file
  // system without locks makes this fail, and then the run goes on without.
  static_cast<void>(try_lock(handle));
  std::FILE* stream = stream_for(handle, _O_WRONLY | _O_BINARY, "wb");
  if (stream == nullptr) {
    remove_name(wide);
  }
  return stream;
}

bool copy_owner_and_mode(std::FILE* input, std::FILE* work) {
  // The rights came with the work file. What is left are the file's named
  // streams (the mark of a download among them), its compression, the
  // attributes a user sets and its creation time: the body replaces the
  // file in the user's eyes. Streams first: a read-only file takes none.
  HANDLE from = handle_of(input);
  HANDLE to = handle_of(work);
  FILE_BASIC_INFO basic{};
  std::vector<std::wstring> streams;
  if (::GetFileInformationByHandleEx(from, FileBasicInfo, &basic, sizeof basic) == 0 ||
      !list_streams(from, streams)) {
    return false;
  }
  const std::wstring from_name = final_name(from);
  const std::wstring to_name = final_name(to);
  if (!windows::copy_named_streams(streams, [&](const std::wstring& stream) {
        return !from_name.empty() && !to_name.empty() &&
               copy_stream(from_name + stream, to_name + stream);
      })) {
    return false;
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (::DeviceIoControl(to, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned,
                          nullptr) == 0) {
      return false;
    }
  }
  FILE_BASIC_INFO kept{};  // times of zero are left as they are
  kept.CreationTime = basic.CreationTime;
  kept.FileAttributes = basic.FileAttributes & kKeptAttributes;
  if (kept.FileAttributes == 0) {
    kept.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  return ::SetFileInformationByHandle(to, FileBasicInfo, &kept, sizeof kept) != 0;
}

bool sync_to_disk(std::FILE* stream) { return ::_commit(::_fileno(stream)) == 0; }

bool sync_input(std::FILE* /*input*/) {
  // FlushFileBuffers needs write access, which vorna never asks for.
  return true;
}

LinkResult link_entry(const Directory& directory, const char* existing, const char* link_name) {
  const std::wstring wide_existing = full_name(directory, existing);
  const std::wstring wide_link = full_name(directory, link_name);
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

bool move_no_replace(const Directory& directory, const char* from, const char* to) {
  const std::wstring wide_from = full_name(directory, from);
  const std::wstring wide_to = full_name(directory, to);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when to exists.
  return !wide_from.empty() && !wide_to.empty() &&
         ::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool move_replacing(const Directory& directory, const char* from, const char* to) {
  const std::wstring wide_from = full_name(directory, from);
  const std::wstring wide_to = full_name(directory, to);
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

void copy_storage_flags(std::FILE* /*input*/, std::FILE* /*work*/) {
  // Compression is given with the attributes (copy_owner_and_mode).
}

std::FILE* create_unnamed_work_file(const Directory& /*directory*/) {
  // Windows has no unnamed files: the work file is made under its name.
  return nullptr;
}

LinkResult name_unnamed_file(const Directory& /*directory*/, std::FILE* /*file*/,
                             const char* /*name*/) {
  return LinkResult::unavailable;
}

bool remove_entry(const Directory& directory, const char* name) {
  const std::wstring wide = full_name(directory, name);
  return !wide.empty() && remove_name(wide);
}

void sync_directory(const Directory& /*directory*/) {
  // NTFS journals renames itself; a directory cannot be flushed from here.
}

bool keep_standard_streams_open() {
  // A console program's standard handles are never reused by a file it opens.
  return true;
}

void end_run_when_memory_runs_out(void (*end_run)()) {
  // Names and named streams are held in the standard library's strings.
  static_cast<void>(std::set_new_handler(end_run));
}

void ignore_write_signals() {
  // A closed pipe or a full disk fails the write with an error; no signal.
}

void hold_interrupts() {
  if (release_event == nullptr) {
    release_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  static_cast<void>(::InterlockedExchange(&held_event, 0));
  static_cast<void>(::InterlockedExchange(&interrupts_released, 0));
  if (release_event != nullptr) {
    static_cast<void>(::ResetEvent(release_event));
  }
  static_cast<void>(::SetConsoleCtrlHandler(hold_control_event, TRUE));
}

void release_interrupts() {
  if (::InterlockedCompareExchange(&held_event, 0, 0) != 0) {
    // What the default handler would have done when the event came. Its
    // handler is still waiting, so Windows cannot end the process first.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  // Let go before the handler is removed: the removal waits for a handler
  // that is running. An event that comes from here on is passed on to the
  // default handling, as if it had come after the release.
  static_cast<void>(::InterlockedExchange(&interrupts_released, 1));
  if (release_event != nullptr) {
    static_cast<void>(::SetEvent(release_event));
  }
  static_cast<void>(::SetConsoleCtrlHandler(hold_control_event, FALSE));
}

bool write_on_terminal(std::string_view utf8_text) {
  // A console shows wide characters whatever its code page; a pipe or a
  // file (GetConsoleMode fails there) gets the Shift JIS bytes instead.
  HANDLE console = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || console == nullptr ||
      ::GetConsoleMode(console, &mode) == 0) {
    return false;
  }
  std::wstring text;
  for (const wchar_t c : to_wide(std::string(utf8_text))) {
    if (c == L'\n') {
      text += L'\r';
    }
    text += c;
  }
  DWORD written = 0;
  static_cast<void>(
      ::WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  return true;
}

namespace windows {

std::wstring system_name(const std::wstring& name) {
  // Already in the form that skips all conversion: a \\?\ or \\.\ name.
  if (name.size() >= 4 && name[0] == L'\\' && name[1] == L'\\' &&
      (name[2] == L'?' || name[2] == L'.') && name[3] == L'\\') {
    return name;
  }
  // Counting its terminating zero, as MAX_PATH does.
  const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed <= MAX_PATH) {
    return name;
  }
  // The \\?\ form neither turns / into \ nor resolves . and .., and a
  // relative name means nothing in it: the full path has all of that done.
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    return std::wstring();
  }
  full.resize(length);
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
    return full;
  }
  if (full.compare(0, 2, L"\\\\") == 0) {
    // \\server\share\... becomes \\?\UNC\server\share\...
    return L"\\\\?\\UNC" + full.substr(1);
  }
  return L"\\\\?\\" + full;
}

bool is_unknown(const FileIdentity& identity) {
  // All ones may come as 64 bits widened to 128 as well as all 128 bits.
  constexpr unsigned long long kAllOnes = ~0ULL;
  return (identity.number == 0 && identity.number_high == 0) ||
         (identity.number == kAllOnes &&
          (identity.number_high == 0 || identity.number_high == kAllOnes));
}

bool delete_probe_refuses(unsigned long error, bool read_only) {
  // A read-only file may refuse deletion for that alone; it is never
  // linked (it takes the two moves, which only rename it), so no link can
  // be left.
  return error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && !read_only);
}

bool encryption_kept(unsigned long input_attributes, unsigned long work_attributes) {
  return (input_attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0 ||
         (work_attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

bool copy_named_streams(const std::vector<std::wstring>& names,
                        const std::function<bool(const std::wstring&)>& copy) {
  // The mark of a download first: a body that must go without some stream
  // must never go without that one.
  static const std::wstring kZoneIdentifier = L":Zone.Identifier:$DATA";
  std::vector<std::wstring> named;
  std::copy_if(names.begin(), names.end(), std::back_inserter(named),
               [](const std::wstring& name) { return name != L"::$DATA"; });
  std::stable_partition(named.begin(), named.end(),
                        [](const std::wstring& name) { return name == kZoneIdentifier; });
  return std::all_of(named.begin(), named.end(), copy);
}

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

bool hold_console_event(unsigned long event) {
  // The first event decides how the process ends.
  static_cast<void>(::InterlockedCompareExchange(&held_event, static_cast<LONG>(event) + 1, 0));
  // Runs on a thread of its own. Windows ends the process as soon as a
  // close, logoff or shutdown handler returns (or after some seconds, far
  // longer than a cut takes), so every event waits here for the release;
  // the polling is only for want of an event object.
  while (::InterlockedCompareExchange(&interrupts_released, 0, 0) == 0 &&
         ::WaitForSingleObject(release_event, INFINITE) != WAIT_OBJECT_0) {
    ::Sleep(10);
  }
  return false;
}

}  // namespace windows

}  // namespace platform
