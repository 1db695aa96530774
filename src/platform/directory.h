// The directory and the names in it: a file name split into its directory
// part and its entry, the directory opened once for the whole run, and the
// name the directory itself holds for an entry.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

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
// makes it disagree with itself. Never the spelling given, where that is
// not the entry's own. False where entry is longer than any the system
// takes, or (Windows) names nothing that can be found.
bool name_in_directory(const Directory& directory, std::string_view entry, Name& name);

}  // namespace platform
