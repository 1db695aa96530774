// The rule the sweeps hold over what a run stopped anywhere left in a
// directory, and what a rerun must then do (POSIX).
#pragma once

#include <set>
#include <string>

#include "support/files.h"
#include "support/runs.h"

namespace test_support {

// The rule every sweep holds over what a run on "f" left in a directory,
// wherever it was stopped (killed, failed, cut off by a power loss, or
// crossed by another program): "f" holds a whole file, the uncut file or
// the body; "f.bak", where there is one, holds the uncut file; the body is
// never under the name without a backup; and no entry is there but these
// and the extra names. Bytes are compared, not modes, which some file
// systems do not keep.
struct WholeFileRule {
  std::string uncut;
  std::string body;
  std::set<std::string> extra_names;
  // Where no hard link can be made, the one state between the two moves.
  bool name_may_be_missing = false;
  // What another program put under the name or the backup name (a save,
  // say), by list_directory's description: never vorna's to replace.
  std::set<std::string> others = {};
};
// What in left breaks the rule, or empty.
std::string whole_file_fault(const Listing& left, const WholeFileRule& rule);
// True where description (of list_directory) is of a regular file holding
// bytes, whatever its mode.
bool holds(const std::string& description, const std::string& bytes);

// After such a state, a rerun of vorna finishes the cut: where the name
// held the body already it is refused by the backup (status 1, the backup
// message), otherwise it cuts (status 0, no message); the directory then
// holds cut. What is wrong, or empty.
std::string rerun_fault(bool name_held_body, const RunResult& rerun, const Listing& after,
                        const Listing& cut);

}  // namespace test_support
