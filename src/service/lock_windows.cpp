// The lock on Windows: LockFileEx on byte 0 of a handle that shares reading and writing, so a second open
// of the file succeeds and its lock is what conflicts.

#include "service/lock.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <string>

#include "service/windows_text.hpp"

namespace hub::service {

namespace {

constexpr DWORD kErrLockViolation = 33;
constexpr DWORD kErrIOPending = 997;

HANDLE handleOf(std::intptr_t f) {
  return reinterpret_cast<HANDLE>(f);
}

}  // namespace

base::Result<void> Lock::unlockAndClose(File f) {
  OVERLAPPED at{};
  (void)UnlockFileEx(handleOf(f), 0, 1, 0, &at);
  if (!CloseHandle(handleOf(f)))
    return base::Fail(win::codeError(fmt::format("close {}", kLockFileName), GetLastError()));
  return {};
}

base::Result<Lock> acquireLockFile(std::string_view path, bool create) {
  const std::wstring w = win::wide(path);
  // Not inherited by programs the hub starts, like O_CLOEXEC.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::Fail(win::codeError(fmt::format("open {}", path), GetLastError()));
  OVERLAPPED at{};  // offset 0
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == kErrLockViolation || e == kErrIOPending) return base::Fail(ErrAlreadyRunning);
    return base::Fail(base::Err(win::systemText(e)).wrap("Kilit dosyası alınamadı"));
  }
  // Informative only: a failure here leaves the lock held all the same.
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h)) {
    DWORD written = 0;
    (void)WriteFile(h, pid.data(), DWORD(pid.size()), &written, nullptr);
  }
  return Lock(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace hub::service
