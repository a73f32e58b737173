#include "logx/rotating_file.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "files/files.hpp"
#include "platform/paths.hpp"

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

RotatingFile::~RotatingFile() = default;

Result<void> RotatingFile::openLocked() {
  // Opened for appending (append access on Windows), so each line is one write at the end even while a
  // helper process appends too.
  auto f = platform::OpenAppend(Path);
  if (!f) return Fail(PathError("open", Path, f.error()));
  auto size = f->Size();
  if (!size) return Fail(PathError("stat", Path, size.error()));
  f_ = std::move(*f);
  size_ = *size;
  return {};
}

Result<void> RotatingFile::rotateLocked() {
  (void)f_.Close();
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
  if (!f_.IsOpen()) {
    if (auto r = openLocked(); !r) return {0, std::move(r).error()};
  }
  const auto len = static_cast<std::int64_t>(bytes.size());
  if (MaxBytes > 0 && size_ > 0 && size_ + len > MaxBytes) {
    if (auto r = rotateLocked(); !r) return {0, std::move(r).error()};
  }
  // One write of the whole line; File::Write only continues a write the system cut short.
  Written w;
  std::error_code ec;
  w.N = write_ ? write_(f_, bytes, ec) : f_.Write(bytes, ec);
  if (ec == std::errc::io_error && w.N < bytes.size()) {
    w.Error = base::Err(fmt::format("write {}: short write", Path));
  } else if (ec) {
    w.Error = PathError("write", Path, ec);
  }
  // A line written part-way (a full disk) would run into the next one: the file is cut back by what was
  // written, so that each line is in it whole or not at all. Cutting frees blocks, so it works on a full
  // disk; when it fails all the same, what was written stays and is counted.
  if (w.N > 0 && w.N < bytes.size()) {
    auto now = f_.Size();
    if (now && *now >= static_cast<std::int64_t>(w.N) && !f_.Truncate(*now - static_cast<std::int64_t>(w.N)))
      w.N = 0;
  }
  size_ += static_cast<std::int64_t>(w.N);
  return w;
}

void RotatingFile::SetFileWriteForTesting(FileWrite write) {
  std::lock_guard lock(mu_);
  write_ = std::move(write);
}

Result<void> RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!f_.IsOpen()) return {};
  if (const std::error_code ec = f_.Close(); ec) return Fail(PathError("close", Path, ec));
  return {};
}

Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string path, std::int64_t maxBytes, int keep) {
  TRY(files::MakeFolders(files::FolderOf(path), kLogFolderMode));
  std::shared_ptr<RotatingFile> file(new RotatingFile(std::move(path), maxBytes, keep < 1 ? 1 : keep));
  {
    std::lock_guard lock(file->mu_);
    TRY(file->openLocked());
  }
  return file;
}

Result<std::shared_ptr<RotatingFile>> DefaultLogFile(std::string_view dataDir) {
  const auto path = (platform::PathFromUTF8(dataDir) / kLogFolder / kLogFileName).lexically_normal();
  return OpenRotating(platform::PathToUTF8(path), kDefaultLogMaxBytes, kDefaultLogKeep);
}

}  // namespace hub::logx
