// The work file that receives the body: made, named, given the input's
// flags, owner and mode, and synced.
#pragma once

#include <cstdio>

#include "platform/directory.h"
#include "platform/moves.h"
#include "platform/open_file.h"

namespace platform {

// Creates a fresh, empty regular file with no name in the directory, for
// binary writing, locked as create_work_file's is, so that a run ended
// before name_unnamed_file leaves nothing behind. Owner-only. Closed where
// the system or the file system has no unnamed files (Windows; FAT, exFAT
// and NTFS through FUSE), or where it cannot be made for any other
// reason: create_work_file instead.
OpenFile create_unnamed_work_file(const Directory& directory);

// Gives the unnamed file of create_unnamed_work_file the name name, never
// replacing anything there (exists). unavailable where no such name can be
// given here (no /proc and no privilege to link a descriptor): the file is
// then of no use, and create_work_file makes a named one.
LinkResult name_unnamed_file(const Directory& directory, std::FILE* file, const char* name);

// Creates a fresh, empty regular file under name for binary writing and
// holds an exclusive lock on it until it is closed. Closed, with nothing
// made, when anything at all is under name or the file cannot be made
// (POSIX: where only its stream cannot be had, the empty file stays, which
// the next run removes as a leftover no live run holds). It is open to no
// one the input is not: owner-only on POSIX, and made by the input's owner
// where the superuser runs vorna, so that the owner can read and remove what
// a killed run of the superuser's leaves; on Windows it has the input's
// access list (and its owner, where this user may give it) from the start,
// and is encrypted where the input is, or not made at all.
OpenFile create_work_file(const Directory& directory, const char* name, std::FILE* input);

// Gives the still empty work file the input's storage flags (POSIX: no
// access time, no dump, compression, no copy-on-write), where the file
// system takes them; hints, whose refusal is no failure. Nothing on
// Windows, where copy_what_the_body_keeps gives compression.
void copy_storage_flags(std::FILE* input, std::FILE* work);

// Gives the work file what else of the input's the body keeps. POSIX: the
// owner and group (where permitted), the access control list, the user's
// extended attributes (user.*), and then all of the mode bits, as `cp -p`
// does. Windows: the named streams, compression, the attributes a user sets
// and the creation time (the owner and access list come with the work file
// itself, create_work_file). Call it once every byte is written: an
// unprivileged write clears set-id bits. False where something the body
// must keep could not be given to it; on POSIX an owner or group that
// cannot be given is not such: the set-id bits it would carry, and any
// access of the group's beyond everyone else's, are left off instead.
bool copy_what_the_body_keeps(std::FILE* input, std::FILE* work);

// Syncs the file of a flushed stream to disk, leaving it open. False where
// the sync fails: what was written may not be on disk.
bool sync_to_disk(std::FILE* stream);

// Syncs the data of a file open only for reading, so that it is on disk
// before a new name is given to it. True where the file system has nothing
// to sync (read-only, or keeping nothing in memory to write); false where
// the sync fails.
bool sync_input(std::FILE* input);

}  // namespace platform
