// Helpers for tests that work on real files: a temporary directory, whole-file
// reads and writes, a listing of everything in a directory, and a way to run
// the built vorna binary there and collect what it printed. File names are
// UTF-8 on every platform.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Asks condition every millisecond until it holds (true) or timeout_ms
// have passed by the clock (false).
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

// Bytes from a list of values, for fixtures written as hex.
std::string bytes(std::initializer_list<int> values);
// count bytes counting up from 0 and wrapping at 256.
std::string counting_bytes(std::size_t count);
// What a text stream writes for s: line feeds become CR LF on Windows.
std::string as_text(const std::string& s);

// Every entry below a directory, by relative path, described by its type,
// permission bits (where the platform has them) and content (a regular file's
// bytes or a link's target).
using Listing = std::map<std::string, std::string>;
Listing list_directory(const std::string& path);
std::string describe_regular_file(const std::string& bytes, int mode = 0644);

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

// vorna started in the background, for tests that act while it runs.
class RunningVorna {
 public:
  RunningVorna(const std::string& dir, const std::vector<std::string>& args,
               const RunOptions& options = {});
  ~RunningVorna();
  RunningVorna(const RunningVorna&) = delete;
  RunningVorna& operator=(const RunningVorna&) = delete;

  // Collects output until standard output holds text; false if it ended or
  // thirty seconds passed first.
  bool wait_for_output(const std::string& text);
  // Waits for the end and returns everything it printed.
  RunResult finish();
  void send_signal(int signal_number) const;

  // For a run under strace: vorna, the process strace started and traces;
  // -1 if it did not appear within thirty seconds.
  pid_t traced_process() const;
  // Waits until vorna under strace is stopped at the pause under_strace
  // asked for, told by strace's own trace of the run: it ends with the
  // line of that call, at that occurrence, unfinished (delay_enter) or
  // marked DELAYED (delay_exit), while vorna stands in a tracing stop.
  // False if it ended, stopped there at another call than the one expected
  // (pause.expected_line), or a minute passed, first.
  bool wait_for_pause();
  // After wait_for_pause: true while vorna is still stopped at that pause,
  // nothing traced since and the same call in /proc/PID/syscall. What the
  // test did between the two fell inside the pause only if this holds.
  bool still_paused() const;
  // Waits until vorna (not under strace) is blocked writing to a full pipe;
  // false if it ended or thirty seconds passed first.
  bool wait_until_blocked_on_a_pipe() const;
  // True once vorna has ended, within timeout_ms, without the test reading
  // anything it wrote.
  bool ends_within(int timeout_ms) const;

 private:
  bool collect_once(int timeout_ms);

  pid_t child_ = -1;
  int out_ = -1;
  int err_ = -1;
  RunResult result_;
  std::optional<RunOptions::Pause> pause_;
  // What wait_for_pause saw: the traced process, the trace's length and
  // its /proc/PID/syscall.
  pid_t paused_pid_ = -1;
  std::string::size_type paused_trace_length_ = 0;
  std::string paused_call_;
};

// The permission bits of the entry at path itself (a link's own, not its
// target's); the entry must be there.
mode_t permission_bits_of_entry(const std::string& path);
// The permission bits of the file path reaches, following links; all of
// them (07777) where there is none, which no file written by a test has.
mode_t permission_bits_of_target(const std::string& path);

// A process that opens a FIFO for writing, which blocks until someone opens
// it for reading; it is started and waited for until it is blocked in that
// open, so that whatever the test does next comes after it. Killed at the
// end.
class FifoWriter {
 public:
  explicit FifoWriter(const std::string& path);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // False where the writer never came to block in its open.
  bool blocked() const { return blocked_; }
  // True once someone has opened the FIFO for reading, which lets its open
  // return.
  bool has_opened() const;

 private:
  pid_t writer_ = -1;
  bool blocked_ = false;
};

// The rule every sweep holds over what a run on "f" left in a directory,
// wherever it was stopped (killed, failed, cut off by a power loss, or
// crossed by another program): "f" holds a whole file, the uncut file or
// the body; "f.bak", where there is one, holds the uncut file; the body is
// never under the name without a backup; and no entry is there but these
// and the extra names. Bytes are compared, not modes, which some file
// systems do not keep.
struct WholeFileRule {
  std::string uncut;
  std::string body;
  std::set<std::string> extra_names;
  // Where no hard link can be made, the one state between the two moves.
  bool name_may_be_missing = false;
  // What another program put under the name or the backup name (a save,
  // say), by list_directory's description: never vorna's to replace.
  std::set<std::string> others = {};
};
// What in left breaks the rule, or empty.
std::string whole_file_fault(const Listing& left, const WholeFileRule& rule);
// True where description (of list_directory) is of a regular file holding
// bytes, whatever its mode.
bool holds(const std::string& description, const std::string& bytes);

// After such a state, a rerun of vorna finishes the cut: where the name
// held the body already it is refused by the backup (status 1, the backup
// message), otherwise it cuts (status 0, no message); the directory then
// holds cut. What is wrong, or empty.
std::string rerun_fault(bool name_held_body, const RunResult& rerun, const Listing& after,
                        const Listing& cut);

// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command);
// What a shell command writes to standard output, without trailing line feeds.
std::string capture(const std::string& command);
// text with every from replaced by to, as in a shell command template.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// strace's path when it is installed and may trace processes here (ptrace
// is permitted); empty otherwise.
const std::string& usable_strace();

// What run_vorna or RunningVorna take to run vorna (options.binary, or the
// built one) under strace with its trace discarded: strace_options are
// strace's own (-e inject=...), args vorna's.
struct TracedRun {
  std::vector<std::string> args;
  RunOptions options;
};
TracedRun under_strace(const std::vector<std::string>& strace_options,
                       const std::vector<std::string>& args, RunOptions options = {});

// One system call of a run under strace: its name and the line strace wrote.
struct TracedCall {
  std::string name;
  std::string line;
};
// The system calls a normal run of vorna on name in dir makes, in order,
// under strace with strace_options.
std::vector<TracedCall> trace_system_calls(const std::string& dir, const std::string& name,
                                           const std::vector<std::string>& strace_options);

// strace's `when` for the call at place in such a trace: which call of its
// name it is, counted from 1 from the start of the process.
int occurrence_of(const std::vector<TracedCall>& calls, std::size_t place);

// Where vorna's own calls begin in such a trace, after the dynamic loader's
// (whose failures are not vorna's to handle): at its first look at its
// standard streams.
std::size_t first_call_of_vorna(const std::vector<TracedCall>& calls);

// How many times a normal run of vorna on name in dir makes each system
// call, under strace with strace_options.
std::map<std::string, int> count_system_calls(const std::string& dir, const std::string& name,
                                              const std::vector<std::string>& strace_options);
#endif

}  // namespace test_support
