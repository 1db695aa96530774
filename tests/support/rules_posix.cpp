// The sweeps' rule over what a stopped run left, and over a rerun.
#include "expected_messages.h"
#include "support/rules.h"

namespace test_support {

bool holds(const std::string& description, const std::string& bytes) {
  // "MODE file SIZE bytes: ...": all but the mode.
  const std::string content = describe_regular_file(bytes);
  // The first space ends the mode, so "644 file 2 bytes: ..." and the mode-free reference are
  // compared from " file" onward; a description with no space, or of a link or directory, never
  // matches.
  const std::string::size_type after_mode = description.find(' ');
  return after_mode != std::string::npos &&
         description.compare(after_mode, std::string::npos, content, content.find(' ')) == 0;
}

std::string whole_file_fault(const Listing& left, const WholeFileRule& rule) {
  // Stray entries are checked first, so a directory with both a stray name and a wrong "f" reports
  // the stray one.
  for (const auto& entry : left) {
    if (entry.first != "f" && entry.first != "f.bak" && rule.extra_names.count(entry.first) == 0) {
      return "an entry of no one's: " + entry.first;
    }
  }
  const auto name = left.find("f");
  const auto backup = left.find("f.bak");
  if (name == left.end()) {
    if (!rule.name_may_be_missing) {
      return "the name is missing";
    }
    // Between the two moves: the uncut file is already the backup.
    return backup != left.end() && holds(backup->second, rule.uncut)
               ? ""
               : "the name is missing and the backup is not the uncut file";
  }
  // others is matched against the whole description, mode included, unlike holds.
  if (!holds(name->second, rule.uncut) && !holds(name->second, rule.body) &&
      rule.others.count(name->second) == 0) {
    return "the name holds neither the uncut file nor the body";
  }
  if (backup != left.end() && !holds(backup->second, rule.uncut) &&
      rule.others.count(backup->second) == 0) {
    return "the backup is not the uncut file";
  }
  // Example: {"f": body} alone fails here, while {"f": body, "f.bak": uncut} passes every check.
  if (backup == left.end() && holds(name->second, rule.body)) {
    return "the body is under the name without a backup: the uncut file is lost";
  }
  return "";
}

std::string rerun_fault(bool name_held_body, const RunResult& rerun, const Listing& after,
                        const Listing& cut) {
  const int status = name_held_body ? 1 : 0;
  const std::string message = name_held_body ? expected::kBackupExists : "";
  if (rerun.exit_status != status || rerun.err != message) {
    return "a rerun exits with " + std::to_string(rerun.exit_status) + " (not " +
           std::to_string(status) + "), writing \"" + rerun.err + "\"";
  }
  // Whole listings are compared here, so modes count, unlike in whole_file_fault.
  return after == cut ? "" : "a rerun does not finish the cut";
}

}  // namespace test_support
