#include <fcntl.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>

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

// Opens name only to look at it and try its lock: never through a symbolic
// link, never blocking, never as a controlling terminal.
int open_to_look(const std::string& name) {
  return ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

LockResult try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return LockResult::locked;
  }
  // Only EWOULDBLOCK means another holder; a file system that cannot lock
  // (NFS on a read-only descriptor, say) must not stop the cut.
  return errno == EWOULDBLOCK ? LockResult::held_elsewhere : LockResult::unsupported;
}

// Removes a regular file left under name by an earlier run, when that run is
// gone (its lock can be taken) and it is not the file being cut.
bool remove_leftover(const std::string& name, const struct stat& entry, const FileIdentity& input) {
  if (!S_ISREG(entry.st_mode) || identity_of(entry) == input) {
    return false;
  }
  const int fd = open_to_look(name);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  const bool removed = ::fstat(fd, &status) == 0 && identity_of(status) == identity_of(entry) &&
                       try_lock(fd) != LockResult::held_elsewhere && ::unlink(name.c_str()) == 0;
  ::close(fd);
  return removed;
}

// Copies the access control list in the kernel's own form, as cp -p does.
// No list, or a file system without them, is nothing to copy; a list that
// cannot be given to the body is a failure, since the body would then be
// open to more people than the file was.
bool copy_access_list(int from, int to) {
  static const char kAccessList[] = "system.posix_acl_access";
  const ssize_t size = ::fgetxattr(from, kAccessList, nullptr, 0);
  if (size < 0 && errno == ENODATA) {
    // The body may have taken a list from its directory's default list,
    // which the mode set afterwards would open up: the file had none.
    return ::fremovexattr(to, kAccessList) == 0 || errno == ENODATA || errno == ENOTSUP;
  }
  if (size < 0) {
    return errno == ENOTSUP;
  }
  std::vector<char> list(static_cast<std::size_t>(size));
  const ssize_t got = ::fgetxattr(from, kAccessList, list.data(), list.size());
  return got >= 0 &&
         ::fsetxattr(to, kAccessList, list.data(), static_cast<std::size_t>(got), 0) == 0;
}

bool names_utf8(const char* charset) {
  return ::strcasecmp(charset, "UTF-8") == 0 || ::strcasecmp(charset, "utf8") == 0;
}

// The character set a locale name such as "ja_JP.UTF-8@modifier" asks for,
// read from the name itself for a locale that is not installed.
bool locale_name_asks_for_utf8(const std::string& name) {
  const std::string::size_type dot = name.find('.');
  if (dot == std::string::npos) {
    return false;
  }
  return names_utf8(name.substr(dot + 1, name.find('@', dot) - dot - 1).c_str());
}

}  // namespace

std::vector<std::string> command_arguments(int argc, char* argv[]) {
  if (argc < 1) {
    return {};
  }
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::FILE* open_regular_file(const std::string& name) {
  // Look before opening so that a device is never opened at all, and check
  // again on the open descriptor in case the entry changed in between.
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return nullptr;
  }
  // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    ::close(fd);
  }
  return stream;
}

bool entry_exists(const std::string& name) {
  struct stat status {};
  return ::lstat(name.c_str(), &status) == 0;
}

bool identify_open_file(std::FILE* stream, FileIdentity& identity) {
  struct stat status {};
  return identify(::fstat(::fileno(stream), &status), status, identity);
}

bool identify_entry(const std::string& name, FileIdentity& identity) {
  struct stat status {};
  return identify(::lstat(name.c_str(), &status), status, identity);
}

bool identify_target(const std::string& name, FileIdentity& identity) {
  struct stat status {};
  return identify(::stat(name.c_str(), &status), status, identity);
}

LockResult try_lock_exclusive(std::FILE* stream) { return try_lock(::fileno(stream)); }

bool held_by_live_run(const std::string& name) {
  const int fd = open_to_look(name);
  if (fd < 0) {
    return errno != ENOENT;
  }
  const bool held = try_lock(fd) == LockResult::held_elsewhere;
  ::close(fd);
  return held;
}

bool can_be_replaced(const std::string& /*name*/) {
  // Another program's open descriptors never stop a rename here.
  return true;
}

void pause_briefly() {
  const timespec ten_milliseconds{0, 10'000'000};
  ::nanosleep(&ten_milliseconds, nullptr);
}

std::FILE* create_work_file(const std::string& name, const FileIdentity& input) {
  struct stat status {};
  if (::lstat(name.c_str(), &status) == 0 && !remove_leftover(name, status, input)) {
    return nullptr;
  }
  // Exclusive creation: whatever appears under the name meanwhile, a planted
  // symbolic link included, makes this fail instead of being written through.
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return nullptr;
  }
  // Nobody else can hold a file this run has just created, so only a file
  // system without locks makes this fail, and then the run goes on without.
  static_cast<void>(try_lock(fd));
  std::FILE* stream = ::fdopen(fd, "wb");
  if (stream == nullptr) {
    ::unlink(name.c_str());
    ::close(fd);
  }
  return stream;
}

bool copy_owner_and_mode(std::FILE* input, std::FILE* work) {
  struct stat status {};
  if (::fstat(::fileno(input), &status) != 0) {
    return false;
  }
  const int fd = ::fileno(work);
  mode_t mode = status.st_mode & 07777;
  // Set-id bits must not survive on a file that belongs to someone else.
  // Changing the owner clears them, so the mode comes after it.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0) {
    mode &= ~static_cast<mode_t>(S_ISUID);
    if (::fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
      // The body stays in this user's own group, which may have been given
      // no more than everyone else was.
      const mode_t others_as_group = (mode & S_IRWXO) << 3U;
      mode &= ~static_cast<mode_t>(S_ISGID | (S_IRWXG & ~others_as_group));
    }
  }
  return copy_access_list(::fileno(input), fd) && ::fchmod(fd, mode) == 0;
}

bool sync_to_disk(std::FILE* stream) { return ::fsync(::fileno(stream)) == 0; }

bool sync_input(std::FILE* input) { return ::fdatasync(::fileno(input)) == 0; }

LinkResult link_entry(const std::string& existing, const std::string& link_name) {
  // Without AT_SYMLINK_FOLLOW a symbolic link is linked itself.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link_name.c_str(), 0) == 0) {
    return LinkResult::linked;
  }
  switch (errno) {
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

ExchangeResult exchange_entries(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
    return ExchangeResult::exchanged;
  }
  return errno == EINVAL || errno == ENOSYS ? ExchangeResult::unsupported : ExchangeResult::failed;
}

bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // The file system does not know the flag. A hard link never replaces an
  // existing entry either, and linkat without AT_SYMLINK_FOLLOW links a
  // symbolic link itself.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return false;
  }
  if (::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

bool move_replacing(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool remove_entry(const std::string& name) { return ::unlink(name.c_str()) == 0; }

void sync_directory_of(const std::string& name) {
  const std::string::size_type slash = name.rfind('/');
  std::string directory = ".";
  if (slash == 0) {
    directory = "/";
  } else if (slash != std::string::npos) {
    directory = name.substr(0, slash);
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one.
      static_cast<void>(::open("/dev/null", O_RDWR));
    }
  }
}

void ignore_write_signals() {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

void hold_interrupts() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigaddset(&interrupts, SIGHUP);
  sigaddset(&interrupts, SIGQUIT);
  sigprocmask(SIG_BLOCK, &interrupts, &mask_before_hold);
}

void release_interrupts() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }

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
