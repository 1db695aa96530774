// What the Windows sources of the platform layer share about open files:
// C streams over handles, file identities and vorna's lock. Included only by
// the *_windows.cpp sources and the Windows tests.
#pragma once

#include <windows.h>

#include <cstdio>
#include <optional>

#include "platform/locks.h"
#include "platform/open_file.h"

namespace platform::windows {

// Wraps a handle in a C stream, closing the handle if that fails.
std::FILE* stream_for(HANDLE handle, int open_flags, const char* mode);

// The handle under a C stream.
HANDLE handle_of(std::FILE* stream);

// True for an identity that tells no file from another: a file id of all
// zeros or all ones, which some network shares give every file.
bool is_unknown(const FileIdentity& identity);

// The identity of an open file; none where it tells no file from another,
// or cannot be had.
std::optional<FileIdentity> identity_of(HANDLE handle);

// Takes vorna's exclusive lock on the open file without waiting (in
// locks_windows.cpp, beside try_lock_exclusive).
LockTry try_lock(HANDLE handle);

}  // namespace platform::windows
