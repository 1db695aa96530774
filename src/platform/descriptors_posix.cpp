// What the POSIX sources share about descriptors (see descriptors_posix.h).
#include "platform/descriptors_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace platform::posix {

namespace {

OpenedDescriptor not_opened(OpenFileResult why) {
  OpenedDescriptor none;
  none.result = why;
  return none;
}

}  // namespace

OpenedDescriptor open_regular(const Directory& directory, const char* name, bool follow_link) {
  const int looked_at =
      ::openat(descriptor(directory), name, O_PATH | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (looked_at < 0) {
    return not_opened(errno == ENOENT   ? OpenFileResult::missing
                      : errno == EACCES ? OpenFileResult::denied
                                        : OpenFileResult::failed);
  }
  struct stat looked {};
  if (::fstat(looked_at, &looked) != 0 || !S_ISREG(looked.st_mode)) {
    static_cast<void>(::close(looked_at));
    return not_opened(OpenFileResult::not_regular);
  }
  constexpr int kReading = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int opened_fd = ::open(proc_name(looked_at).text, kReading);
  if (opened_fd < 0 && errno == ENOENT) {
    // No /proc here: open the name again, never blocking on a FIFO that may
    // have been swapped in, and compare below.
    opened_fd = ::openat(descriptor(directory), name, kReading | (follow_link ? 0 : O_NOFOLLOW));
  }
  const int error = errno;
  static_cast<void>(::close(looked_at));
  if (opened_fd < 0) {
    switch (error) {
      case EAGAIN:
        return not_opened(OpenFileResult::busy);
      case ENOENT:
        return not_opened(OpenFileResult::changed);
      case EACCES:
        return not_opened(OpenFileResult::denied);
      default:
        return not_opened(OpenFileResult::failed);
    }
  }
  struct stat opened {};
  if (::fstat(opened_fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    static_cast<void>(::close(opened_fd));
    return not_opened(OpenFileResult::not_regular);
  }
  if (identity_of(opened) != identity_of(looked)) {
    static_cast<void>(::close(opened_fd));
    return not_opened(OpenFileResult::changed);
  }
  // O_NONBLOCK stays: reads of a regular file never wait anyway.
  OpenedDescriptor opened_file;
  opened_file.result = OpenFileResult::opened;
  opened_file.fd = opened_fd;
  opened_file.identity = identity_of(opened);
  return opened_file;
}

ProcName proc_name(int fd) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  ProcName name{};
  char* end = std::copy(kPrefix.begin(), kPrefix.end(), name.text);
  // A descriptor is never negative here; its digits, most significant first.
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    *end++ = digits[--count];
  }
  *end = '\0';
  return name;
}

LockTry try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return LockTry::locked;
  }
  // Only EWOULDBLOCK means another holder; a file system that cannot lock
  // (NFS on a read-only descriptor, say) must not stop the cut.
  return errno == EWOULDBLOCK ? LockTry::held_elsewhere : LockTry::unsupported;
}

LinkResult link_failure(int error) {
  switch (error) {
    case EEXIST:
      return LinkResult::exists;
    // No hard links on this file system (FAT), protected hard links (a file
    // the user may read but not write), or the file has all it can have.
    case EPERM:
    case EMLINK:
    case ENOSYS:
    case EOPNOTSUPP:
      return LinkResult::unavailable;
    default:
      return LinkResult::failed;
  }
}

}  // namespace platform::posix
