// The directory that holds the file and the names in it: a file name split
// into its directory part and its entry, the directory opened once for the
// whole run, and the name the directory itself holds for an entry, which on
// POSIX is the entry's own, byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/directory.h"

namespace platform {

SplitName split_file_name(std::string_view name) {
  const std::string_view::size_type slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view(), name};
  }
  return {std::string_view(name.data(), slash + 1),
          std::string_view(name.data() + slash + 1, name.size() - slash - 1)};
}

Directory::Directory(std::string_view directory_part) : handle_(-1), path_(directory_part) {
  if (directory_part.size() > kLongestPath) {
    return;
  }
  // The part is followed by the entry's name: open takes it with a zero
  // after it, in a buffer of its own outside the stack, which a run opens
  // once.
  static char part[kLongestPath + 1];
  *std::copy(directory_part.begin(), directory_part.end(), part) = '\0';
  const char* const opened = directory_part.empty() ? "." : part;
  // Read access lets the directory be synced and its flags be read; a
  // directory this user may search but not list is still opened, only to
  // name entries in.
  int fd = ::open(opened, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(opened, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  handle_ = fd;
}

Directory::~Directory() {
  if (handle_ >= 0) {
    static_cast<void>(::close(static_cast<int>(handle_)));
  }
}

Directory::Directory(Directory&& other) noexcept : handle_(other.handle_), path_(other.path_) {
  other.handle_ = -1;
}

bool Directory::is_open() const { return handle_ >= 0; }

bool name_in_directory(const Directory& /*directory*/, std::string_view entry, Name& name) {
  // A POSIX name is the entry's name, byte for byte.
  return name.assign(entry);
}

}  // namespace platform
