/*
 * Takes, holds and gives up the single lock of a data folder. AcquireLock makes the folder, then
 * acquireLockFile opens the lock file, tries the lock without waiting and moves the open file into
 * a Lock. From then on the open file is the lock: moving the Lock hands it over, and Release or
 * the destructor ends it.
 */
#include "service/lock.hpp"

#include <string>
#include <utility>

#include "files/files.hpp"
#include "platform/process.hpp"

namespace hub::service {

namespace {

constexpr std::string_view kMsgFileInTheWay = "Veri klasörünün yolunda klasör yerine bir dosya var";
constexpr std::string_view kMsgFolderNotMade = "Veri klasörü oluşturulamadı";
constexpr std::string_view kMsgLockFileNotOpened = "Kilit dosyası açılamadı";

}  // namespace

Lock::~Lock() {
  (void)Release();
}

Lock::Lock(Lock&& other) noexcept : file_(std::move(other.file_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  // A self-move would otherwise release the very lock it should keep.
  if (this != &other) {
    (void)Release();
    file_ = std::move(other.file_);
  }
  return *this;
}

base::Result<void> Lock::Release() {
  // The destructor also comes here after an explicit Release, so no open file counts as success.
  if (!file_.IsOpen()) return {};
  (void)file_.Unlock();
  if (const std::error_code ec = file_.Close(); ec)
    return base::Fail(files::PathError("close", kLockFileName, ec));
  return {};
}

base::Result<Lock> acquireLockFile(std::string_view path, bool create) {
  auto f = platform::OpenReadWrite(path, create);
  if (!f) return base::Fail(files::PathError("open", path, f.error()));
  // Locking precedes the write below, so a losing process never overwrites the holder's id.
  if (const std::error_code ec = f->TryLock(); ec) {
    if (ec == std::errc::resource_unavailable_try_again) return base::Fail(ErrAlreadyRunning);
    return base::Fail(base::Err(files::Reason(ec)).wrap("Kilit dosyası alınamadı"));
  }
  // Informative only: a failure here leaves the lock held all the same.
  (void)f->Replace(std::to_string(platform::ProcessID()) + "\n");
  return Lock(std::move(*f));
}

base::Result<Lock> AcquireLock(std::string_view dataDir) {
  if (auto made = files::MakeFolders(dataDir, 0700); !made) {
    const files::PathFailure* f = made.error().Find<files::PathFailure>();
    const bool fileInTheWay = f != nullptr && f->Error == std::errc::not_a_directory;
    return base::Fail(made.error().wrap(std::string(fileInTheWay ? kMsgFileInTheWay : kMsgFolderNotMade)));
  }
  auto lock = acquireLockFile(files::Join(dataDir, kLockFileName), true);
  // ErrAlreadyRunning carries no PathFailure and passes through unwrapped.
  if (!lock && lock.error().Find<files::PathFailure>() != nullptr)
    return base::Fail(lock.error().wrap(std::string(kMsgLockFileNotOpened)));
  return lock;
}

}  // namespace hub::service
