// What one run works on: the directory it opened, the names of the cut in
// it and the identities of its two files.
#pragma once

#include <string_view>

#include "platform/directory.h"
#include "platform/open_file.h"

// The names a run makes beside the file's own NAME: the work file that
// receives the body, the backup that keeps the uncut file, and the aside
// name where a name goes on its way to being removed.
inline constexpr std::string_view kWorkSuffix = ".$$$";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kAsideSuffix = ".$$-";

// The directory and the names of one cut in it (entries, without a
// directory part), and the two files behind them.
struct CutFiles {
  // Opens the directory part as platform::Directory does; the names are
  // empty until set.
  explicit CutFiles(std::string_view directory_part) : directory(directory_part) {}

  platform::Directory directory;
  platform::Name name;
  platform::Name work_name;
  platform::Name backup_name;
  // NAME.$$-: where a name goes on its way to being removed, so that what is
  // removed is the file proven, never one renamed over the name meanwhile.
  platform::Name aside_name;
  platform::FileIdentity input;  // the file that was opened and read
  platform::FileIdentity work;   // this run's work file
};

// Sets the four names from entry, the last component of the name given:
// NAME is the name the directory holds for it (platform::name_in_directory),
// or, where it finds nothing, the name whose backup the directory holds,
// as a run killed between its two moves leaves it. False where the names
// would be longer than any the system takes, or nothing is found.
bool name_cut_files(CutFiles& files, std::string_view entry);
