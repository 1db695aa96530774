// Processes a test acts beside while they run (POSIX): vorna started in the
// background, watched until it prints, blocks or pauses under strace, and a
// writer blocked opening a FIFO.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/runs.h"

namespace test_support {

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

}  // namespace test_support
