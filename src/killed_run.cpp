/*
 * Finishes a run killed between its two moves: where nothing is under the name, the uncut file's
 * header and body are read from the backup name, and the work name's leftover is moved to the name
 * only once it is proven to be exactly that body. The move never replaces, and the directory is
 * synced after both files are closed.
 */
#include "killed_run.h"

#include <string_view>

#include "leftover.h"
#include "platform/leftover_look.h"
#include "platform/moves.h"

namespace {

// The body the uncut file announces.
bool read_backups_body(std::FILE* uncut, TopHeader& header, std::string_view& body) {
  // The header gives the last index kept, which bounds the body; a stream error while reading it
  // fails before any body is read.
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
    const platform::OpenedFile backup =
        platform::open_regular_file(files.directory, files.backup_name.c_str());
    std::string_view body;
    if (backup.result != platform::OpenFileResult::opened ||
        !read_backups_body(backup.file.stream(), header, body)) {
      return Finished::not_a_killed_run;
    }
    const platform::Leftover work = platform::look_at_leftover(files.directory, work_name);
    // Each check short-circuits the next; leftover_unchanged comes right before the move, so the
    // file moved is the one just proven.
    finished = work.kind == platform::LeftoverKind::readable && work.names == 1 &&
               work.size == body.size() &&
               platform::owned_as_work_file(files.directory, work.file.stream(),
                                            files.backup_name.c_str(), backup.file.stream()) &&
               is_whole_body(work.file.stream(), body) &&
               platform::leftover_unchanged(files.directory, work_name, work) &&
               platform::move_no_replace(files.directory, work_name, files.name.c_str()) ==
                   platform::MoveResult::moved;
  }
  if (!finished) {
    return Finished::not_a_killed_run;
  }
  // The files are already closed here, as the block above ended.
  return platform::sync_directory(files.directory) ? Finished::finished : Finished::not_synced;
}
