/*
 * Reads the program's path, arguments and environment through wide-character Windows calls, so
 * that no text passes through the ANSI code page, and converts the results to UTF-8. The console
 * and thread settings are single system calls whose failure is ignored.
 */
#include "platform/process.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths.hpp"

namespace hub::platform {

SysResult<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0)
      return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    // A path that does not fit returns the full buffer size, so only a smaller n is a whole path:
    // at 260 characters a return of 260 doubles the buffer to 520.
    if (n < buf.size()) {
      buf.resize(n);
      return PathToUTF8(std::filesystem::path(buf));
    }
    buf.resize(buf.size() * 2);  // cut short: a longer path than MAX_PATH
  }
}

namespace {

std::string utf8(const wchar_t* text) {
  // A length of -1 makes the count include the ending zero: "abc" gives n = 4, cut to 3 below. An
  // n of 1 is empty text and 0 a failure.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // If the wide command line cannot be split, argv is used as it came.
  if (wide == nullptr)
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(utf8(wide[i]));
  LocalFree(wide);
  return out;
}

std::string Environment(std::string_view name) {
  const std::filesystem::path wideName = PathFromUTF8(name);
  const wchar_t* v = _wgetenv(wideName.c_str());
  return v != nullptr ? utf8(v) : "";
}

void UseUTF8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void ReturnFreedMemorySoon() {}

void ReturnFreedMemoryNow() {}

void RunWhenWokenWithoutPreempting() {
  // The boost a thread gets on waking is what lets it take the CPU from the thread that woke it.
  (void)SetThreadPriorityBoost(GetCurrentThread(), TRUE);
}

long ProcessID() {
  return static_cast<long>(GetCurrentProcessId());
}

}  // namespace hub::platform
