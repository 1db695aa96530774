// Files and directories for tests that work on real ones: a temporary
// directory, whole-file reads and writes, bytes written as values, and a
// listing of everything in a directory. File names are UTF-8 on every
// platform.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>

namespace test_support {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  // A fresh directory in parent (another file system, say) instead.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// mode sets the permission bits where the platform has them.
void write_file(const std::string& path, const std::string& bytes, int mode = 0644);
void make_directory(const std::string& path);
bool exists(const std::string& path);

// Another program saves bytes under name in dir as editors do: a new file
// renamed over it (replacing what is there, on Windows too).
void another_program_saves(const TempDir& dir, const std::string& name, const std::string& bytes);

// True where a and b in dir are two names of one file (links not followed).
bool same_file(const TempDir& dir, const std::string& a, const std::string& b);

// Bytes from a list of values, for fixtures written as hex.
std::string bytes(std::initializer_list<int> values);
// count bytes counting up from 0 and wrapping at 256.
std::string counting_bytes(std::size_t count);

// Every entry below a directory, by relative path, described by its type,
// permission bits (where the platform has them) and content (a regular file's
// bytes or a link's target).
using Listing = std::map<std::string, std::string>;
Listing list_directory(const std::string& path);
std::string describe_regular_file(const std::string& bytes, int mode = 0644);

#ifndef _WIN32
// The permission bits of the entry at path itself (a link's own, not its
// target's); the entry must be there.
mode_t permission_bits_of_entry(const std::string& path);
// The permission bits of the file path reaches, following links; all of
// them (07777) where there is none, which no file written by a test has.
mode_t permission_bits_of_target(const std::string& path);
#endif

}  // namespace test_support
