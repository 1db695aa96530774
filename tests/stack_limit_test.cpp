// A run needs no more stack than the smallest program does: each of its
// paths, the longest name it can hold and the reading of a leftover
// included, runs under a 16 KiB stack limit wherever /bin/true, given the
// same arguments, does. Both run with address randomization off: where the
// stack starts is otherwise chosen at random, and with a 1 KiB argument
// /bin/true itself dies under this limit in about one run in twelve.
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "expected_messages.h"
#include "support/files.h"
#include "support/runs.h"

using test_support::bytes;
using test_support::counting_bytes;
using test_support::list_directory;
using test_support::run_vorna;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

namespace {

constexpr rlim_t kStackLimit = 16 * 1024;

// In the child, before the program starts: the stack limit, and the stack
// placed where it is every time.
void limit_stack() {
  const rlimit stack{kStackLimit, kStackLimit};
  ::setrlimit(RLIMIT_STACK, &stack);
  ::personality(ADDR_NO_RANDOMIZE);
}

// The exit status of /bin/true under the limit, given arguments: 0 where
// the limit leaves a program room to start with them at all.
int true_under_limit(const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>("true")};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    limit_stack();
    ::execv("/bin/true", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct StackCase {
  const char* what;
  std::function<void(const TempDir& dir)> make;
  std::string name;
  int exit_status;
  std::string err;
};

TEST(StackLimit, EveryPathRunsInTheStackTheSmallestProgramNeeds) {
#ifdef VORNA_TESTS_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer's run-time needs more stack than this limit";
#endif
  const std::string uncut = bytes({0x00, 0x00, 0xFF, 0xFF}) + counting_bytes(65535);
  const std::string body = uncut.substr(4);
  const std::string longest(1024, 'n');
  const StackCase cases[] = {
      {"the largest body", [&](const TempDir& dir) { write_file(dir / "f", uncut); }, "f", 0, ""},
      {"a killed run's leftover read and removed",
       [&](const TempDir& dir) {
         write_file(dir / "f", uncut);
         write_file(dir / "f.$$$", body.substr(0, 40000));
       },
       "f", 0, ""},
      {"a killed run's two moves finished",
       [&](const TempDir& dir) {
         write_file(dir / "f.bak", uncut);
         write_file(dir / "f.$$$", body);
       },
       "f", 0, ""},
      {"the longest name held", [](const TempDir&) {}, longest, 1, expected::kCannotRead},
      {"the usage message", [](const TempDir&) {}, "", 1, expected::kUsage},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir);
    RunOptions options;
    options.in_child = limit_stack;
    const std::vector<std::string> arguments =
        c.name.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.name};
    ASSERT_EQ(true_under_limit(arguments), 0)
        << "/bin/true does not start under a 16 KiB stack here with these arguments";
    const RunResult result = run_vorna(dir.path(), arguments, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.err, c.err);
    if (c.exit_status == 0) {
      EXPECT_EQ(result.out, "START=0000 END=ffff SIZE=fffe\n");
      EXPECT_EQ(list_directory(dir.path()).size(), 2U);
    }
  }
}

}  // namespace
