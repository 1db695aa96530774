#include "killed_run.h"

#include <string_view>

#include "leftover.h"

namespace {

// The uncut file under the backup name, open for reading, or null.
class Backup {
 public:
  explicit Backup(const CutFiles& files) {
    platform::FileIdentity identity;
    if (platform::open_regular_file(files.directory, files.backup_name.c_str(), stream, identity) !=
        platform::OpenFileResult::opened) {
      stream = nullptr;
    }
  }
  ~Backup() {
    if (stream != nullptr) {
      static_cast<void>(std::fclose(stream));
    }
  }
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  std::FILE* stream = nullptr;
};

// The body the uncut file announces.
bool read_backups_body(std::FILE* uncut, TopHeader& header, std::string_view& body) {
  header = read_top_header(uncut);
  return std::ferror(uncut) == 0 && read_body(uncut, header.last_index_kept, body);
}

}  // namespace

Finished finish_two_moves(const CutFiles& files, TopHeader& header) {
  if (platform::entry_state(files.directory, files.name.c_str()) != platform::EntryState::missing) {
    return Finished::not_a_killed_run;
  }
  const char* work_name = files.work_name.c_str();
  bool finished = false;
  {
    // Both closed before the directory is synced, as every file of a run is.
    const Backup backup(files);
    std::string_view body;
    if (backup.stream == nullptr || !read_backups_body(backup.stream, header, body)) {
      return Finished::not_a_killed_run;
    }
    const LeftoverLook look(files.directory, work_name);
    const platform::Leftover& work = look.found;
    finished = work.kind == platform::LeftoverKind::readable && work.names == 1 &&
               work.size == body.size() &&
               platform::owned_as_work_file(files.directory, work.stream, files.backup_name.c_str(),
                                            backup.stream) &&
               is_whole_body(work.stream, body) &&
               platform::leftover_unchanged(files.directory, work_name, work) &&
               platform::move_no_replace(files.directory, work_name, files.name.c_str());
  }
  if (!finished) {
    return Finished::not_a_killed_run;
  }
  return platform::sync_directory(files.directory) ? Finished::finished : Finished::not_synced;
}
