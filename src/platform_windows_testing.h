// The parts of src/platform_windows.cpp that its tests call directly, to
// reach what a real run under Wine cannot show: names too long for the
// plain form, the errors of file systems without hard links, of a probe for
// deletion and of encryption refused, named streams that cannot be copied,
// and a console event that comes while interrupts are held.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace platform::windows {

// The name handed to Windows' calls for a name as vorna builds it: the name
// itself, or, where its full path is too long for the plain form, that full
// path in the \\?\ form.
std::wstring system_name(const std::wstring& name);

// True for an identity that tells no file from another: a file id of all
// zeros or all ones, which some network shares give every file.
bool is_unknown(const FileIdentity& identity);

// A cloud folder's "no hard links to a placeholder"
// (ERROR_CLOUD_FILE_INCOMPATIBLE_HARDLINKS), which older headers lack.
constexpr unsigned long kCloudFileIncompatibleHardLinks = 396;

// What a failed CreateHardLinkW means, from the error it gave.
LinkResult link_failure(unsigned long error);

// True when the error of an open for deletion, sharing everything, means
// the name could not be given back once linked: a holder that refuses
// deletion, or a user who may not delete it (read_only: the file has the
// read-only attribute, which may refuse that open by itself).
bool delete_probe_refuses(unsigned long error, bool read_only);

// False when the input is encrypted and the work file made for it is not.
bool encryption_kept(unsigned long input_attributes, unsigned long work_attributes);

// Copies each named data stream among names (":name:$DATA", as Windows
// lists them; the file's own "::$DATA" is left out) with copy, the mark of
// a download (":Zone.Identifier:$DATA") first; false at the first that
// cannot be copied.
bool copy_named_streams(const std::vector<std::wstring>& names,
                        const std::function<bool(const std::wstring&)>& copy);

// The console control handler that hold_interrupts installs. While
// interrupts are held it returns only once release_interrupts lets go (which
// ends the process when an event came); it returns false, so that an event
// that came too late to be held gets the default handling.
bool hold_console_event(unsigned long event);

// Called at each step of a look for a name's own spelling in its folder
// (0: before the listing, 1: after it, 2: between the looks at the two
// names), so that a test can change the folder in that very instant.
// Null outside tests.
extern void (*name_look_pause)(int step);
void name_look_paused(int step);

}  // namespace platform::windows
