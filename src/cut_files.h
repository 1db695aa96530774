// What one run works on: the directory it opened and the names and files
// of the cut in it.
#pragma once

#include <string_view>

#include "platform.h"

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
