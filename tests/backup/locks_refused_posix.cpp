// The test program's own fcntl and fcntl64 stand before the C library's, for the hub's calls and SQLite's
// alike; they pass every call on, except a lock or a question of the in-use byte while locks are refused.

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <string>

#include "locks_refused.hpp"
#include "platform/fileio.hpp"

namespace {

std::atomic<bool> inUseLocksRefused{false};

using RealFcntl = int (*)(int, int, ...);

int passOnFcntl(const char* name, int fd, int cmd, void* arg) {
  auto real = reinterpret_cast<RealFcntl>(dlsym(RTLD_NEXT, name));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (inUseLocksRefused.load() && (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK) &&
      static_cast<const struct flock*>(arg)->l_start == hub::platform::File::kInUseByte) {
    errno = ENOLCK;
    return -1;
  }
  return real(fd, cmd, arg);
}

}  // namespace

// The third argument is an int or a pointer, as the command says; read as a pointer either way, as the C
// library itself reads it.
extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return passOnFcntl("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return passOnFcntl("fcntl64", fd, cmd, arg);
}

namespace hub::backup::testing {

LocksRefused::LocksRefused() { inUseLocksRefused.store(true); }
LocksRefused::~LocksRefused() { inUseLocksRefused.store(false); }

bool LocksRefused::Active() const {
  // Whether the hub's calls come here at all: its mark of a fresh file is refused.
  const std::string prefix = (std::filesystem::temp_directory_path() / "locks-refused").string();
  auto made = hub::platform::CreateTemp(prefix);
  if (!made) return false;
  const bool active = made->first.MarkInUse() == std::errc::no_lock_available;
  (void)made->first.Close();
  (void)hub::platform::Remove(made->second);
  return active;
}

}  // namespace hub::backup::testing
