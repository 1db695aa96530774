// Opening the file to cut and looking at entries: the owner of an open
// file, what is under a name, and the identities that tell whether two
// names or open files are one file.
#pragma once

#include <cstdio>
#include <optional>
#include <utility>

#include "platform/directory.h"

namespace platform {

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
inline bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }

// A file this run holds open as a stream, closed when its owner goes or on
// purpose, whichever comes first: the one owner of every stream vorna
// opens. (The descriptors and handles the platform layer opens only to look
// are closed where they are opened.) Holds the stream and nothing else.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(std::FILE* stream) : stream_(stream) {}
  ~OpenFile() { close(); }
  OpenFile(OpenFile&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    if (this != &other) {
      close();
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Null when nothing is open.
  std::FILE* stream() const { return stream_; }
  bool is_open() const { return stream_ != nullptr; }

  // Closing only ends this run's hold on a file it has read, synced or
  // given up, so how the close went does not matter.
  void close() {
    if (stream_ != nullptr) {
      static_cast<void>(std::fclose(stream_));
      stream_ = nullptr;
    }
  }

 private:
  std::FILE* stream_ = nullptr;
};

enum class OpenFileResult {
  opened,       // file is open for binary reading
  missing,      // nothing under the name
  not_regular,  // a directory, FIFO, device or socket: never opened
  changed,      // another file was put under the name while it was opened
  busy,         // another program holds the file so that opening it would
                // wait (a lease): counts as held, like a lock
  denied,       // this user may not open it (POSIX; Windows gives failed)
  failed,       // any other failure
};

struct OpenedFile {
  OpenFileResult result = OpenFileResult::failed;
  OpenFile file;          // open where result is opened
  FileIdentity identity;  // the file's, as the check of the open read it
};

// Opens entry (following a symbolic link) for binary reading when it is a
// regular file. The entry is looked at first and only a regular file is
// opened, then the file opened is checked to be the one looked at: a device
// or a FIFO is never opened, not even one swapped in between. Never waits.
OpenedFile open_regular_file(const Directory& directory, const char* entry);

enum class EntryState {
  present,  // an entry of any kind, a dangling symbolic link included
  missing,  // nothing under the name; a name the system cannot hold (too
            // long) names nothing
  unknown,  // the look failed otherwise (no access, an I/O error): a
            // caller that may not act on a name in use takes it for present
};

// What is under name, without following a symbolic link.
EntryState entry_state(const Directory& directory, const char* name);

// The identity of an open file; none where the system cannot tell it.
std::optional<FileIdentity> identify_open_file(std::FILE* stream);

// The identity of the entry name itself; a symbolic link is not followed.
// None where nothing is under name or the look fails.
std::optional<FileIdentity> identify_entry(const Directory& directory, const char* name);

// The identity of what name reaches, following symbolic links. None where
// it reaches nothing (a dangling link included) or the look fails.
std::optional<FileIdentity> identify_target(const Directory& directory, const char* name);

}  // namespace platform
