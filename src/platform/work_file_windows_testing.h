// The parts of work_file_windows.cpp that its tests call directly, to reach
// what a real run under Wine cannot show: encryption refused, and named
// streams that cannot be copied.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::windows {

// False when the input is encrypted and the work file made for it is not.
bool encryption_kept(unsigned long input_attributes, unsigned long work_attributes);

// Copies each named data stream among names (":name:$DATA", as Windows
// lists them; the file's own "::$DATA" is left out) with copy, the mark of
// a download (":Zone.Identifier:$DATA") first; false at the first that
// cannot be copied.
bool copy_named_streams(const std::vector<std::wstring>& names,
                        const std::function<bool(const std::wstring&)>& copy);

}  // namespace platform::windows
