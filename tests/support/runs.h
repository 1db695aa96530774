// Running the built vorna binary in a directory and collecting what it
// printed: one run, several at once, as another user, and the shell
// commands some tests need around a run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

// Defined where the tests and the vorna they run are built with
// AddressSanitizer, whose run-time needs far more address space and stack
// than a plain run.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNA_TESTS_UNDER_ADDRESS_SANITIZER
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define VORNA_TESTS_UNDER_ADDRESS_SANITIZER
#endif

namespace test_support {

struct RunResult {
  int exit_status = -1;  // the exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
#ifndef _WIN32
  // Runs in the child after fork, before exec: limits, signals, privileges.
  std::function<void()> in_child;
  // Makes standard output a pipe nobody reads from.
  bool close_stdout_reader = false;
  // Makes standard output a pipe already full, so that the report line
  // blocks until the test reads.
  bool fill_stdout_pipe = false;
  // The same for standard error and a message.
  bool fill_stderr_pipe = false;
  // Sends standard output and error both to this file instead of pipes.
  std::string output_file;
  // Makes standard error a pseudo-terminal (passing every byte as it is)
  // instead of a pipe; RunResult::err holds what reached it.
  bool stderr_on_terminal = false;
  // The child's whole environment, "NAME=value" each, instead of the test's.
  std::optional<std::vector<std::string>> environment;
  // Where under_strace asked strace to pause vorna (delay_enter or
  // delay_exit): the calls, which of them (from 1; 0 for any), and the file
  // strace writes its trace to, kept until the last copy of these options
  // goes. RunningVorna tells the pause by that trace.
  struct Pause {
    std::vector<std::string> calls;
    int occurrence = 0;
    bool at_exit = false;  // delay_exit: paused after the call, its line complete
    // The line strace wrote for that call in a run traced before, where
    // the pause must be at that very call; empty for any.
    std::string expected_line;
    std::string trace_file;
    std::shared_ptr<const TempDir> trace_dir;
  };
  std::optional<Pause> pause;
#endif
  // The binary to run; the one this build made unless set.
  std::string binary;
};

// Starts vorna with args (after the program's name) in directory dir;
// calling what it returns waits for the end and gives everything it printed.
std::function<RunResult()> start_vorna(const std::string& dir, const std::vector<std::string>& args,
                                       const RunOptions& options = {});

// Runs vorna with args (after the program's name) in directory dir.
RunResult run_vorna(const std::string& dir, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// Starts one run of vorna in dir for each argument list, all at once, and
// waits for them all.
std::vector<RunResult> run_vorna_together(const std::string& dir,
                                          const std::vector<std::vector<std::string>>& calls);

// What a text stream writes for s: line feeds become CR LF on Windows.
std::string as_text(const std::string& s);

// Asks condition every millisecond until it holds (true) or timeout_ms
// have passed by the clock (false).
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// Two runs of vorna started together on one file, pair after pair, each
// pair in a fresh directory (in parent where given) whose "f" holds uncut.
struct TwoRunsAtOnce {
  std::string uncut;
  std::string report;  // the cut's report line
  // What the directory holds after the cut.
  std::function<Listing(const TempDir& dir)> cut;
  int pairs = 20;
  std::string parent;
  // The name the second run of pair n gives the file: second_names[n % size].
  std::vector<std::string> second_names{"f"};
};
// Expects every pair to cut once: one run with status 0, the report line
// and nothing on standard error, the other refused by the first one's
// backup (status 1, the backup message, nothing on standard output), and
// the directory then as runs.cut says. Stops at the first pair that fails.
void expect_two_runs_at_once_cut_once(const TwoRunsAtOnce& runs);

#ifdef _WIN32
// True under Wine, whose file system differs from Windows' in a few ways
// that some tests must step around.
bool running_under_wine();
#endif

#ifndef _WIN32
// For tests whose point is a permission check that root would bypass: as
// root, such a test runs vorna as an unprivileged user instead.
bool running_as_root();
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;
// Copies the built binary into dir (made world-readable), so that an
// unprivileged user can run it wherever the build tree lies; returns its path.
std::string copy_binary_into(const std::string& dir);
// Runs vorna as kUnprivilegedUser, from a copy of the binary in binary_dir,
// a member of extra_group too where one is given (the child exits with 125
// where it cannot become that user).
RunOptions as_unprivileged_user(const TempDir& binary_dir,
                                std::optional<gid_t> extra_group = std::nullopt);
// Runs vorna as the owner of the entries of dir listed in names ("" is dir
// itself): the suite's own user, or, when that is root, kUnprivilegedUser
// (as as_unprivileged_user), who is then made their owner.
RunOptions as_owner_of(const std::string& dir, const TempDir& binary_dir,
                       const std::vector<std::string>& names,
                       std::optional<gid_t> extra_group = std::nullopt);

// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command);
// What a shell command writes to standard output, without trailing line feeds.
std::string capture(const std::string& command);
// text with every from replaced by to, as in a shell command template.
std::string replace_all(std::string text, const std::string& from, const std::string& to);
#endif

}  // namespace test_support
