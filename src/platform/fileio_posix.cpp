/*
 * Implements the file calls on Linux system calls, with errno carried out as a std::error_code.
 * The free functions open a descriptor and hand it to a File, which owns it from then on and
 * closes it on early returns too. Error codes are built straight after the failing call, because
 * errno lasts only until another call changes it. Locks belong to the open file description and
 * cover single bytes: byte 0 for TryLock and kInUseByte for MarkInUse, so the two never conflict
 * with each other.
 */
#include "platform/fileio.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hub::platform {

// Reaches File's private constructor, so the free functions here can wrap a raw descriptor. Make
// passes ownership on: the caller must not close the descriptor itself afterwards.
struct FileAccess {
  static File Make(int fd) { return File(fd); }
  static int Fd(const File& f) { return static_cast<int>(f.h_); }
};

namespace {

constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kLogMode = 0644;

// The default argument is evaluated at the call, so it picks up errno as it stands there. Pass a
// saved value when other calls came in between.
std::error_code sysError(int err = errno) {
  return {err, std::generic_category()};
}

std::error_code ok(bool done) {
  return done ? std::error_code() : sysError();
}

// A lock request of the given type on the file's first byte, the one byte the hub's locks cover.
struct flock firstByte(short type) {
  // Zeroed because the F_OFD_ commands require l_pid to be 0 and fail with EINVAL otherwise.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 would mean "to the end of the file and beyond" and would reach kInUseByte,
  // making TryLock clash with another open file's mark.
  fl.l_len = 1;
  return fl;
}

// With makePrivate, the fchmod also applies to a file that existed before, so emptying one of mode
// 0644 leaves it 0600. Without it, the mode counts only on creation and loses the umask's bits.
SysResult<File> openWith(std::string_view path, int flags, mode_t mode, bool makePrivate) {
  const int fd = ::open(std::string(path).c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysError());
  File f = FileAccess::Make(fd);
  // The umask may have taken bits away; the owner must still read and write the file.
  if (makePrivate && ::fchmod(fd, kPrivateMode) != 0) return std::unexpected(sysError());
  return f;
}

}  // namespace

std::size_t File::Write(std::string_view bytes, std::error_code& error) {
  error.clear();
  std::size_t done = 0;
  // Ten bytes of which the system takes four, then reports a full disk, give 4 and ENOSPC. Empty
  // input makes no system call and leaves the error clear.
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(h_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = sysError();
      break;
    }
    // A write that takes nothing yet reports no error would repeat forever, so it ends the loop as
    // an I/O error.
    if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::error_code File::Sync() {
  return ok(::fsync(static_cast<int>(h_)) == 0);
}

SysResult<std::int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return std::unexpected(sysError());
  return static_cast<std::int64_t>(st.st_size);
}

std::error_code File::Truncate(std::int64_t size) {
  for (;;) {
    if (::ftruncate(static_cast<int>(h_), static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return sysError();
  }
}

SysResult<std::size_t> File::ReadAt(std::int64_t offset, char* into, std::size_t size) const {
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(h_), into, size, static_cast<off_t>(offset));
    // A short count is passed on as it is, not continued, so a caller that needs the whole range
    // must ask again from the new offset.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(sysError());
  }
}

SysResult<File::Info> File::Describe() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return std::unexpected(sysError());
  return Info{S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size),
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::error_code File::TryLock() {
  struct flock fl = firstByte(F_WRLCK);
  if (::fcntl(static_cast<int>(h_), F_OFD_SETLK, &fl) == 0) return {};
  const int err = errno;
  // POSIX lets a lock conflict be reported with either code; both become the one value callers
  // test for.
  if (err == EACCES || err == EAGAIN) return std::make_error_code(std::errc::resource_unavailable_try_again);
  return sysError(err);
}

std::error_code File::Unlock() {
  struct flock fl = firstByte(F_UNLCK);
  return ok(::fcntl(static_cast<int>(h_), F_OFD_SETLK, &fl) == 0);
}

std::error_code File::MarkInUse() {
  struct flock fl = firstByte(F_WRLCK);
  fl.l_start = kInUseByte;
  // A mark held by another open file comes back as the plain errno value, not translated as in
  // TryLock. Marking twice through the same open file succeeds.
  return ok(::fcntl(static_cast<int>(h_), F_OFD_SETLK, &fl) == 0);
}

SysResult<bool> File::MarkedElsewhere() const {
  // Asked without taking it, which needs no write access; a lock of this same open file never conflicts.
  struct flock fl = firstByte(F_WRLCK);
  fl.l_start = kInUseByte;
  if (::fcntl(static_cast<int>(h_), F_OFD_GETLK, &fl) != 0) return std::unexpected(sysError());
  // The kernel overwrites the request: l_type becomes F_UNLCK when nothing stands in the way,
  // otherwise it describes the conflicting lock.
  return fl.l_type != F_UNLCK;
}

std::error_code File::Replace(std::string_view bytes) {
  const int fd = static_cast<int>(h_);
  // The old content goes first, so a failure further on leaves the file empty or with only the
  // beginning of the new bytes. Nothing is flushed here; call Sync for that.
  if (::ftruncate(fd, 0) != 0) return sysError();
  for (std::size_t done = 0; done < bytes.size();) {
    // Each piece goes to its own offset, so the file position neither matters nor moves.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? sysError() : std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code File::Close() {
  if (h_ == kNone) return {};
  // The handle is cleared before the result is known. A second Close, or the destructor, then
  // cannot close a descriptor number the system has since given to another file.
  return ok(::close(static_cast<int>(std::exchange(h_, kNone))) == 0);
}

SysResult<File> OpenAppend(std::string_view path) {
  return openWith(path, O_WRONLY | O_APPEND | O_CREAT, kLogMode, false);
}

SysResult<File> CreateNew(std::string_view path) {
  return openWith(path, O_WRONLY | O_CREAT | O_EXCL, kPrivateMode, true);
}

SysResult<File> CreateOrTruncate(std::string_view path) {
  return openWith(path, O_WRONLY | O_CREAT | O_TRUNC, kPrivateMode, true);
}

SysResult<File> OpenBeneath(std::string_view dirText, std::string_view relText) {
  const std::string dir(dirText), rel(relText);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(sysError());
  // Closes the folder's descriptor on every return below; it must stay open through the openat2
  // call that starts from it.
  File folder = FileAccess::Make(dfd);
  // The kernel refuses the escape (RESOLVE_BENEATH), also through a link written as an absolute path. Older
  // kernels lack the call: then the file's real path must lie in the folder's.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how));
  // EXDEV is the kernel's refusal, which also hits an absolute link whose target lies inside the
  // folder. The comparison of real paths below lets that one through.
  if (fd < 0 && (errno == ENOSYS || errno == EXDEV)) {
    std::array<char, PATH_MAX> realDir{}, realFile{};
    const std::string full = dir + "/" + rel;
    // The final check reports errno, so the refusal is set in advance; a realpath that fails
    // replaces it with its own reason, such as ENOENT.
    errno = EXDEV;
    if (::realpath(dir.c_str(), realDir.data()) != nullptr &&
        ::realpath(full.c_str(), realFile.data()) != nullptr) {
      const std::string_view d(realDir.data()), f(realFile.data());
      // Set again because a successful realpath may still have changed errno.
      errno = EXDEV;
      // The separator test keeps a sibling out: for the folder /srv/a, the file /srv/ab/x starts
      // with the same text but has "b" where "/" must stand. The root is excepted, as its own text
      // already ends in the slash.
      if (f.size() > d.size() && f.starts_with(d) && (d == "/" || f[d.size()] == '/'))
        fd = ::open(realFile.data(), O_RDONLY | O_CLOEXEC);
    }
  }
  if (fd < 0) return std::unexpected(sysError());
  return FileAccess::Make(fd);
}

SysResult<File> OpenReadWrite(std::string_view path, bool create) {
  // No fchmod follows, so a file that is already there keeps its mode.
  return openWith(path, O_RDWR | (create ? O_CREAT : 0), kPrivateMode, false);
}

std::error_code ProbeOpen(std::string_view path, bool write) {
  // Not blocking: a name that turned out to be a FIFO or a device must not hold the caller up.
  const int fd =
      ::open(std::string(path).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return sysError();
  ::close(fd);
  return {};
}

SysResult<std::pair<File, std::string>> CreateTemp(std::string_view prefix) {
  // mkostemp replaces the six X's in this very buffer, so path afterwards holds the real name that
  // is returned.
  std::string path = std::string(prefix) + ".tmp-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError());
  File f = FileAccess::Make(fd);
  if (::fchmod(fd, kPrivateMode) != 0) {
    // Saved before the close and the unlink, either of which may overwrite errno.
    const std::error_code e = sysError();
    f = File();
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  return std::pair{std::move(f), std::move(path)};
}

StepError SyncFile(std::string_view path) {
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"open", sysError()};
  File f = FileAccess::Make(fd);
  // The step reads "sync" on success too; only Error tells whether it failed.
  return {"sync", f.Sync()};
}

StepError SyncFolder(std::string_view path) {
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {"open", sysError()};
  File f = FileAccess::Make(fd);
  std::error_code e = f.Sync();
  // Some file systems refuse to flush a folder (EINVAL); their renames are durable on their own terms.
  if (e == std::errc::invalid_argument) e.clear();
  return {"sync", e};
}

std::error_code Rename(std::string_view from, std::string_view to) {
  return ok(::rename(std::string(from).c_str(), std::string(to).c_str()) == 0);
}

StepError RenameNoReplace(std::string_view from, std::string_view to) {
  // A hard link fails with EEXIST instead of replacing, which rename(2) cannot be told to do portably; the
  // file has both names for a moment, and the old one goes once the new one is there.
  const std::string f(from);
  if (::link(f.c_str(), std::string(to).c_str()) != 0) return {"link", sysError()};
  // On this failure the file keeps both names, so "remove" tells the caller that the new name is
  // already in place.
  if (::unlink(f.c_str()) != 0) return {"remove", sysError()};
  return {};
}

std::error_code Link(std::string_view from, std::string_view to) {
  return ok(::link(std::string(from).c_str(), std::string(to).c_str()) == 0);
}

std::error_code Remove(std::string_view path) {
  return ok(::unlink(std::string(path).c_str()) == 0);
}

std::error_code MakeFolder(std::string_view path, unsigned mode) {
  return ok(::mkdir(std::string(path).c_str(), static_cast<mode_t>(mode)) == 0);
}

SysResult<FileInfo> Stat(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(sysError());
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

namespace {

// The user's name in the password database, or its number when it has none there.
std::string userName(uid_t uid) {
  std::array<char, 4096> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A missing entry is no error to getpwuid_r: it returns 0 and leaves found null, so both are
  // tested. An entry too large for the buffer also falls back to the number.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace

SysResult<Ownership> OwnerOf(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(sysError());
  // The effective user, not the real one, is what the system goes by when it checks access to
  // files.
  const uid_t self = ::geteuid();
  return Ownership{userName(st.st_uid), userName(self), st.st_uid == self};
}

std::FILE* OpenCFile(std::string_view path, const char* mode) {
  return std::fopen(std::string(path).c_str(), mode);
}

std::error_code MakePrivate(std::string_view path) {
  return ok(::chmod(std::string(path).c_str(), kPrivateMode) == 0);
}

}  // namespace hub::platform
