// Names as the Windows platform layer finds and hands them on: an entry's own
// name in its folder whatever happens between its looks, and a long name's form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/directory.h"
#include "platform/directory_windows_testing.h"
#include "platform/names_windows.h"
#include "support/files.h"

using platform::Directory;
using test_support::TempDir;
using test_support::write_file;

namespace {

std::filesystem::path native(const std::string& path) { return std::filesystem::u8path(path); }

// What another run or program does to f in the instant a name is looked
// up: nothing, a save over it (a new file renamed over the name), or a
// move away and, for a save that is not atomic, back.
enum class NameChange { none, saved_over, moved_away, moved_away_and_back, moved_away_back };
std::string folder_of_the_change;
NameChange change_made = NameChange::none;
int change_at_step = -1;

// Makes the change once, at its step of the first look; a move back comes
// at the step after, of this look or the next.
void change_the_name(int step) {
  const std::string& dir = folder_of_the_change;
  if (change_made == NameChange::moved_away_back) {
    std::filesystem::rename(native(dir + "/away"), native(dir + "/f"));
    change_made = NameChange::none;
    return;
  }
  if (step != change_at_step) {
    return;
  }
  const NameChange change = change_made;
  change_made = NameChange::none;
  switch (change) {
    case NameChange::none:
    case NameChange::moved_away_back:
      break;
    case NameChange::saved_over:
      write_file(dir + "/saved", "another program's save");
      std::filesystem::rename(native(dir + "/saved"), native(dir + "/f"));
      break;
    case NameChange::moved_away:
      std::filesystem::rename(native(dir + "/f"), native(dir + "/away"));
      break;
    case NameChange::moved_away_and_back:
      std::filesystem::rename(native(dir + "/f"), native(dir + "/away"));
      change_made = NameChange::moved_away_back;
      break;
  }
}

TEST(NameInDirectory, AnotherSpellingIsNeverTakenForTheNameWhateverHappensBetweenItsLooks) {
  // The backup and work names are made from the name found: a spelling of
  // the argument's own (f with a trailing space or dot, F) would give the
  // file a second backup name, and a second cut. At each step of the look,
  // the file is saved over, moved away, or moved away and back; the name
  // found is always the entry's own, or none at all.
  const char* const aliases[] = {"f", "f ", "f.", "F"};
  const NameChange changes[] = {NameChange::none, NameChange::saved_over, NameChange::moved_away,
                                NameChange::moved_away_and_back};
  for (const char* alias : aliases) {
    for (const NameChange change : changes) {
      for (int step = 0; step <= 2; ++step) {
        SCOPED_TRACE(std::string("\"") + alias + "\", change " +
                     std::to_string(static_cast<int>(change)) + " at step " + std::to_string(step));
        TempDir dir;
        write_file(dir / "f", "the file");
        folder_of_the_change = dir.path();
        change_made = change;
        change_at_step = step;
        platform::Name name;
        const Directory in(dir.path());
        const bool found =
            platform::windows::name_in_directory_pausing(in, alias, name, change_the_name);
        if (found) {
          EXPECT_EQ(name.view(), "f");
        }
        EXPECT_TRUE(found || change == NameChange::moved_away) << "the file was there to find";
      }
    }
  }
}

TEST(NameInDirectory, TheFoldersOwnNameIsNeverTakenForAnEntryInIt) {
  // A search for "." or ".." finds the name of the folder itself, or of its
  // parent; an entry of that name in the folder is another file, which a
  // run given "." must never cut.
  TempDir dir;
  const std::filesystem::path parent = native(dir.path());
  const std::string inner = dir / "inner";
  std::filesystem::create_directory(native(inner));
  write_file(inner + "/inner", "a file named as its folder");
  write_file(inner + "/" + parent.filename().u8string(), "a file named as the folder's parent");
  for (const char* given : {".", ".."}) {
    SCOPED_TRACE(given);
    platform::Name name;
    EXPECT_FALSE(platform::name_in_directory(Directory(inner), given, name)) << name.view();
  }
}

TEST(SystemName, ANameTooLongForThePlainFormGetsTheLongFormOfItsFullPath) {
  const std::wstring folder(150, L'a');
  const std::wstring other(150, L'b');
  const struct {
    std::wstring name;
    std::wstring expected;
  } cases[] = {
      {L"f", L"f"},
      {L"C:/short/../f", L"C:/short/../f"},
      {L"C:/" + folder + L"/" + other + L"/f", L"\\\\?\\C:\\" + folder + L"\\" + other + L"\\f"},
      {L"C:\\" + folder + L"\\.\\x\\..\\" + other + L"\\f.$$$",
       L"\\\\?\\C:\\" + folder + L"\\" + other + L"\\f.$$$"},
      {L"\\\\server\\share\\" + folder + L"\\" + other + L"\\f",
       L"\\\\?\\UNC\\server\\share\\" + folder + L"\\" + other + L"\\f"},
      {L"\\\\?\\C:\\" + folder + L"\\..\\" + other, L"\\\\?\\C:\\" + folder + L"\\..\\" + other},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(platform::windows::system_name(c.name) == c.expected)
        << std::filesystem::path(c.name).u8string();
  }
}

}  // namespace
