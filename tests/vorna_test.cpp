// End-to-end: the built vorna run in a fresh directory, checked by its exit
// status, the exact bytes on standard output and standard error, and every
// entry the directory holds afterwards.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#endif

#include <cstdio>
#include <filesystem>

#include "expected_messages.h"
#include "platform.h"
#include "test_support.h"

using test_support::as_text;
using test_support::bytes;
using test_support::counting_bytes;
using test_support::describe_regular_file;
using test_support::exists;
using test_support::list_directory;
using test_support::Listing;
using test_support::make_directory;
using test_support::read_file;
using test_support::run_vorna;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;
#ifndef _WIN32
using test_support::as_owner_of;
using test_support::as_unprivileged_user;
#endif

namespace {

using expected::kBackupExists;
using expected::kCannotRead;
using expected::kCannotReplace;
using expected::kCannotWrite;
using expected::kUsage;

const std::string kDemoHeader = bytes({0x00, 0x10, 0x40, 0x10});
const std::string kDemoReport = "START=1000 END=1040 SIZE=003f\n";

// What a cut of name, written as kDemoHeader + "body", leaves beside it.
Listing demo_cut_listing(const std::string& name = "f") {
  return {{name, describe_regular_file("body")},
          {name + ".bak", describe_regular_file(kDemoHeader + "body")}};
}

// Runs vorna expecting a refusal: status 1, message on standard error,
// expected_out on standard output, and the directory exactly as it was.
void expect_refusal(const TempDir& dir, const std::vector<std::string>& args,
                    const std::string& message, const std::string& expected_out = "",
                    const RunOptions& options = {}) {
  const Listing before = list_directory(dir.path());
  const RunResult result = run_vorna(dir.path(), args, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, as_text(message));
  EXPECT_EQ(result.out, as_text(expected_out));
  EXPECT_EQ(list_directory(dir.path()), before);
}

// Runs vorna on name expecting a completed cut: status 0, the report line,
// nothing on standard error.
void expect_cut(const TempDir& dir, const std::string& name, const std::string& report,
                const RunOptions& options = {}) {
  const RunResult result = run_vorna(dir.path(), {name}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, as_text(report));
  EXPECT_EQ(result.err, "");
}

TEST(Cut, KeepsTheAnnouncedBodyUnderTheNameAndTheUncutFileAsBackup) {
  const std::string hundred = counting_bytes(100);
  const std::string long_body = counting_bytes(70000);
  const std::string control = bytes({'\r', '\n', 0x00, 0x1A, '\n', 0xFF});
  const struct {
    const char* what;
    std::string input;
    std::string report;
    std::string body;
  } cases[] = {
      {"first 64 of 100 bytes kept", kDemoHeader + hundred, kDemoReport, hundred.substr(0, 64)},
      {"empty file", "", "START=ffff END=ffff SIZE=ffffffff\n", ""},
      {"header cut short", bytes({0x00, 0x10}), "START=1000 END=ffff SIZE=effe\n", ""},
      {"END equals START", bytes({0x00, 0x10, 0x00, 0x10}) + hundred,
       "START=1000 END=1000 SIZE=ffffffff\n", ""},
      {"END one past START", bytes({0x00, 0x10, 0x01, 0x10}) + hundred,
       "START=1000 END=1001 SIZE=0000\n", hundred.substr(0, 1)},
      {"END below START", bytes({0x40, 0x10, 0x00, 0x10}) + hundred,
       "START=1040 END=1000 SIZE=ffffffbf\n", ""},
      {"body shorter than announced", kDemoHeader + "abc", kDemoReport, "abc"},
      {"widest body", bytes({0x00, 0x00, 0xFF, 0xFF}) + long_body,
       "START=0000 END=ffff SIZE=fffe\n", long_body.substr(0, 65535)},
      {"control bytes untouched", bytes({0x00, 0x10, 0x06, 0x10}) + control,
       "START=1000 END=1006 SIZE=0005\n", control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "image.bin", c.input);
    expect_cut(dir, "image.bin", c.report);
    const Listing expected{{"image.bin", describe_regular_file(c.body, 0644)},
                           {"image.bin.bak", describe_regular_file(c.input, 0644)}};
    EXPECT_EQ(list_directory(dir.path()), expected);
  }
}

TEST(Cut, PutsTheBackupBesideTheFileWhateverItsName) {
  std::vector<std::string> names{"-v", "sub/dir/f"};
#ifdef _WIN32
  names.push_back("sub\\dir\\f");
#else
  // Over 400 bytes, beyond any fixed 260-byte buffer.
  std::string deep;
  for (int level = 0; level < 7; ++level) {
    deep += std::string(60, static_cast<char>('a' + level)) + "/";
  }
  names.push_back(deep + "f");
  // Near the longest name the system takes: a directory part of 3,765 bytes
  // and an entry of 251, which its suffixes take to the longest entry, 255.
  std::string deepest;
  for (int level = 0; level < 15; ++level) {
    deepest += std::string(250, static_cast<char>('a' + level)) + "/";
  }
  names.push_back(deepest + std::string(251, 'f'));
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string::size_type slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
      make_directory(dir / name.substr(0, slash));
    }
    write_file(dir / name, kDemoHeader + "body");
    expect_cut(dir, name, kDemoReport);
    EXPECT_EQ(read_file(dir / name), "body");
    EXPECT_EQ(read_file(dir / (name + ".bak")), kDemoHeader + "body");
    EXPECT_FALSE(exists(dir / (name + ".$$$")));
  }
}

TEST(Leftover, OnlyWhatAKilledRunCouldHaveLeftIsRemoved) {
  // A run killed while copying leaves a prefix of the body it was writing;
  // a power cut may leave zeros where the body had not reached the disk.
  // Anything else is a file of someone's own, and the cut is refused around
  // it: a file with another name too, such as one another program delivers
  // by linking its temporary file and then unlinking that, whose bytes
  // would be lost with the temporary name.
  const struct {
    const char* what;
    std::string leftover;
    bool hard_link;  // the leftover is a second name of another file
    bool removed;
  } cases[] = {
      {"empty, as a run killed before the copy leaves it", "", false, true},
      {"the start of the body", "bo", false, true},
      {"the whole body", "body", false, true},
      {"the body with zeros not yet written", bytes({'b', 0, 0, 'y'}), false, true},
      {"a second name of another program's temporary file", "", true, false},
      {"one byte longer than the body", "body!", false, false},
      {"as long as the body, one byte different", "bodY", false, false},
      {"a user's small file", "bx", false, false},
      {"a user's large file", counting_bytes(1U << 20U), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body", 0600);
    write_file(dir / "other", c.leftover);
    if (c.hard_link) {
      std::filesystem::create_hard_link(std::filesystem::u8path(dir / "other"),
                                        std::filesystem::u8path(dir / "f.$$$"));
    } else {
      write_file(dir / "f.$$$", c.leftover);
    }
    if (!c.removed) {
      expect_refusal(dir, {"f"}, kCannotWrite);
      continue;
    }
    expect_cut(dir, "f", kDemoReport);
    const Listing cut{{"f", describe_regular_file("body", 0600)},
                      {"f.bak", describe_regular_file(kDemoHeader + "body", 0600)},
                      {"other", describe_regular_file(c.leftover, 0644)}};
    EXPECT_EQ(list_directory(dir.path()), cut);
  }
}

TEST(Leftover, ASecondNameOfTheBackupGoesWhereverARunKilledAfterItsSwapLeftIt) {
  // The work name, or the aside name a removal goes through: nothing is
  // lost by removing either, and the run is refused by the backup. Another
  // file under either name stays.
  const struct {
    const char* what;
    const char* name;
    bool second_name_of_backup;
  } cases[] = {
      {"the work name, a second name of the backup", "f.$$$", true},
      {"the aside name, a second name of the backup", "f.$$-", true},
      {"the work name, another file", "f.$$$", false},
      {"the aside name, another file", "f.$$-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", "body");
    write_file(dir / "f.bak", kDemoHeader + "body");
    if (c.second_name_of_backup) {
      std::filesystem::create_hard_link(std::filesystem::u8path(dir / "f.bak"),
                                        std::filesystem::u8path(dir / c.name));
    } else {
      write_file(dir / c.name, kDemoHeader + "body");
    }
    const Listing before = list_directory(dir.path());
    const RunResult result = run_vorna(dir.path(), {"f"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, as_text(kBackupExists));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list_directory(dir.path()), c.second_name_of_backup ? demo_cut_listing() : before);
  }
}

TEST(KilledRun, BetweenItsTwoMovesIsFinishedByARerunWhereTheWorkFileIsTheWholeBody) {
  // Where no hard link can be made, a run killed between its two moves
  // leaves the name missing, the uncut file under the backup name and the
  // body under the work name. A rerun makes the last move; anything less
  // than exactly that body is left as it is.
  const struct {
    const char* what;
    std::string work;
    bool finished;
  } cases[] = {
      {"the whole body", "body", true},
      {"the body begun", "bo", false},
      {"the body with a zero not written", bytes({'b', 0, 'd', 'y'}), false},
      {"one byte more than the body", "body!", false},
      {"another file", "bodY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f.bak", kDemoHeader + "body");
    write_file(dir / "f.$$$", c.work);
    if (!c.finished) {
      expect_refusal(dir, {"f"}, kCannotRead);
      continue;
    }
    expect_cut(dir, "f", kDemoReport);
    EXPECT_EQ(list_directory(dir.path()), demo_cut_listing());
    // Finished: the next run meets the backup.
    expect_refusal(dir, {"f"}, kBackupExists);
  }
}

TEST(Cut, TheBackupIsTheVeryFileThatWasCut) {
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  platform::FileIdentity before;
  platform::FileIdentity after;
  const platform::Directory in(dir.path());
  ASSERT_TRUE(platform::identify_entry(in, "f", before));
  expect_cut(dir, "f", kDemoReport);
  ASSERT_TRUE(platform::identify_entry(in, "f.bak", after));
  EXPECT_TRUE(before == after) << "the backup is a copy, not the file itself";
  EXPECT_FALSE(exists(dir / "f.$$$"));
}

TEST(TwoRunsAtOnce, OneCutsAndTheOtherIsRefusedByItsBackup) {
  test_support::TwoRunsAtOnce runs;
  runs.uncut = kDemoHeader + "body";
  runs.report = kDemoReport;
  runs.cut = [](const TempDir&) { return demo_cut_listing(); };
#ifdef _WIN32
  // Windows resolves a name with trailing dots or spaces, or in another
  // case, to the same file: two such names are two runs on one file.
  runs.second_names = {"f", "F.", "f ", "F"};
#endif
  test_support::expect_two_runs_at_once_cut_once(runs);
}

TEST(Usage, WrongArgumentCountPrintsTheBannerAndTouchesNothing) {
  const std::vector<std::string> calls[] = {{}, {"f", "f"}, {"f", "g", "h"}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.size());
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    write_file(dir / "g", kDemoHeader + "body");
    expect_refusal(dir, args, kUsage);
  }
}

TEST(Refusal, InputThatIsNotARegularFileIsNeverOpenedForCutting) {
#ifdef _WIN32
  // Windows starts no program with a command line over 32,767 characters.
  constexpr std::size_t kLongArgument = 30000;
#else
  constexpr std::size_t kLongArgument = 70000;
#endif
  const struct {
    const char* what;
    std::string name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"missing file", "f", [](const std::string&) {}},
      // No live run holds the work file, so nothing is waited for; it is
      // not the whole body, so no killed run's last move is made.
      {"missing, the backup and a work file begun beside it", "f",
       [](const std::string& path) {
         write_file(path + ".bak", kDemoHeader + "body");
         write_file(path + ".$$$", "bo", 0600);
       }},
      {"empty argument", "", [](const std::string&) {}},
      {"name longer than the system allows", std::string(300, 'n'), [](const std::string&) {}},
      {"name longer than any path the system takes", std::string(kLongArgument, 'n'),
       [](const std::string&) {}},
      {"directory part longer than any path the system takes",
       std::string(kLongArgument, 'd') + "/f", [](const std::string&) {}},
#ifdef _WIN32
      {"device name", "NUL", [](const std::string&) {}},
#endif
      {"directory", "f", [](const std::string& path) { make_directory(path); }},
#ifndef _WIN32
      {"FIFO, without blocking", "f",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"symlink to a device", "f",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }},
      {"symlink loop", "f",
       [](const std::string& path) { ASSERT_EQ(::symlink("f", path.c_str()), 0); }},
      {"socket", "f",
       [](const std::string& path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / "f");
    expect_refusal(dir, {c.name}, kCannotRead);
  }
}

TEST(Refusal, BackupNameHeldByAnyEntryAtAll) {
  const struct {
    const char* what;
    void (*make)(const TempDir& dir);
  } cases[] = {
      {"readable file", [](const TempDir& dir) { write_file(dir / "f.bak", "old backup", 0644); }},
      {"empty file", [](const TempDir& dir) { write_file(dir / "f.bak", "", 0644); }},
      {"directory", [](const TempDir& dir) { make_directory(dir / "f.bak"); }},
      {"the backup of an earlier cut",
       [](const TempDir& dir) { expect_cut(dir, "f", kDemoReport); }},
#ifndef _WIN32
      {"file without read permission",
       [](const TempDir& dir) { write_file(dir / "f.bak", "old backup", 0); }},
      {"dangling symlink",
       [](const TempDir& dir) { ASSERT_EQ(::symlink("nowhere", (dir / "f.bak").c_str()), 0); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + kDemoHeader + "body");
    c.make(dir);
    expect_refusal(dir, {"f"}, kBackupExists);
  }
}

#ifndef _WIN32
// As a run killed after its link leaves it, f.bak a second name of f, and
// beside them the work name a symbolic link to "other".
void link_beside_killed_runs_link(const std::string& path) {
  const std::string file = path.substr(0, path.size() - std::string(".$$$").size());
  ASSERT_EQ(::link(file.c_str(), (file + ".bak").c_str()), 0);
  ASSERT_EQ(::symlink("other", path.c_str()), 0);
}
#endif

// Opens path for reading as a live run holds its work file: on Windows
// sharing delete too, so that nothing but the lock tells it is alive.
std::FILE* open_as_a_live_run_holds(const std::string& path) {
#ifdef _WIN32
  HANDLE handle = ::CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY);
  return fd < 0 ? nullptr : ::_fdopen(fd, "rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

TEST(Refusal, WorkNameHeldByALiveRunOrByAnythingButARegularFileIsLeftAlone) {
  const struct {
    const char* what;
    void (*make)(const std::string& path);
    const char* held;  // the entry another program or a live run holds locked, if any
  } cases[] = {
      // Held as a live run holds its work file, half written with the very
      // bytes a killed run's would hold.
      {"a live run's work file, begun",
       [](const std::string& path) { write_file(path, "bo", 0600); }, "f.$$$"},
      {"a live run's work file, of another body",
       [](const std::string& path) { write_file(path, "a live run's half-written body"); },
       "f.$$$"},
      {"directory", [](const std::string& path) { make_directory(path); }, nullptr},
#ifndef _WIN32
      {"symlink to another file",
       [](const std::string& path) { ASSERT_EQ(::symlink("other", path.c_str()), 0); }, nullptr},
      {"dangling symlink",
       [](const std::string& path) { ASSERT_EQ(::symlink("planted", path.c_str()), 0); }, nullptr},
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       nullptr},
      {"a second name of the file being cut",
       [](const std::string& path) {
         const std::string file = path.substr(0, path.size() - std::string(".$$$").size());
         ASSERT_EQ(::link(file.c_str(), path.c_str()), 0);
       },
       nullptr},
      // f and f.bak two names of the uncut file, as a run killed after its
      // link leaves them: that link is taken as the backup, and the work
      // file is then refused as above. The link is looked at, not followed:
      // a file it reaches that another program holds is no live run's.
      {"symlink to another file beside a killed run's link", link_beside_killed_runs_link, nullptr},
      {"symlink to a file another program holds, beside a killed run's link",
       link_beside_killed_runs_link, "other"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    write_file(dir / "other", "must stay as it is");
    c.make(dir / "f.$$$");
    std::FILE* holder = nullptr;
    if (c.held != nullptr) {
      holder = open_as_a_live_run_holds(dir / c.held);
      ASSERT_NE(holder, nullptr);
      ASSERT_EQ(platform::try_lock_exclusive(holder), platform::LockResult::locked);
    }
    expect_refusal(dir, {"f"}, kCannotWrite);
    if (holder != nullptr) {
      std::fclose(holder);
    }
  }
}

#ifndef _WIN32

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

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
      EXPECT_EQ(mode_of(dir / "f"), mode);
      EXPECT_EQ(mode_of(dir / "f.bak"), mode);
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
    EXPECT_EQ(mode_of(dir / "f"), c.body_mode);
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

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNA_TESTS_UNDER_ADDRESS_SANITIZER
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define VORNA_TESTS_UNDER_ADDRESS_SANITIZER
#endif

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
  for (int waited = 0; waited < 10000 && !exists(dir / "f.$$$"); ++waited) {
    ::usleep(1000);
  }
  ASSERT_TRUE(exists(dir / "f.$$$"));
  run.send_signal(SIGTERM);
  EXPECT_TRUE(run.ends_within(5000)) << "SIGTERM waits for the reader";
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
  EXPECT_TRUE(run.ends_within(5000)) << "SIGTERM waits for the reader";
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

#else

TEST(Windows, ReportLineAndMessagesEndInCarriageReturnLineFeed) {
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  const RunResult cut = run_vorna(dir.path(), {"f"});
  EXPECT_EQ(cut.out, "START=1000 END=1040 SIZE=003f\r\n");
  const RunResult refused = run_vorna(dir.path(), {"f"});
  EXPECT_EQ(refused.err, kBackupExists.substr(0, kBackupExists.size() - 1) + "\r\n");
  const RunResult usage = run_vorna(dir.path(), {});
  EXPECT_EQ(usage.err, "VORNA.EXE: cut top 4-byte header (for QUENWORT)\r\nUsage: vorna file\r\n");
}

TEST(Windows, AFileAnotherProgramHoldsOpenIsLeftAsItWas) {
  // A file held open by another program cannot be replaced by a move. Most
  // holders are found before anything is made; one that only reads and
  // shares everything is met only at the move, and then the backup link
  // goes again, at once where the system can remove a name while the file
  // is open, else when the holder closes the file.
  const struct {
    const char* what;
    DWORD access;
    DWORD sharing;
    bool found_first;
  } cases[] = {
      {"an editor: reads, shares reading only", GENERIC_READ, FILE_SHARE_READ, true},
      {"a writer that shares everything", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a deleter that shares everything", DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"a reader that shares everything", GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    const Listing before = list_directory(dir.path());
    HANDLE other_program =
        ::CreateFileW(std::filesystem::u8path(dir / "f").wstring().c_str(), c.access, c.sharing,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other_program, INVALID_HANDLE_VALUE);
    const RunResult result = run_vorna(dir.path(), {"f"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, as_text(kCannotReplace));
    if (c.found_first) {
      // Refused before the work file, the report line and the link.
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(exists(dir / "f.bak"));
      EXPECT_FALSE(exists(dir / "f.$$$"));
    }
    ::CloseHandle(other_program);
    EXPECT_EQ(list_directory(dir.path()), before);
  }
}

TEST(Windows, EveryNameOfTheFileCutsItOnceUnderItsOwnName) {
  // Windows drops trailing dots and spaces and matches a name in any case:
  // the backup and the work file take the name the file itself has, so a
  // run by another of its names meets the backup.
  // Trailing dots beyond the longest name an entry can have are dropped too.
  for (const std::string& other_name :
       {std::string("a.bin."), std::string("a.bin "), std::string("A.BIN"), std::string("a.bin. ."),
        "a.bin" + std::string(800, '.')}) {
    SCOPED_TRACE(other_name);
    TempDir dir;
    write_file(dir / "a.bin", kDemoHeader + "body");
    expect_cut(dir, other_name, kDemoReport);
    const Listing cut = demo_cut_listing("a.bin");
    EXPECT_EQ(list_directory(dir.path()), cut);
    expect_refusal(dir, {"a.bin"}, kBackupExists);
    expect_refusal(dir, {other_name}, kBackupExists);
  }
}

// The attributes a user sets on a file. Archive is kept too, but Wine
// shows it on every file, so it cannot be told apart here.
constexpr DWORD kUserAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

DWORD attributes_of(const std::string& path) {
  return ::GetFileAttributesW(std::filesystem::u8path(path).wstring().c_str()) & kUserAttributes;
}

void set_attributes(const std::string& path, DWORD attributes) {
  ASSERT_NE(::SetFileAttributesW(std::filesystem::u8path(path).wstring().c_str(),
                                 attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes),
            0);
}

// A file's access list as text (SDDL), to compare two files' rights.
std::wstring access_list_of(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(std::filesystem::u8path(path).wstring().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return L"(cannot be read)";
  }
  LPWSTR text = nullptr;
  std::wstring list = L"(cannot be shown)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != 0) {
    list = text;
  }
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return list;
}

// Writes a file that only this user may open, as chmod 600 does: made with
// a list of its own, not inherited from its folder, that names this user
// alone.
void write_owner_only_file(const std::string& path, const std::string& bytes) {
  HANDLE token = nullptr;
  ASSERT_NE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token), 0);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_NE(::GetTokenInformation(token, TokenUser, user.data(), size, &size), 0);
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const DWORD list_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  std::vector<unsigned char> list(list_size);
  const auto acl = reinterpret_cast<PACL>(list.data());
  ASSERT_NE(::InitializeAcl(acl, list_size, ACL_REVISION), 0);
  ASSERT_NE(::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid), 0);
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_NE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), 0);
  ASSERT_NE(::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE), 0);
  ASSERT_NE(::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED), 0);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE file = ::CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_WRITE, 0,
                              &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  const BOOL wrote =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  ASSERT_NE(wrote, 0);
}

TEST(Windows, TheBodyHasTheFilesRightsNotTheFolders) {
  const struct {
    const char* what;
    bool owner_only;
  } cases[] = {{"a file only its owner may open", true},
               {"a file with its folder's rights", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.owner_only) {
      write_owner_only_file(dir / "f", kDemoHeader + "body");
    } else {
      write_file(dir / "f", kDemoHeader + "body");
    }
    const std::wstring rights = access_list_of(dir / "f");
    ASSERT_EQ(rights.find(L"(cannot"), std::wstring::npos);
    // Everyone (WD) may read a file with its folder's rights, not this one.
    ASSERT_EQ(rights.find(L";WD)") == std::wstring::npos, c.owner_only)
        << std::filesystem::path(rights).u8string();
    expect_cut(dir, "f", kDemoReport);
    EXPECT_TRUE(access_list_of(dir / "f") == rights)
        << std::filesystem::path(access_list_of(dir / "f")).u8string() << " instead of "
        << std::filesystem::path(rights).u8string();
    EXPECT_TRUE(access_list_of(dir / "f.bak") == rights);
  }
}

TEST(Windows, TheBodyKeepsTheFilesAttributesAndAReadOnlyFileIsCutLikeAnyOther) {
  for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_READONLY}, DWORD{FILE_ATTRIBUTE_HIDDEN},
                                 DWORD{FILE_ATTRIBUTE_SYSTEM}, kUserAttributes}) {
    SCOPED_TRACE(attributes);
    TempDir dir;
    write_file(dir / "f", kDemoHeader + "body");
    set_attributes(dir / "f", attributes);
    expect_cut(dir, "f", kDemoReport);
    const Listing cut = demo_cut_listing();
    EXPECT_EQ(list_directory(dir.path()), cut);
    EXPECT_EQ(attributes_of(dir / "f"), attributes);
    EXPECT_EQ(attributes_of(dir / "f.bak"), attributes);
    expect_refusal(dir, {"f"}, kBackupExists);
    // Read-only files would outlive the temporary directory.
    set_attributes(dir / "f", 0);
    set_attributes(dir / "f.bak", 0);
  }
}

TEST(Windows, RemovingASecondNameOfAReadOnlyFileLeavesTheFileReadOnly) {
  // As a killed run's work name beside its backup is removed: the
  // attribute that would refuse the removal is lifted for it alone.
  TempDir dir;
  write_file(dir / "f.bak", "uncut");
  std::filesystem::create_hard_link(std::filesystem::u8path(dir / "f.bak"),
                                    std::filesystem::u8path(dir / "f.$$$"));
  set_attributes(dir / "f.bak", FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(platform::remove_entry(platform::Directory(dir.path()), "f.$$$"));
  EXPECT_FALSE(exists(dir / "f.$$$"));
  EXPECT_EQ(attributes_of(dir / "f.bak"), DWORD{FILE_ATTRIBUTE_READONLY});
  set_attributes(dir / "f.bak", 0);
}

TEST(Windows, AReadOnlyFileIsRenamedNotReplacedSoAReaderSharingEverythingCannotStopItsCut) {
  // A move cannot replace a read-only file on Windows (Wine allows it), so
  // such a file is never linked: the two moves only rename it, lifting
  // nothing. A reader that shares everything stops a replacement (see
  // AFileAnotherProgramHoldsOpenIsLeftAsItWas) but not a rename, so the cut
  // goes through only if the file went the two moves' way.
  TempDir dir;
  write_file(dir / "f", kDemoHeader + "body");
  set_attributes(dir / "f", FILE_ATTRIBUTE_READONLY);
  HANDLE reader = ::CreateFileW(std::filesystem::u8path(dir / "f").wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  expect_cut(dir, "f", kDemoReport);
  ::CloseHandle(reader);
  const Listing cut = demo_cut_listing();
  EXPECT_EQ(list_directory(dir.path()), cut);
  EXPECT_EQ(attributes_of(dir / "f"), DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(attributes_of(dir / "f.bak"), DWORD{FILE_ATTRIBUTE_READONLY});
  // Read-only files would outlive the temporary directory.
  set_attributes(dir / "f", 0);
  set_attributes(dir / "f.bak", 0);
}

TEST(Windows, CutsAFileWhoseNameIsOutsideTheAnsiCodePage) {
  TempDir dir;
  const std::string name = "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin";  // データ.bin
  write_file(dir / name, kDemoHeader + "body");
  expect_cut(dir, name, kDemoReport);
  const Listing expected = demo_cut_listing(name);
  EXPECT_EQ(list_directory(dir.path()), expected);
}

TEST(Windows, ADriveLetterNameRunFromAnotherDriveIsCutInThatDrivesFolder) {
  // C:name is name in drive C's current folder (its root, for a process
  // given none), wherever vorna runs; with a trailing dot too, which
  // Windows drops: its names are made there, from the file's own name.
  char other_drive = 0;
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'D'; letter <= 'Z' && other_drive == 0; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if ((drives & (1U << static_cast<unsigned>(letter - 'A'))) != 0 &&
        ::GetDriveTypeA(root.c_str()) == DRIVE_FIXED) {
      other_drive = letter;
    }
  }
  if (other_drive == 0) {
    GTEST_SKIP() << "needs a second fixed drive besides C:";
  }
  TempDir elsewhere(std::string(1, other_drive) + ":\\");
  TempDir on_c("C:\\");
  // The file lies directly in C:'s root, named after a fresh folder there so
  // that no other test's file is met.
  const std::string name = on_c.path().substr(3) + "-f";
  const std::string file = "C:\\" + name;
  write_file(file, kDemoHeader + "body");
  for (const std::string& argument : {"C:" + name + ".", "C:" + name}) {
    SCOPED_TRACE(argument);
    const RunResult result = run_vorna(elsewhere.path(), {argument});
    if (argument.back() == '.') {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, as_text(kDemoReport));
    } else {
      EXPECT_EQ(result.err, as_text(kBackupExists)) << "cut twice";
    }
    EXPECT_EQ(read_file(file), "body");
    EXPECT_EQ(read_file(file + ".bak"), kDemoHeader + "body");
    EXPECT_FALSE(exists(file + "..bak"));
    EXPECT_TRUE(list_directory(elsewhere.path()).empty());
  }
  std::filesystem::remove(std::filesystem::u8path(file));
  std::filesystem::remove(std::filesystem::u8path(file + ".bak"));
}

TEST(Windows, CutsAFileWhoseFullPathIsLongerThanMaxPath) {
  TempDir dir;
  // Four folders of 80 characters each, and the file named through / and ..
  // too, which the long form of a name does not resolve by itself.
  std::string folder;
  for (const char c : {'a', 'b', 'c', 'd'}) {
    folder += std::string(80, c) + "\\";
  }
  make_directory(dir / folder);
  const std::string name =
      std::string(80, 'a') + "/" + std::string(80, 'b') + "\\..\\" + folder.substr(81) + "f.bin";
  ASSERT_GT(dir.path().size() + folder.size(), 260U);
  write_file(dir / folder + "f.bin", kDemoHeader + "body");
  expect_cut(dir, name, kDemoReport);
  // The C runtime's directory listing stops at MAX_PATH, so each name is
  // looked at instead.
  EXPECT_TRUE(exists(dir / folder + "f.bin"));
  EXPECT_EQ(read_file(dir / folder + "f.bin"), "body");
  EXPECT_EQ(read_file(dir / folder + "f.bin.bak"), kDemoHeader + "body");
  EXPECT_FALSE(exists(dir / folder + "f.bin.$$$"));
}

TEST(Windows, TheProgramDeclaresItselfLongPathAware) {
  wchar_t tests[MAX_PATH];
  const std::wstring tests_path(tests, ::GetModuleFileNameW(nullptr, tests, MAX_PATH));
  const std::wstring vorna =
      tests_path.substr(0, tests_path.find_last_of(L"\\/") + 1) + L"vorna.exe";
  HMODULE module = ::LoadLibraryExW(vorna.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // The manifest Windows reads when it starts a program: type RT_MANIFEST,
  // id 1.
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  std::string manifest;
  if (resource != nullptr) {
    const char* data = static_cast<const char*>(::LockResource(::LoadResource(module, resource)));
    manifest.assign(data, ::SizeofResource(module, resource));
  }
  ::FreeLibrary(module);
  EXPECT_NE(manifest.find("<windowsSettings "
                          "xmlns:ws2=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
      << manifest;
}

#endif

}  // namespace
