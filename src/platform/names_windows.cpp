// What the Windows sources share about names (see names_windows.h).
#include "platform/names_windows.h"

namespace platform::windows {

std::wstring to_wide(std::string_view name) {
  if (name.empty()) {
    return std::wstring();
  }
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
  if (length <= 0) {
    return std::wstring();
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                        wide.data(), length);
  return wide;
}

std::string to_utf8(const wchar_t* wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) {
    return std::string();
  }
  std::string name(static_cast<std::size_t>(length), '\0');
  static_cast<void>(
      ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), length, nullptr, nullptr));
  name.pop_back();  // the terminating zero
  return name;
}

std::wstring system_name(const std::wstring& name) {
  // Already in the form that skips all conversion: a \\?\ or \\.\ name.
  if (name.size() >= 4 && name[0] == L'\\' && name[1] == L'\\' &&
      (name[2] == L'?' || name[2] == L'.') && name[3] == L'\\') {
    return name;
  }
  // Counting its terminating zero, as MAX_PATH does.
  const DWORD needed = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (needed <= MAX_PATH) {
    return name;
  }
  // The \\?\ form neither turns / into \ nor resolves . and .., and a
  // relative name means nothing in it: the full path has all of that done.
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) {
    return std::wstring();
  }
  full.resize(length);
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
    return full;
  }
  if (full.compare(0, 2, L"\\\\") == 0) {
    // \\server\share\... becomes \\?\UNC\server\share\...
    return L"\\\\?\\UNC" + full.substr(1);
  }
  return L"\\\\?\\" + full;
}

std::wstring full_name(const Directory& directory, const char* name) {
  // Windows' calls take whole names: the directory part as given, then the
  // entry's name.
  std::string whole(directory.path());
  if (!whole.empty() && whole.find_last_of("/\\:") != whole.size() - 1) {
    whole += '\\';
  }
  whole += name;
  return system_name(to_wide(whole));
}

HANDLE open_name(const std::wstring& wide, const OpenAs& how) {
  if (wide.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(wide.c_str(), how.access, how.sharing, how.security, how.disposition,
                       how.flags, nullptr);
}

HANDLE open_name(const Directory& directory, const char* name, const OpenAs& how) {
  return open_name(full_name(directory, name), how);
}

}  // namespace platform::windows
