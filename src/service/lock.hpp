#pragma once
// The single-instance lock of a data folder: only one hub (or one command that works on a stopped hub) at a
// time. The lock is a lock of byte 0 of "rir-odazazedov.lock" held by the open file (an open-file-description
// lock on POSIX, LockFileEx on Windows), so it belongs to the open file rather than to the process: a second
// acquire conflicts also inside the same process, and the kernel drops the lock when the file closes or the
// process ends, so a file left by a crash holds nothing. The file holds the holder's process id for people to
// read; the locking never looks at it.

#include <string_view>

#include "base/result.hpp"
#include "platform/fileio.hpp"

namespace hub::service {

inline constexpr std::string_view kLockFileName = "rir-odazazedov.lock";

// Another holder has the data folder; returned unwrapped, recognised by identity.
inline const base::Sentinel ErrAlreadyRunning{"Ana bilgisayar zaten çalışıyor."};

class Lock {
 public:
  Lock() = default;
  ~Lock();  // releases
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool held() const { return file_.IsOpen(); }
  // Gives the lock up and closes the file; the close's error. Nothing to do on an absent or released lock.
  [[nodiscard]] base::Result<void> Release();

 private:
  friend base::Result<Lock> acquireLockFile(std::string_view path, bool create);
  explicit Lock(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// Creates the data folder (0700) and takes its lock: ErrAlreadyRunning while another holder has it,
// "Kilit dosyası alınamadı: …" for another lock failure; the folder's and the open's errors follow a Turkish
// sentence ("Veri klasörü oluşturulamadı: mkdir …", "Kilit dosyası açılamadı: open …") and keep their
// files::PathFailure.
[[nodiscard]] base::Result<Lock> AcquireLock(std::string_view dataDir);

// The routine behind AcquireLock, also for probing another program's lock file: with create false a missing
// file is the open's error.
[[nodiscard]] base::Result<Lock> acquireLockFile(std::string_view path, bool create);

}  // namespace hub::service
