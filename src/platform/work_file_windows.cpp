// The work file: made under its name (Windows has no unnamed files) with the
// input's rights and encryption, given the rest of what the input keeps, and
// synced.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/handles_windows.h"
#include "platform/names_windows.h"
#include "platform/work_file.h"
#include "platform/work_file_windows_testing.h"

namespace platform {

namespace {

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

}  // namespace

OpenFile create_unnamed_work_file(const Directory& /*directory*/) {
  // Windows has no unnamed files: the work file is made under its name.
  return OpenFile();
}

LinkResult name_unnamed_file(const Directory& /*directory*/, std::FILE* /*file*/,
                             const char* /*name*/) {
  return LinkResult::unavailable;
}

namespace windows {

bool encryption_kept(unsigned long input_attributes, unsigned long work_attributes) {
  return (input_attributes & FILE_ATTRIBUTE_ENCRYPTED) == 0 ||
         (work_attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

}  // namespace windows

OpenFile create_work_file(const Directory& directory, const char* name, std::FILE* input) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileInformationByHandle(windows::handle_of(input), &information) == 0) {
    return OpenFile();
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
  InputRights rights(windows::handle_of(input));
  windows::OpenAs how;
  // Read access too, which setting its compression asks for.
  // Delete access, so that a file that cannot be kept goes through this
  // handle, never by its name, which another program may have taken since.
  how.access = GENERIC_WRITE | GENERIC_READ | DELETE;
  how.sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
  how.disposition = CREATE_NEW;
  how.flags = asked | FILE_FLAG_OPEN_REPARSE_POINT;
  how.security = rights.with_owner(true);
  HANDLE handle = windows::open_name(directory, name, how);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_OWNER) {
    // Only the owner, or a process that may restore files, may give a file
    // to its owner: the body is this user's, with the file's list.
    how.security = rights.with_owner(false);
    handle = windows::open_name(directory, name, how);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return OpenFile();
  }
  BY_HANDLE_FILE_INFORMATION created{};
  if (::GetFileInformationByHandle(handle, &created) == 0 ||
      !windows::encryption_kept(information.dwFileAttributes, created.dwFileAttributes)) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    static_cast<void>(::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                                   sizeof disposition));
    static_cast<void>(::CloseHandle(handle));
    return OpenFile();
  }
  // Nobody else can hold a file this run has just created, so only a file
  // system without locks makes this fail, and then the run goes on without.
  static_cast<void>(windows::try_lock(handle));
  std::FILE* stream = windows::stream_for(handle, _O_WRONLY | _O_BINARY, "wb");
  if (stream == nullptr) {
    remove_entry(directory, name);
  }
  return OpenFile(stream);
}

void copy_storage_flags(std::FILE* /*input*/, std::FILE* /*work*/) {
  // Compression is given with the attributes (copy_what_the_body_keeps).
}

namespace {

// The attributes the body takes from the file through its basic
// information; compression and encryption are given their own ways.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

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
  windows::OpenAs read;
  read.access = GENERIC_READ;
  HANDLE source = windows::open_name(from, read);
  if (source == INVALID_HANDLE_VALUE) {
    return false;
  }
  windows::OpenAs write;
  write.access = GENERIC_WRITE;
  write.sharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
  write.disposition = CREATE_ALWAYS;
  HANDLE target = windows::open_name(to, write);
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

}  // namespace

namespace windows {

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

}  // namespace windows

bool copy_what_the_body_keeps(std::FILE* input, std::FILE* work) {
  // The rights came with the work file. What is left are the file's named
  // streams (the mark of a download among them), its compression, the
  // attributes a user sets and its creation time: the body replaces the
  // file in the user's eyes. Streams first: a read-only file takes none.
  HANDLE from = windows::handle_of(input);
  HANDLE to = windows::handle_of(work);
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

}  // namespace platform
