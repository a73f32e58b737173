#include "logx/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "files/files.hpp"

namespace hub::logx {

namespace {

using base::Fail;
using base::Result;
using files::PathError;

// The log's folders, made with their missing parents.
constexpr unsigned kLogFolderMode = 0755;

}  // namespace

RotatingFile::RotatingFile(std::string path, std::int64_t maxBytes, int keep)
    : Path(std::move(path)), MaxBytes(maxBytes), Keep(keep) {}

RotatingFile::~RotatingFile() {
  if (f_ >= 0) ::close(f_);
}

Result<void> RotatingFile::openLocked() {
  const int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", Path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", Path, err));
  }
  f_ = fd;
  size_ = static_cast<std::int64_t>(st.st_size);
  return {};
}

Result<void> RotatingFile::rotateLocked() {
  ::close(f_);
  f_ = -1;
  // Oldest first, so no move ever lands on a file that is still to be moved.
  for (int k = Keep; k >= 1; --k) {
    const std::string source = k == 1 ? Path : fmt::format("{}.{}", Path, k - 1);
    const std::string target = fmt::format("{}.{}", Path, k);
    if (k == Keep) (void)files::RemoveFile(target);
    if (files::Exists(source)) (void)files::RenameFile(source, target);
  }
  // Normally a new, empty file; the old file itself when moving it failed.
  return openLocked();
}

Written RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (f_ < 0) {
    if (auto r = openLocked(); !r) return {0, std::move(r).error()};
  }
  const auto len = static_cast<std::int64_t>(bytes.size());
  if (MaxBytes > 0 && size_ > 0 && size_ + len > MaxBytes) {
    if (auto r = rotateLocked(); !r) return {0, std::move(r).error()};
  }
  // The file is opened for appending, so each line is one write at the end even if a helper process
  // appends too; the loop only continues a write the kernel cut short or a signal interrupted.
  Written w;
  while (w.N < bytes.size()) {
    const ssize_t n = ::write(f_, bytes.data() + w.N, bytes.size() - w.N);
    if (n < 0) {
      if (errno == EINTR) continue;
      w.Error = PathError("write", Path, errno);
      break;
    }
    if (n == 0) {
      w.Error = base::Err(fmt::format("write {}: short write", Path));
      break;
    }
    w.N += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(w.N);
  return w;
}

Result<void> RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (f_ < 0) return {};
  const int fd = std::exchange(f_, -1);
  if (::close(fd) != 0) return Fail(PathError("close", Path, errno));
  return {};
}

Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string path, std::int64_t maxBytes, int keep) {
  TRY(files::MakeFolders(std::filesystem::path(path).parent_path().string(), kLogFolderMode));
  std::shared_ptr<RotatingFile> file(new RotatingFile(std::move(path), maxBytes, keep < 1 ? 1 : keep));
  {
    std::lock_guard lock(file->mu_);
    TRY(file->openLocked());
  }
  return file;
}

Result<std::shared_ptr<RotatingFile>> DefaultLogFile(std::string_view dataDir) {
  const auto path = (std::filesystem::path(dataDir) / kLogFolder / kLogFileName).lexically_normal();
  return OpenRotating(path.string(), kDefaultLogMaxBytes, kDefaultLogKeep);
}

}  // namespace hub::logx
