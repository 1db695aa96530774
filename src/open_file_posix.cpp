// Opening the file to cut and looking at entries: a regular file opened
// only once it is checked to be the one looked at, what is under a name,
// the identities that tell whether two names or open files are one file,
// and the lock that tells whether a live run holds a file, with the pause
// between two tries of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform.h"
#include "posix_calls.h"

namespace platform {

using posix::descriptor;
using posix::identity_of;
using posix::look_at_entry;
using posix::open_regular;
using posix::try_lock;

namespace {

// The result of a stat call, as an identity when the call succeeded.
bool identify(int stat_result, const struct stat& status, FileIdentity& identity) {
  if (stat_result != 0) {
    return false;
  }
  identity = identity_of(status);
  return true;
}

}  // namespace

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

void pause_briefly() {
  const timespec ten_milliseconds{0, 10'000'000};
  static_cast<void>(::nanosleep(&ten_milliseconds, nullptr));
}

}  // namespace platform
