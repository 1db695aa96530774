// vorna and a FIFO's writer as child processes on POSIX, watched through
// their pipes and /proc while the test acts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "support/background.h"
#include "support/failed_call_posix.h"

namespace test_support {

RunningVorna::RunningVorna(const std::string& dir, const std::vector<std::string>& args,
                           const RunOptions& options)
    : pause_(options.pause) {
  const std::string binary = options.binary.empty() ? VORNA_BINARY : options.binary;
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  std::vector<char*> environment;
  if (options.environment) {
    for (const auto& variable : *options.environment) {
      environment.push_back(const_cast<char*>(variable.c_str()));
    }
    environment.push_back(nullptr);
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0) {
    fail("pipe");
  }
  if (options.stderr_on_terminal) {
    // Raw, so that the terminal turns no line feed into CR LF.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, &raw, nullptr) != 0) {
      fail("openpty");
    }
  } else if (::pipe(err_pipe) != 0) {
    fail("pipe");
  }
  for (const auto& [fill, end] : {std::pair{options.fill_stdout_pipe, out_pipe[1]},
                                  std::pair{options.fill_stderr_pipe, err_pipe[1]}}) {
    if (!fill) {
      continue;
    }
    const int flags = ::fcntl(end, F_GETFL);
    ::fcntl(end, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(end, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(end, F_SETFL, flags);
  }
  child_ = ::fork();
  if (child_ < 0) {
    fail("fork");
  }
  if (child_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    if (!options.output_file.empty()) {
      const int fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
        ::_exit(124);
      }
      ::close(fd);
    }
    if (::chdir(dir.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.in_child) {
      options.in_child();
    }
    if (options.environment) {
      ::execve(binary.c_str(), argv.data(), environment.data());
    } else {
      ::execv(binary.c_str(), argv.data());
    }
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  if (options.close_stdout_reader) {
    ::close(out_);
    out_ = -1;
  }
}

RunningVorna::~RunningVorna() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    finish();
  }
}

bool RunningVorna::collect_once(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int* ends[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  if (out_ < 0 && err_ < 0) {
    return false;
  }
  if (::poll(fds, 2, timeout_ms) <= 0) {
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else {
      // End of output; a terminal says so with EIO once its last user is gone.
      ::close(fds[i].fd);
      *ends[i] = -1;
    }
  }
  return true;
}

bool RunningVorna::wait_for_output(const std::string& text) {
  while (result_.out.find(text) == std::string::npos) {
    if (!collect_once(30000)) {
      return false;
    }
  }
  return true;
}

RunResult RunningVorna::finish() {
  // A run takes milliseconds; thirty seconds means it is stuck (blocked on
  // a FIFO, say), which is a failure rather than a hung test.
  while (out_ >= 0 || err_ >= 0) {
    if (!collect_once(30000)) {
      ::kill(child_, SIGKILL);
      break;
    }
  }
  for (int* end : {&out_, &err_}) {
    if (*end >= 0) {
      ::close(*end);
      *end = -1;
    }
  }
  int status = 0;
  if (::waitpid(child_, &status, 0) != child_) {
    fail("waitpid");
  }
  child_ = -1;
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  return result_;
}

void RunningVorna::send_signal(int signal_number) const { ::kill(child_, signal_number); }

pid_t RunningVorna::traced_process() const {
  const std::string children =
      "/proc/" + std::to_string(child_) + "/task/" + std::to_string(child_) + "/children";
  pid_t traced = -1;
  wait_until(
      [&children, &traced] {
        // strace forks short-lived children of its own at start, to try what
        // ptrace can do here: the traced one is the one that has run vorna.
        std::ifstream list(children);
        for (pid_t pid = -1; list >> pid;) {
          std::ifstream command("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          if (std::getline(command, name) && name != "strace") {
            traced = pid;
            return true;
          }
        }
        return false;
      },
      30000);
  return traced;
}

namespace {

// The state letter of /proc/PID/stat, '?' when there is none.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "pid (name) S ...": the state follows the name's closing parenthesis.
  const std::string::size_type close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// The first line of /proc/PID/what, empty where there is none.
std::string proc_line(pid_t pid, const char* what) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + what);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

bool RunningVorna::wait_until_blocked_on_a_pipe() const {
  bool blocked = false;
  wait_until(
      [this, &blocked] {
        blocked = proc_line(child_, "wchan").find("pipe_write") != std::string::npos;
        const char state = process_state(child_);
        return blocked || state == 'Z' || state == '?';
      },
      30000);
  return blocked;
}

bool RunningVorna::ends_within(int timeout_ms) const {
  return wait_until([this] { return process_state(child_) == 'Z'; }, timeout_ms);
}

namespace {

// What strace has written to its trace so far; empty before it has begun.
std::string trace_so_far(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
            : std::string();
}

enum class TraceEnd { elsewhere, at_pause, at_another_call };

// Where a trace ends: at pause, where its last line is the pause's call at
// its occurrence, unfinished where strace stopped the call on its way in,
// or complete and marked DELAYED where it stopped it on its way out; at
// another call, where that line is not the one the pause expects (the run
// took another way than the one traced before).
TraceEnd trace_end(const std::string& trace, const RunOptions::Pause& pause) {
  const bool finished = !trace.empty() && trace.back() == '\n';
  const std::string body = finished ? trace.substr(0, trace.size() - 1) : trace;
  const std::string::size_type newline = body.rfind('\n');
  const std::string last = body.substr(newline == std::string::npos ? 0 : newline + 1);
  const std::string::size_type paren = last.find('(');
  if (paren == std::string::npos || finished != pause.at_exit ||
      (finished && last.find("(DELAYED)") == std::string::npos)) {
    return TraceEnd::elsewhere;
  }
  const std::string call = last.substr(0, paren);
  if (std::find(pause.calls.begin(), pause.calls.end(), call) == pause.calls.end()) {
    return TraceEnd::elsewhere;
  }
  if (pause.occurrence != 0) {
    int occurrence = 0;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      occurrence += line.rfind(call + "(", 0) == 0 ? 1 : 0;
    }
    if (occurrence != pause.occurrence) {
      return TraceEnd::elsewhere;
    }
  }
  // On its way in a call shows its arguments only: they begin the line
  // expected.
  const bool expected = pause.expected_line.empty() || finished
                            ? pause.expected_line.empty() || last == pause.expected_line
                            : pause.expected_line.rfind(last, 0) == 0;
  return expected ? TraceEnd::at_pause : TraceEnd::at_another_call;
}

}  // namespace

bool RunningVorna::wait_for_pause() {
  if (!pause_) {
    ADD_FAILURE() << "no pause was asked of strace for this run";
    return false;
  }
  const pid_t pid = traced_process();
  if (pid < 0) {
    return false;
  }
  bool paused = false;
  wait_until(
      [&] {
        const char state = process_state(pid);
        if (state == '?' || state == 'Z' || state == 'X') {
          return true;
        }
        const std::string trace = trace_so_far(pause_->trace_file);
        // The call's line is written before strace stops it; the tracing
        // stop is what makes it a pause.
        if (state != 't') {
          return false;
        }
        switch (trace_end(trace, *pause_)) {
          case TraceEnd::elsewhere:
            return false;
          case TraceEnd::at_another_call:
            return true;
          case TraceEnd::at_pause:
            break;
        }
        paused = true;
        paused_pid_ = pid;
        paused_trace_length_ = trace.size();
        paused_call_ = proc_line(pid, "syscall");
        return true;
      },
      60000);
  return paused;
}

bool RunningVorna::still_paused() const {
  return paused_pid_ >= 0 && process_state(paused_pid_) == 't' &&
         trace_so_far(pause_->trace_file).size() == paused_trace_length_ &&
         proc_line(paused_pid_, "syscall") == paused_call_;
}

namespace {

// Asleep in an open (openat, the only call a FifoWriter's child makes):
// woken, it runs on and ends.
bool asleep_in_open(pid_t pid) {
  static const std::string open_call = std::to_string(SYS_openat) + " ";
  return process_state(pid) == 'S' && proc_line(pid, "syscall").rfind(open_call, 0) == 0;
}

}  // namespace

FifoWriter::FifoWriter(const std::string& path) {
  writer_ = ::fork();
  if (writer_ < 0) {
    fail("fork");
  }
  if (writer_ == 0) {
    ::_exit(::open(path.c_str(), O_WRONLY) < 0 ? 2 : 0);
  }
  blocked_ = wait_until([this] { return asleep_in_open(writer_); }, 30000);
}

FifoWriter::~FifoWriter() {
  ::kill(writer_, SIGKILL);
  ::waitpid(writer_, nullptr, 0);
}

// A reader's open wakes the writer at once, so a writer no longer asleep in
// its open was let go, however briefly the FIFO was open.
bool FifoWriter::has_opened() const { return !asleep_in_open(writer_); }

}  // namespace test_support
