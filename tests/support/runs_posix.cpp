// Running vorna as a child process on POSIX, as another user where asked,
// and the shell commands around a run.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/background.h"
#include "support/failed_call_posix.h"
#include "support/runs.h"

namespace fs = std::filesystem;

namespace test_support {

std::function<RunResult()> start_vorna(const std::string& dir, const std::vector<std::string>& args,
                                       const RunOptions& options) {
  // The shared_ptr keeps the lambda copyable, as std::function requires, and every copy finishes
  // the one run.
  return [run = std::make_shared<RunningVorna>(dir, args, options)] { return run->finish(); };
}

bool running_as_root() { return ::geteuid() == 0; }

std::string copy_binary_into(const std::string& dir) {
  const std::string copy = dir + "/vorna";
  fs::copy_file(VORNA_BINARY, copy, fs::copy_options::overwrite_existing);
  // The directory too must let others search it, or the unprivileged user could not reach the
  // copy; fail adds errno's text.
  if (::chmod(dir.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
    fail("chmod " + copy);
  }
  return copy;
}

RunOptions as_unprivileged_user(const TempDir& binary_dir, std::optional<gid_t> extra_group) {
  RunOptions options;
  options.binary = copy_binary_into(binary_dir.path());
  options.in_child = [extra_group] {
    const gid_t group = extra_group.value_or(0);
    // Supplementary groups and the group are set while still root, before setuid gives up the
    // right to change them; with no extra_group the list is emptied, and _exit leaves the forked
    // child without running the parent's exit handlers.
    if (::setgroups(extra_group ? 1 : 0, &group) != 0 || ::setgid(kUnprivilegedGroup) != 0 ||
        ::setuid(kUnprivilegedUser) != 0) {
      ::_exit(125);
    }
  };
  return options;
}

RunOptions as_owner_of(const std::string& dir, const TempDir& binary_dir,
                       const std::vector<std::string>& names, std::optional<gid_t> extra_group) {
  if (!running_as_root()) {
    // As a non-root user the suite already owns what it made, so plain options run vorna as
    // itself.
    return {};
  }
  for (const std::string& name : names) {
    const std::string path = name.empty() ? dir : dir + "/" + name;
    if (::chown(path.c_str(), kUnprivilegedUser, kUnprivilegedGroup) != 0) {
      fail("chown " + path);
    }
  }
  return as_unprivileged_user(binary_dir, extra_group);
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string capture(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      out += buffer;
    }
    ::pclose(pipe);
  }
  // Only trailing line feeds go: "a\n\n" becomes "a", and a failed popen gives "".
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

}  // namespace test_support
