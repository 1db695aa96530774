// What the POSIX sources share about descriptors: the directory's, an
// entry's identity and a look at an entry that never follows a symbolic
// link, the open of a regular file checked to be the one looked at, the
// name /proc gives an open file, vorna's lock tried on a descriptor, and
// what a failed link says. Only the *_posix.cpp sources include this
// header; what one source alone uses stays in that source.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/directory.h"
#include "platform/locks.h"
#include "platform/moves.h"
#include "platform/open_file.h"

namespace platform::posix {

// The descriptor the directory was opened as.
inline int descriptor(const Directory& directory) { return static_cast<int>(directory.handle()); }

// The identity a stat call gave.
inline FileIdentity identity_of(const struct stat& status) {
  FileIdentity identity;
  identity.device = status.st_dev;
  identity.number = status.st_ino;
  return identity;
}

// Opens the regular file under name for reading (or trying its lock)
// through a descriptor that only names it: what is opened is what was looked
// at, whatever is put under the name meanwhile, and a FIFO is never opened,
// which even without blocking would let a writer waiting on it go on.
// follow_link: whether a symbolic link under the name is followed. The open
// never blocks: a lease another process holds fails it at once (EAGAIN)
// instead of keeping the run waiting for the lease to be broken.
struct OpenedDescriptor {
  OpenFileResult result = OpenFileResult::failed;
  int fd = -1;            // where opened; the caller closes it
  FileIdentity identity;  // the file's, where opened
};
OpenedDescriptor open_regular(const Directory& directory, const char* name, bool follow_link);

// Reads the status of the entry name itself, a symbolic link not followed.
// False, with errno set, where the look fails (ENOENT: nothing there).
inline bool look_at_entry(const Directory& directory, const char* name, struct stat& status) {
  return ::fstatat(descriptor(directory), name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The name through which /proc reaches the open file fd, "/proc/self/fd/N".
// Written by hand, as every number vorna prints is: no formatting call
// for the loader to bind at every start.
struct ProcName {
  char text[32];
};
ProcName proc_name(int fd);

// Takes an exclusive lock on fd without waiting.
LockTry try_lock(int fd);

// What the error of a failed linkat says.
LinkResult link_failure(int error);

}  // namespace platform::posix
