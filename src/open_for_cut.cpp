#include "open_for_cut.h"

#include <chrono>
#include <utility>

#include "live_run.h"
#include "platform/locks.h"

namespace {

// A cut takes milliseconds, so a run that waits this long for another one
// has met something stuck. Measured on a clock no one can set back.
constexpr std::chrono::seconds kLongestWait{10};
// A name missing or changing under the open is looked at again this many
// times, a pause apart.
constexpr int kChangingNameLooks = 3;

// Another run is between its two moves where no hard link can be made: the
// name is missing for an instant, the file already under the backup name
// and that run's work file alive. Waited for like its lock.
bool in_two_move_window(const CutFiles& files) {
  return platform::entry_state(files.directory, files.name.c_str()) ==
             platform::EntryState::missing &&
         platform::entry_state(files.directory, files.backup_name.c_str()) !=
             platform::EntryState::missing &&
         held_by_live_run(files.directory, files.work_name.c_str());
}

}  // namespace

OpenForCut open_for_cut(CutFiles& files, platform::OpenFile& input) {
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  int changing_name_looks = 0;
  for (;;) {
    platform::OpenedFile opened = platform::open_regular_file(files.directory, files.name.c_str());
    switch (opened.result) {
      case platform::OpenFileResult::opened:
        if (platform::try_lock_exclusive(opened.file.stream()) !=
            platform::LockTry::held_elsewhere) {
          input = std::move(opened.file);
          files.input = opened.identity;
          return OpenForCut::opened;
        }
        opened.file.close();
        break;
      case platform::OpenFileResult::busy:
        // Held by another program as a lock would hold it.
        break;
      case platform::OpenFileResult::missing:
      case platform::OpenFileResult::changed:
        // A name may be missing, or hold another file than the one looked
        // at, only for an instant: between another run's two moves, or
        // while another run renames its body over it (a file system through
        // FUSE may not reopen a file renamed away). It is looked at again a
        // few times before the run gives up.
        if (!in_two_move_window(files) && ++changing_name_looks > kChangingNameLooks) {
          return OpenForCut::cannot_read;
        }
        break;
      case platform::OpenFileResult::not_regular:
      case platform::OpenFileResult::denied:
      case platform::OpenFileResult::failed:
        if (!in_two_move_window(files)) {
          return OpenForCut::cannot_read;
        }
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return OpenForCut::wait_ran_out;
    }
    platform::pause_briefly();
  }
}
