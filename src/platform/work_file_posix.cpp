// The work file that receives the body: made unnamed where the file system
// allows and named once whole, or else made under its work name, exclusively
// and locked; given the input's storage flags, owner, group, access list,
// user attributes and mode; and synced to disk, the input too, before a new
// name is given to either.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "platform/descriptors_posix.h"
#include "platform/work_file.h"

namespace platform {

using posix::descriptor;
using posix::link_failure;
using posix::try_lock;

namespace {

// A stream for a work file just made, with the lock that tells other runs it
// is alive. Nobody else can hold a file this run has just created, so only
// a file system without locks makes the lock fail, and then the run goes on
// without. Closed, with the descriptor too, where no stream can be had.
OpenFile locked_stream(int fd) {
  static_cast<void>(try_lock(fd));
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    static_cast<void>(::close(fd));
  }
  return OpenFile(stream);
}

// The errors of a file system that keeps no access lists or extended
// attributes at all; FUSE file systems may give ENOSYS.
bool keeps_no_lists(int error) { return error == ENOTSUP || error == ENOSYS; }

// The errors of a file system that cannot represent a change of mode (FAT,
// exFAT or NTFS through FUSE without mapped permissions).
bool cannot_be_changed_here(int error) {
  return error == ENOSYS || error == ENOTSUP || error == EPERM;
}

// The largest value an extended attribute can have, and the longest list of
// names a file's attributes can have (XATTR_SIZE_MAX, XATTR_LIST_MAX); kept
// off the heap, where an allocation could fail once the work file exists.
char attribute_value[65536];
char attribute_names[65536];

// Copies the access control list in the kernel's own form, as cp -p does.
// A list that cannot be given to the body is a failure, since the body would
// then be open to more people than the file was.
bool copy_access_list(int from, int to) {
  static const char kAccessList[] = "system.posix_acl_access";
  const ssize_t size = ::fgetxattr(from, kAccessList, attribute_value, sizeof attribute_value);
  if (size >= 0) {
    return ::fsetxattr(to, kAccessList, attribute_value, static_cast<std::size_t>(size), 0) == 0;
  }
  if (errno != ENODATA && !keeps_no_lists(errno)) {
    return false;
  }
  // The file has no list, or its file system keeps none. The body may have
  // taken one from its directory's default list, which the mode set
  // afterwards would open up: it must have none either.
  return ::fremovexattr(to, kAccessList) == 0 || errno == ENODATA || keeps_no_lists(errno);
}

// Copies one extended attribute; true where the input no longer has it.
bool copy_attribute(int from, int to, const char* name) {
  const ssize_t size = ::fgetxattr(from, name, attribute_value, sizeof attribute_value);
  if (size < 0) {
    return errno == ENODATA;
  }
  return ::fsetxattr(to, name, attribute_value, static_cast<std::size_t>(size), 0) == 0;
}

// The user's own extended attributes (user.*: where a download came from, a
// comment) go with the body, each exactly; one that cannot be given to it
// fails the cut. btrfs' compression property is a hint, like the storage
// flags. Nothing else: security.capability must not give new bytes the old
// ones' privileges, and trusted.* and the rest of security.* stay with the
// backup. The access list is copied on its own.
bool copy_user_attributes(int from, int to) {
  const ssize_t listed = ::flistxattr(from, attribute_names, sizeof attribute_names);
  if (listed < 0) {
    return keeps_no_lists(errno);
  }
  const std::string_view names(attribute_names, static_cast<std::size_t>(listed));
  std::size_t start = 0;
  while (start < names.size()) {
    const std::size_t end = std::min(names.find('\0', start), names.size());
    const std::string_view name = names.substr(start, end - start);
    const char* const text = attribute_names + start;
    if (name.rfind("user.", 0) == 0 && !copy_attribute(from, to, text)) {
      return false;
    }
    if (name == "btrfs.compression") {
      static_cast<void>(copy_attribute(from, to, text));
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

OpenFile create_unnamed_work_file(const Directory& directory) {
  // Not O_EXCL: the file must be linkable once it is whole.
  const int fd =
      ::openat(descriptor(directory), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  return fd < 0 ? OpenFile() : locked_stream(fd);
}

LinkResult name_unnamed_file(const Directory& directory, std::FILE* file, const char* name) {
  int linked = ::linkat(AT_FDCWD, posix::proc_name(::fileno(file)).text, descriptor(directory),
                        name, AT_SYMLINK_FOLLOW);
  if (linked != 0 && errno == ENOENT) {
    // No /proc here: only a process allowed to read any file may link a
    // descriptor itself.
    linked = ::linkat(::fileno(file), "", descriptor(directory), name, AT_EMPTY_PATH);
  }
  if (linked == 0) {
    return LinkResult::linked;
  }
  // ENOENT: without /proc and without the privilege AT_EMPTY_PATH asks for.
  return errno == ENOENT ? LinkResult::unavailable : link_failure(errno);
}

OpenFile create_work_file(const Directory& directory, const char* name, std::FILE* input) {
  // Exclusive creation: whatever appears under the name meanwhile, a planted
  // symbolic link included, makes this fail instead of being written through.
  const auto create = [&directory, name] {
    return ::openat(descriptor(directory), name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  };
  struct stat status {};
  int fd = -1;
  if (::geteuid() == 0 && ::fstat(::fileno(input), &status) == 0 && status.st_uid != 0) {
    // The superuser's run makes it as the file's owner, so that what a run
    // killed before it gives the work file its owner leaves, the owner can
    // read, tell for a leftover and remove. Where the owner may not create
    // files here, the owner could not finish a cut here either.
    const auto group_before = static_cast<gid_t>(::setfsgid(status.st_gid));
    const auto user_before = static_cast<uid_t>(::setfsuid(status.st_uid));
    fd = create();
    const int error = errno;
    static_cast<void>(::setfsuid(user_before));
    static_cast<void>(::setfsgid(group_before));
    errno = error;
    if (fd < 0 && errno == EACCES) {
      fd = create();
    }
  } else {
    fd = create();
  }
  if (fd < 0) {
    return OpenFile();
  }
  // Where no stream can be had (no memory for it), the empty file stays: a
  // name is never removed on the strength of a look alone, and the next run
  // removes an empty work file no live run holds.
  return locked_stream(fd);
}

void copy_storage_flags(std::FILE* input, std::FILE* work) {
  // How the file is stored, not who may change it: no access time, kept out
  // of dump backups, compressed, no copy-on-write (which only an empty file
  // can take). Each is a hint, set one at a time so that one the file system
  // refuses (btrfs takes compression or no copy-on-write, not both) leaves
  // out only itself.
  constexpr int kStorageFlags[] = {FS_NOATIME_FL, FS_NODUMP_FL, FS_NOCOW_FL, FS_COMPR_FL};
  int flags = 0;
  int work_flags = 0;
  if (::ioctl(::fileno(input), FS_IOC_GETFLAGS, &flags) != 0 ||
      std::none_of(std::begin(kStorageFlags), std::end(kStorageFlags),
                   [flags](int flag) { return (flags & flag) != 0; }) ||
      ::ioctl(::fileno(work), FS_IOC_GETFLAGS, &work_flags) != 0) {
    return;
  }
  for (const int flag : kStorageFlags) {
    int wanted = work_flags | flag;
    if ((flags & flag) != 0 && ::ioctl(::fileno(work), FS_IOC_SETFLAGS, &wanted) == 0) {
      work_flags = wanted;
    }
  }
}

bool copy_what_the_body_keeps(std::FILE* input, std::FILE* work) {
  struct stat status {};
  struct stat body {};
  const int fd = ::fileno(work);
  if (::fstat(::fileno(input), &status) != 0) {
    return false;
  }
  mode_t mode = status.st_mode & 07777;
  // Set-id bits must not survive on a file that belongs to someone else.
  // Changing the owner clears them, so the mode comes after it. A file
  // system that keeps no owners (FAT through FUSE, say) shows every file
  // with the same owner and group already, and changes nothing.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0 &&
      (::fstat(fd, &body) != 0 || body.st_uid != status.st_uid || body.st_gid != status.st_gid)) {
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (::fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0 && body.st_gid != status.st_gid) {
      // The body stays in this user's own group, which may have been given
      // no more than everyone else was.
      const mode_t others_as_group = (mode & S_IRWXO) << 3U;
      mode &= ~static_cast<mode_t>(S_ISGID | (S_IRWXG & ~others_as_group));
    }
  }
  // Before the mode, which may take away the write access setting them asks
  // of an owner.
  if (!copy_access_list(::fileno(input), fd) || !copy_user_attributes(::fileno(input), fd)) {
    return false;
  }
  if (::fchmod(fd, mode) == 0) {
    return true;
  }
  // A file system that cannot change modes at all gives every file the same
  // one: the body may keep it when that is no wider than the file's.
  return cannot_be_changed_here(errno) && ::fstat(fd, &body) == 0 &&
         ((body.st_mode & 07777) & ~mode) == 0;
}

bool sync_to_disk(std::FILE* stream) { return ::fsync(::fileno(stream)) == 0; }

bool sync_input(std::FILE* input) {
  // A read-only file system (squashfs, iso9660) or one without a cache to
  // write back (/proc) gives EROFS or EINVAL: nothing of the file waits to
  // reach a disk.
  return ::fdatasync(::fileno(input)) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace platform
