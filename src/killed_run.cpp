#include "killed_run.h"

#include <string_view>

#include "leftover.h"

namespace {

// The body the file under the backup name announces.
bool read_backups_body(const CutFiles& files, TopHeader& header, std::string_view& body) {
  std::FILE* uncut = nullptr;
  platform::FileIdentity identity;
  if (platform::open_regular_file(files.directory, files.backup_name.c_str(), uncut, identity) !=
      platform::OpenFileResult::opened) {
    return false;
  }
  header = read_top_header(uncut);
  const bool read = std::ferror(uncut) == 0 && read_body(uncut, header.last_index_kept, body);
  static_cast<void>(std::fclose(uncut));
  return read;
}

}  // namespace

bool finish_two_moves(const CutFiles& files, TopHeader& header) {
  std::string_view body;
  if (platform::entry_state(files.directory, files.name.c_str()) != platform::EntryState::missing ||
      !read_backups_body(files, header, body)) {
    return false;
  }
  const char* work_name = files.work_name.c_str();
  bool finished = false;
  {
    // Closed before the directory is synced, as every file of a run is.
    const LeftoverLook look(files.directory, work_name);
    const platform::Leftover& work = look.found;
    finished = work.kind == platform::LeftoverKind::readable && work.names == 1 &&
               work.size == body.size() && is_whole_body(work.stream, body) &&
               platform::leftover_unchanged(files.directory, work_name, work) &&
               platform::move_no_replace(files.directory, work_name, files.name.c_str());
  }
  if (finished) {
    platform::sync_directory(files.directory);
  }
  return finished;
}
