#include "cut_files.h"

#include <algorithm>

namespace {

// Whether name ends in suffix, in any case of its ASCII letters: the
// spelling a case-blind directory holds may be the backup's in capitals.
bool ends_in_any_case(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
           return lower(a) == lower(b);
         });
}

// Where nothing is under entry, a run killed or paused between its two
// moves has the file under the backup name, whose own name, less its
// suffix, gives the file's. The backup and work names hold the names
// looked at until they are set: no room on the stack for two more.
bool name_from_backup(CutFiles& files, std::string_view entry) {
  platform::Name& backup_given = files.backup_name;
  platform::Name& backup_own = files.work_name;
  if (!backup_given.assign(entry, kBackupSuffix) ||
      !platform::name_in_directory(files.directory, backup_given.view(), backup_own) ||
      !ends_in_any_case(backup_own.view(), kBackupSuffix)) {
    return false;
  }
  const std::string_view own = backup_own.view();
  return files.name.assign(own.substr(0, own.size() - kBackupSuffix.size()));
}

}  // namespace

bool name_cut_files(CutFiles& files, std::string_view entry) {
  if (!platform::name_in_directory(files.directory, entry, files.name) &&
      !name_from_backup(files, entry)) {
    return false;
  }
  const std::string_view name = files.name.view();
  return files.work_name.assign(name, kWorkSuffix) &&
         files.backup_name.assign(name, kBackupSuffix) &&
         files.aside_name.assign(name, kAsideSuffix);
}
