// The moves that give names their new files: whether a name can be
// replaced, links, exchanges, renames, removals and the directory's sync.
#pragma once

#include <cstdio>

#include "platform/directory.h"
#include "platform/open_file.h"

namespace platform {

enum class LinkResult {
  linked,       // link_name is now a second name of the entry
  exists,       // something exists under link_name; nothing changed
  unavailable,  // this file system or this user cannot make the link
  failed,       // any other failure; nothing changed
};

// False where the name could not be renamed or removed again by this run
// once linked: another program holds the file open in a way that forbids
// it (Windows, without delete sharing); a sticky directory where neither
// the directory nor the entry belongs to this user; an append-only or
// immutable directory or file (the file read, input, open as input_stream
// or null, when name holds it and not a symbolic link to it). False too
// where the directory or the name cannot be looked at.
bool can_be_replaced(const Directory& directory, const char* name, const FileIdentity& input,
                     std::FILE* input_stream);

// Makes link_name a second name of the entry existing (a symbolic link is
// linked itself, not its target). Never replaces anything.
LinkResult link_entry(const Directory& directory, const char* existing, const char* link_name);

enum class ExchangeResult { exchanged, unsupported, failed };

// Swaps the entries under the two names in one atomic step. unsupported:
// the system or this file system cannot; failed: any other failure. Either
// way nothing has changed.
ExchangeResult exchange_entries(const Directory& directory, const char* a, const char* b);

enum class MoveResult {
  moved,    // from is gone, its entry now under to
  taken,    // something is under to; nothing changed
  missing,  // nothing is under from; nothing changed
  failed,   // any other failure; nothing changed
};

// Renames from to to unless an entry named to exists. Acts on symbolic
// links themselves, never on their targets.
MoveResult move_no_replace(const Directory& directory, const char* from, const char* to);

// The same for from holding the open file, the file being cut: on Windows
// through the file's own handle, so that exactly that file moves, whatever
// another program has put under from since it was looked at; by name on
// POSIX, which cannot rename an open file, and where file is null.
MoveResult move_open_file_no_replace(const Directory& directory, const char* from, std::FILE* file,
                                     const char* to);

// Renames from to to in one step, replacing whatever entry is under to.
// False where the rename fails; nothing has changed then.
bool move_replacing(const Directory& directory, const char* from, const char* to);

// Windows cannot replace a file held open, even by vorna, so there the
// input is closed (and its lock let go) right before its name is replaced
// by move_replacing: it is the backup by then, and was only read, so
// closing it loses nothing, and this run's hold on its work file tells
// other runs it is alive. A POSIX rename replaces a file held open, so the
// input and its lock stay until the moves are done: a second run waits
// until the name holds the body.
#ifdef _WIN32
inline constexpr bool kInputClosedBeforeReplacing = true;
#else
inline constexpr bool kInputClosedBeforeReplacing = false;
#endif

// Removes the directory entry name. False where that fails; the entry stays.
bool remove_entry(const Directory& directory, const char* name);

// Makes the renames in the directory durable. True where they are on disk,
// or where this directory cannot be synced at all (a directory opened only
// to name entries in, a file system that syncs no directories; Windows,
// whose NTFS journals renames itself); false where the sync fails (an I/O
// error): the renames have happened but may not last.
bool sync_directory(const Directory& directory);

}  // namespace platform
