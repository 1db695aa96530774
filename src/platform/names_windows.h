// What the Windows sources of the platform layer share about names: the
// UTF-8 names vorna carries in the forms Windows' calls take, and the one
// way a name is opened. Included only by the *_windows.cpp sources and the
// Windows tests.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/directory.h"

namespace platform::windows {

// File names travel through the rest of vorna as UTF-8, so that any name
// Windows accepts works, whatever the ANSI code page. Empty where name is
// not UTF-8.
std::wstring to_wide(std::string_view name);
std::string to_utf8(const wchar_t* wide);

// The name handed to Windows' calls for a name as vorna builds it: the name
// itself, or, where its full path is too long for the plain form, that full
// path in the \\?\ form. Empty where that full path cannot be had.
std::wstring system_name(const std::wstring& name);

// The whole name of the entry name in directory, as Windows' calls take it;
// empty where it has no such form.
std::wstring full_name(const Directory& directory, const char* name);

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How a name is opened: CreateFileW's access, sharing, disposition, flags
// and attributes, and the security the file is made with.
struct OpenAs {
  DWORD access = 0;
  DWORD sharing = kShareAll;
  DWORD flags = 0;
  DWORD disposition = OPEN_EXISTING;
  SECURITY_ATTRIBUTES* security = nullptr;
};

// Opens the whole name wide as how asks. INVALID_HANDLE_VALUE where that
// fails, GetLastError telling why; an empty name, which has no form Windows
// takes, names nothing (ERROR_PATH_NOT_FOUND).
HANDLE open_name(const std::wstring& wide, const OpenAs& how);

// Opens the entry name in directory as how asks, as open_name does.
HANDLE open_name(const Directory& directory, const char* name, const OpenAs& how);

// True for the errors of a name under which nothing is.
inline bool names_nothing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace platform::windows
