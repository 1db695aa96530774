// vorna paused at each of its file system calls in turn while another
// program or user acts in the directory: puts a hard link, a symbolic link,
// a FIFO or a directory under the work name or the backup name, saves
// another file over the name or the backup, removes the work file, or swaps
// a FIFO in for a killed run's leftover. Whatever the instant, the run ends
// in a complete cut or in one message, and nothing of anyone's is lost,
// overwritten or opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "expected_messages.h"
#include "pause_points.h"
#include "support/background.h"
#include "support/files.h"
#include "support/rules.h"
#include "support/runs.h"
#include "support/traces.h"

using test_support::bytes;
using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::RunResult;
using test_support::TempDir;
using test_support::write_file;

namespace {

const std::string kUncut = bytes({0x00, 0x10, 0x04, 0x10}) + "BODYdropped";
const std::string kBody = "BODY";
// Another program's file, which a hard link planted by the test shares.
const std::string kOthers = "another program's own bytes";
// Another program's save, with a header of its own.
const std::string kSaved = bytes({0x00, 0x10, 0x02, 0x10}) + "SAVED";
const std::string kSavedBody = "SA";
// A killed run's work file: a prefix of the body, locked by nobody.
const std::string kLeftover = "BO";

// The writers of the FIFOs an act planted.
using FifoWriters = std::vector<std::unique_ptr<test_support::FifoWriter>>;

bool plant_hard_link(const TempDir& dir, const std::string& name, FifoWriters& /*writers*/) {
  return ::link((dir / "other").c_str(), (dir / name).c_str()) == 0;
}
bool plant_symbolic_link(const TempDir& dir, const std::string& name, FifoWriters& /*writers*/) {
  return ::symlink("other", (dir / name).c_str()) == 0;
}
bool plant_directory(const TempDir& dir, const std::string& name, FifoWriters& /*writers*/) {
  return ::mkdir((dir / name).c_str(), 0755) == 0;
}
// The FIFO's writer goes on only if someone opens the FIFO for reading.
bool plant_fifo(const TempDir& dir, const std::string& name, FifoWriters& writers) {
  if (::mkfifo((dir / name).c_str(), 0644) != 0) {
    return false;
  }
  writers.push_back(std::make_unique<test_support::FifoWriter>(dir / name));
  EXPECT_TRUE(writers.back()->blocked()) << "the FIFO's writer never blocked in its open";
  return true;
}
// Made beside it, then renamed over the name in one step, as a program
// replaces a file; its writer blocked in its open first.
bool rename_fifo_over(const TempDir& dir, const std::string& name, FifoWriters& writers) {
  return plant_fifo(dir, "fifo", writers) &&
         std::rename((dir / "fifo").c_str(), (dir / name).c_str()) == 0;
}
bool save_over(const TempDir& dir, const std::string& name, FifoWriters& /*writers*/) {
  write_file(dir / "saved", kSaved);
  return std::rename((dir / "saved").c_str(), (dir / name).c_str()) == 0;
}
bool remove_entry(const TempDir& dir, const std::string& name, FifoWriters& /*writers*/) {
  return ::unlink((dir / name).c_str()) == 0;
}

enum class Act { plant, save, remove };

struct Window {
  const char* what;
  Act kind;
  const char* name;  // the name acted on
  // false: the name was taken
  bool (*act)(const TempDir& dir, const std::string& name, FifoWriters& writers);
  bool with_leftover;  // the directory holds a killed run's work file
};

const Window kWindows[] = {
    {"a hard link to another file under the work name", Act::plant, "f.$$$", plant_hard_link,
     false},
    {"a symbolic link under the work name", Act::plant, "f.$$$", plant_symbolic_link, false},
    {"a FIFO under the work name", Act::plant, "f.$$$", plant_fifo, false},
    {"a directory under the work name", Act::plant, "f.$$$", plant_directory, false},
    {"a hard link to another file under the backup name", Act::plant, "f.bak", plant_hard_link,
     false},
    {"a symbolic link under the backup name", Act::plant, "f.bak", plant_symbolic_link, false},
    {"a FIFO under the backup name", Act::plant, "f.bak", plant_fifo, false},
    {"a directory under the backup name", Act::plant, "f.bak", plant_directory, false},
    {"another program's save over the name", Act::save, "f", save_over, false},
    {"another program's save over the backup", Act::save, "f.bak", save_over, false},
    {"the work file removed", Act::remove, "f.$$$", remove_entry, false},
    {"a FIFO renamed over a killed run's work file", Act::plant, "f.$$$", rename_fifo_over, true},
    {"another program's file renamed over the work name", Act::save, "f.$$$", save_over, false},
    {"another program's file renamed over a killed run's work file", Act::save, "f.$$$", save_over,
     true},
};

void make_fixture(const TempDir& dir, bool with_leftover) {
  write_file(dir / "f", kUncut);
  write_file(dir / "other", kOthers);
  if (with_leftover) {
    write_file(dir / "f.$$$", kLeftover, 0600);
  }
}

Listing with(Listing listing, const std::string& name, const std::string& description) {
  listing[name] = description;
  return listing;
}

// The place of the run's last removal: the work name's, once it is checked
// to be only a second name of the backup (the backup looked at last).
std::size_t last_removal(const std::vector<PausePoint>& points) {
  std::size_t place = points.size();
  for (const PausePoint& point : points) {
    if (point.call == "unlinkat") {
      place = point.place;
    }
  }
  return place;
}

// What the directory may hold after a run paused at point while window's
// act left placed under its name ("removed" where it removed it, empty
// where it could not act), for each exit status.
std::set<Listing> allowed(const Window& window, const std::string& placed, const PausePoint& point,
                          std::size_t removal, int status) {
  const std::string uncut = describe_regular_file(kUncut);
  const Listing as_was{{"f", uncut}};
  const Listing cut{{"f", describe_regular_file(kBody)}, {"f.bak", uncut}};
  const std::string saved = describe_regular_file(kSaved);
  const std::string name = window.name;
  if (placed.empty()) {
    // Nothing was done in the pause: a run paused and left alone cuts.
    return status == 0 ? std::set<Listing>{cut} : std::set<Listing>{};
  }
  switch (window.kind) {
    case Act::remove:
      return {status == 0 ? cut : as_was};
    case Act::save:
      if (name == "f.$$$") {
        // Never removed, wherever it falls: before the work file is named
        // it refuses the run; after, it is swapped under the name like a
        // save (the uncut file stays the backup); after the work name is
        // moved aside, it stays beside the cut.
        return status == 0
                   ? std::set<Listing>{with(cut, name, saved)}
                   : std::set<Listing>{with(as_was, name, saved), {{"f", saved}, {"f.bak", uncut}}};
      }
      if (name == "f") {
        // Saved before the file was opened, the save is what is cut; saved
        // after the run's last look at the name, it stays over the body.
        // During the cut, or just after the swap, it refuses the run, and
        // what the swap took out of the name goes back.
        return status == 0
                   ? std::set<Listing>{{{"f", saved}, {"f.bak", uncut}},
                                       {{"f", describe_regular_file(kSavedBody)}, {"f.bak", saved}}}
                   : std::set<Listing>{{{"f", saved}}, {{"f", saved}, {"f.bak", uncut}}};
      }
      // A save over the backup refuses the run, unless it comes after the
      // run's last look at the backup, right before the removal of the work
      // name, and then replaces it.
      if (status == 0) {
        return point.place + 1 >= removal
                   ? std::set<Listing>{{{"f", describe_regular_file(kBody)}, {"f.bak", saved}}}
                   : std::set<Listing>{};
      }
      return {{{"f", uncut}, {"f.bak", saved}}};
    case Act::plant:
      break;
  }
  if (status == 0) {
    // Planted after the run was done with the name. Nothing planted is
    // ever removed: not a second name of another file, nor a FIFO swapped
    // in for the work name in the instant of its removal.
    return {with(cut, name, placed)};
  }
  // Refused: what was planted stays; the work name may also hold a FIFO
  // swapped back under the name by the run, as another program's save.
  std::set<Listing> listings{with(as_was, name, placed)};
  if (name == "f.$$$") {
    listings.insert({{"f", placed}, {"f.bak", uncut}});
  }
  return listings;
}

TEST(WindowSweep, WhateverAnotherProgramDoesAtAnyInstantNothingIsLostOrOpened) {
  SKIP_WITHOUT_STRACE();
  const std::set<std::string> messages{expected::kCannotRead, expected::kBackupExists,
                                       expected::kCannotWrite, expected::kCannotReplace};
  for (const Window& window : kWindows) {
    SCOPED_TRACE(window.what);
    const auto fixture = [&window](const TempDir& dir) { make_fixture(dir, window.with_leftover); };
    const std::size_t removal = last_removal(file_system_call_points(fixture, {"f"}));
    std::string placed;
    FifoWriters writers;
    at_every_file_system_call(
        fixture, {"f"},
        [&](const TempDir& dir, const PausePoint&) {
          writers.clear();
          placed = "";
          if (window.act(dir, window.name, writers)) {
            const Listing now = list_directory(dir.path());
            const auto entry = now.find(window.name);
            placed = entry == now.end() ? "removed" : entry->second;
          }
        },
        [&](const TempDir& dir, const PausePoint& point, const RunResult& result) {
          ASSERT_EQ(result.signal, 0) << result.err;
          ASSERT_TRUE(result.exit_status == 0 || result.exit_status == 1) << result.exit_status;
          if (result.exit_status == 0) {
            EXPECT_EQ(result.err, "");
          } else {
            EXPECT_EQ(messages.count(result.err), 1U) << "not one message: " << result.err;
          }
          for (const auto& writer : writers) {
            EXPECT_FALSE(writer->has_opened()) << "vorna opened the FIFO";
          }
          writers.clear();
          Listing after = list_directory(dir.path());
          EXPECT_EQ(after["other"], describe_regular_file(kOthers)) << "another file changed";
          after.erase("other");
          std::set<std::string> others{describe_regular_file(kSaved),
                                       describe_regular_file(kSavedBody)};
          if (!placed.empty() && placed != "removed") {
            others.insert(placed);
          }
          EXPECT_EQ(
              test_support::whole_file_fault(after, {kUncut, kBody, {"f.$$$"}, false, others}), "");
          const auto listings = allowed(window, placed, point, removal, result.exit_status);
          EXPECT_EQ(listings.count(after), 1U) << "exit " << result.exit_status << " " << result.err
                                               << ", leaving " << ::testing::PrintToString(after);
        });
  }
}

// Where no hard link can be made (here: linkat fails with EPERM), the file
// moves to the backup name and the work file to the name, and between the
// two the name is missing. What the directory may hold after a run paused
// at any call while window acted, for each exit status.
std::set<Listing> allowed_with_two_moves(const Window& window, const std::string& placed,
                                         bool after_last_backup_look, int status) {
  const std::string uncut = describe_regular_file(kUncut);
  const std::string body = describe_regular_file(kBody);
  const std::string saved = describe_regular_file(kSaved);
  const Listing as_was{{"f", uncut}};
  const Listing cut{{"f", body}, {"f.bak", uncut}};
  if (placed.empty()) {
    return status == 0 ? std::set<Listing>{cut} : std::set<Listing>{};
  }
  if (window.kind == Act::remove) {
    return {status == 0 ? cut : as_was};
  }
  if (std::string(window.name) == "f.bak") {
    // A save over the backup stays there, whenever it comes: before the run
    // looks, it refuses the run; before the first move, that move fails;
    // after it, the body takes the name. Only once the run has looked at
    // the backup for the last time can it end in a cut.
    const Listing saved_as_backup{{"f", body}, {"f.bak", saved}};
    if (status == 0) {
      return after_last_backup_look ? std::set<Listing>{saved_as_backup} : std::set<Listing>{};
    }
    return {{{"f", uncut}, {"f.bak", saved}}, saved_as_backup};
  }
  if (std::string(window.name) == "f.$$$") {
    // Another program's file renamed over the work name stays where it
    // was put: under the work name, or under the name where the last move
    // took it; after the last move it is beside the cut.
    return status == 0
               ? std::set<Listing>{with(cut, "f.$$$", saved)}
               : std::set<Listing>{with(as_was, "f.$$$", saved), {{"f", saved}, {"f.bak", uncut}}};
  }
  // A save over the name: cut itself when it came before the open; during
  // the cut it stays under the name, with the uncut file as the backup
  // where it came after the first move, and the body too where it came
  // between the two. Made in the instant between the look at the name and
  // the first move, which moves by name, it is carried to the backup name,
  // where it stays, and the body takes the name.
  return status == 0
             ? std::set<Listing>{{{"f", describe_regular_file(kSavedBody)}, {"f.bak", saved}},
                                 {{"f", saved}, {"f.bak", uncut}}}
             : std::set<Listing>{{{"f", saved}},
                                 {{"f", saved}, {"f.bak", uncut}},
                                 {{"f", saved}, {"f.bak", uncut}, {"f.$$$", body}},
                                 {{"f", body}, {"f.bak", saved}}};
}

TEST(WindowSweep, WithTwoMovesAnotherProgramsFileIsNeverTakenForTheBody) {
  SKIP_WITHOUT_STRACE();
  const std::vector<std::string> no_link{"-e", "inject=linkat:error=EPERM"};
  const Window windows[] = {
      {"another program's file renamed over the work name", Act::save, "f.$$$", save_over, false},
      {"another program's save over the name", Act::save, "f", save_over, false},
      {"the work file removed", Act::remove, "f.$$$", remove_entry, false},
      {"another program's save over the backup", Act::save, "f.bak", save_over, false},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.what);
    const auto fixture = [](const TempDir& dir) { make_fixture(dir, false); };
    // The run's last look at the backup name, after which a save over it
    // can no longer be seen.
    std::size_t last_backup_look = 0;
    for (const PausePoint& point : file_system_call_points(fixture, {"f"}, no_link)) {
      if (point.line.find("\"f.bak\"") != std::string::npos) {
        last_backup_look = point.place;
      }
    }
    std::string placed;
    FifoWriters writers;
    at_every_file_system_call(
        fixture, {"f"},
        [&](const TempDir& dir, const PausePoint&) {
          placed = "";
          if (window.act(dir, window.name, writers)) {
            const Listing now = list_directory(dir.path());
            const auto entry = now.find(window.name);
            placed = entry == now.end() ? "removed" : entry->second;
          }
        },
        [&](const TempDir& dir, const PausePoint& point, const RunResult& result) {
          ASSERT_EQ(result.signal, 0) << result.err;
          ASSERT_TRUE(result.exit_status == 0 || result.exit_status == 1) << result.exit_status;
          // Planted before the work file is made, the work name refuses
          // the cut with the write message; later, with the replace one. A
          // backup there before the run looks refuses it with the backup one.
          std::set<std::string> messages{expected::kCannotWrite, expected::kCannotReplace};
          if (std::string(window.name) == "f.bak") {
            messages.insert(expected::kBackupExists);
          }
          if (result.exit_status == 0) {
            EXPECT_EQ(result.err, "");
          } else {
            EXPECT_EQ(messages.count(result.err), 1U) << "not one message: " << result.err;
          }
          Listing after = list_directory(dir.path());
          EXPECT_EQ(after["other"], describe_regular_file(kOthers)) << "another file changed";
          after.erase("other");
          EXPECT_EQ(test_support::whole_file_fault(after, {kUncut,
                                                           kBody,
                                                           {"f.$$$"},
                                                           false,
                                                           {describe_regular_file(kSaved),
                                                            describe_regular_file(kSavedBody)}}),
                    "");
          const auto listings = allowed_with_two_moves(
              window, placed, point.place > last_backup_look, result.exit_status);
          EXPECT_EQ(listings.count(after), 1U) << "exit " << result.exit_status << " " << result.err
                                               << ", leaving " << ::testing::PrintToString(after);
        },
        no_link);
  }
}

// Another program that writes to a file under the work name: through a
// descriptor it opened before the run (on a killed run's work file, or on
// an empty file it made there itself, as a program that preallocates its
// output does), or by opening, writing and closing it at the instant.
// Whatever the instant, on either path, the file it wrote to keeps its
// name: a killed run's work file is removed only once proven, where no
// other program reaches it, to be open for writing nowhere else and still
// the start of the body.
TEST(WindowSweep, AFileAnotherProgramWritesToUnderTheWorkNameIsNeverRemoved) {
  SKIP_WITHOUT_STRACE();
  const std::string written = "WRITTEN";
  const struct {
    const char* what;
    std::vector<std::string> strace_options;
  } paths[] = {{"the link", {}}, {"the two moves", {"-e", "inject=linkat:error=EPERM"}}};
  const struct {
    const char* what;
    bool held_from_before;
    bool with_leftover;
  } writers[] = {
      {"through a descriptor opened on a killed run's work file before the run", true, true},
      {"through a descriptor opened on an empty file it made before the run", true, false},
      {"opened, written and closed at the instant, a killed run's work file there", false, true},
      {"opened, written and closed at the instant", false, false},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.what);
    for (const auto& writer : writers) {
      SCOPED_TRACE(writer.what);
      int held = -1;
      const auto fixture = [&](const TempDir& dir) {
        make_fixture(dir, writer.with_leftover);
        if (writer.held_from_before) {
          if (held >= 0) {
            ::close(held);
          }
          held = ::open((dir / "f.$$$").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          ASSERT_GE(held, 0);
        }
      };
      // What was written to at the instant, named only by an O_PATH
      // descriptor, which opens it for neither reading nor writing.
      int written_to = -1;
      const auto write_at_end = [&written](int fd) {
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        ASSERT_EQ(::pwrite(fd, written.data(), written.size(), status.st_size),
                  static_cast<ssize_t>(written.size()));
      };
      at_every_file_system_call(
          fixture, {"f"},
          [&](const TempDir& dir, const PausePoint&) {
            if (written_to >= 0) {
              ::close(written_to);
              written_to = -1;
            }
            if (writer.held_from_before) {
              write_at_end(held);
              return;
            }
            const int fd = ::open((dir / "f.$$$").c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
              write_at_end(fd);
              written_to =
                  ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_PATH | O_CLOEXEC);
              ::close(fd);
            }
          },
          [&](const TempDir& dir, const PausePoint&, const RunResult& result) {
            ASSERT_EQ(result.signal, 0) << result.err;
            ASSERT_TRUE(result.exit_status == 0 || result.exit_status == 1) << result.exit_status;
            const int file = writer.held_from_before ? held : written_to;
            if (file < 0) {
              return;  // nothing was under the work name to write to
            }
            struct stat status {};
            ASSERT_EQ(::fstat(file, &status), 0);
            EXPECT_GT(status.st_nlink, 0U) << "a file another program wrote to was removed";
            if (writer.held_from_before) {
              // Open for writing elsewhere all along: the run is refused
              // around it, and nothing else changes.
              EXPECT_EQ(result.exit_status, 1);
              EXPECT_EQ(result.err, expected::kCannotWrite);
              const std::string before = writer.with_leftover ? kLeftover : "";
              const Listing refused{{"f", describe_regular_file(kUncut)},
                                    {"f.$$$", describe_regular_file(before + written, 0600)},
                                    {"other", describe_regular_file(kOthers)}};
              EXPECT_EQ(list_directory(dir.path()), refused);
            }
          },
          path.strace_options);
      if (held >= 0) {
        ::close(held);
      }
      if (written_to >= 0) {
        ::close(written_to);
      }
    }
  }
}

}  // namespace
