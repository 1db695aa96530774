// The run as a process: its arguments, its standard streams, memory running
// out, console events held while names change, and what it writes on a
// console.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "platform/names_windows.h"
#include "platform/process.h"
#include "platform/process_windows_testing.h"

namespace platform {

Arguments command_arguments(int /*argc*/, char* /*argv*/[]) {
  // The narrow argv has already lost every character outside the ANSI code
  // page; the wide command line has not. Held until the run ends.
  static std::vector<std::string> utf8;
  static std::vector<const char*> values;
  int count = 0;
  LPWSTR* wide_arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_arguments == nullptr) {
    return {};
  }
  for (int i = 1; i < count; ++i) {
    utf8.push_back(windows::to_utf8(wide_arguments[i]));
  }
  static_cast<void>(::LocalFree(wide_arguments));
  values.reserve(utf8.size());
  std::transform(utf8.begin(), utf8.end(), std::back_inserter(values),
                 [](const std::string& argument) { return argument.c_str(); });
  return {values.data(), values.size()};
}

bool keep_standard_streams_open() {
  // A console program's standard handles are never reused by a file it opens.
  return true;
}

void end_run_when_memory_runs_out(void (*end_run)()) {
  // The command's arguments, every whole name handed to Windows and the
  // named streams are held in the standard library's strings and vectors;
  // write_on_terminal, which end_run's message may go through, takes none.
  static_cast<void>(std::set_new_handler(end_run));
}

void ignore_write_signals() {
  // A closed pipe or a full disk fails the write with an error; no signal.
}

namespace {

// The first console event that came while interrupts were held, plus one;
// 0 while none came.
volatile LONG held_event = 0;
// Set, with release_event, once release_interrupts lets go.
volatile LONG interrupts_released = 1;
HANDLE release_event = nullptr;

BOOL WINAPI hold_control_event(DWORD event) {
  return windows::hold_console_event(event) ? TRUE : FALSE;
}

}  // namespace

namespace windows {

bool hold_console_event(unsigned long event) {
  // The first event decides how the process ends.
  static_cast<void>(::InterlockedCompareExchange(&held_event, static_cast<LONG>(event) + 1, 0));
  // Runs on a thread of its own. Windows ends the process as soon as a
  // close, logoff or shutdown handler returns (or after some seconds, far
  // longer than a cut takes), so every event waits here for the release;
  // the polling is only for want of an event object.
  while (::InterlockedCompareExchange(&interrupts_released, 0, 0) == 0 &&
         ::WaitForSingleObject(release_event, INFINITE) != WAIT_OBJECT_0) {
    ::Sleep(10);
  }
  return false;
}

}  // namespace windows

void hold_interrupts() {
  if (release_event == nullptr) {
    release_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  static_cast<void>(::InterlockedExchange(&held_event, 0));
  static_cast<void>(::InterlockedExchange(&interrupts_released, 0));
  if (release_event != nullptr) {
    static_cast<void>(::ResetEvent(release_event));
  }
  static_cast<void>(::SetConsoleCtrlHandler(hold_control_event, TRUE));
}

void release_interrupts() {
  if (::InterlockedCompareExchange(&held_event, 0, 0) != 0) {
    // What the default handler would have done when the event came. Its
    // handler is still waiting, so Windows cannot end the process first.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  // Let go before the handler is removed: the removal waits for a handler
  // that is running. An event that comes from here on is passed on to the
  // default handling, as if it had come after the release.
  static_cast<void>(::InterlockedExchange(&interrupts_released, 1));
  if (release_event != nullptr) {
    static_cast<void>(::SetEvent(release_event));
  }
  static_cast<void>(::SetConsoleCtrlHandler(hold_control_event, FALSE));
}

bool write_on_terminal(std::string_view utf8_text) {
  // A console shows wide characters whatever its code page; a pipe or a
  // file (GetConsoleMode fails there) gets the Shift JIS bytes instead.
  HANDLE console = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || console == nullptr ||
      ::GetConsoleMode(console, &mode) == 0) {
    return false;
  }
  // In buffers of its own, not from the heap: this writes the message of a
  // run that ends for want of memory. Every message fits many times over; a
  // text that does not, or is not UTF-8, is left to the caller.
  constexpr std::size_t kRoom = 512;
  if (utf8_text.size() > kRoom) {
    return false;
  }
  wchar_t wide[kRoom];
  int length = 0;
  if (!utf8_text.empty()) {
    length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_text.data(),
                              static_cast<int>(utf8_text.size()), wide, static_cast<int>(kRoom));
    if (length <= 0) {
      return false;
    }
  }
  wchar_t text[2 * kRoom];
  DWORD text_length = 0;
  for (int i = 0; i < length; ++i) {
    if (wide[i] == L'\n') {
      text[text_length++] = L'\r';
    }
    text[text_length++] = wide[i];
  }
  DWORD written = 0;
  static_cast<void>(::WriteConsoleW(console, text, text_length, &written, nullptr));
  return true;
}

}  // namespace platform
