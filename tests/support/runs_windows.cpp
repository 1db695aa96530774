// Running vorna.exe as a child process on Windows. Its standard output and
// error go to files in a directory of their own, outside the one under test.
#include <windows.h>

#include <memory>
#include <stdexcept>

#include "support/runs.h"

namespace test_support {

namespace {

std::wstring to_wide(const std::string& utf8) {
  // Returned early because the conversion reports failure, not zero characters, for an empty
  // input.
  if (utf8.empty()) {
    return std::wstring();
  }
  // The first call, with no buffer, only counts the UTF-16 units; the second fills a string of
  // that length.
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  return wide;
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged:
// backslashes are literal except before a quote, where they are doubled.
std::wstring quoted(const std::wstring& argument) {
  std::wstring result = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
    // "a\\\"b".
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

std::wstring built_binary() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  // vorna.exe beside the running test; with no separator in the path, npos + 1 is 0 and the bare
  // name is kept.
  return directory.substr(0, directory.find_last_of(L"\\/") + 1) + L"vorna.exe";
}

HANDLE inheritable_file(const std::wstring& path) {
  // Inheritable, so the child receives it through CreateProcessW's inherit flag; CREATE_ALWAYS
  // empties a file left from before.
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot create an output file");
  }
  return handle;
}

}  // namespace

namespace {

// vorna.exe started with its standard output and error going to files of
// their own.
class StartedRun {
 public:
  StartedRun(const std::string& dir, const std::vector<std::string>& args,
             const RunOptions& options) {
    const std::wstring binary = options.binary.empty() ? built_binary() : to_wide(options.binary);
    std::wstring command_line = quoted(binary);
    for (const std::string& arg : args) {
      command_line += L" " + quoted(to_wide(arg));
    }
    // outputs_ is constructed before this body runs, so the files go into its fresh directory, not
    // into dir.
    HANDLE out = inheritable_file(to_wide(outputs_ / "stdout"));
    HANDLE err = inheritable_file(to_wide(outputs_ / "stderr"));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    const BOOL started =
        ::CreateProcessW(binary.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         to_wide(dir).c_str(), &startup, &process_);
    // Read before the handles close, since CloseHandle may change the last error; the child keeps
    // its own inherited copies of both files.
    const DWORD error = ::GetLastError();
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (started == 0) {
      throw std::runtime_error("cannot start vorna.exe (error " + std::to_string(error) + ")");
    }
  }
  ~StartedRun() {
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
  }
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;

  RunResult finish() {
    // A run takes milliseconds; thirty seconds means it is stuck.
    if (::WaitForSingleObject(process_.hProcess, 30000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_.hProcess, 255);
      ::WaitForSingleObject(process_.hProcess, INFINITE);
    }
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process_.hProcess, &exit_code);
    RunResult result;
    // A killed run reports 255, the code passed to TerminateProcess; signal always stays 0 here.
    result.exit_status = static_cast<int>(exit_code);
    // Read after the process ended, so the files hold everything it wrote.
    result.out = read_file(outputs_ / "stdout");
    result.err = read_file(outputs_ / "stderr");
    return result;
  }

 private:
  TempDir outputs_;
  PROCESS_INFORMATION process_{};
};

}  // namespace

std::function<RunResult()> start_vorna(const std::string& dir, const std::vector<std::string>& args,
                                       const RunOptions& options) {
  return [run = std::make_shared<StartedRun>(dir, args, options)] { return run->finish(); };
}

bool running_under_wine() {
  // Wine's ntdll exports wine_get_version and Windows' does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace test_support
