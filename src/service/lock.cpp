#include "service/lock.hpp"

#include <string>
#include <utility>

#include "files/files.hpp"
#include "platform/process.hpp"

namespace hub::service {

Lock::~Lock() {
  (void)Release();
}

Lock::Lock(Lock&& other) noexcept : file_(std::move(other.file_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    file_ = std::move(other.file_);
  }
  return *this;
}

base::Result<void> Lock::Release() {
  if (!file_.IsOpen()) return {};
  (void)file_.Unlock();
  if (const std::error_code ec = file_.Close(); ec)
    return base::Fail(files::PathError("close", kLockFileName, ec));
  return {};
}

base::Result<Lock> acquireLockFile(std::string_view path, bool create) {
  auto f = platform::OpenReadWrite(path, create);
  if (!f) return base::Fail(files::PathError("open", path, f.error()));
  if (const std::error_code ec = f->TryLock(); ec) {
    if (ec == std::errc::resource_unavailable_try_again) return base::Fail(ErrAlreadyRunning);
    return base::Fail(base::Err(files::Reason(ec)).wrap("Kilit dosyası alınamadı"));
  }
  // Informative only: a failure here leaves the lock held all the same.
  (void)f->Replace(std::to_string(platform::ProcessID()) + "\n");
  return Lock(std::move(*f));
}

base::Result<Lock> AcquireLock(std::string_view dataDir) {
  TRY(files::MakeFolders(dataDir, 0700));
  return acquireLockFile(files::Join(dataDir, kLockFileName), true);
}

}  // namespace hub::service
