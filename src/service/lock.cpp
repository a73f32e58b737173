#include "service/lock.hpp"

#include <utility>

#include "files/files.hpp"

namespace hub::service {

Lock::~Lock() {
  (void)Release();
}

Lock::Lock(Lock&& other) noexcept : file_(std::exchange(other.file_, kNoFile)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    file_ = std::exchange(other.file_, kNoFile);
  }
  return *this;
}

base::Result<void> Lock::Release() {
  if (file_ == kNoFile) return {};
  return unlockAndClose(std::exchange(file_, kNoFile));
}

base::Result<Lock> AcquireLock(std::string_view dataDir) {
  TRY(files::MakeFolders(dataDir, 0700));
  return acquireLockFile(files::Join(dataDir, kLockFileName), true);
}

}  // namespace hub::service
