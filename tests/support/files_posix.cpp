// The permission bits of files, where POSIX has them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"

namespace test_support {

mode_t permission_bits_of_entry(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

mode_t permission_bits_of_target(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

}  // namespace test_support
