// The process around a run: the command's arguments, the standard streams
// kept open so that no file takes their place, the signals a write may raise
// ignored, the interrupt signals held while the names change, and a message
// written on a terminal that shows UTF-8, as the locale tells.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace platform {

namespace {

// The caller's signal mask, kept while the interrupt signals are held.
sigset_t mask_before_hold;

// Compared by hand, letters in either case: a character set's name is
// ASCII, and no call is then bound at every start for it.
bool names_utf8(std::string_view charset) {
  const auto is = [charset](std::string_view name) {
    return std::equal(charset.begin(), charset.end(), name.begin(), name.end(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
  };
  return is("utf-8") || is("utf8");
}

// The character set a locale name such as "ja_JP.UTF-8@modifier" asks for,
// read from the name itself for a locale that is not installed. Needs no
// memory from the heap: it may run once the work file exists.
bool locale_name_asks_for_utf8(std::string_view name) {
  const std::string_view::size_type dot = name.find('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  const std::string_view::size_type end = std::min(name.find('@', dot), name.size());
  return names_utf8(std::string_view(name.data() + dot + 1, end - dot - 1));
}

bool standard_error_shows_utf8() {
  // What isatty asks, through the ioctl vorna binds anyway.
  struct termios terminal {};
  if (::ioctl(STDERR_FILENO, TCGETS, &terminal) != 0) {
    return false;
  }
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    return names_utf8(::nl_langinfo(CODESET));
  }
  // The locale asked for is not installed (ja_JP.UTF-8 on an English
  // system, say), yet the terminal was set up for the character set it
  // names: take that from the first of the variables the C library reads.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      return locale_name_asks_for_utf8(value);
    }
  }
  return false;
}

}  // namespace

Arguments command_arguments(int argc, char* argv[]) {
  Arguments arguments;
  if (argc >= 1) {
    arguments.values = argv + 1;
    arguments.count = static_cast<std::size_t>(argc - 1);
  }
  return arguments;
}

bool keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one. Without a
      // null device (a bare chroot, an empty /dev), a descriptor that only
      // names the root directory: every read and write on it fails.
      int filled = ::open("/dev/null", O_RDWR);
      if (filled < 0) {
        filled = ::open("/", O_PATH | O_DIRECTORY);
      }
      if (filled != fd) {
        return false;
      }
    }
  }
  return true;
}

void end_run_when_memory_runs_out(void (* /*end_run*/)()) {
  // Names are held in place and nothing else here allocates.
}

void ignore_write_signals() {
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
}

void hold_interrupts() {
  sigset_t interrupts;
  static_cast<void>(sigemptyset(&interrupts));
  static_cast<void>(sigaddset(&interrupts, SIGINT));
  static_cast<void>(sigaddset(&interrupts, SIGTERM));
  static_cast<void>(sigaddset(&interrupts, SIGHUP));
  static_cast<void>(sigaddset(&interrupts, SIGQUIT));
  static_cast<void>(sigprocmask(SIG_BLOCK, &interrupts, &mask_before_hold));
}

void release_interrupts() {
  static_cast<void>(sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr));
}

bool write_on_terminal(std::string_view utf8_text) {
  if (!standard_error_shows_utf8()) {
    return false;
  }
  static_cast<void>(std::fwrite(utf8_text.data(), 1, utf8_text.size(), stderr));
  return true;
}

}  // namespace platform
