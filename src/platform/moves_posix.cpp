// The moves that give names their new files: whether the input's name can be
// replaced at all, a second name linked, two entries exchanged in one step,
// renames that never replace or always do, a removal, and the directory
// synced so that the renames last.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/descriptors_posix.h"
#include "platform/moves.h"

namespace platform {

using posix::descriptor;
using posix::identity_of;
using posix::link_failure;
using posix::look_at_entry;

namespace {

// The inode flags that forbid renaming or removing (chattr +a, +i); none
// where the file system keeps no such flags. statx reads them through any
// descriptor, one that only names a directory this user may not list
// included; the ioctl is for file systems whose statx does not report them.
// status: what statx gave for fd, or null to ask it here.
bool append_only_or_immutable(int fd, const struct statx* status = nullptr) {
  constexpr std::uint64_t kForbidding = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx asked {};
  if (status == nullptr && ::statx(fd, "", AT_EMPTY_PATH, 0, &asked) == 0) {
    status = &asked;
  }
  if (status != nullptr && (status->stx_attributes_mask & kForbidding) == kForbidding) {
    return (status->stx_attributes & kForbidding) != 0;
  }
  int flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

}  // namespace

bool can_be_replaced(const Directory& directory, const char* name, const FileIdentity& input,
                     std::FILE* input_stream) {
  // Another program's open descriptors never stop a rename here; what this
  // user may not do in the directory does, and would leave the backup link
  // standing once made. One statx of the directory gives its mode, owner
  // and flags.
  struct statx directory_status {};
  struct stat entry {};
  if (::statx(descriptor(directory), "", AT_EMPTY_PATH, STATX_MODE | STATX_UID,
              &directory_status) != 0 ||
      !look_at_entry(directory, name, entry)) {
    return false;
  }
  // In a sticky directory only the owner of the directory or of the entry
  // (or the superuser) may rename or remove it.
  if ((directory_status.stx_mode & S_ISVTX) != 0) {
    const uid_t user = ::geteuid();
    if (user != 0 && directory_status.stx_uid != user && entry.st_uid != user) {
      return false;
    }
  }
  if (append_only_or_immutable(descriptor(directory), &directory_status)) {
    return false;
  }
  // The file's own flags, where the name is the file read and not a
  // symbolic link to it.
  return input_stream == nullptr || identity_of(entry) != input ||
         !append_only_or_immutable(::fileno(input_stream));
}

LinkResult link_entry(const Directory& directory, const char* existing, const char* link_name) {
  // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself.
  if (::linkat(descriptor(directory), existing, descriptor(directory), link_name, 0) == 0) {
    return LinkResult::linked;
  }
  return link_failure(errno);
}

ExchangeResult exchange_entries(const Directory& directory, const char* a, const char* b) {
  if (::renameat2(descriptor(directory), a, descriptor(directory), b, RENAME_EXCHANGE) == 0) {
    return ExchangeResult::exchanged;
  }
  return errno == EINVAL || errno == ENOSYS ? ExchangeResult::unsupported : ExchangeResult::failed;
}

namespace {

// What the error of a failed rename says.
MoveResult move_failure(int error) {
  switch (error) {
    case EEXIST:
      return MoveResult::taken;
    case ENOENT:
      return MoveResult::missing;
    default:
      return MoveResult::failed;
  }
}

}  // namespace

MoveResult move_no_replace(const Directory& directory, const char* from, const char* to) {
  const int fd = descriptor(directory);
  if (::renameat2(fd, from, fd, to, RENAME_NOREPLACE) == 0) {
    return MoveResult::moved;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return move_failure(errno);
  }
  // The file system does not know the flag (FUSE file systems without
  // rename flags, NFS). This run holds the file's lock, so no other run
  // can put anything under to between the look and the rename; only
  // another program could, in that instant.
  struct stat status {};
  if (look_at_entry(directory, to, status)) {
    return MoveResult::taken;
  }
  if (errno != ENOENT) {
    return MoveResult::failed;
  }
  return ::renameat(fd, from, fd, to) == 0 ? MoveResult::moved : move_failure(errno);
}

MoveResult move_open_file_no_replace(const Directory& directory, const char* from,
                                     std::FILE* /*file*/, const char* to) {
  return move_no_replace(directory, from, to);
}

bool move_replacing(const Directory& directory, const char* from, const char* to) {
  return ::renameat(descriptor(directory), from, descriptor(directory), to) == 0;
}

bool remove_entry(const Directory& directory, const char* name) {
  return ::unlinkat(descriptor(directory), name, 0) == 0;
}

bool sync_directory(const Directory& directory) {
  if (::fsync(descriptor(directory)) == 0) {
    return true;
  }
  // A directory opened only to name entries in (EBADF), or on a file system
  // that syncs no directories (EINVAL), cannot be synced; anything else is
  // a sync that failed.
  return errno == EBADF || errno == EINVAL;
}

}  // namespace platform
