#include "platform/process.hpp"

#include <windows.h>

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
    if (n < buf.size()) {
      buf.resize(n);
      return PathToUTF8(std::filesystem::path(buf));
    }
    buf.resize(buf.size() * 2);  // cut short: a longer path than MAX_PATH
  }
}

void ReturnFreedMemorySoon() {}

long ProcessID() {
  return static_cast<long>(GetCurrentProcessId());
}

}  // namespace hub::platform
