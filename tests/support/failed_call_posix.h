// A system call that failed in a helper, which ends the test with what
// failed and errno's text (POSIX).
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace test_support
