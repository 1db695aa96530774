// vorna: cuts the 4-byte top header off a file in place, keeping the uncut
// file beside it as NAME.bak.
//
// The run: check the argument; open the file and wait until no other run is
// cutting it; refuse if a backup exists; create the work file NAME.$$$; read
// the header and report it; copy the body into the work file; sync it and
// the file; link the file as NAME.bak and swap the work file into its name.
// Exit status 0 after a completed run, 1 after any refusal or failure, which
// always leaves the file where it was.

#include <cstdio>
#include <string>
#include <vector>

#include "backup.h"
#include "messages.h"
#include "platform.h"
#include "top_header.h"

namespace {

int fail_with(std::string_view message) {
  messages::write_message(message);
  return 1;
}

int discard_work_file(std::FILE* work, const CutFiles& files, std::string_view message) {
  // Removed while still open, so that this run holds it until it is gone;
  // the work file is thrown away, so how its closing went does not matter.
  remove_work_file(files);
  static_cast<void>(std::fclose(work));
  return fail_with(message);
}

// Everything from the work file's creation to the end of the moves, which
// runs with interrupts held so that it is never left half done.
int cut_in_place(std::FILE* input, CutFiles& files, bool backup_linked) {
  std::FILE* work = platform::create_work_file(files.work_name, files.input);
  if (work == nullptr) {
    return fail_with(messages::cannot_write);
  }
  if (!platform::identify_open_file(work, files.work)) {
    // Without its identity the work file cannot be told from another
    // program's file later; it was made exclusively just now, so it is ours.
    platform::remove_entry(files.work_name);
    static_cast<void>(std::fclose(work));
    return fail_with(messages::cannot_write);
  }

  const TopHeader header = read_top_header(input);
  if (std::ferror(input) != 0) {
    return discard_work_file(work, files, messages::cannot_read);
  }
  report_top_header(header);

  switch (copy_body(input, work, header.size)) {
    case CopyResult::complete:
      break;
    case CopyResult::read_failed:
      return discard_work_file(work, files, messages::cannot_read);
    case CopyResult::write_failed:
      return discard_work_file(work, files, messages::cannot_write);
  }

  // Every byte is written before the owner and mode are set, and the body
  // and the file it replaces are both on disk before either gets a new name.
  if (std::fflush(work) != 0 || !platform::copy_owner_and_mode(input, work) ||
      !platform::sync_to_disk(work) || !platform::sync_input(input)) {
    return discard_work_file(work, files, messages::cannot_write);
  }

  const ReplaceResult replaced = replace_with_backup(files, backup_linked, input);
  // Synced already; closing it only ends this run's hold on it.
  static_cast<void>(std::fclose(work));
  platform::sync_directory_of(files.name);
  if (replaced != ReplaceResult::replaced) {
    return fail_with(messages::cannot_replace);
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::keep_standard_streams_open();
  platform::ignore_write_signals();

  const std::vector<std::string> arguments = platform::command_arguments(argc, argv);
  if (arguments.size() != 1) {
    return fail_with(messages::usage);
  }
  CutFiles files;
  files.name = arguments.front();
  files.work_name = files.name + ".$$$";
  files.backup_name = files.name + ".bak";

  // The lock is held until the moves are done: a second run on the same
  // file waits here, then meets this run's backup.
  std::FILE* input = nullptr;
  switch (open_for_cut(files.name, input)) {
    case OpenResult::opened:
      break;
    case OpenResult::cannot_read:
      return fail_with(messages::cannot_read);
    case OpenResult::wait_ran_out:
      return fail_with(messages::cannot_write);
  }
  if (!platform::identify_open_file(input, files.input)) {
    return fail_with(messages::cannot_read);
  }
  const ProbeResult probe = probe_backup(files);
  if (probe == ProbeResult::backup_exists) {
    return 1;
  }

  platform::hold_interrupts();
  const int status = cut_in_place(input, files, probe == ProbeResult::killed_run_link);
  platform::release_interrupts();
  return status;
}
