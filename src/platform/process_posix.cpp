#include "platform/process.hpp"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths.hpp"

namespace hub::platform {

SysResult<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return PathToUTF8(exe);
}

void ReturnFreedMemorySoon() {
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

long ProcessID() {
  return static_cast<long>(::getpid());
}

}  // namespace hub::platform
