// End-to-end: the built vorna run in a fresh directory, checked by its exit
// status, the exact bytes on standard output and standard error, and every
// entry the directory holds afterwards. What only POSIX systems or only
// Windows have: vorna_posix_test.cpp and vorna_windows_test.cpp.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <cstdio>
#include <filesystem>

#include "end_to_end.h"
#include "expected_messages.h"
#include "platform/directory.h"
#include "platform/locks.h"
#include "platform/open_file.h"
#include "support/files.h"
#include "support/runs.h"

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
using expected::kCannotWrite;
using expected::kUsage;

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
  const platform::Directory in(dir.path());
  const std::optional<platform::FileIdentity> before = platform::identify_entry(in, "f");
  ASSERT_TRUE(before);
  expect_cut(dir, "f", kDemoReport);
  EXPECT_EQ(platform::identify_entry(in, "f.bak"), *before)
      << "the backup is a copy, not the file itself";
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
      ASSERT_EQ(platform::try_lock_exclusive(holder), platform::LockTry::locked);
    }
    expect_refusal(dir, {"f"}, kCannotWrite);
    if (holder != nullptr) {
      std::fclose(holder);
    }
  }
}

}  // namespace
