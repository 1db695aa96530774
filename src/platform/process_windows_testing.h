// The part of process_windows.cpp that its tests call directly, to reach
// what a real run under Wine cannot show: a console event that comes while
// interrupts are held.
#pragma once

namespace platform::windows {

// The console control handler that hold_interrupts installs. While
// interrupts are held it returns only once release_interrupts lets go (which
// ends the process when an event came); it returns false, so that an event
// that came too late to be held gets the default handling.
bool hold_console_event(unsigned long event);

}  // namespace platform::windows
