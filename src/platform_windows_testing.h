// The parts of src/platform_windows.cpp that its tests call directly, to
// reach what a real run under Wine cannot show: names too long for the
// plain form, the errors of file systems without hard links, and a console
// event that comes while interrupts are held.
#pragma once

#include <string>

#include "platform.h"

namespace platform::windows {

// The name handed to Windows' calls for a name as vorna builds it: the name
// itself, or, where its full path is too long for the plain form, that full
// path in the \\?\ form.
std::wstring system_name(const std::wstring& name);

// True for an identity that tells no file from another: a file id of all
// zeros or all ones, which some network shares give every file.
bool is_unknown(const FileIdentity& identity);

// What a failed CreateHardLinkW means, from the error it gave.
LinkResult link_failure(unsigned long error);

// The console control handler that hold_interrupts installs. While
// interrupts are held it returns only once release_interrupts lets go (which
// ends the process when an event came); it returns false, so that an event
// that came too late to be held gets the default handling.
bool hold_console_event(unsigned long event);

}  // namespace platform::windows
