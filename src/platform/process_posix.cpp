#include "platform/process.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/paths.hpp"

namespace hub::platform {

namespace {

// The malloc arenas the threads share.
constexpr int kArenas = 2;

}  // namespace

SysResult<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return PathToUTF8(exe);
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::string Environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

void UseUTF8Console() {}

void ReturnFreedMemorySoon() {
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // glibc gives each thread that meets a locked arena one of its own, up to eight a core, and keeps what
  // each has freed: after a burst on the hub's thirty threads that was three quarters of its heap, free. The
  // threads' own caches keep small allocations off the arenas' locks, so two arenas are enough.
  mallopt(M_ARENA_MAX, kArenas);
}

void ReturnFreedMemoryNow() {
  (void)malloc_trim(0);
}

void RunWhenWokenWithoutPreempting() {
#ifdef SCHED_BATCH
  // A thread of the batch policy never preempts the running one when woken. Any thread may choose it for
  // itself; should the system refuse, the thread runs as before.
  const sched_param none{};
  (void)sched_setscheduler(0, SCHED_BATCH, &none);
#endif
}

long ProcessID() {
  return static_cast<long>(::getpid());
}

}  // namespace hub::platform
