// End-to-end on POSIX systems: permission bits, owners and access lists,
// unprivileged users, resource limits, signals and terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "end_to_end.h"
#include "expected_messages.h"
#include "support/background.h"
#include "support/files.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::as_owner_of;
using test_support::as_unprivileged_user;
using test_support::bytes;
using test_support::counting_bytes;
using test_support::describe_regular_file;
using test_support::exists;
using test_support::list_directory;
using test_support::Listing;
using test_support::permission_bits_of_entry;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

namespace {

using end_to_end::demo_cut_listing;
using end_to_end::expect_cut;
using end_to_end::expect_refusal;
using end_to_end::kDemoHeader;
using end_to_end::kDemoReport;
using expected::kBackupExists;
using expected::kCannotRead;
using expected::kCannotReplace;
using expected::kCannotWrite;
using expected::kUsage;

TEST(Cut, KeepsThePermissionBitsOfTheFileForRootAndForItsOwner) {
  // The kernel clears set-id bits when an unprivileged process writes to a
  // file or changes its owner; root keeps them on a write, so a run as root
  // alone would not show them lost.
  for (const bool as_root : {true, false}) {
    if (as_root && !test_support::running_as_root()) {
      continue;
    }
    for (const mode_t mode : {0600, 0640, 0644, 0444, 0755, 0700, 04755, 02755, 01755, 06755}) {
      SCOPED_TRACE(std::string(as_root ? "root, mode " : "owner, mode ") + std::to_string(mode));
      TempDir dir;
      TempDir binary_dir;
      write_file(dir / "f", kDemoHeader + "body", 0644);
      const RunOptions options =
          as_root ? RunOptions{} : as_owner_of(dir.path(), binary_dir, {"", "f"});
      // After the change of owner, which clears set-id bits.
      ASSERT_EQ(::chmod((dir / "f").c_str(), mode), 0);
      expect_cut(dir, "f", kDemoReport, options);
      EXPECT_EQ(permission_bits_of_entry(dir / "f"), mode);
      EXPECT_EQ(permission_bits_of_entry(dir / "f.bak"), mode);
      EXPECT_EQ(read_file(dir / "f"), "body");
    }
  }
}

// A group the unprivileged user is a member of besides its own, and a user
// who belongs to it too.
constexpr gid_t kTeam = 1234;
constexpr uid_t kTeamMember = 1234;

TEST(Cut, TheBodyHasTheOwnerGroupAndBitsOfTheFileOrNoWiderWhereTheyCannotBeKept) {
  // Root gives the body the file's owner and group. A user cannot: the
  // body belongs to the user who cuts it. Where the user is in the file's
  // group the body keeps that group and its bits; otherwise it is in the
  // user's own group, which gets no more than everyone else had: a
  // root-owned set-id program cut by another user in that user's own
  // directory, or a user's own file whose group the user is not in.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs files owned by other users and groups than the one running vorna";
  }
  const uid_t user = test_support::kUnprivilegedUser;
  const gid_t own_group = test_support::kUnprivilegedGroup;
  const struct {
    const char* what;
    bool by_root;  // else by the user, a member of kTeam too
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t body_owner;
    gid_t body_group;
    mode_t body_mode;
  } cases[] = {
      {"the user's 0640 file, cut by root", true, user, own_group, 0640, user, own_group, 0640},
      {"root's 6755 program", false, 0, 0, 06755, user, own_group, 0755},
      {"the user's own 0640 file, of root's group", false, user, 0, 0640, user, own_group, 0600},
      {"the user's own 2775 file, of root's group", false, user, 0, 02775, user, own_group, 0755},
      // The owner cannot be given, the group can: only set-uid is dropped.
      {"another member's 0664 file, of the user's team", false, kTeamMember, kTeam, 0664, user,
       kTeam, 0664},
      {"another member's 6775 program, of the user's team", false, kTeamMember, kTeam, 06775, user,
       kTeam, 02775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir binary_dir;
    write_file(dir / "f", kDemoHeader + "body", 0644);
    const RunOptions options =
        c.by_root ? RunOptions{} : as_owner_of(dir.path(), binary_dir, {""}, kTeam);
    ASSERT_EQ(::chown((dir / "f").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod((dir / "f").c_str(), c.mode), 0);
    expect_cut(dir, "f", kDemoReport, options);
    struct stat status {};
    ASSERT_EQ(::lstat((dir / "f").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, c.body_owner);
    EXPECT_EQ(status.st_gid, c.body_group);
    const Listing cut{{"f", describe_regular_file("body", c.body_mode)},
                      {"f.bak", describe_regular_file(kDemoHeader + "body", c.mode)}};
    EXPECT_EQ(list_directory(dir.path()), cut);
  }
}

std::string access_list_of(const std::string& path) {
  const std::string command = "getfacl --omit-header --numeric '" + path + "' 2>/dev/null";
  std::string listing;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      listing.append(buffer, got);
    }
    ::pclose(pipe);
  }
  return listing;
}

TEST(Cut, KeepsTheAccessControlListSoThatNoOneGainsAccess) {
  if (std::system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
  }
  const struct {
    const char* what;
    mode_t mode;
    const char* setfacl;  // its arguments, run in the directory
    mode_t body_mode;
  } cases[] = {
      // One named user may read; the owning group still may not, although
      // the mask now shows as the group's bits.
      {"a list on the file", 0600, "-m u:1:r f", 0640},
      // A new file there takes the directory's default list, which the
      // file itself never had.
      {"a default list on the directory only", 0640, "-d -m u:1:rwx .", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir binary_dir;
    write_file(dir / "f", kDemoHeader + "body", c.mode);
    const RunOptions options = as_owner_of(dir.path(), binary_dir, {"", "f"});
    if (std::system(("cd '" + dir.path() + "' && setfacl " + c.setfacl + " 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "this file system has no access control lists";
    }
    const std::string before = access_list_of(dir / "f");
    expect_cut(dir, "f", kDemoReport, options);
    EXPECT_EQ(access_list_of(dir / "f"), before);
    EXPECT_EQ(access_list_of(dir / "f.bak"), before);
    EXPECT_EQ(permission_bits_of_entry(dir / "f"), c.body_mode);
  }
}

TEST(Leftover, OneThisUserCannotReadIsNeverRemoved) {
  // Its bytes cannot be told, so it cannot be told from anyone's file: the
  // user's own notes made unreadable, root's private file, another user's
  // in a directory both may write in. The cut is refused around it.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs files of other users than the one running vorna";
  }
  enum class Place { open_directory, shared_setgid_directory };
  const struct {
    const char* what;
    bool users_own;  // else root's or kTeamMember's, as leftover_owner says
    uid_t leftover_owner;
    mode_t mode;
    std::string leftover;
    Place place;
  } cases[] = {
      {"the user's own, mode 000, in a 0777 directory", true, 0, 0, "notes!!!",
       Place::open_directory},
      {"root's, 0600, in a 0777 directory", false, 0, 0600, "root's file", Place::open_directory},
      {"root's, 0600, as small as the body", false, 0, 0600, "bo", Place::open_directory},
      {"another user's small private file in a shared setgid directory", false, kTeamMember, 0600,
       "bo", Place::shared_setgid_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir binary_dir;
    write_file(dir / "f", kDemoHeader + "body", 0644);
    write_file(dir / "f.$$$", c.leftover, c.mode);
    const RunOptions options = as_owner_of(
        dir.path(), binary_dir,
        c.users_own ? std::vector<std::string>{"f", "f.$$$"} : std::vector<std::string>{"f"},
        c.place == Place::shared_setgid_directory ? std::optional<gid_t>(kTeam) : std::nullopt);
    if (!c.users_own) {
      ASSERT_EQ(::chown((dir / "f.$$$").c_str(), c.leftover_owner, kTeam), 0);
    }
    switch (c.place) {
      case Place::open_directory:
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        break;
      case Place::shared_setgid_directory:
        ASSERT_EQ(::chown(dir.path().c_str(), 0, kTeam), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 02770), 0);
        break;
    }
    expect_refusal(dir, {"f"}, kCannotWrite, "", options);
  }
}

TEST(Leftover, OneAnotherUserOwnsOrAnotherProgramWritesIsNeverRemoved) {
  // A run gives its work file to this user or to the owner of the file it
  // cuts, and no other program opens it: anything else under the work or
  // aside name is someone's own, whatever its bytes. Another user's file in
  // a sticky directory, which the file's owner could aim root's run at; a
  // file another program still writes to, whose later writes would go to a
  // file with no name. The refusal leaves each as it was, and a write
  // through the other program's descriptor lands in the file under its name.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs files of other users than the one running vorna";
  }
  constexpr uid_t kAnotherUser = 4321;
  // Root without the privilege of leases is root in a container.
  enum class Runner { root, root_without_leases, owner };
  enum class OpenElsewhere { no, for_reading, for_writing };
  const struct {
    const char* what;
    const char* name;
    Runner runner;
    std::optional<uid_t> leftover_owner;  // root's runs; none: the file's owner
    bool sticky;
    OpenElsewhere open;
    bool removed;
  } cases[] = {
      {"another user's, in a sticky directory, cut by root", "f.$$$", Runner::root, kAnotherUser,
       true, OpenElsewhere::no, false},
      {"another user's under the aside name, in a sticky directory", "f.$$-", Runner::root,
       kAnotherUser, true, OpenElsewhere::no, false},
      {"the file's owner's, in a sticky directory, cut by root", "f.$$$", Runner::root,
       std::nullopt, true, OpenElsewhere::no, true},
      {"root's own, cut by root", "f.$$-", Runner::root, 0, false, OpenElsewhere::no, true},
      {"the owner's own, cut by the owner", "f.$$$", Runner::owner, std::nullopt, false,
       OpenElsewhere::no, true},
      {"open for writing elsewhere, cut by root", "f.$$$", Runner::root, std::nullopt, false,
       OpenElsewhere::for_writing, false},
      {"open for writing elsewhere under the aside name, cut by root", "f.$$-", Runner::root,
       std::nullopt, false, OpenElsewhere::for_writing, false},
      {"open for writing elsewhere, cut by root without the privilege of leases", "f.$$$",
       Runner::root_without_leases, std::nullopt, false, OpenElsewhere::for_writing, false},
      {"open only for reading elsewhere, cut by root without the privilege of leases", "f.$$$",
       Runner::root_without_leases, std::nullopt, false, OpenElsewhere::for_reading, true},
      {"open for writing elsewhere, cut by the owner", "f.$$$", Runner::owner, std::nullopt, false,
       OpenElsewhere::for_writing, false},
      {"open only for reading elsewhere, cut by root", "f.$$$", Runner::root, std::nullopt, false,
       OpenElsewhere::for_reading, true},
      {"open only for reading elsewhere, cut by the owner", "f.$$$", Runner::owner, std::nullopt,
       false, OpenElsewhere::for_reading, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir binary_dir;
    write_file(dir / "f", kDemoHeader + "body", 0644);
    write_file(dir / c.name, "bo", 0644);
    RunOptions options;
    if (c.runner == Runner::owner) {
      options = as_owner_of(dir.path(), binary_dir, {"", "f", c.name});
    } else {
      ASSERT_EQ(::chown((dir / "f").c_str(), kTeamMember, kTeam), 0);
      ASSERT_EQ(::chown((dir / c.name).c_str(), c.leftover_owner.value_or(kTeamMember), kTeam), 0);
    }
    if (c.runner == Runner::root_without_leases) {
      options.in_child = [] {
        if (::prctl(PR_CAPBSET_DROP, CAP_LEASE, 0, 0, 0) != 0) {
          ::_exit(125);
        }
      };
    }
    if (c.sticky) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    }
    int elsewhere = -1;
    if (c.open != OpenElsewhere::no) {
      elsewhere = ::open((dir / c.name).c_str(),
                         (c.open == OpenElsewhere::for_writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      ASSERT_GE(elsewhere, 0);
    }
    if (c.removed) {
      expect_cut(dir, "f", kDemoReport, options);
      EXPECT_EQ(list_directory(dir.path()), demo_cut_listing());
    } else {
      expect_refusal(dir, {"f"}, kCannotWrite, "", options);
    }
    if (c.open == OpenElsewhere::for_writing) {
      EXPECT_EQ(::pwrite(elsewhere, "!!", 2, 2), 2);
      EXPECT_EQ(read_file(dir / c.name), "bo!!");
    }
    if (elsewhere >= 0) {
      ::close(elsewhere);
    }
  }
}

TEST(Leftover, ASymbolicLinkOfAnotherUsersNeverMakesItsTargetsOwnerFilesLeftovers) {
  // A user who may not remove another user's files in a shared sticky
  // directory points a link there at that user's private file, beside an
  // empty file of that user's under the work name: root's run on the link
  // must not take that file for the target owner's killed run's.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs files of other users than the one running vorna";
  }
  constexpr uid_t kLinkMaker = 4321;
  TempDir shared;
  TempDir home;
  write_file(home / "notes", kDemoHeader + "private notes", 0600);
  ASSERT_EQ(::chown((home / "notes").c_str(), kTeamMember, kTeam), 0);
  ASSERT_EQ(::chown(home.path().c_str(), kTeamMember, kTeam), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink((home / "notes").c_str(), (shared / "doc").c_str()), 0);
  ASSERT_EQ(::lchown((shared / "doc").c_str(), kLinkMaker, kLinkMaker), 0);
  write_file(shared / "doc.$$$", "", 0644);
  ASSERT_EQ(::chown((shared / "doc.$$$").c_str(), kTeamMember, kTeam), 0);
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  expect_refusal(shared, {"doc"}, kCannotWrite);
  EXPECT_EQ(read_file(home / "notes"), kDemoHeader + "private notes");
}

TEST(Interrupts, ALeftoverTakenAsideIsBackBeforeASignalEndsTheRun) {
  SKIP_WITHOUT_STRACE();
  // A leftover another program still writes to is moved aside, found held
  // and moved back: a signal then, or an I/O error on the way back, never
  // leaves it under the aside name. The calls are found in a trace of the
  // same run.
  const struct {
    const char* what;
    const char* from;  // the move: from this name to the other
    const char* to;
    std::string inject;
    int signal;
  } cases[] = {
      {"SIGINT at the move aside", "\"f.$$$\"", "\"f.$$-\"", "signal=INT", SIGINT},
      {"an I/O error at the move back", "\"f.$$-\"", "\"f.$$$\"", "error=EIO", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fixture = [](const TempDir& dir) {
      write_file(dir / "f", kDemoHeader + "body");
      write_file(dir / "f.$$$", "bo");
    };
    TempDir traced_dir;
    fixture(traced_dir);
    const int writer_in_trace = ::open((traced_dir / "f.$$$").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer_in_trace, 0);
    const auto calls = test_support::trace_system_calls(traced_dir.path(), "f", {});
    ::close(writer_in_trace);
    int move = 0;
    for (std::size_t place = 0; place < calls.size() && move == 0; ++place) {
      const std::string& line = calls[place].line;
      const std::string::size_type from = line.find(c.from);
      if (calls[place].name == "renameat2" && from != std::string::npos &&
          line.find(c.to, from) != std::string::npos) {
        move = test_support::occurrence_of(calls, place);
      }
    }
    ASSERT_GT(move, 0) << "no such move";
    TempDir dir;
    fixture(dir);
    const Listing before = list_directory(dir.path());
    const int writer = ::open((dir / "f.$$$").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto traced = test_support::under_strace(
        {"-e", "inject=renameat2:" + c.inject + ":when=" + std::to_string(move)}, {"f"});
    const RunResult result = run_vorna(dir.path(), traced.args, traced.options);
    ::close(writer);
    EXPECT_EQ(result.signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, kCannotWrite);
    }
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(Cut, ASymlinkArgumentBecomesTheBackupAndItsTargetStaysUntouched) {
  TempDir dir;
  write_file(dir / "target", kDemoHeader + "body");
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  expect_cut(dir, "link", kDemoReport);
  const Listing expected{{"link", describe_regular_file("body", 0644)},
                         {"link.bak", "777 link -> target"},
                         {"target", describe_regular_file(kDemoHeader + "body", 0644)}};
  EXPECT_EQ(list_directory(dir.path()), expected);
}

TEST(Cut, AFileDirectlyUnderTheRootDirectoryIsCutThereNotInTheWorkingDirectory) {
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "only root may write directly under /";
  }
  const std::string name = "vorna-test-" + std::to_string(::getpid()) + ".bin";
  const std::string path = "/" + name;
  // Removed whatever the outcome.
  const struct RemovedAtTheEnd {
    const std::string& path;
    ~RemovedAtTheEnd() {
      for (const char* suffix : {"", ".bak", ".$$$"}) {
        std::remove((path + suffix).c_str());
      }
    }
  } removed_at_the_end{path};
  // The working directory holds a file of the same name, which stays.
  TempDir dir;
  write_file(dir / name, kDemoHeader + "the working directory's file");
  const Listing before = list_directory(dir.path());
  write_file(path, kDemoHeader + "body");
  expect_cut(dir, path, kDemoReport);
  EXPECT_EQ(list_directory(dir.path()), before);
  EXPECT_EQ(read_file(path), "body");
  EXPECT_EQ(read_file(path + ".bak"), kDemoHeader + "body");
  EXPECT_FALSE(exists(path + ".$$$"));
}

TEST(Cut, AReportLineThatCannotBeWrittenDoesNotStopTheCut) {
  const struct {
    const char* what;
    bool close_stdout_reader;
    void (*in_child)();
  } cases[] = {
      {"a pipe nobody reads", true, nullptr},
      {"standard output closed", false, [] { ::close(STDOUT_FILENO); }},
      // The file opened first would take descriptor 0 and the work file 1,
      // the report line's, if vorna did not fill them first.
      {"standard input and output closed", false,
       [] {
         ::close(STDIN_FILENO);
         ::close(STDOUT_FILENO);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    RunOptions options;
    options.close_stdout_reader = c.close_stdout_reader;
    if (c.in_child != nullptr) {
      options.in_child = c.in_child;
    }
    const RunResult result = run_vorna(dir.path(), {"f"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const Listing expected = demo_cut_listing();
    EXPECT_EQ(list_directory(dir.path()), expected);
  }
}

TEST(Cut, StandardDescriptorsClosedWhereNoNullDeviceCanBeOpenedNeverReachTheBody) {
  // In a bare chroot, or here under an empty /dev, the null device cannot
  // fill descriptors 0 and 1: neither the directory nor the work file may
  // take them, or the report line would be written into the body.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "hiding /dev in a mount namespace of its own needs root";
  }
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  RunOptions options;
  options.in_child = [] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
      ::_exit(125);
    }
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
  };
  const RunResult result = run_vorna(dir.path(), {"f"}, options);
  if (result.exit_status == 125) {
    GTEST_SKIP() << "a mount namespace of its own is refused here";
  }
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const Listing expected = demo_cut_listing();
  EXPECT_EQ(list_directory(dir.path()), expected);
}

// A file-size limit, with SIGXFSZ left as the caller has it (by default it
// kills the process).
std::function<void()> file_size_limit(rlim_t bytes) {
  return [bytes] {
    const rlimit file_size{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
  };
}

TEST(Refusal, AnyAddressSpaceLimitGivesACutOrACleanRefusal) {
#ifdef VORNA_TESTS_UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer needs far more address space than any limit swept here";
#endif
  // From below the least vorna can start in to well above what a cut
  // needs, in 20 KiB steps; a name too long to be kept inside its string,
  // and the largest body.
  const std::string name = "a-name-longer-than-a-short-string-holds.bin";
  const std::string uncut = bytes({0x00, 0x00, 0xFF, 0xFF}) + counting_bytes(65535);
  const Listing cut{{name, describe_regular_file(uncut.substr(4))},
                    {name + ".bak", describe_regular_file(uncut)}};
  int cuts = 0;
  int refusals = 0;
  for (rlim_t limit = 1024 * 1024; limit <= 8 * 1024 * 1024; limit += 20 * 1024) {
    SCOPED_TRACE(limit);
    TempDir dir;
    write_file(dir / name, uncut);
    const Listing before = list_directory(dir.path());
    RunOptions options;
    options.in_child = [limit] {
      const rlimit address_space{limit, limit};
      ::setrlimit(RLIMIT_AS, &address_space);
    };
    const RunResult result = run_vorna(dir.path(), {name}, options);
    if (result.exit_status == 127 && result.out.empty()) {
      continue;  // too little to load the program at all
    }
    ASSERT_EQ(result.signal, 0) << result.err;
    if (result.exit_status == 0) {
      ++cuts;
      EXPECT_EQ(result.out, "START=0000 END=ffff SIZE=fffe\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(list_directory(dir.path()), cut);
    } else {
      ++refusals;
      ASSERT_EQ(result.exit_status, 1) << result.err;
      EXPECT_TRUE(result.err == kCannotRead || result.err == kBackupExists ||
                  result.err == kCannotWrite || result.err == kCannotReplace)
          << result.err;
      EXPECT_EQ(list_directory(dir.path()), before);
    }
  }
  EXPECT_GT(refusals, 0) << "no limit low enough to refuse the cut";
  EXPECT_GT(cuts, 0) << "no limit high enough to cut";
}

TEST(Refusal, AWriteFailureGivesTheReportLineThenTheWriteMessageAndKeepsTheFile) {
  // A file-size limit fails the work file's writes as a full disk would:
  // a small body at the final flush, a large one in the middle of the copy.
  const struct {
    const char* what;
    rlim_t limit;
    std::string input;
    std::string report;
    // Standard output and error both on one file, which the limit applies
    // to as well, instead of two pipes.
    bool output_on_one_file;
  } cases[] = {
      {"small body fails at the flush", 16, kDemoHeader + counting_bytes(100), kDemoReport, false},
      {"large body fails during the copy", 8192,
       bytes({0x00, 0x00, 0xFF, 0xFF}) + counting_bytes(65535), "START=0000 END=ffff SIZE=fffe\n",
       false},
      // Above the 56 bytes of the two lines, below the 64-byte body.
      {"the two lines fit under the limit, the body does not", 60,
       kDemoHeader + counting_bytes(100), kDemoReport, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir output_dir;
    write_file(dir / "f", c.input);
    const Listing before = list_directory(dir.path());
    RunOptions options;
    options.in_child = file_size_limit(c.limit);
    if (c.output_on_one_file) {
      options.output_file = output_dir / "output";
    }
    const RunResult result = run_vorna(dir.path(), {"f"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    if (c.output_on_one_file) {
      EXPECT_EQ(read_file(output_dir / "output"), c.report + kCannotWrite);
    } else {
      EXPECT_EQ(result.out, c.report);
      EXPECT_EQ(result.err, kCannotWrite);
    }
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(Interrupts, AReportLineNobodyReadsNeverHoldsBackTheSignalsThatEndVorna) {
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body", 0640);
  RunOptions options;
  // The report line blocks until the test reads, with the work file made:
  // named only once it holds the whole body with the file's own mode.
  options.fill_stdout_pipe = true;
  test_support::RunningVorna run(dir.path(), {"f"}, options);
  ASSERT_TRUE(test_support::wait_until([&dir] { return exists(dir / "f.$$$"); }, 10000));
  run.send_signal(SIGTERM);
  EXPECT_TRUE(run.ends_within(60000)) << "SIGTERM waits for the reader";
  const RunResult result = run.finish();
  EXPECT_EQ(result.signal, SIGTERM);
  // Ended before any move: a whole work file no run holds, which the next
  // run removes.
  const Listing ended{{"f", describe_regular_file(kDemoHeader + "body", 0640)},
                      {"f.$$$", describe_regular_file("body", 0640)}};
  EXPECT_EQ(list_directory(dir.path()), ended);
  expect_cut(dir, "f", kDemoReport);
  const Listing cut{{"f", describe_regular_file("body", 0640)},
                    {"f.bak", describe_regular_file(kDemoHeader + "body", 0640)}};
  EXPECT_EQ(list_directory(dir.path()), cut);
}

TEST(Interrupts, AMessageNobodyReadsNeverHoldsBackTheSignalsThatEndVorna) {
  // The copy fails at a file-size limit, and the write message then waits
  // for a reader of standard error that never comes.
  TempDir dir;
  write_file(dir / "f", kDemoHeader + counting_bytes(100));
  const Listing before = list_directory(dir.path());
  RunOptions options;
  options.fill_stderr_pipe = true;
  options.in_child = file_size_limit(10);
  test_support::RunningVorna run(dir.path(), {"f"}, options);
  ASSERT_TRUE(run.wait_until_blocked_on_a_pipe());
  run.send_signal(SIGTERM);
  EXPECT_TRUE(run.ends_within(60000)) << "SIGTERM waits for the reader";
  EXPECT_EQ(run.finish().signal, SIGTERM);
  EXPECT_EQ(list_directory(dir.path()), before);
}

TEST(Interrupts, ASignalDuringTheCutEndsVornaOnlyOnceTheCutIsComplete) {
  SKIP_WITHOUT_STRACE();
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body", 0644);
  // Paused before the backup's link, with the body written and named (the
  // first link).
  const auto traced =
      test_support::under_strace({"-e", "inject=linkat:delay_enter=300000:when=2"}, {"f"});
  test_support::RunningVorna run(dir.path(), traced.args, traced.options);
  ASSERT_TRUE(run.wait_for_pause());
  ASSERT_EQ(read_file(dir / "f.$$$"), "body");
  ASSERT_EQ(::kill(run.traced_process(), SIGTERM), 0);
  ASSERT_TRUE(run.still_paused()) << "the change came after the pause had ended";
  const RunResult result = run.finish();
  // strace ends as vorna did.
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.out, kDemoReport);
  const Listing expected = demo_cut_listing();
  EXPECT_EQ(list_directory(dir.path()), expected);
}

TEST(Interrupts, TheCallersSignalMaskIsRestored) {
  // A caller that blocks SIGTERM and has one pending: vorna must hand the
  // mask back as it found it, not unblock what the caller blocked.
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  RunOptions options;
  options.in_child = [] {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, nullptr);
    ::kill(::getpid(), SIGTERM);
  };
  expect_cut(dir, "f", kDemoReport, options);
  const Listing expected = demo_cut_listing();
  EXPECT_EQ(list_directory(dir.path()), expected);
}

TEST(Refusal, ReadFailureRemovesTheWorkFileAndKeepsTheFile) {
  // vorna's own memory image reads as a regular file whose first page is not
  // mapped, so the first read of the header fails with an I/O error.
  TempDir dir;
  ASSERT_EQ(::symlink("/proc/self/mem", (dir / "f").c_str()), 0);
  expect_refusal(dir, {"f"}, kCannotRead);
}

TEST(Refusal, BackupNameTooLongForTheSystemIsRefusedAtTheWorkFile) {
  // The name fits the system's 255-byte limit; with ".bak" or ".$$$" it does not.
  TempDir dir;
  const std::string name(253, 'n');
  write_file(dir / name, kDemoHeader + "body");
  expect_refusal(dir, {name}, kCannotWrite);
}

TEST(Refusal, PermissionsTheUserLacks) {
  const struct {
    const char* what;
    mode_t file_mode;
    mode_t directory_mode;
    const std::string& message;
  } cases[] = {
      {"file without read permission", 0200, 0777, kCannotRead},
      {"directory without write permission", 0644, 0555, kCannotWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir binary_dir;
    write_file(dir / "f", kDemoHeader + "body", c.file_mode);
    const RunOptions options = as_owner_of(dir.path(), binary_dir, {"", "f"});
    ASSERT_EQ(::chmod(dir.path().c_str(), c.directory_mode), 0);
    expect_refusal(dir, {"f"}, c.message, "", options);
  }
}

TEST(Refusal, ANameThisUserCouldNotGiveBackIsRefusedBeforeAnyLink) {
  // The user may read the file and create files beside it, and often link
  // it too, but not rename or remove its name or a link to it: a backup
  // link made there could not be taken back. Nothing is made at all.
  if (!test_support::running_as_root()) {
    GTEST_SKIP() << "needs files owned by other users and chattr";
  }
  const uid_t other_user = 1;
  const struct {
    const char* what;
    mode_t directory_mode;
    gid_t directory_group;
    uid_t file_owner;
    mode_t file_mode;
    const char* attribute;  // chattr's, on "." or "f"; empty for none
    bool as_nobody;
    uid_t directory_owner;
  } cases[] = {
      {"a shared sticky directory, another user's file", 01777, 0, 0, 0666, "", true, 0},
      {"a team's sticky directory, another member's file", 03770, test_support::kUnprivilegedGroup,
       other_user, 0660, "", true, 0},
      {"an append-only directory", 0755, 0, 0, 0644, "+a .", false, 0},
      // A drop box: its owner may write and search it, not list it.
      {"an append-only directory its user may not list", 0300, test_support::kUnprivilegedGroup,
       test_support::kUnprivilegedUser, 0644, "+a .", true, test_support::kUnprivilegedUser},
      {"an append-only file", 0755, 0, 0, 0644, "+a f", false, 0},
      {"an immutable file", 0755, 0, 0, 0644, "+i f", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir binary_dir;
    write_file(dir / "f", kDemoHeader + "body", c.file_mode);
    ASSERT_EQ(::chown((dir / "f").c_str(), c.file_owner, test_support::kUnprivilegedGroup), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), c.directory_owner, c.directory_group), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.directory_mode), 0);
    ASSERT_EQ(::chmod((dir / "f").c_str(), c.file_mode), 0);
    const std::string chattr = "cd '" + dir.path() + "' && chattr ";
    if (*c.attribute != '\0' && std::system((chattr + c.attribute + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "this file system keeps no append-only or immutable flag";
    }
    // A member of the directory's group, as the team's users are.
    const RunOptions options =
        c.as_nobody ? as_unprivileged_user(binary_dir, test_support::kUnprivilegedGroup)
                    : RunOptions{};
    expect_refusal(dir, {"f"}, kCannotReplace, "", options);
    if (*c.attribute != '\0') {
      std::string undo = c.attribute;
      undo[0] = '-';
      ASSERT_EQ(std::system((chattr + undo).c_str()), 0);
    }
  }
}

// What a UTF-8 terminal shows, in this file's own encoding rather than
// escapes: the Japanese text itself.
const std::string kCannotReadUtf8 = "ファイルを読み込めません.\n";
const std::string kBackupExistsUtf8 = "バックアップファイルが既に存在します.\n";

TEST(Messages, Utf8TextOnAUtf8TerminalAndShiftJisBytesEverywhereElse) {
  const struct {
    const char* what;
    bool terminal;
    std::vector<std::string> environment;
    bool utf8;
  } cases[] = {
      {"terminal, LANG=C.UTF-8", true, {"LANG=C.UTF-8"}, true},
      {"terminal, LANG=C.utf8", true, {"LANG=C.utf8"}, true},
      {"terminal, locale not installed, named UTF-8", true, {"LANG=xx_YY.UTF-8"}, true},
      {"terminal, locale not installed, with a modifier", true, {"LANG=xx_YY.utf8@euro"}, true},
      {"terminal, LC_CTYPE over LANG", true, {"LANG=C", "LC_CTYPE=C.UTF-8"}, true},
      // An empty variable counts as unset: the next one decides.
      {"terminal, LC_ALL empty, LANG=C.UTF-8", true, {"LC_ALL=", "LANG=C.UTF-8"}, true},
      {"terminal, LC_ALL empty, locale not installed, named UTF-8",
       true,
       {"LC_ALL=", "LANG=xx_YY.UTF-8"},
       true},
      {"terminal, LC_ALL empty, LANG=C", true, {"LC_ALL=", "LANG=C"}, false},
      {"terminal, LANG=C", true, {"LANG=C"}, false},
      {"terminal, no locale variable", true, {}, false},
      {"terminal, LC_ALL over LANG", true, {"LC_ALL=C", "LANG=C.UTF-8"}, false},
      {"terminal, locale not installed, another charset", true, {"LANG=xx_YY.ISO-8859-1"}, false},
      {"terminal, locale not installed, LC_ALL over LANG",
       true,
       {"LC_ALL=xx_YY.EUC-JP", "LANG=C.UTF-8"},
       false},
      {"pipe, LANG=C.UTF-8", false, {"LANG=C.UTF-8"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.stderr_on_terminal = c.terminal;
    options.environment = c.environment;
    TempDir dir;
    expect_refusal(dir, {"missing"}, c.utf8 ? kCannotReadUtf8 : kCannotRead, "", options);
    write_file(dir / "f", kDemoHeader + "body");
    write_file(dir / "f.bak", "old backup");
    expect_refusal(dir, {"f"}, c.utf8 ? kBackupExistsUtf8 : kBackupExists, "", options);
    // The banner is ASCII, the same everywhere.
    expect_refusal(dir, {}, kUsage, "", options);
  }
}

}  // namespace
