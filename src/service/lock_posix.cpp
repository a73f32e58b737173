// The lock on POSIX: an open-file-description lock (F_OFD_SETLK) on byte 0, which conflicts between two
// open files also of one process.

#include "service/lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/files.hpp"

namespace hub::service {

namespace {

// One byte at offset 0, exclusive, without waiting.
int lockByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

base::Result<void> Lock::unlockAndClose(File f) {
  const int fd = static_cast<int>(f);
  (void)lockByte(fd, F_UNLCK);
  if (::close(fd) != 0) return base::Fail(files::PathError("close", kLockFileName, errno));
  return {};
}

base::Result<Lock> acquireLockFile(std::string_view path, bool create) {
  std::string p(path);
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) return base::Fail(files::PathError("open", p, errno));
  if (lockByte(fd, F_WRLCK) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return base::Fail(ErrAlreadyRunning);
    return base::Fail(base::Err(files::Reason(e)).wrap("Kilit dosyası alınamadı"));
  }
  // Informative only: a failure here leaves the lock held all the same.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return Lock(fd);
}

}  // namespace hub::service
