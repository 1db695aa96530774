#include <fcntl.h>
#include <langinfo.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform.h"

namespace platform {

namespace {

// The caller's signal mask, kept while the interrupt signals are held.
sigset_t mask_before_hold;

FileIdentity identity_of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.number = status.st_ino;
  return identity;
}

// The result of a stat call, as an identity when the call succeeded.
bool identify(int stat_result, const struct stat& status, FileIdentity& identity) {
  if (stat_result != 0) {
    return false;
  }
  identity = identity_of(status);
  return true;
}

int descriptor(const Directory& directory) { return static_cast<int>(directory.handle()); }

// The inode's change time in nanoseconds: any write or change of its
// attributes moves it on.
unsigned long long change_time(const struct stat& status) {
  return static_cast<unsigned long long>(status.st_ctim.tv_sec) * 1'000'000'000ULL +
         static_cast<unsigned long long>(status.st_ctim.tv_nsec);
}

// Opens the regular file under name for reading (or trying its lock)
// through a descriptor that only names it: what is opened is what was looked
// at, whatever is put under the name meanwhile, and a FIFO is never opened,
// which even without blocking would let a writer waiting on it go on.
// follow_link: whether a symbolic link under the name is followed. The open
// never blocks: a lease another process holds fails it at once (EAGAIN)
// instead of keeping the run waiting for the lease to be broken.
OpenFileResult open_regular(const Directory& directory, const char* name, bool follow_link, int& fd,
                            FileIdentity& identity) {
  fd = -1;
  const int looked_at =
      ::openat(descriptor(directory), name, O_PATH | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (looked_at < 0) {
    return errno == ENOENT   ? OpenFileResult::missing
           : errno == EACCES ? OpenFileResult::denied
                             : OpenFileResult::failed;
  }
  struct stat looked {};
  if (::fstat(looked_at, &looked) != 0 || !S_ISREG(looked.st_mode)) {
    static_cast<void>(::close(looked_at));
    return OpenFileResult::not_regular;
  }
  char through[32];
  static_cast<void>(std::snprintf(through, sizeof through, "/proc/self/fd/%d", looked_at));
  constexpr int kReading = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int opened_fd = ::open(through, kReading);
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
        return OpenFileResult::busy;
      case ENOENT:
        return OpenFileResult::changed;
      case EACCES:
        return OpenFileResult::denied;
      default:
        return OpenFileResult::failed;
    }
  }
  struct stat opened {};
  if (::fstat(opened_fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    static_cast<void>(::close(opened_fd));
    return OpenFileResult::not_regular;
  }
  if (!(identity_of(opened) == identity_of(looked))) {
    static_cast<void>(::close(opened_fd));
    return OpenFileResult::changed;
  }
  // O_NONBLOCK stays: reads of a regular file never wait anyway.
  fd = opened_fd;
  identity = identity_of(opened);
  return OpenFileResult::opened;
}

bool look_at_entry(const Directory& directory, const char* name, struct stat& status) {
  return ::fstatat(descriptor(directory), name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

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

LockResult try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return LockResult::locked;
  }
  // Only EWOULDBLOCK means another holder; a file system that cannot lock
  // (NFS on a read-only descriptor, say) must not stop the cut.
  return errno == EWOULDBLOCK ? LockResult::held_elsewhere : LockResult::unsupported;
}

// What the error of a failed linkat says.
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

// A stream for a work file just made, with the lock that tells other runs it
// is alive. Nobody else can hold a file this run has just created, so only
// a file system without locks makes the lock fail, and then the run goes on
// without. Null, with the descriptor closed, where no stream can be had.
std::FILE* locked_stream(int fd) {
  static_cast<void>(try_lock(fd));
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    static_cast<void>(::close(fd));
  }
  return stream;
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

bool names_utf8(std::string_view charset) {
  const auto is = [charset](std::string_view name) {
    return charset.size() == name.size() &&
           ::strncasecmp(charset.data(), name.data(), name.size()) == 0;
  };
  return is("UTF-8") || is("utf8");
}

// The character set a locale name such as "ja_JP.UTF-8@modifier" asks for,
// read from the name itself for a locale that is not installed. Needs no
// memory from the heap: it may run once the work file exists.
bool locale_name_asks_for_utf8(std::string_view name) {
  const std::string_view::size_type dot = name.find('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  const std::string_view::size_type end = std::min(name.find('@', dot), name.size());
  return names_utf8(std::string_view(name.data() + dot + 1, end - dot - 1));
}

}  // namespace

Arguments command_arguments(int argc, char* argv[]) {
  Arguments arguments;
  if (argc >= 1) {
    arguments.values = argv + 1;
    arguments.count = static_cast<std::size_t>(argc - 1);
  }
  return arguments;
}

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

Directory::Directory(Directory&& other) noexcept
    : handle_(other.handle_), path_(other.path_) {
  other.handle_ = -1;
}

bool Directory::is_open() const { return handle_ >= 0; }

bool name_in_directory(const Directory& /*directory*/, std::string_view entry, Name& name) {
  // A POSIX name is the entry's name, byte for byte.
  return name.assign(entry);
}

OpenFileResult open_regular_file(const Directory& directory, const char* entry, std::FILE*& stream,
                                 FileIdentity& identity) {
  stream = nullptr;
  int fd = -1;
  const OpenFileResult result = open_regular(directory, entry, true, fd, identity);
  if (result != OpenFileResult::opened) {
    return result;
  }
  stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    static_cast<void>(::close(fd));
    return OpenFileResult::failed;
  }
  return OpenFileResult::opened;
}

EntryState entry_state(const Directory& directory, const char* name) {
  struct stat status {};
  if (look_at_entry(directory, name, status)) {
    return EntryState::present;
  }
  return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? EntryState::missing
                                                                      : EntryState::unknown;
}

bool identify_open_file(std::FILE* stream, FileIdentity& identity) {
  struct stat status {};
  return identify(::fstat(::fileno(stream), &status), status, identity);
}

bool identify_entry(const Directory& directory, const char* name, FileIdentity& identity) {
  struct stat status {};
  return identify(look_at_entry(directory, name, status) ? 0 : -1, status, identity);
}

bool identify_target(const Directory& directory, const char* name, FileIdentity& identity) {
  struct stat status {};
  return identify(::fstatat(descriptor(directory), name, &status, 0), status, identity);
}

LockResult try_lock_exclusive(std::FILE* stream) { return try_lock(::fileno(stream)); }

LockLook look_at_lock(const Directory& directory, const char* name) {
  int fd = -1;
  FileIdentity identity;
  const OpenFileResult opened = open_regular(directory, name, false, fd, identity);
  if (opened != OpenFileResult::opened) {
    return opened == OpenFileResult::missing || opened == OpenFileResult::not_regular
               ? LockLook::nothing
               : LockLook::cannot_open;
  }
  const bool held = try_lock(fd) == LockResult::held_elsewhere;
  static_cast<void>(::close(fd));
  return held ? LockLook::held : LockLook::free;
}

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
  return input_stream == nullptr || !(identity_of(entry) == input) ||
         !append_only_or_immutable(::fileno(input_stream));
}

void pause_briefly() {
  const timespec ten_milliseconds{0, 10'000'000};
  static_cast<void>(::nanosleep(&ten_milliseconds, nullptr));
}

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
  int fd = -1;
  FileIdentity opened;
  switch (open_regular(directory, name, false, fd, opened)) {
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
  const LockResult lock = try_lock(fd);
  if (::fstat(fd, &status) != 0 || !(opened == leftover.identity) ||
      lock == LockResult::held_elsewhere) {
    leftover.kind = lock == LockResult::held_elsewhere ? LeftoverKind::held : LeftoverKind::other;
    static_cast<void>(::close(fd));
    return leftover;
  }
  leftover.stream = ::fdopen(fd, "rb");
  if (leftover.stream == nullptr) {
    static_cast<void>(::close(fd));
    return leftover;
  }
  // Read in the compare's own chunks: no buffer from the heap.
  static_cast<void>(std::setvbuf(leftover.stream, nullptr, _IONBF, 0));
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

std::FILE* create_unnamed_work_file(const Directory& directory) {
  // Not O_EXCL: the file must be linkable once it is whole.
  const int fd =
      ::openat(descriptor(directory), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  return fd < 0 ? nullptr : locked_stream(fd);
}

LinkResult name_unnamed_file(const Directory& directory, std::FILE* file, const char* name) {
  char through[32];
  static_cast<void>(std::snprintf(through, sizeof through, "/proc/self/fd/%d", ::fileno(file)));
  int linked = ::linkat(AT_FDCWD, through, descriptor(directory), name, AT_SYMLINK_FOLLOW);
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

std::FILE* create_work_file(const Directory& directory, const char* name, std::FILE* input) {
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
    return nullptr;
  }
  // Where no stream can be had (no memory for it), the empty file stays: a
  // name is never removed on the strength of a look alone, and the next run
  // removes an empty work file no live run holds.
  return locked_stream(fd);
}

bool copy_owner_and_mode(std::FILE* input, std::FILE* work) {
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

bool sync_to_disk(std::FILE* stream) { return ::fsync(::fileno(stream)) == 0; }

bool sync_input(std::FILE* input) {
  // A read-only file system (squashfs, iso9660) or one without a cache to
  // write back (/proc) gives EROFS or EINVAL: nothing of the file waits to
  // reach a disk.
  return ::fdatasync(::fileno(input)) == 0 || errno == EINVAL || errno == EROFS;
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

bool move_no_replace(const Directory& directory, const char* from, const char* to) {
  const int fd = descriptor(directory);
  if (::renameat2(fd, from, fd, to, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // The file system does not know the flag (FUSE file systems without
  // rename flags, NFS). This run holds the file's lock, so no other run
  // can put anything under to between the look and the rename; only
  // another program could, in that instant.
  struct stat status {};
  if (look_at_entry(directory, to, status) || errno != ENOENT) {
    return false;
  }
  return ::renameat(fd, from, fd, to) == 0;
}

bool move_replacing(const Directory& directory, const char* from, const char* to) {
  return ::renameat(descriptor(directory), from, descriptor(directory), to) == 0;
}

bool remove_entry(const Directory& directory, const char* name) {
  return ::unlinkat(descriptor(directory), name, 0) == 0;
}

void sync_directory(const Directory& directory) {
  // A directory opened only to name entries in cannot be synced.
  static_cast<void>(::fsync(descriptor(directory)));
}

bool keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one. Without a
      // null device (a bare chroot, an empty /dev), a descriptor that only
      // names the root directory: every read and write on it fails.
      int filled = ::open("/dev/null", O_RDWR);
      if (filled < 0) {
        filled = ::open("/", O_PATH | O_DIRECTORY);
      }
      if (filled != fd) {
        return false;
      }
    }
  }
  return true;
}

void end_run_when_memory_runs_out(void (* /*end_run*/)()) {
  // Names are held in place and nothing else here allocates.
}

void ignore_write_signals() {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

void hold_interrupts() {
  sigset_t interrupts;
  static_cast<void>(sigemptyset(&interrupts));
  static_cast<void>(sigaddset(&interrupts, SIGINT));
  static_cast<void>(sigaddset(&interrupts, SIGTERM));
  static_cast<void>(sigaddset(&interrupts, SIGHUP));
  static_cast<void>(sigaddset(&interrupts, SIGQUIT));
  static_cast<void>(sigprocmask(SIG_BLOCK, &interrupts, &mask_before_hold));
}

void release_interrupts() {
  static_cast<void>(sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr));
}

namespace {

bool standard_error_shows_utf8() {
  if (::isatty(STDERR_FILENO) == 0) {
    return false;
  }
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    return names_utf8(::nl_langinfo(CODESET));
  }
  // The locale asked for is not installed (ja_JP.UTF-8 on an English
  // system, say), yet the terminal was set up for the character set it
  // names: take that from the first of the variables the C library reads.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      return locale_name_asks_for_utf8(value);
    }
  }
  return false;
}

}  // namespace

bool write_on_terminal(std::string_view utf8_text) {
  if (!standard_error_shows_utf8()) {
    return false;
  }
  static_cast<void>(std::fwrite(utf8_text.data(), 1, utf8_text.size(), stderr));
  return true;
}

}  // namespace platform
