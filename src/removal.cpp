/*
 * Moves the name aside without replacing, compares the file found there with the expected identity
 * or with the backup's, then removes only the aside name or moves the file back.
 */
#include "removal.h"

Removal remove_proven(const CutFiles& files, const char* name,
                      const platform::FileIdentity* expected,
                      platform::FileIdentity* removed_file) {
  const char* aside = files.aside_name.c_str();
  if (!platform::move_no_replace(files.directory, name, aside)) {
    // A failed move is told apart by looking again: an empty name counts as missing, anything else
    // as failed.
    return platform::entry_state(files.directory, name) == platform::EntryState::missing
               ? Removal::missing
               : Removal::failed;
  }
  platform::FileIdentity found;
  platform::FileIdentity backup;
  const bool proven =
      platform::identify_entry(files.directory, aside, found) &&
      (expected != nullptr
           ? found == *expected
           : platform::identify_entry(files.directory, files.backup_name.c_str(), backup) &&
                 found == backup);
  if (proven) {
    if (removed_file != nullptr) {
      *removed_file = found;
    }
    return platform::remove_entry(files.directory, aside) ? Removal::removed : Removal::failed;
  }
  // Moving back never replaces, so a file placed under the name meanwhile keeps it.
  return platform::move_no_replace(files.directory, aside, name) ? Removal::other_file
                                                                 : Removal::left_aside;
}
