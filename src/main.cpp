// vorna: cuts the 4-byte top header off a file in place, keeping the uncut
// file beside it as NAME.bak. run() below is the run, step by step. Exit
// status 0 after a completed cut; 1, with one message, after any refusal or
// failure; an interrupt's own status where one ends the run.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "cut_files.h"
#include "held_files.h"
#include "killed_run.h"
#include "leftover.h"
#include "messages.h"
#include "open_for_cut.h"
#include "platform/directory.h"
#include "platform/moves.h"
#include "platform/process.h"
#include "replace.h"
#include "top_header.h"
#include "work_file.h"

namespace {

using messages::Message;

int fail_with(Message message) {
  messages::write_message(message);
  return 1;
}

// From the copy (where the work file is not filled yet) to the end of the
// moves, which runs with interrupts held so that it is never left half
// done. Gives the message a failure ends with, none after a cut: it is
// written once interrupts are let go, so that a reader who stops reading
// standard error cannot hold them either.
std::optional<Message> copy_and_replace(HeldFiles& held, bool filled, const CutFiles& files,
                                        std::string_view body, bool backup_linked) {
  if (!filled && !fill_work_file(body, held.input.stream(), held.work.stream())) {
    remove_work_file(files);
    return Message::cannot_write;
  }
  const ReplaceResult replaced = replace_with_backup(files, backup_linked, held);
  // Synced already; closing them only ends this run's hold on them. The
  // input goes before the directory is synced: a file system through FUSE
  // keeps a file renamed over while open under a hidden name until it is
  // closed, and a power cut would keep that name for good.
  held.work.close();
  held.input.close();
  const bool synced = platform::sync_directory(files.directory);
  if (replaced != ReplaceResult::replaced) {
    return Message::cannot_replace;
  }
  // The names show the cut, but it may not last: never status 0.
  if (!synced) {
    return Message::cannot_write;
  }
  return std::nullopt;
}

int cut_in_place(HeldFiles& held, CutFiles& files, bool backup_linked) {
  // Read before anything is made, so that a killed run's work file can be
  // told by its bytes, and a file that cannot be read leaves nothing behind.
  std::FILE* input = held.input.stream();
  const TopHeader header = read_top_header(input);
  if (std::ferror(input) != 0) {
    return fail_with(Message::cannot_read);
  }
  std::string_view body;
  if (!read_body(input, header.last_index_kept, body)) {
    // The header was read, so it is reported, as on every run that gets
    // that far.
    report_top_header(header);
    return fail_with(Message::cannot_read);
  }
  if (!clear_aside_name(files, body, input)) {
    return fail_with(Message::cannot_write);
  }
  const WorkFileResult made = make_work_file(files, body, held);
  switch (made) {
    case WorkFileResult::made_filled:
    case WorkFileResult::made_empty:
      break;
    case WorkFileResult::fill_failed:
      report_top_header(header);
      return fail_with(Message::cannot_write);
    case WorkFileResult::cannot_make:
      return fail_with(Message::cannot_write);
  }

  // Written before interrupts are held: a reader that stops reading may
  // keep this line waiting, but not the signals that end vorna. A run ended
  // here leaves a work file, empty or whole, that no live run holds, which
  // the next run removes.
  report_top_header(header);

  platform::hold_interrupts();
  const std::optional<Message> failure =
      copy_and_replace(held, made == WorkFileResult::made_filled, files, body, backup_linked);
  platform::release_interrupts();
  return failure ? fail_with(*failure) : 0;
}

int run(const platform::Arguments& arguments) {
  if (arguments.count != 1) {
    return fail_with(Message::usage);
  }
  const platform::SplitName split = platform::split_file_name(arguments.values[0]);
  // Outside the stack: four names of up to an entry's length would take
  // more of it than the smallest program needs. Never destroyed, so that no
  // exit handler is registered for it: the process's end closes the
  // directory.
  alignas(CutFiles) static unsigned char files_storage[sizeof(CutFiles)];
  CutFiles& files = *new (files_storage) CutFiles(split.directory);
  // A directory that cannot be opened, or a name longer than any the
  // system takes, leaves no file to read.
  if (!files.directory.is_open() || !name_cut_files(files, split.entry)) {
    return fail_with(Message::cannot_read);
  }

  // The lock is held until the moves are done: a second run on the same
  // file waits here, then meets this run's backup.
  HeldFiles held;
  switch (open_for_cut(files, held.input)) {
    case OpenForCut::opened:
      break;
    case OpenForCut::cannot_read: {
      // Nothing to read may be a run killed between its two moves, which
      // this run then finishes.
      TopHeader header{};
      switch (finish_two_moves(files, header)) {
        case Finished::not_a_killed_run:
          return fail_with(Message::cannot_read);
        case Finished::finished:
          report_top_header(header);
          return 0;
        case Finished::not_synced:
          report_top_header(header);
          return fail_with(Message::cannot_write);
      }
      return fail_with(Message::cannot_read);
    }
    case OpenForCut::wait_ran_out:
      return fail_with(Message::cannot_write);
  }
  const ProbeResult probe = probe_backup(files);
  if (probe == ProbeResult::backup_exists) {
    return fail_with(Message::backup_exists);
  }
  // A link this user could not remove again must never be made.
  if (!platform::can_be_replaced(files.directory, files.name.c_str(), files.input,
                                 held.input.stream())) {
    return fail_with(Message::cannot_replace);
  }
  return cut_in_place(held, files, probe == ProbeResult::killed_run_link);
}

// Called where the platform's calls take memory from the heap and it runs
// out: only on Windows, where every call that names a file builds its
// system name on the heap, and the named streams are copied through it.
// The run ends where it stands, as a run killed there would, and the next
// run removes its work file or finishes its moves as it does a killed
// run's. Ending rather than throwing: under a tight memory limit there may
// be no memory left to throw with either.
[[noreturn]] void refuse_for_want_of_memory() {
  messages::write_message(messages::Message::cannot_write);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!platform::keep_standard_streams_open()) {
    // Any file vorna opened could take the place of standard output.
    messages::write_message(messages::Message::cannot_write);
    return 1;
  }
  platform::ignore_write_signals();
  platform::end_run_when_memory_runs_out(refuse_for_want_of_memory);
  return run(platform::command_arguments(argc, argv));
}
