// A live run: one that holds the lock on its input and its work file until
// its moves are done.
#pragma once

#include "platform/directory.h"

// True when a live run may hold the file under name: another process holds
// its lock, or something is there that this user cannot open to find out (a
// live run's work file is open to no one its input is not). False when
// nothing is there, or no process holds the lock.
bool held_by_live_run(const platform::Directory& directory, const char* name);
