// The process around a run: its arguments, the standard streams, signals
// and the terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The command's arguments after the program's own name, as the byte strings
// that the other calls here take as file names. Windows gives them in
// UTF-8, held until the run ends.
struct Arguments {
  const char* const* values = nullptr;
  std::size_t count = 0;
};
Arguments command_arguments(int argc, char* argv[]);

// Makes sure standard input, output and error are open (on the null device
// where they were closed, or else on something no write can reach), so
// that no file vorna opens can take their place and receive the report line
// or a message. False when one of them could not be filled.
bool keep_standard_streams_open();

// Where the calls here take memory from the heap in a way that cannot
// report its failure, a failed allocation calls end_run, which must not
// return, instead of ending the run with no message. That is Windows only:
// the whole name of every entry handed to the system (at any step, the
// moves included) and the listing and copying of the named streams. On
// POSIX the only memory taken is the C library's for its streams, whose
// failure an open reports as any other. write_on_terminal takes none, so
// that end_run may write its message through it.
void end_run_when_memory_runs_out(void (*end_run)());

// A report line that cannot be written, or a work file that meets a
// file-size limit, must fail a write rather than kill the run.
void ignore_write_signals();

// Between these two calls the interrupt signals (or console control events)
// are held; they take effect when released.
void hold_interrupts();
void release_interrupts();

// Writes utf8_text (ending in a line feed) to standard error when that is a
// terminal a person reads, in the form it shows: on POSIX a terminal whose
// character set, from the locale, is UTF-8 (the locale's LC_CTYPE is set as
// a side effect); on Windows any console, through its wide-character output.
// False, with nothing written, anywhere else: a pipe, a file, another
// character set (and on Windows text over 512 bytes or not UTF-8).
bool write_on_terminal(std::string_view utf8_text);

}  // namespace platform
