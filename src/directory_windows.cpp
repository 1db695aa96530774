// The directory a run acts in, and the names it holds: a file name split
// into its folder and entry, the folder held open, and an entry's own name
// in its listing.
#include <cstring>
#include <string>
#include <string_view>

#include "directory_windows_testing.h"
#include "platform.h"
#include "windows_calls.h"

namespace platform {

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
      windows::to_wide(directory_part.empty() ? std::string_view(".") : directory_part));
  windows::OpenAs how;
  how.access = FILE_READ_ATTRIBUTES;
  how.sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  how.flags = FILE_FLAG_BACKUP_SEMANTICS;
  HANDLE opened = windows::open_name(wide, how);
  if (opened == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    how.sharing = windows::kShareAll;
    opened = windows::open_name(wide, how);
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

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_), path_(other.path_) {
  other.handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);  // NOLINT
}

bool Directory::is_open() const {
  return handle_ != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);  // NOLINT
}

namespace windows {

void (*name_look_pause)(int step) = nullptr;

void name_look_paused(int step) {
  if (name_look_pause != nullptr) {
    name_look_pause(step);
  }
}

}  // namespace windows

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
  const std::wstring wide = windows::full_name(directory, given.c_str());
  windows::name_look_paused(0);
  WIN32_FIND_DATAW found{};
  HANDLE search = wide.empty() ? INVALID_HANDLE_VALUE : ::FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  static_cast<void>(::FindClose(search));
  own = windows::to_utf8(found.cFileName);
  windows::name_look_paused(1);
  FileIdentity given_identity;
  FileIdentity held;
  if (own.empty() || own == "." || own == ".." ||
      !identify_entry(directory, given.c_str(), given_identity)) {
    return false;
  }
  windows::name_look_paused(2);
  return identify_entry(directory, own.c_str(), held) && given_identity == held;
}

}  // namespace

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
      ::_stricmp(own.c_str() + own.size() - kBackup.size(), kBackup.data()) == 0) {
    return name.assign(std::string_view(own).substr(0, own.size() - kBackup.size()));
  }
  return false;
}

}  // namespace platform
