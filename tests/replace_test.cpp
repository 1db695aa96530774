#include "replace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/locks.h"
#include "platform/open_file.h"
#include "support/files.h"
#include "support/runs.h"

using platform::Directory;
using platform::ExchangeResult;
using platform::FileIdentity;
using platform::LinkResult;
using platform::MoveResult;
using test_support::another_program_saves;
using test_support::describe_regular_file;
using test_support::list_directory;
using test_support::Listing;
using test_support::TempDir;
using test_support::write_file;

namespace {

const std::string kUncut = "uncut file bytes";
const std::string kBody = "body";
const std::string kSaved = "another program's save";
const std::string kOtherBackup = "someone else's backup";
const std::string kPlanted = "put under the work name by another program";

// What another program does at one step of the replacement.
enum class Act {
  nothing,
  save_over_name,        // saves the file the way editors do
  save_over_backup,      // saves its own file over the backup name
  plant_over_work_name,  // renames its file over the work name
  make_backup,           // writes a backup of its own
  remove_work_name,      // removes the work name, by then a second name of the backup
};

// How a case steers the replacement's system calls: what another program
// does before or after each, the result given instead of making a call, and
// the moves (counted from 1) that fail.
struct Script {
  Act before_link = Act::nothing;
  std::optional<LinkResult> link_result;
  Act before_exchange = Act::nothing;  // at the first exchange only
  Act after_exchange = Act::nothing;   // the same
  std::optional<ExchangeResult> exchange_result;
  std::map<int, Act> before_move;
  std::map<int, Act> after_move;
  std::set<int> failing_moves;

  Script& link_acts(Act act) {
    before_link = act;
    return *this;
  }
  Script& link_gives(LinkResult result) {
    link_result = result;
    return *this;
  }
  Script& exchange_acts_before(Act act) {
    before_exchange = act;
    return *this;
  }
  Script& exchange_acts_after(Act act) {
    after_exchange = act;
    return *this;
  }
  Script& exchange_gives(ExchangeResult result) {
    exchange_result = result;
    return *this;
  }
  Script& move_acts_before(int move, Act act) {
    before_move[move] = act;
    return *this;
  }
  Script& move_acts_after(int move, Act act) {
    after_move[move] = act;
    return *this;
  }
  Script& moves_fail(std::set<int> moves) {
    failing_moves = std::move(moves);
    return *this;
  }
};

CutFiles cut_files_in(const TempDir& dir) {
  CutFiles files(dir.path());
  EXPECT_TRUE(files.name.assign("f"));
  EXPECT_TRUE(files.work_name.assign("f.$$$"));
  EXPECT_TRUE(files.backup_name.assign("f.bak"));
  EXPECT_TRUE(files.aside_name.assign("f.$$-"));
  const std::optional<FileIdentity> input =
      platform::identify_target(files.directory, files.name.c_str());
  EXPECT_TRUE(input);
  files.input = input.value_or(FileIdentity());
  if (test_support::exists(dir / files.work_name.c_str())) {
    const std::optional<FileIdentity> work =
        platform::identify_entry(files.directory, files.work_name.c_str());
    EXPECT_TRUE(work);
    files.work = work.value_or(FileIdentity());
  }
  return files;
}

void link_backup(const TempDir& dir) {
  std::filesystem::create_hard_link(std::filesystem::u8path(dir / "f"),
                                    std::filesystem::u8path(dir / "f.bak"));
}

// The replacement, run in a directory of its own whose "f" holds the uncut
// file and "f.$$$" the body, with its system calls steered by a script.
class ReplaceWithBackup : public ::testing::Test {
 protected:
  // The system's calls, with another program acting around them and
  // results forced as the script says. A fresh one counts from the start.
  class ScriptedOperations final : public ReplaceOperations {
   public:
    ScriptedOperations(const TempDir& dir, Script script) : dir_(dir), script_(std::move(script)) {}

    LinkResult link_entry(const Directory& directory, const char* existing,
                          const char* link_name) const override {
      act(script_.before_link);
      return script_.link_result ? *script_.link_result
                                 : ReplaceOperations::link_entry(directory, existing, link_name);
    }
    ExchangeResult exchange_entries(const Directory& directory, const char* a,
                                    const char* b) const override {
      const bool first = ++exchanges_made_ == 1;
      if (first) {
        act(script_.before_exchange);
      }
      const ExchangeResult result = script_.exchange_result
                                        ? *script_.exchange_result
                                        : ReplaceOperations::exchange_entries(directory, a, b);
      if (first) {
        act(script_.after_exchange);
      }
      return result;
    }
    MoveResult move_no_replace(const Directory& directory, const char* from,
                               const char* to) const override {
      return move(directory, from, nullptr, to);
    }
    MoveResult move_open_file_no_replace(const Directory& directory, const char* from,
                                         std::FILE* file, const char* to) const override {
      return move(directory, from, file, to);
    }

   private:
    // Every move counts, whichever call makes it.
    MoveResult move(const Directory& directory, const char* from, std::FILE* file,
                    const char* to) const {
      const int move = ++moves_made_;
      const auto before = script_.before_move.find(move);
      if (before != script_.before_move.end()) {
        act(before->second);
      }
      const MoveResult moved =
          script_.failing_moves.count(move) != 0 ? MoveResult::failed
          : file != nullptr
              ? ReplaceOperations::move_open_file_no_replace(directory, from, file, to)
              : ReplaceOperations::move_no_replace(directory, from, to);
      const auto after = script_.after_move.find(move);
      if (after != script_.after_move.end()) {
        act(after->second);
      }
      return moved;
    }

    void act(Act what) const {
      switch (what) {
        case Act::nothing:
          break;
        case Act::save_over_name:
          another_program_saves(dir_, "f", kSaved);
          break;
        case Act::save_over_backup:
          another_program_saves(dir_, "f.bak", kSaved);
          break;
        case Act::plant_over_work_name:
          another_program_saves(dir_, "f.$$$", kPlanted);
          break;
        case Act::make_backup:
          write_file(dir_ / "f.bak", kOtherBackup);
          break;
        case Act::remove_work_name:
          std::filesystem::remove(std::filesystem::u8path(dir_ / "f.$$$"));
          break;
      }
    }

    const TempDir& dir_;
    Script script_;
    mutable int exchanges_made_ = 0;
    mutable int moves_made_ = 0;
  };

  // Writes the uncut file and the body in a fresh directory, with "f.bak"
  // a second name of "f" where backup_linked; the CutFiles of that
  // directory.
  CutFiles prepare(bool backup_linked = false) {
    dir_ = std::make_unique<TempDir>();
    write_file(dir() / "f", kUncut);
    write_file(dir() / "f.$$$", kBody);
    if (backup_linked) {
      link_backup(dir());
    }
    return cut_files_in(dir());
  }

  // Runs the replacement on files with the system calls script steers.
  ReplaceResult replace(const CutFiles& files, bool backup_linked, const Script& script,
                        HeldFiles& held) const {
    return replace_with_backup(files, backup_linked, held, ScriptedOperations(dir(), script));
  }

  const TempDir& dir() const { return *dir_; }

 private:
  std::unique_ptr<TempDir> dir_;
};

TEST_F(ReplaceWithBackup, EveryOutcomeKeepsTheUncutFileAndNeverTouchesAnotherProgramsSave) {
  const std::string uncut = describe_regular_file(kUncut);
  const std::string body = describe_regular_file(kBody);
  const std::string saved = describe_regular_file(kSaved);
  const std::string planted = describe_regular_file(kPlanted);
  const Script real;
  const Script no_link = Script().link_gives(LinkResult::unavailable);
  const Listing cut{{"f", body}, {"f.bak", uncut}};
  const Listing untouched{{"f", uncut}};
  const Listing only_the_save{{"f", saved}};
  const struct {
    const char* what;
    Script script;
    bool backup_linked;  // f.bak is already a second name of f
    ReplaceResult result;
    Listing after;
  } cases[] = {
      // clang-format off
      {"link, then exchange", real, false, ReplaceResult::replaced, cut},
      {"a backup appears before the link", Script().link_acts(Act::make_backup), false,
       ReplaceResult::unchanged, {{"f", uncut}, {"f.bak", describe_regular_file(kOtherBackup)}}},
      {"the link fails", Script().link_gives(LinkResult::failed), false, ReplaceResult::unchanged,
       untouched},
      {"the file is saved by another program before the link",
       Script().link_acts(Act::save_over_name), false, ReplaceResult::unchanged, only_the_save},
#ifndef _WIN32
      // Windows cannot swap two names: it always takes the plain rename.
      // What the swap took out of the name cannot be told from a file put
      // under the work name right after it: either goes back under the
      // name, and the uncut file stays as the backup.
      {"the file is saved by another program just before the exchange",
       Script().exchange_acts_before(Act::save_over_name), false, ReplaceResult::left_apart,
       {{"f", saved}, {"f.bak", uncut}}},
      {"another file is put under the work name just after the exchange",
       Script().exchange_acts_after(Act::plant_over_work_name), false, ReplaceResult::left_apart,
       {{"f", planted}, {"f.bak", uncut}}},
      // A save just after the swap cannot be told from a file put over the
      // work file just before it: it stays, and the cut is not reported.
      {"the file is saved by another program just after the exchange",
       Script().exchange_acts_after(Act::save_over_name), false, ReplaceResult::left_apart,
       {{"f", saved}, {"f.bak", uncut}}},
      {"another file is put over the work file just before the exchange",
       Script().exchange_acts_before(Act::plant_over_work_name), false, ReplaceResult::left_apart,
       {{"f", planted}, {"f.bak", uncut}}},
      {"the work name is removed just after the exchange",
       Script().exchange_acts_after(Act::remove_work_name), false, ReplaceResult::replaced, cut},
#endif
      {"another file is put under the work name during the cut",
       Script().link_acts(Act::plant_over_work_name), false, ReplaceResult::unchanged,
       {{"f", uncut}, {"f.$$$", planted}}},
      {"no exchange on this file system: a plain rename",
       Script().exchange_gives(ExchangeResult::unsupported), false, ReplaceResult::replaced, cut},
      {"no exchange, another file put over the work file before the rename",
       Script().exchange_acts_before(Act::plant_over_work_name)
           .exchange_gives(ExchangeResult::unsupported),
       false, ReplaceResult::left_apart, {{"f", planted}, {"f.bak", uncut}}},
      // The undo must leave another program's backup alone, and a plain
      // rename must not take the uncut file's last name.
      {"no exchange, another program saves over the backup before the rename",
       Script().exchange_acts_before(Act::save_over_backup)
           .exchange_gives(ExchangeResult::unsupported),
       false, ReplaceResult::unchanged, {{"f", uncut}, {"f.bak", saved}}},
      {"the exchange fails", Script().exchange_gives(ExchangeResult::failed), false,
       ReplaceResult::unchanged, untouched},
      {"another program saves over the backup, then the exchange fails",
       Script().exchange_acts_before(Act::save_over_backup).exchange_gives(ExchangeResult::failed),
       false, ReplaceResult::unchanged, {{"f", uncut}, {"f.bak", saved}}},
      {"a killed run's link is kept as the backup", real, true, ReplaceResult::replaced, cut},
      {"a killed run's link stays when the exchange fails",
       Script().exchange_gives(ExchangeResult::failed), true, ReplaceResult::unchanged,
       {{"f", uncut}, {"f.bak", uncut}}},
      {"no hard link: two moves", no_link, false, ReplaceResult::replaced, cut},
      {"no hard link, the first move fails", Script(no_link).moves_fail({1}), false,
       ReplaceResult::unchanged, untouched},
      // A save seen before the first move stops the run; one made in the
      // instant after that look is carried to the backup name by a move by
      // name, where it cannot be told from a save over the backup: either
      // stays, and the body takes the name.
      {"no hard link, the file is saved before the two moves",
       Script(no_link).link_acts(Act::save_over_name), false, ReplaceResult::unchanged,
       only_the_save},
      {"no hard link, the file is saved in the instant before the first move",
       Script(no_link).move_acts_before(1, Act::save_over_name), false, ReplaceResult::left_apart,
       {{"f", body}, {"f.bak", saved}}},
      {"no hard link, the file is saved before the first move, and the second fails",
       Script(no_link).move_acts_before(1, Act::save_over_name).moves_fail({2}), false,
       ReplaceResult::left_apart, {{"f.bak", saved}, {"f.$$$", body}}},
      // Only the uncut file is ever moved back.
      {"no hard link, another program saves over the backup after the first move",
       Script(no_link).move_acts_after(1, Act::save_over_backup), false,
       ReplaceResult::left_apart, {{"f", body}, {"f.bak", saved}}},
      {"no hard link, another program saves over the backup, then the second move fails",
       Script(no_link).move_acts_after(1, Act::save_over_backup).moves_fail({2}), false,
       ReplaceResult::left_apart, {{"f.bak", saved}, {"f.$$$", body}}},
      {"no hard link, the second move fails, then another program saves over the backup",
       Script(no_link).moves_fail({2}).move_acts_after(2, Act::save_over_backup), false,
       ReplaceResult::left_apart, {{"f.bak", saved}, {"f.$$$", body}}},
      {"no hard link, the second move fails", Script(no_link).moves_fail({2}), false,
       ReplaceResult::rolled_back, untouched},
      {"no hard link, the second move and its undo fail", Script(no_link).moves_fail({2, 3}),
       false, ReplaceResult::left_apart, {{"f.bak", uncut}, {"f.$$$", body}}},
      // Another program's file under the work name is never taken for the
      // body: seen before the last move, the file goes back; moved in its
      // place, it stays, and the cut is not reported.
      {"no hard link, another file put over the work file before the first move",
       Script(no_link).move_acts_before(1, Act::plant_over_work_name), false,
       ReplaceResult::unchanged, {{"f", uncut}, {"f.$$$", planted}}},
      {"no hard link, another file put over the work file before the second move",
       Script(no_link).move_acts_before(2, Act::plant_over_work_name), false,
       ReplaceResult::left_apart, {{"f", planted}, {"f.bak", uncut}}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CutFiles files = prepare(c.backup_linked);
    HeldFiles none_held;
    EXPECT_EQ(replace(files, c.backup_linked, c.script, none_held), c.result);
    EXPECT_EQ(list_directory(dir().path()), c.after);
    if (c.result == ReplaceResult::replaced) {
      // The backup is the very file that was read, not a copy of it.
      EXPECT_EQ(platform::identify_entry(files.directory, files.backup_name.c_str()), files.input);
    }
  }
}

TEST_F(ReplaceWithBackup, AFileThatARenameGivesAnotherIdIsToldByItsOpenStream) {
  // On FAT and exFAT a rename to a longer name can give a file another id:
  // the id read when the file was opened names nothing once it is moved to
  // the backup name, but the stream still open on it follows it.
#ifdef _WIN32
  if (test_support::running_under_wine()) {
    GTEST_SKIP() << "Wine reads a volume serial of 0 through a handle whose file was renamed";
  }
#endif
  CutFiles files = prepare();
  write_file(dir() / "gone", "");
  // The id of another file, as the one read before the rename is now.
  const std::optional<FileIdentity> gone = platform::identify_entry(files.directory, "gone");
  ASSERT_TRUE(gone);
  files.input = *gone;
  HeldFiles held;
  held.input = platform::OpenFile(std::fopen((dir() / "f").c_str(), "rb"));
  ASSERT_TRUE(held.input.is_open());
  EXPECT_EQ(replace(files, false, Script().link_gives(LinkResult::unavailable), held),
            ReplaceResult::replaced);
  const Listing cut{{"f", describe_regular_file(kBody)},
                    {"f.bak", describe_regular_file(kUncut)},
                    {"gone", describe_regular_file("")}};
  EXPECT_EQ(list_directory(dir().path()), cut);
}

TEST_F(ReplaceWithBackup, TheTwoMovesMoveTheFileHeldOpenAndOnlyItBack) {
  // With the input held open as a run holds it, the first move goes through
  // it where the system can (Windows), from another working directory than
  // the file's; a save over the backup after that move stays, and the body
  // takes the name.
  const std::string uncut = describe_regular_file(kUncut);
  const std::string body = describe_regular_file(kBody);
  const std::string saved = describe_regular_file(kSaved);
  const Script no_link = Script().link_gives(LinkResult::unavailable);
  const struct {
    const char* what;
    Script script;
    ReplaceResult result;
    Listing after;
  } cases[] = {
      {"two moves", no_link, ReplaceResult::replaced, {{"f", body}, {"f.bak", uncut}}},
      // clang-format off
      {"the second move fails", Script(no_link).moves_fail({2}), ReplaceResult::rolled_back,
       {{"f", uncut}}},
#ifndef _WIN32
      // Windows lets no program rename over a file held open.
      {"a save over the backup after the first move",
       Script(no_link).move_acts_after(1, Act::save_over_backup), ReplaceResult::left_apart,
       {{"f", body}, {"f.bak", saved}}},
#endif
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CutFiles files = prepare();
    HeldFiles held;
    platform::OpenedFile opened = platform::open_regular_file(files.directory, "f");
    ASSERT_EQ(opened.result, platform::OpenFileResult::opened);
    held.input = std::move(opened.file);
    EXPECT_EQ(replace(files, false, c.script, held), c.result);
    held.input.close();
    EXPECT_EQ(list_directory(dir().path()), c.after);
  }
}

TEST_F(ReplaceWithBackup, RemovesOnlyItsOwnWorkFile) {
  // Another program's file under the work name after a failed move stays.
  TempDir elsewhere;
  const CutFiles files = prepare();
  // Moved away rather than removed, so that the new file cannot be given
  // the freed number of this run's work file.
  ASSERT_EQ(std::rename((dir() / files.work_name.c_str()).c_str(), (elsewhere / "work").c_str()),
            0);
  write_file(dir() / files.work_name.c_str(), "not this run's");
  HeldFiles none_held;
  EXPECT_EQ(replace(files, false, Script().link_gives(LinkResult::unavailable).moves_fail({1}),
                    none_held),
            ReplaceResult::unchanged);
  const Listing expected{{"f", describe_regular_file(kUncut)},
                         {"f.$$$", describe_regular_file("not this run's")}};
  EXPECT_EQ(list_directory(dir().path()), expected);
}

void no_backup(const TempDir& /*dir*/) {}
void copy_as_backup(const TempDir& dir) { write_file(dir / "f.bak", kUncut); }
void backup_with_work_name_linked(const TempDir& dir) {
  write_file(dir / "f.bak", kOtherBackup);
  std::filesystem::create_hard_link(std::filesystem::u8path(dir / "f.bak"),
                                    std::filesystem::u8path(dir / "f.$$$"));
}
void backup_and_work_file(const TempDir& dir) {
  write_file(dir / "f.bak", kOtherBackup);
  write_file(dir / "f.$$$", kOtherBackup);
}

TEST(ProbeBackup, TellsAKilledRunsLinkFromABackupAndClearsOnlyASecondNameOfTheBackup) {
  const std::string uncut = describe_regular_file(kUncut);
  const std::string other = describe_regular_file(kOtherBackup);
  const Listing two_names{{"f", uncut}, {"f.bak", uncut}};
  const struct {
    const char* what;
    void (*make)(const TempDir& dir);
    bool input_elsewhere;  // the run opened another file than the one now under f
    bool work_file_held;   // a live run holds a work file
    ProbeResult result;
    Listing after;
  } cases[] = {
      // clang-format off
      {"no backup", no_backup, false, false, ProbeResult::no_backup, {{"f", uncut}}},
      {"the backup is a second name of the file read", link_backup, false, false,
       ProbeResult::killed_run_link, two_names},
      {"the same, but a live run holds its work file", link_backup, false, true,
       ProbeResult::backup_exists, {{"f", uncut}, {"f.bak", uncut}, {"f.$$$", other}}},
      {"a second name of a file this run did not read", link_backup, true, false,
       ProbeResult::backup_exists, two_names},
      {"a copy of the file", copy_as_backup, false, false, ProbeResult::backup_exists, two_names},
      {"the work name is a second name of the backup", backup_with_work_name_linked, false,
       false, ProbeResult::backup_exists, {{"f", uncut}, {"f.bak", other}}},
      {"the work name is a file of its own", backup_and_work_file, false, false,
       ProbeResult::backup_exists, {{"f", uncut}, {"f.bak", other}, {"f.$$$", other}}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "f", kUncut);
    c.make(dir);
    CutFiles files = cut_files_in(dir);
    TempDir elsewhere;
    if (c.input_elsewhere) {
      write_file(elsewhere / "f", kUncut);
      const std::optional<FileIdentity> input =
          platform::identify_target(Directory(elsewhere.path()), "f");
      ASSERT_TRUE(input);
      files.input = *input;
    }
    std::FILE* live_work_file = nullptr;
    if (c.work_file_held) {
      write_file(dir / "f.$$$", kOtherBackup);
      live_work_file = std::fopen((dir / "f.$$$").c_str(), "rb");
      ASSERT_NE(live_work_file, nullptr);
      ASSERT_EQ(platform::try_lock_exclusive(live_work_file), platform::LockTry::locked);
    }
    EXPECT_EQ(probe_backup(files), c.result);
    if (live_work_file != nullptr) {
      std::fclose(live_work_file);
    }
    EXPECT_EQ(list_directory(dir.path()), c.after);
  }
}

}  // namespace
