// The directory a run acts in, and the names it holds: a file name split
// into its folder and entry, the folder held open, and an entry's own name
// in its listing.
#include <string>
#include <string_view>

#include "platform/directory.h"
#include "platform/directory_windows_testing.h"
#include "platform/locks.h"
#include "platform/names_windows.h"
#include "platform/open_file.h"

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
bool own_name_of(const Directory& directory, const std::string& given, std::string& own,
                 windows::NameLookPause pause) {
  const auto paused = [pause](int step) {
    if (pause != nullptr) {
      pause(step);
    }
  };
  const std::wstring wide = windows::full_name(directory, given.c_str());
  paused(0);
  WIN32_FIND_DATAW found{};
  HANDLE search = wide.empty() ? INVALID_HANDLE_VALUE : ::FindFirstFileW(wide.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  static_cast<void>(::FindClose(search));
  own = windows::to_utf8(found.cFileName);
  paused(1);
  if (own.empty() || own == "." || own == "..") {
    return false;
  }
  const std::optional<FileIdentity> given_identity = identify_entry(directory, given.c_str());
  if (!given_identity) {
    return false;
  }
  paused(2);
  return identify_entry(directory, own.c_str()) == *given_identity;
}

}  // namespace

namespace windows {

bool name_in_directory_pausing(const Directory& directory, std::string_view entry, Name& name,
                               NameLookPause pause) {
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
    if (own_name_of(directory, given, own, pause)) {
      return name.assign(own);
    }
  }
  return false;
}

}  // namespace windows

bool name_in_directory(const Directory& directory, std::string_view entry, Name& name) {
  return windows::name_in_directory_pausing(directory, entry, name, nullptr);
}

}  // namespace platform
