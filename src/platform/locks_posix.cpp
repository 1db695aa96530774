// vorna's lock, which tells whether a live run holds a file, and the pause
// between two tries of it.
#include <unistd.h>

#include <ctime>

#include "platform/descriptors_posix.h"
#include "platform/locks.h"

namespace platform {

LockTry try_lock_exclusive(std::FILE* stream) { return posix::try_lock(::fileno(stream)); }

LockLook look_at_lock(const Directory& directory, const char* name) {
  const posix::OpenedDescriptor opened = posix::open_regular(directory, name, false);
  if (opened.result != OpenFileResult::opened) {
    return opened.result == OpenFileResult::missing || opened.result == OpenFileResult::not_regular
               ? LockLook::nothing
               : LockLook::cannot_open;
  }
  const bool held = posix::try_lock(opened.fd) == LockTry::held_elsewhere;
  static_cast<void>(::close(opened.fd));
  return held ? LockLook::held : LockLook::free;
}

void pause_briefly() {
  const timespec ten_milliseconds{0, 10'000'000};
  static_cast<void>(::nanosleep(&ten_milliseconds, nullptr));
}

}  // namespace platform
