// Running vorna as a child process on POSIX.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "test_support.h"

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Reads errno when the message is built, so it must be called straight after the failing call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

RunResult run_vorna(const std::string& dir, const std::vector<std::string>& args,
                    const RunOptions& options) {
  // An empty binary in the options falls back to the VORNA_BINARY path.
  const std::string binary = options.binary.empty() ? VORNA_BINARY : options.binary;
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // These pointers point into argv_strings, which must stay alive and unchanged until the exec;
  // the trailing nullptr is the terminator execv and execve require.
  std::vector<char*> argv;
  for (auto& arg : argv_strings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // The list is built only when an environment is given, and the child then gets exactly that
  // list; without one, execv passes the test's own environment on.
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
    // openpty puts the master side in err_pipe[0] for the parent to read and the terminal side in
    // err_pipe[1] for the child's standard error.
    if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, &raw, nullptr) != 0) {
      fail("openpty");
    }
  } else if (::pipe(err_pipe) != 0) {
    fail("pipe");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    fail("fork");
  }
  // In the child, once standard output and error are duplicated, all four original descriptors are
  // closed, so the two write ends are held only as descriptors 1 and 2.
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    // Exit codes 126 (chdir), 127 (exec) and 125 (drop_privileges_in_child) mark failures before
    // vorna ever runs.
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
  // With the read end closed, the child's writes to standard output find no reader; -1 makes poll
  // skip the entry.
  if (options.close_stdout_reader) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = options.close_stdout_reader ? 1 : 2;
  while (open_count > 0) {
    // A run takes milliseconds; thirty seconds means it is stuck (blocked on
    // a FIFO, say), which is a failure rather than a hung test.
    const int ready = ::poll(fds, 2, 30000);
    // A timeout (0) or a poll error (-1) kills the child and stops reading; the descriptors still
    // open are closed below, and waitpid then records SIGKILL.
    if (ready <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // A return of 0 or -1 ends that stream alike.
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        // End of output; a terminal says so with EIO once its last user is gone.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    fail("waitpid");
  }
  // Only one of exit_status and signal is set; the other keeps RunResult's default.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

bool running_as_root() { return ::geteuid() == 0; }

// Supplementary groups and the group go first, because once setuid gives up root the process can
// no longer change them; any failure exits with 125.
void drop_privileges_in_child() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
      ::setuid(kUnprivilegedUser) != 0) {
    ::_exit(125);
  }
}

std::string copy_binary_into(const std::string& dir) {
  const std::string copy = dir + "/vorna";
  fs::copy_file(VORNA_BINARY, copy, fs::copy_options::overwrite_existing);
  // Both the directory and the copy need 0755 so that an unprivileged user can reach and execute
  // the copy; an earlier copy is overwritten.
  if (::chmod(dir.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
    fail("chmod " + copy);
  }
  return copy;
}

}  // namespace test_support
