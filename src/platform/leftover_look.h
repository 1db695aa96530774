// The look at what a work name holds before this run makes its own, the
// last look before that name is removed, whose it is, and the proof, once
// it is aside, that no other program has it.
#pragma once

#include <cstdio>

#include "platform/directory.h"
#include "platform/open_file.h"

namespace platform {

// What a look finds under a work name before this run makes its own.
enum class LeftoverKind {
  none,      // nothing is there
  other,     // anything but a regular file, one this user may not open, or
             // what cannot be looked at
  held,      // a regular file a live run holds
  readable,  // a regular file no live run holds, open for reading with its
             // lock taken, so that no run starts on it meanwhile
};
struct Leftover {
  LeftoverKind kind = LeftoverKind::none;
  FileIdentity identity;
  unsigned long long size = 0;
  unsigned long long names = 0;    // how many names the file has
  unsigned long long changed = 0;  // when its bytes or attributes last changed
  OpenFile file;                   // open where readable; its lock held
                                   // until it is closed
};

// Looks at the entry name itself (a symbolic link is not followed) and,
// where it is a regular file, opens it to try its lock.
Leftover look_at_leftover(const Directory& directory, const char* name);

// True while name still holds the file leftover describes, of the same size
// and not changed since it was looked at (a write since changes it). False
// where the look fails.
bool leftover_unchanged(const Directory& directory, const char* name, const Leftover& leftover);

// True where the open file belongs to this user, or to the owner of cut,
// the file being cut (open as cut, under the entry cut_name), where that
// entry itself has that owner too: the only owners a run gives its work
// file. A symbolic link another user made, through which the run reaches
// another owner's file, must not make that owner's files leftovers. POSIX:
// the owner's user id; Windows: the owner's SID, this user's being the
// token's user or its default owner.
bool owned_as_work_file(const Directory& directory, std::FILE* file, const char* cut_name,
                        std::FILE* cut);

// The proof of a leftover, made once it is under the aside name, where no
// program but vorna looks: true where that name holds the file looked at,
// with no other name, and no other program has it open for writing. POSIX:
// a read lease taken on leftover.file and let go at once, which a writer
// refuses; where this file system or this user can have no lease (a file
// of another user's without the privilege, FUSE, NFS), the lock and the
// owner are what is relied on. The superuser without the privilege of
// leases (in a container) takes the lease as the file's owner; where even
// that is refused, nothing is proven. A lease broken in that instant sends
// SIGIO, which is ignored from then on. Windows: leftover.file is
// replaced by an open of the aside name that shares nothing, which fails
// while any other handle is open; it holds the file until closed. Either
// way the caller reads the bytes again from the start.
bool alone_under_aside(const Directory& directory, const char* aside, Leftover& leftover);

}  // namespace platform
