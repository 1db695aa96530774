// vorna's lock, which tells whether a live run holds a file: taken on an
// open file, or tried on a name and let go at once, with the pause between
// two tries.
#pragma once

#include <cstdio>

#include "platform/directory.h"

namespace platform {

enum class LockTry {
  locked,          // this process alone holds the file until it closes it
  held_elsewhere,  // another process holds it
  unsupported,     // the file system cannot lock this file, or the try
                   // failed otherwise: go on without
};

// Takes an exclusive lock on the open file without waiting.
LockTry try_lock_exclusive(std::FILE* stream);

enum class LockLook {
  nothing,      // nothing under the name, or (POSIX) no regular file
  cannot_open,  // something that cannot be opened to try its lock: this
                // user may not, another program holds it so (a lease),
                // or the open failed otherwise
  free,         // no other process holds its lock
  held,         // another process holds its lock
};

// Opens what is under name, never waiting, tries its exclusive lock and
// lets go of it at once.
LockLook look_at_lock(const Directory& directory, const char* name);

// Waits about ten milliseconds, between two tries of a lock.
void pause_briefly();

}  // namespace platform
