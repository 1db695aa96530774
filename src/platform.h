// The few things vorna needs from the operating system that the C++ standard
// library cannot do safely: file-type checks and identities, locks, exclusive
// creation, links and renames that never replace or swap in one step,
// ownership and mode, syncing to disk and holding interrupts. Each section
// below is one idea, implemented per platform in a source named after it
// (directory_posix.cpp and directory_windows.cpp, say).
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace platform {

// --------------------------------------------------------------------------
// The directory and the names in it: a file name split into its directory
// part and its entry, the directory opened once for the whole run, and the
// name the directory itself holds for an entry (directory_*.cpp).
// --------------------------------------------------------------------------

// The longest entry name and the longest directory part that still name
// something, in bytes of the names these calls take. Linux takes no name of
// PATH_MAX bytes or more, its terminating zero counted, and no entry over
// 1,024 bytes: FUSE's limit, the longest any of its file systems takes (the
// others take 255 bytes, or 255 UTF-16 units, at most 765 bytes of UTF-8).
// Windows takes 255 UTF-16 units in an entry and 32,767 in a whole name,
// each unit at most three bytes of UTF-8.
#ifdef _WIN32
inline constexpr std::size_t kLongestEntry = std::size_t{255} * 3;
inline constexpr std::size_t kLongestPath = std::size_t{32767} * 3;
#else
inline constexpr std::size_t kLongestEntry = 1024;
inline constexpr std::size_t kLongestPath = PATH_MAX - 1;
#endif

// An entry's name, with room for a suffix of up to four bytes (".bak"),
// held in place: vorna takes no memory from the heap for its names, so no
// allocation can fail with half a run done.
class Name {
 public:
  // Empty. Only the terminating zero is written: the rest of the buffer is
  // never read before it is set.
  Name() { text_[0] = '\0'; }

  // Sets the name to text followed by suffix. False, with the name left
  // empty, where text is longer than any entry the system takes (which
  // then names nothing) or the suffix is longer than four bytes.
  bool assign(std::string_view text, std::string_view suffix = {}) {
    length_ = 0;
    text_[0] = '\0';
    if (text.size() > kLongestEntry || suffix.size() > kSuffixRoom) {
      return false;
    }
    char* end = std::copy(text.begin(), text.end(), text_);
    end = std::copy(suffix.begin(), suffix.end(), end);
    *end = '\0';
    length_ = text.size() + suffix.size();
    return true;
  }
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, length_}; }

 private:
  static constexpr std::size_t kSuffixRoom = 4;
  char text_[kLongestEntry + kSuffixRoom + 1];
  std::size_t length_ = 0;
};

// A file name as given, split into its directory part (up to and including
// the last separator; empty when there is none) and its last component, the
// entry that the run cuts: both views into the name.
struct SplitName {
  std::string_view directory;
  std::string_view entry;
};
SplitName split_file_name(std::string_view name);

// The directory that holds the file, opened once at the start of a run.
// Every later step names an entry in it (a name without a directory part),
// so whatever happens to the path meanwhile, the run acts in the one
// directory it opened and checked.
class Directory {
 public:
  // Opens directory_part as split_file_name gives it; empty names the
  // current directory. is_open() tells whether that worked: not where the
  // part is longer than any the system takes. The part is not copied: it
  // must outlive the directory, as the command's argument does.
  explicit Directory(std::string_view directory_part);
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  Directory& operator=(Directory&&) = delete;

  bool is_open() const;
  // The system's handle: a descriptor on POSIX, a HANDLE on Windows.
  std::intptr_t handle() const { return handle_; }
  // The directory part as given, which Windows, whose calls take whole
  // names, puts before each entry's name.
  std::string_view path() const { return path_; }

 private:
  std::intptr_t handle_;
  std::string_view path_;
};

// Sets name to the name the directory itself holds for entry, from which
// the backup and work names are made, so that one file has one backup
// whichever of its names it was given by. The same on POSIX; on Windows a
// name with trailing dots or spaces, an 8.3 alias or a name in other case
// all name the one entry stored under its own long name, which this gives,
// looked for a few times a pause apart while another run's replacement
// makes it disagree with itself; where nothing is found, the own name of
// the file's backup, less its ".bak", as a run killed between its two moves
// leaves it. Never the spelling given, where that is not the entry's own.
// False where entry is longer than any the system takes, or (Windows)
// names nothing that can be found.
bool name_in_directory(const Directory& directory, std::string_view entry, Name& name);

// --------------------------------------------------------------------------
// Opening the file to cut and looking at entries: what is under a name,
// identities, and the lock that tells whether a live run holds a file
// (open_file_*.cpp).
// --------------------------------------------------------------------------

// What makes two names or open files the same file: its device and its
// number there (inode; on Windows the volume serial number and the 128-bit
// file id, whose upper half is number_high, always 0 on POSIX).
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long number = 0;
  unsigned long long number_high = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.number == b.number && a.number_high == b.number_high;
}

enum class OpenFileResult {
  opened,       // stream is open for binary reading
  missing,      // nothing under the name
  not_regular,  // a directory, FIFO, device or socket: never opened
  changed,      // another file was put under the name while it was opened
  busy,         // another program holds the file so that opening it would
                // wait (a lease): counts as held, like a lock
  denied,       // this user may not open it (POSIX; Windows gives failed)
  failed,       // any other failure
};

// Opens entry (following a symbolic link) for binary reading when it is a
// regular file. The entry is looked at first and only a regular file is
// opened, then the file opened is checked to be the one looked at: a device
// or a FIFO is never opened, not even one swapped in between. Never waits.
// identity: the file's, as that check read it.
OpenFileResult open_regular_file(const Directory& directory, const char* entry, std::FILE*& stream,
                                 FileIdentity& identity);

enum class EntryState {
  present,  // an entry of any kind, a dangling symbolic link included
  missing,  // nothing under the name; a name the system cannot hold (too
            // long) names nothing
  unknown,  // the look failed otherwise (no access, an I/O error): a
            // caller that may not act on a name in use takes it for present
};

// What is under name, without following a symbolic link.
EntryState entry_state(const Directory& directory, const char* name);

// The identity of an open file. False where the system cannot tell it.
bool identify_open_file(std::FILE* stream, FileIdentity& identity);

// The identity of the entry name itself; a symbolic link is not followed.
// False where nothing is under name or the look fails.
bool identify_entry(const Directory& directory, const char* name, FileIdentity& identity);

// The identity of what name reaches, following symbolic links. False where
// it reaches nothing (a dangling link included) or the look fails.
bool identify_target(const Directory& directory, const char* name, FileIdentity& identity);

enum class LockResult {
  locked,          // this process alone holds the file until it closes it
  held_elsewhere,  // another process holds it
  unsupported,     // the file system cannot lock this file, or the try
                   // failed otherwise: go on without
};

// Takes an exclusive lock on the open file without waiting.
LockResult try_lock_exclusive(std::FILE* stream);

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

// --------------------------------------------------------------------------
// The look at what a work name holds before this run makes its own, and
// the last look before that name is removed (leftover_look_*.cpp).
// --------------------------------------------------------------------------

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
  std::FILE* stream = nullptr;     // readable only; the caller closes it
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
// a read lease taken on leftover.stream and let go at once, which a writer
// refuses; where this file system or this user can have no lease (a file
// of another user's without the privilege, FUSE, NFS), the lock and the
// owner are what is relied on. The superuser without the privilege of
// leases (in a container) takes the lease as the file's owner; where even
// that is refused, nothing is proven. A lease broken in that instant sends
// SIGIO, which is ignored from then on. Windows: leftover.stream is
// replaced by an open of the aside name that shares nothing, which fails
// while any other handle is open; it holds the file until closed. Either
// way the caller reads the bytes again from the start.
bool alone_under_aside(const Directory& directory, const char* aside, Leftover& leftover);

// --------------------------------------------------------------------------
// The work file that receives the body: made, named, given the input's
// flags, owner and mode, and synced (work_file_*.cpp).
// --------------------------------------------------------------------------

enum class LinkResult {
  linked,       // link_name is now a second name of the entry
  exists,       // something exists under link_name; nothing changed
  unavailable,  // this file system or this user cannot make the link
  failed,       // any other failure; nothing changed
};

// Creates a fresh, empty regular file with no name in the directory, for
// binary writing, locked as create_work_file's is, so that a run ended
// before name_unnamed_file leaves nothing behind. Owner-only. Null where
// the system or the file system has no unnamed files (Windows; FAT, exFAT
// and NTFS through FUSE), or where it cannot be made for any other
// reason: create_work_file instead.
std::FILE* create_unnamed_work_file(const Directory& directory);

// Gives the unnamed file of create_unnamed_work_file the name name, never
// replacing anything there (exists). unavailable where no such name can be
// given here (no /proc and no privilege to link a descriptor): the file is
// then of no use, and create_work_file makes a named one.
LinkResult name_unnamed_file(const Directory& directory, std::FILE* file, const char* name);

// Creates a fresh, empty regular file under name for binary writing and
// holds an exclusive lock on it until it is closed. Null, with nothing
// made, when anything at all is under name or the file cannot be made
// (POSIX: where only its stream cannot be had, the empty file stays, which
// the next run removes as a leftover no live run holds). It is open to no
// one the input is not: owner-only on POSIX, and made by the input's owner
// where the superuser runs vorna, so that the owner can read and remove what
// a killed run of the superuser's leaves; on Windows it has the input's
// access list (and its owner, where this user may give it) from the start,
// and is encrypted where the input is, or not made at all.
std::FILE* create_work_file(const Directory& directory, const char* name, std::FILE* input);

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
// itself, create_work_file). Call it once every byte
// is written: an unprivileged write clears set-id bits. False where
// something the body must keep could not be given to it; on POSIX an owner
// or group that cannot be given is not such: the set-id bits it would
// carry, and any access of the group's beyond everyone else's, are left off
// instead.
bool copy_what_the_body_keeps(std::FILE* input, std::FILE* work);

// Syncs the file of a flushed stream to disk, leaving it open. False where
// the sync fails: what was written may not be on disk.
bool sync_to_disk(std::FILE* stream);

// Syncs the data of a file open only for reading, so that it is on disk
// before a new name is given to it. True where the file system has nothing
// to sync (read-only, or keeping nothing in memory to write); false where
// the sync fails.
bool sync_input(std::FILE* input);

// --------------------------------------------------------------------------
// The moves that give names their new files: whether a name can be
// replaced, links, exchanges, renames, removals and the directory's sync
// (moves_*.cpp).
// --------------------------------------------------------------------------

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

// Renames from to to unless an entry named to exists; on failure nothing has
// changed. Acts on symbolic links themselves, never on their targets.
bool move_no_replace(const Directory& directory, const char* from, const char* to);

// The same for from holding the open file, the file being cut: on Windows
// through the file's own handle, so that exactly that file moves, whatever
// another program has put under from since it was looked at; by name on
// POSIX, which cannot rename an open file, and where file is null.
bool move_open_file_no_replace(const Directory& directory, const char* from, std::FILE* file,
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

// --------------------------------------------------------------------------
// The process around a run: its arguments, the standard streams, signals
// and the terminal (process_*.cpp).
// --------------------------------------------------------------------------

// The command's arguments after the program's own name, as the byte strings
// that the other calls here take as file names. Windows gives them in
// UTF-8, held until the run ends.
struct Arguments {
  const char* const* values = nullptr;
  std::size_t count = 0;
};
Arguments command_arguments(int argc, char* argv[]);

// Makes sure standard input, output and error are open (on the null device
// where they were closed, or else on something no write can reach), so
// that no file vorna opens can take their place and receive the report line
// or a message. False when one of them could not be filled.
bool keep_standard_streams_open();

// Where the calls here take memory from the heap in a way that cannot
// report its failure, a failed allocation calls end_run, which must not
// return, instead of ending the run with no message. That is Windows only:
// the whole name of every entry handed to the system (at any step, the
// moves included) and the listing and copying of the named streams. On
// POSIX the only memory taken is the C library's for its streams, whose
// failure an open reports as any other. write_on_terminal takes none, so
// that end_run may write its message through it.
void end_run_when_memory_runs_out(void (*end_run)());

// A report line that cannot be written, or a work file that meets a
// file-size limit, must fail a write rather than kill the run.
void ignore_write_signals();

// Between these two calls the interrupt signals (or console control events)
// are held; they take effect when released.
void hold_interrupts();
void release_interrupts();

// Writes utf8_text (ending in a line feed) to standard error when that is a
// terminal a person reads, in the form it shows: on POSIX a terminal whose
// character set, from the locale, is UTF-8 (the locale's LC_CTYPE is set as
// a side effect); on Windows any console, through its wide-character output.
// False, with nothing written, anywhere else: a pipe, a file, another
// character set (and on Windows text over 512 bytes or not UTF-8).
bool write_on_terminal(std::string_view utf8_text);

}  // namespace platform
