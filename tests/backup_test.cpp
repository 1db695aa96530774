#include "backup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "test_support.h"

using platform::Directory;
using platform::ExchangeResult;
using platform::FileIdentity;
using platform::LinkResult;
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

// The directory of the case being run, for the operations below, which are
// plain functions as the replacement takes them.
std::string directory;
int moves_made = 0;
std::set<int> failing_moves;
int saving_move = 0;  // the move before which another program saves the file
int exchanges_made = 0;

// Another program saves the file the way editors do: a new file renamed
// over the name.
void another_program_saves() {
  write_file(directory + "/saved", kSaved);
  // std::filesystem::rename replaces the target on Windows too.
  std::filesystem::rename(std::filesystem::u8path(directory + "/saved"),
                          std::filesystem::u8path(directory + "/f"));
}

// Another program renames its file over the work file, after the run's
// last check of it.
void plant_over_work_file() {
  write_file(directory + "/planted", kPlanted);
  std::filesystem::rename(std::filesystem::u8path(directory + "/planted"),
                          std::filesystem::u8path(directory + "/f.$$$"));
}
LinkResult link_after_backup_appears(const Directory& in, const char* existing,
                                     const char* link_name) {
  write_file(directory + "/" + link_name, kOtherBackup);
  return platform::link_entry(in, existing, link_name);
}
LinkResult link_after_save(const Directory& in, const char* existing, const char* link_name) {
  another_program_saves();
  return platform::link_entry(in, existing, link_name);
}
LinkResult link_after_work_name_taken(const Directory& in, const char* existing,
                                      const char* link_name) {
  plant_over_work_file();
  return platform::link_entry(in, existing, link_name);
}
LinkResult link_failing(const Directory& /*directory*/, const char* /*existing*/,
                        const char* /*link_name*/) {
  return LinkResult::failed;
}

#ifndef _WIN32
// Windows cannot swap two names, so these exchanges are never made there.
// Another program acts just before the first exchange, or just after it.
template <void (*act)()>
ExchangeResult act_then_exchange(const Directory& in, const char* a, const char* b) {
  if (++exchanges_made == 1) {
    act();
  }
  return platform::exchange_entries(in, a, b);
}
template <void (*act)()>
ExchangeResult exchange_then_act(const Directory& in, const char* a, const char* b) {
  const ExchangeResult result = platform::exchange_entries(in, a, b);
  if (++exchanges_made == 1) {
    act();
  }
  return result;
}
// Another program removes the work name, by then a second name of the
// backup.
void remove_work_name() { std::filesystem::remove(std::filesystem::u8path(directory + "/f.$$$")); }
#endif
// Another program saves its own file over the backup name, then the
// exchange fails, or cannot be made here: the undo must leave that file
// alone, and a plain rename must not take the uncut file's last name.
void save_over_backup() {
  write_file(directory + "/saved", kSaved);
  std::filesystem::rename(std::filesystem::u8path(directory + "/saved"),
                          std::filesystem::u8path(directory + "/f.bak"));
}
void nothing_else() {}
// The exchange is not made: another program acts first, then the call
// gives result (unsupported: no exchange on this file system).
template <void (*act)(), ExchangeResult result>
ExchangeResult exchange_not_made(const Directory& /*directory*/, const char* /*a*/,
                                 const char* /*b*/) {
  act();
  return result;
}

LinkResult link_unavailable(const Directory& /*directory*/, const char* /*existing*/,
                            const char* /*link_name*/) {
  return LinkResult::unavailable;
}

// Counts moves from 1; fails those in failing_moves and lets another
// program save the file before saving_move.
bool move_on_request(const Directory& in, const char* from, const char* to) {
  ++moves_made;
  if (moves_made == saving_move) {
    another_program_saves();
  }
  if (failing_moves.count(moves_made) != 0) {
    return false;
  }
  return platform::move_no_replace(in, from, to);
}

// Lets another program rename its file over the work file before the
// nth move.
template <int nth>
bool plant_then_move(const Directory& in, const char* from, const char* to) {
  if (++moves_made == nth) {
    plant_over_work_file();
  }
  return platform::move_no_replace(in, from, to);
}

CutFiles cut_files_in(const TempDir& dir) {
  CutFiles files(dir.path());
  EXPECT_TRUE(files.name.assign("f"));
  EXPECT_TRUE(files.work_name.assign("f.$$$"));
  EXPECT_TRUE(files.backup_name.assign("f.bak"));
  EXPECT_TRUE(files.aside_name.assign("f.$$-"));
  EXPECT_TRUE(platform::identify_target(files.directory, files.name.c_str(), files.input));
  if (test_support::exists(dir / files.work_name.c_str())) {
    EXPECT_TRUE(platform::identify_entry(files.directory, files.work_name.c_str(), files.work));
  }
  return files;
}

void link_backup(const TempDir& dir) {
  std::filesystem::create_hard_link(std::filesystem::u8path(dir / "f"),
                                    std::filesystem::u8path(dir / "f.bak"));
}

TEST(ReplaceWithBackup, EveryOutcomeKeepsTheUncutFileAndNeverTouchesAnotherProgramsSave) {
  const std::string uncut = describe_regular_file(kUncut);
  const std::string body = describe_regular_file(kBody);
  const std::string saved = describe_regular_file(kSaved);
  const ReplaceOperations real = kSystemOperations;
  const ReplaceOperations backup_appears{link_after_backup_appears, platform::exchange_entries,
                                         move_on_request};
  const ReplaceOperations link_fails{link_failing, platform::exchange_entries, move_on_request};
  const ReplaceOperations saved_before_link{link_after_save, platform::exchange_entries,
                                            move_on_request};
  const ReplaceOperations no_exchange{platform::link_entry,
                                      exchange_not_made<nothing_else, ExchangeResult::unsupported>,
                                      move_on_request};
  const ReplaceOperations planted_before_plain_rename{
      platform::link_entry, exchange_not_made<plant_over_work_file, ExchangeResult::unsupported>,
      move_on_request};
  const ReplaceOperations exchange_fails{platform::link_entry,
                                         exchange_not_made<nothing_else, ExchangeResult::failed>,
                                         move_on_request};
  const ReplaceOperations backup_saved_then_exchange_fails{
      platform::link_entry, exchange_not_made<save_over_backup, ExchangeResult::failed>,
      move_on_request};
  const ReplaceOperations backup_saved_before_plain_rename{
      platform::link_entry, exchange_not_made<save_over_backup, ExchangeResult::unsupported>,
      move_on_request};
#ifndef _WIN32
  const ReplaceOperations saved_before_exchange{
      platform::link_entry, act_then_exchange<another_program_saves>, move_on_request};
  const ReplaceOperations saved_after_exchange{
      platform::link_entry, exchange_then_act<another_program_saves>, move_on_request};
  const ReplaceOperations planted_after_exchange{
      platform::link_entry, exchange_then_act<plant_over_work_file>, move_on_request};
  const ReplaceOperations planted_before_exchange{
      platform::link_entry, act_then_exchange<plant_over_work_file>, move_on_request};
  const ReplaceOperations work_name_removed{platform::link_entry,
                                            exchange_then_act<remove_work_name>, move_on_request};
#endif
  const ReplaceOperations work_name_taken{link_after_work_name_taken, platform::exchange_entries,
                                          move_on_request};
  const ReplaceOperations fallback{link_unavailable, platform::exchange_entries, move_on_request};
  const ReplaceOperations planted_before_first_move{link_unavailable, platform::exchange_entries,
                                                    plant_then_move<1>};
  const ReplaceOperations planted_before_second_move{link_unavailable, platform::exchange_entries,
                                                     plant_then_move<2>};
  const Listing cut{{"f", body}, {"f.bak", uncut}};
  const Listing untouched{{"f", uncut}};
  const Listing only_the_save{{"f", saved}};
  const struct {
    const char* what;
    ReplaceOperations operations;
    bool backup_linked;  // f.bak is already a second name of f
    std::set<int> failing_moves;
    int saving_move;
    ReplaceResult result;
    Listing after;
  } cases[] = {
      // clang-format off
      {"link, then exchange", real, false, {}, 0, ReplaceResult::replaced, cut},
      {"a backup appears before the link", backup_appears, false, {}, 0,
       ReplaceResult::unchanged, {{"f", uncut}, {"f.bak", describe_regular_file(kOtherBackup)}}},
      {"the link fails", link_fails, false, {}, 0, ReplaceResult::unchanged, untouched},
      {"the file is saved by another program before the link", saved_before_link, false, {}, 0,
       ReplaceResult::unchanged, only_the_save},
#ifndef _WIN32
      // Windows cannot swap two names: it always takes the plain rename.
      // What the swap took out of the name cannot be told from a file put
      // under the work name right after it: either goes back under the
      // name, and the uncut file stays as the backup.
      {"the file is saved by another program just before the exchange", saved_before_exchange,
       false, {}, 0, ReplaceResult::left_apart, {{"f", saved}, {"f.bak", uncut}}},
      {"another file is put under the work name just after the exchange",
       planted_after_exchange, false, {}, 0, ReplaceResult::left_apart,
       {{"f", describe_regular_file(kPlanted)}, {"f.bak", uncut}}},
      // A save just after the swap cannot be told from a file put over the
      // work file just before it: it stays, and the cut is not reported.
      {"the file is saved by another program just after the exchange", saved_after_exchange,
       false, {}, 0, ReplaceResult::left_apart, {{"f", saved}, {"f.bak", uncut}}},
      {"another file is put over the work file just before the exchange",
       planted_before_exchange, false, {}, 0, ReplaceResult::left_apart,
       {{"f", describe_regular_file(kPlanted)}, {"f.bak", uncut}}},
      {"the work name is removed just after the exchange", work_name_removed, false, {}, 0,
       ReplaceResult::replaced, cut},
#endif
      {"another file is put under the work name during the cut", work_name_taken, false, {}, 0,
       ReplaceResult::unchanged, {{"f", uncut}, {"f.$$$", describe_regular_file(kPlanted)}}},
      {"no exchange on this file system: a plain rename", no_exchange, false, {}, 0,
       ReplaceResult::replaced, cut},
      {"no exchange, another file put over the work file before the rename",
       planted_before_plain_rename, false, {}, 0, ReplaceResult::left_apart,
       {{"f", describe_regular_file(kPlanted)}, {"f.bak", uncut}}},
      {"no exchange, another program saves over the backup before the rename",
       backup_saved_before_plain_rename, false, {}, 0, ReplaceResult::unchanged,
       {{"f", uncut}, {"f.bak", saved}}},
      {"the exchange fails", exchange_fails, false, {}, 0, ReplaceResult::unchanged, untouched},
      {"another program saves over the backup, then the exchange fails",
       backup_saved_then_exchange_fails, false, {}, 0, ReplaceResult::unchanged,
       {{"f", uncut}, {"f.bak", saved}}},
      {"a killed run's link is kept as the backup", real, true, {}, 0, ReplaceResult::replaced,
       cut},
      {"a killed run's link stays when the exchange fails", exchange_fails, true, {}, 0,
       ReplaceResult::unchanged, {{"f", uncut}, {"f.bak", uncut}}},
      {"no hard link: two moves", fallback, false, {}, 0, ReplaceResult::replaced, cut},
      {"no hard link, the first move fails", fallback, false, {1}, 0, ReplaceResult::unchanged,
       untouched},
      {"no hard link, the file is saved before the first move", fallback, false, {}, 1,
       ReplaceResult::unchanged, only_the_save},
      {"no hard link, the file is saved before the first move, which cannot be undone",
       fallback, false, {2}, 1, ReplaceResult::left_apart, {{"f.bak", saved}, {"f.$$$", body}}},
      {"no hard link, the second move fails", fallback, false, {2}, 0,
       ReplaceResult::rolled_back, untouched},
      {"no hard link, the second move and its undo fail", fallback, false, {2, 3}, 0,
       ReplaceResult::left_apart, {{"f.bak", uncut}, {"f.$$$", body}}},
      // Another program's file under the work name is never taken for the
      // body: seen before the last move, the file goes back; moved in its
      // place, it stays, and the cut is not reported.
      {"no hard link, another file put over the work file before the first move",
       planted_before_first_move, false, {}, 0, ReplaceResult::unchanged,
       {{"f", uncut}, {"f.$$$", describe_regular_file(kPlanted)}}},
      {"no hard link, another file put over the work file before the second move",
       planted_before_second_move, false, {}, 0, ReplaceResult::left_apart,
       {{"f", describe_regular_file(kPlanted)}, {"f.bak", uncut}}},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    directory = dir.path();
    write_file(dir / "f", kUncut);
    write_file(dir / "f.$$$", kBody);
    if (c.backup_linked) {
      link_backup(dir);
    }
    const CutFiles files = cut_files_in(dir);
    failing_moves = c.failing_moves;
    saving_move = c.saving_move;
    moves_made = 0;
    exchanges_made = 0;
    HeldFiles none_held;
    EXPECT_EQ(replace_with_backup(files, c.backup_linked, none_held, c.operations),
              c.result);
    EXPECT_EQ(list_directory(dir.path()), c.after);
    if (c.result == ReplaceResult::replaced) {
      // The backup is the very file that was read, not a copy of it.
      FileIdentity backup;
      EXPECT_TRUE(platform::identify_entry(files.directory, files.backup_name.c_str(), backup));
      EXPECT_TRUE(backup == files.input);
    }
  }
}

TEST(ReplaceWithBackup, AFileThatARenameGivesAnotherIdIsToldByItsOpenStream) {
  // On FAT and exFAT a rename to a longer name can give a file another id:
  // the id read when the file was opened names nothing once it is moved to
  // the backup name, but the stream still open on it follows it.
#ifdef _WIN32
  if (test_support::running_under_wine()) {
    GTEST_SKIP() << "Wine reads a volume serial of 0 through a handle whose file was renamed";
  }
#endif
  TempDir dir;
  directory = dir.path();
  write_file(dir / "f", kUncut);
  write_file(dir / "f.$$$", kBody);
  write_file(dir / "gone", "");
  CutFiles files = cut_files_in(dir);
  // The id of another file, as the one read before the rename is now.
  ASSERT_TRUE(platform::identify_entry(files.directory, "gone", files.input));
  HeldFiles held;
  held.input = std::fopen((dir / "f").c_str(), "rb");
  ASSERT_NE(held.input, nullptr);
  failing_moves = {};
  moves_made = 0;
  saving_move = 0;
  EXPECT_EQ(replace_with_backup(files, false, held,
                                {link_unavailable, platform::exchange_entries, move_on_request}),
            ReplaceResult::replaced);
  const Listing cut{{"f", describe_regular_file(kBody)},
                    {"f.bak", describe_regular_file(kUncut)},
                    {"gone", describe_regular_file("")}};
  EXPECT_EQ(list_directory(dir.path()), cut);
}

TEST(ReplaceWithBackup, RemovesOnlyItsOwnWorkFile) {
  // Another program's file under the work name after a failed move stays.
  TempDir dir;
  TempDir elsewhere;
  directory = dir.path();
  write_file(dir / "f", kUncut);
  write_file(dir / "f.$$$", kBody);
  const CutFiles files = cut_files_in(dir);
  // Moved away rather than removed, so that the new file cannot be given
  // the freed number of this run's work file.
  ASSERT_EQ(std::rename((dir / files.work_name.c_str()).c_str(), (elsewhere / "work").c_str()), 0);
  write_file(dir / files.work_name.c_str(), "not this run's");
  failing_moves = {1};
  moves_made = 0;
  saving_move = 0;
  HeldFiles none_held;
  EXPECT_EQ(replace_with_backup(files, false, none_held,
                                {link_unavailable, platform::exchange_entries, move_on_request}),
            ReplaceResult::unchanged);
  const Listing expected{{"f", describe_regular_file(kUncut)},
                         {"f.$$$", describe_regular_file("not this run's")}};
  EXPECT_EQ(list_directory(dir.path()), expected);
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
      ASSERT_TRUE(platform::identify_target(Directory(elsewhere.path()), "f", files.input));
    }
    std::FILE* live_work_file = nullptr;
    if (c.work_file_held) {
      write_file(dir / "f.$$$", kOtherBackup);
      live_work_file = std::fopen((dir / "f.$$$").c_str(), "rb");
      ASSERT_NE(live_work_file, nullptr);
      ASSERT_EQ(platform::try_lock_exclusive(live_work_file), platform::LockResult::locked);
    }
    EXPECT_EQ(probe_backup(files), c.result);
    if (live_work_file != nullptr) {
      std::fclose(live_work_file);
    }
    EXPECT_EQ(list_directory(dir.path()), c.after);
  }
}

}  // namespace
