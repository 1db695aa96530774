// The look at what a work name holds before a run makes its own: what kind
// of thing it is, whether a live run holds it, and, for a regular file no
// run holds, the file open for reading with its lock taken; then the last
// look, right before the name is removed, that tells whether the name still
// holds that file, unchanged since; whose it is; and the proof, once it is
// aside, that no other program has it open for writing.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/descriptors_posix.h"
#include "platform/leftover_look.h"

namespace platform {

using posix::identity_of;
using posix::look_at_entry;
using posix::open_regular;
using posix::try_lock;

namespace {

// The inode's change time in nanoseconds: any write or change of its
// attributes moves it on.
unsigned long long change_time(const struct stat& status) {
  return static_cast<unsigned long long>(status.st_ctim.tv_sec) * 1'000'000'000ULL +
         static_cast<unsigned long long>(status.st_ctim.tv_nsec);
}

}  // namespace

Leftover look_at_leftover(const Directory& directory, const char* name) {
  Leftover leftover;
  struct stat entry {};
  if (!look_at_entry(directory, name, entry)) {
    leftover.kind = errno == ENOENT ? LeftoverKind::none : LeftoverKind::other;
    return leftover;
  }
  leftover.kind = LeftoverKind::other;
  if (!S_ISREG(entry.st_mode)) {
    return leftover;
  }
  leftover.identity = identity_of(entry);
  const posix::OpenedDescriptor opened = open_regular(directory, name, false);
  const int fd = opened.fd;
  switch (opened.result) {
    case OpenFileResult::opened:
      break;
    case OpenFileResult::busy:
      leftover.kind = LeftoverKind::held;
      return leftover;
    case OpenFileResult::missing:
    case OpenFileResult::not_regular:
    case OpenFileResult::changed:
    case OpenFileResult::denied:
    case OpenFileResult::failed:
      return leftover;
  }
  struct stat status {};
  const LockTry lock = try_lock(fd);
  if (::fstat(fd, &status) != 0 || opened.identity != leftover.identity ||
      lock == LockTry::held_elsewhere) {
    leftover.kind = lock == LockTry::held_elsewhere ? LeftoverKind::held : LeftoverKind::other;
    static_cast<void>(::close(fd));
    return leftover;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    static_cast<void>(::close(fd));
    return leftover;
  }
  // Read in the compare's own chunks: no buffer from the heap.
  static_cast<void>(std::setvbuf(stream, nullptr, _IONBF, 0));
  leftover.file = OpenFile(stream);
  leftover.kind = LeftoverKind::readable;
  leftover.size = static_cast<unsigned long long>(status.st_size);
  leftover.names = status.st_nlink;
  leftover.changed = change_time(status);
  return leftover;
}

bool leftover_unchanged(const Directory& directory, const char* name, const Leftover& leftover) {
  struct stat now {};
  return look_at_entry(directory, name, now) && identity_of(now) == leftover.identity &&
         static_cast<unsigned long long>(now.st_size) == leftover.size &&
         change_time(now) == leftover.changed;
}

bool owned_as_work_file(const Directory& directory, std::FILE* file, const char* cut_name,
                        std::FILE* cut) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0) {
    return false;
  }
  if (status.st_uid == ::geteuid()) {
    return true;
  }
  struct stat cut_status {};
  struct stat cut_entry {};
  return ::fstat(::fileno(cut), &cut_status) == 0 && status.st_uid == cut_status.st_uid &&
         look_at_entry(directory, cut_name, cut_entry) && cut_entry.st_uid == cut_status.st_uid;
}

bool alone_under_aside(const Directory& directory, const char* aside, Leftover& leftover) {
  const int fd = ::fileno(leftover.file.stream());
  struct stat entry {};
  struct stat open {};
  if (!look_at_entry(directory, aside, entry) || identity_of(entry) != leftover.identity ||
      ::fstat(fd, &open) != 0 || identity_of(open) != leftover.identity || open.st_nlink != 1) {
    return false;
  }
  // A read lease is refused (EAGAIN) while any other descriptor has the
  // file open for writing. A writer that opens it while the lease is held
  // breaks it, which signals this process: ignored, since the lease is let
  // go at once anyway.
  static_cast<void>(std::signal(SIGIO, SIG_IGN));
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    return ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
  }
  if (errno == EACCES && ::geteuid() == 0) {
    // The superuser without the privilege of leases (a container's) takes
    // it as the file's owner; refused even so, nothing is proven.
    const auto before = static_cast<uid_t>(::setfsuid(open.st_uid));
    const bool leased =
        ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
    static_cast<void>(::setfsuid(before));
    return leased;
  }
  // No lease for a file of another user's without the privilege (EACCES),
  // nor on file systems that keep none (EINVAL, ENOLCK): the owner and the
  // lock are what tells then.
  return errno == EACCES || errno == EINVAL || errno == ENOLCK;
}

}  // namespace platform
