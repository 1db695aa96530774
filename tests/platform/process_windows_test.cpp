// Interrupts held by the Windows platform layer: every console event waits
// for the release, which then ends the process as the event would have.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/process.h"
#include "platform/process_windows_testing.h"
#include "support/runs.h"

namespace {

// Holds interrupts and hands event to the handler on a thread of its own,
// as Windows does; releases them once the handler has had ample time to
// return. Ends the process with 2 if the handler returned while held, and
// with 3 if the release returned after the event.
[[noreturn]] void console_event_while_held(DWORD event) {
  platform::hold_interrupts();
  std::atomic<bool> returned{false};
  std::thread handler([&returned, event] {
    static_cast<void>(platform::windows::hold_console_event(event));
    returned = true;
  });
  ::Sleep(300);
  if (returned) {
    std::_Exit(2);
  }
  platform::release_interrupts();
  std::_Exit(3);
}

TEST(HoldInterrupts, EveryConsoleEventWaitsForTheReleaseWhichThenEndsTheProcess) {
  for (const DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    EXPECT_EXIT(console_event_while_held(event),
                ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "")
        << "event " << event;
  }
}

// A real Ctrl-C, on a console of this process's own.
[[noreturn]] void control_c_while_held() {
  ::FreeConsole();
  if (::AllocConsole() == 0 || ::SetConsoleCtrlHandler(nullptr, FALSE) == 0) {
    std::_Exit(4);
  }
  platform::hold_interrupts();
  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
    std::_Exit(5);
  }
  ::Sleep(300);
  std::fputs("still cutting\n", stderr);
  platform::release_interrupts();
  std::_Exit(3);
}

TEST(HoldInterrupts, ControlCTakesEffectWhenReleased) {
  EXPECT_EXIT(control_c_while_held(),
              ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "still cutting");
}

TEST(HoldInterrupts, WithoutAnEventTheRunGoesOnAndAnEventAfterTheReleaseIsNotHeld) {
  platform::hold_interrupts();
  platform::release_interrupts();
  // Its handler may start just before the release and only look after it.
  std::atomic<bool> returned{false};
  std::atomic<bool> passed_on{false};
  std::thread handler([&returned, &passed_on] {
    passed_on = !platform::windows::hold_console_event(CTRL_CLOSE_EVENT);
    returned = true;
  });
  EXPECT_TRUE(test_support::wait_until([&returned] { return returned.load(); }, 5000))
      << "the handler still waits after the release";
  if (returned) {
    handler.join();
  } else {
    handler.detach();
  }
  EXPECT_TRUE(passed_on) << "the default handling must end the process";
}

}  // namespace
