// Removing a name only while it holds the file proven. A removal by name
// alone would take whatever another program renamed over the name in the
// instant after the last look, so the name is first moved aside (to
// NAME.$$-, never replacing), the file under the aside name is looked at,
// and only that name is removed.
#pragma once

#include "cut_files.h"
#include "platform.h"

enum class Removal {
  removed,     // the name held the file proven and is gone
  missing,     // nothing was under the name
  other_file,  // the name held another file, which is back under it
  left_aside,  // another file, which could not be put back because the name
               // was taken meanwhile: it stays under the aside name
  failed,      // the name could not be moved aside, or the aside name not
               // removed; nothing is lost
};

// Removes name when it holds the file expected; with expected null, when
// it holds the file under the backup name, looked at once name is aside.
// A run killed in between leaves the file under the aside name, where the
// next run finds it (clear_aside_name). removed_file, where given, is set
// to the identity of the file removed.
Removal remove_proven(const CutFiles& files, const char* name,
                      const platform::FileIdentity* expected,
                      platform::FileIdentity* removed_file = nullptr);
