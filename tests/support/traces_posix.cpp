// Running vorna under strace and reading what strace wrote of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "support/traces.h"

namespace test_support {

const std::string& usable_strace() {
  static const std::string path = [] {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
      // Tracing may be refused (no ptrace in this container, say): try it.
      const std::string probe = std::string(candidate) + " -qq -o /dev/null true 2>/dev/null";
      if (::access(candidate, X_OK) == 0 && std::system(probe.c_str()) == 0) {
        return std::string(candidate);
      }
    }
    return std::string();
  }();
  return path;
}

namespace {

// The pause strace_options ask strace for, if any: the first inject= with
// a delay, "inject=CALL[,CALL...]:...delay_enter=USEC...:when=N".
std::optional<RunOptions::Pause> pause_asked(const std::vector<std::string>& strace_options) {
  for (const std::string& option : strace_options) {
    if (option.rfind("inject=", 0) != 0 || option.find(":delay_") == std::string::npos) {
      continue;
    }
    RunOptions::Pause pause;
    const std::string::size_type colon = option.find(':');
    std::istringstream calls(option.substr(7, colon - 7));
    for (std::string call; std::getline(calls, call, ',');) {
      pause.calls.push_back(call);
    }
    pause.at_exit = option.find(":delay_enter=") == std::string::npos;
    const std::string::size_type when = option.find(":when=");
    if (when != std::string::npos) {
      pause.occurrence = std::atoi(option.c_str() + when + 6);
    }
    return pause;
  }
  return std::nullopt;
}

}  // namespace

TracedRun under_strace(const std::vector<std::string>& strace_options,
                       const std::vector<std::string>& args, RunOptions options) {
  TracedRun run;
  // A pause is told by the trace, which goes to a file of the run's own
  // unless strace_options name one (the last -o counts).
  std::string trace_file = "/dev/null";
  options.pause = pause_asked(strace_options);
  if (options.pause) {
    auto trace_dir = std::make_shared<const TempDir>();
    trace_file = *trace_dir / "trace";
    // Made here, writable by anyone, for strace run as another user.
    write_file(trace_file, "");
    EXPECT_EQ(::chmod(trace_file.c_str(), 0666), 0);
    EXPECT_EQ(::chmod(trace_dir->path().c_str(), 0711), 0);
    for (std::size_t at = 0; at + 1 < strace_options.size(); ++at) {
      if (strace_options[at] == "-o") {
        trace_file = strace_options[at + 1];
      }
    }
    options.pause->trace_file = trace_file;
    options.pause->trace_dir = std::move(trace_dir);
  }
  // LeakSanitizer cannot work in a traced process; the sanitizer build
  // still checks everything else there.
  run.args = {"-qq", "-o", trace_file, "-E", "ASAN_OPTIONS=detect_leaks=0"};
  run.args.insert(run.args.end(), strace_options.begin(), strace_options.end());
  run.args.push_back(options.binary.empty() ? VORNA_BINARY : options.binary);
  run.args.insert(run.args.end(), args.begin(), args.end());
  options.binary = usable_strace();
  run.options = std::move(options);
  return run;
}

std::vector<TracedCall> trace_system_calls(const std::string& dir, const std::string& name,
                                           const std::vector<std::string>& strace_options) {
  const TempDir trace_dir;
  std::vector<std::string> options{"-o", trace_dir / "trace"};
  options.insert(options.end(), strace_options.begin(), strace_options.end());
  TracedRun run = under_strace(options, {name});
  // The second -o wins over the one under_strace puts first.
  run_vorna(dir, run.args, run.options);
  std::vector<TracedCall> calls;
  std::istringstream trace(read_file(trace_dir / "trace"));
  for (std::string line; std::getline(trace, line);) {
    const std::string::size_type paren = line.find('(');
    if (paren != std::string::npos && paren > 0 && std::isalpha(line[0]) != 0) {
      calls.push_back({line.substr(0, paren), line});
    }
  }
  return calls;
}

int occurrence_of(const std::vector<TracedCall>& calls, std::size_t place) {
  int occurrence = 0;
  for (std::size_t at = 0; at <= place; ++at) {
    occurrence += calls[at].name == calls[place].name ? 1 : 0;
  }
  return occurrence;
}

std::size_t first_call_of_vorna(const std::vector<TracedCall>& calls) {
  std::size_t place = 0;
  while (place < calls.size() && calls[place].line.rfind("fcntl(0, F_GETFD)", 0) != 0) {
    ++place;
  }
  return place;
}

std::map<std::string, int> count_system_calls(const std::string& dir, const std::string& name,
                                              const std::vector<std::string>& strace_options) {
  std::map<std::string, int> counts;
  for (const TracedCall& call : trace_system_calls(dir, name, strace_options)) {
    ++counts[call.name];
  }
  return counts;
}

std::vector<std::size_t> directory_syncs(const std::vector<std::string>& lines) {
  std::vector<std::size_t> syncs;
  std::string directory_fd;
  for (std::size_t place = 0; place < lines.size(); ++place) {
    const std::string& line = lines[place];
    if (directory_fd.empty() && line.rfind("openat(", 0) == 0 &&
        line.find("O_DIRECTORY") != std::string::npos) {
      directory_fd = line.substr(line.rfind('=') + 2);
    } else if (!directory_fd.empty() && line.rfind("fsync(" + directory_fd + ")", 0) == 0) {
      syncs.push_back(place);
    }
  }
  return syncs;
}

}  // namespace test_support
