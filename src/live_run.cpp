/*
 * Maps the platform's look at a name's lock to a yes or no, counting anything unopenable as held.
 */
#include "live_run.h"

#include "platform/locks.h"

bool held_by_live_run(const platform::Directory& directory, const char* name) {
  switch (platform::look_at_lock(directory, name)) {
    case platform::LockLook::held:
    case platform::LockLook::cannot_open:
      return true;
    case platform::LockLook::nothing:
    case platform::LockLook::free:
      return false;
  }
  // Reached only for a value none of the cases name, which is then counted as held, as an
  // unopenable one is.
  return true;
}
