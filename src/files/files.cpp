#include "files/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hub::files {

namespace fs = std::filesystem;
using base::Err;
using base::Fail;
using base::Result;

namespace {

#ifndef _WIN32
constexpr mode_t kPrivateMode = 0600;
#endif

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---- the observer of the durability tests ----

struct ObserverSlot {
  std::mutex mu;
  std::shared_ptr<const StepObserver> observer;
};

ObserverSlot& slot() {
  static ObserverSlot s;
  return s;
}

// Reports a step that has just succeeded.
void done(Step what, std::string_view path, std::string_view to = {}) {
  std::shared_ptr<const StepObserver> o;
  {
    std::lock_guard lock(slot().mu);
    o = slot().observer;
  }
  if (o) (*o)(StepDone{what, std::string(path), std::string(to)});
}

// True when the call succeeded; then the step is reported. Every step below goes through here, so a step and
// its report are made or left out together.
bool step(bool ok, Step what, std::string_view path, std::string_view to = {}) {
  if (ok) done(what, path, to);
  return ok;
}

#ifdef _WIN32
Err pathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return Err(fmt::format("{} {}: {}", op, path, lowerFirst(ec.message())));
}
#endif

}  // namespace

StepObserver ObserveSteps(StepObserver observer) {
  auto next = observer ? std::make_shared<const StepObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(slot().mu);
  std::shared_ptr<const StepObserver> before = std::exchange(slot().observer, std::move(next));
  return before ? *before : StepObserver{};
}

// ---- errors ----

std::string Reason(int errnum) {
  return lowerFirst(std::strerror(errnum));
}

Err PathError(std::string_view op, std::string_view path, int errnum) {
  return Err(fmt::format("{} {}: {}", op, path, Reason(errnum)));
}

// ---- paths ----

bool Exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(path), ec));
}

std::string Join(std::string_view folder, std::string_view name) {
  return (fs::path(folder) / fs::path(name)).string();
}

std::string FolderOf(std::string_view path) {
  fs::path p = fs::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

std::string Abs(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return std::string(path);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

Result<FileStat> Stat(std::string_view path) {
#ifdef _WIN32
  std::error_code ec;
  auto st = fs::status(fs::path(path), ec);
  if (ec || !fs::exists(st)) {
    return Fail(Err(fmt::format("stat {}: {}", path, ec ? ec.message() : "no such file")));
  }
  FileStat out{fs::is_directory(st), 0};
  if (!out.Dir) out.Size = static_cast<std::int64_t>(fs::file_size(fs::path(path), ec));
  return out;
#else
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return FileStat{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
#endif
}

// ---- folders ----

Result<void> MakeFolders(std::string_view dirText, unsigned mode) {
  if (dirText.empty()) return {};
  const fs::path dir(dirText);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
#ifdef _WIN32
  (void)mode;
  fs::create_directories(dir, ec);
  if (!step(!ec, Step::MakeFolder, dirText)) return Fail(pathError("mkdir", dirText, ec));
  return {};
#else
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) TRY(MakeFolders(parent.string(), mode));
  if (step(::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0, Step::MakeFolder, dirText)) return {};
  int err = errno;
  if (err == EEXIST) {
    if (fs::is_directory(dir, ec)) return {};
    err = ENOTDIR;
  }
  return Fail(PathError("mkdir", dirText, err));
#endif
}

Result<void> SyncFolder(std::string_view dir) {
#ifdef _WIN32
  // Folders cannot be flushed on Windows; its file system orders metadata updates itself.
  step(true, Step::SyncFolder, dir.empty() ? std::string_view(".") : dir);
  return {};
#else
  const std::string d = dir.empty() ? std::string(".") : std::string(dir);
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", d, errno));
  int err = 0;
  // Some file systems refuse to flush a folder (EINVAL); their renames are durable on their own terms.
  if (!step(::fsync(fd) == 0 || errno == EINVAL, Step::SyncFolder, d)) err = errno;
  ::close(fd);
  if (err != 0) return Fail(PathError("sync", d, err));
  return {};
#endif
}

// ---- files ----

Result<void> RemoveFile(std::string_view path) {
#ifdef _WIN32
  std::error_code ec;
  if (fs::remove(fs::path(path), ec)) done(Step::Remove, path);
  if (ec) return Fail(pathError("remove", path, ec));
  return {};
#else
  if (step(::unlink(std::string(path).c_str()) == 0, Step::Remove, path) || errno == ENOENT) return {};
  return Fail(PathError("remove", path, errno));
#endif
}

Result<void> RenameFile(std::string_view from, std::string_view to) {
#ifdef _WIN32
  std::error_code ec;
  fs::rename(fs::path(from), fs::path(to), ec);
  if (!step(!ec, Step::Rename, from, to)) return Fail(pathError(fmt::format("rename {}", from), to, ec));
  return {};
#else
  if (step(::rename(std::string(from).c_str(), std::string(to).c_str()) == 0, Step::Rename, from, to))
    return {};
  const int err = errno;  // before the message's text is made, which may touch errno
  return Fail(PathError(fmt::format("rename {}", from), to, err));
#endif
}

Result<void> RenameNoReplace(std::string_view from, std::string_view to) {
#ifdef _WIN32
  if (Exists(to)) {
    return Fail(pathError(fmt::format("rename {}", from), to, std::make_error_code(std::errc::file_exists)));
  }
  std::error_code ec;
  fs::rename(fs::path(from), fs::path(to), ec);
  if (!step(!ec, Step::RenameNoReplace, from, to)) {
    return Fail(pathError(fmt::format("rename {}", from), to, ec));
  }
  return {};
#else
  // A hard link fails with EEXIST instead of replacing, which rename(2) cannot be told to do portably.
  if (::link(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    const int err = errno;
    return Fail(PathError(fmt::format("link {}", from), to, err));
  }
  // The step is done once the file has its one new name.
  if (!step(::unlink(std::string(from).c_str()) == 0, Step::RenameNoReplace, from, to)) {
    return Fail(PathError("remove", from, errno));
  }
  return {};
#endif
}

Result<void> Link(std::string_view from, std::string_view to) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_hard_link(fs::path(from), fs::path(to), ec);
  if (!step(!ec, Step::Link, from, to)) return Fail(pathError(fmt::format("link {}", from), to, ec));
  return {};
#else
  if (!step(::link(std::string(from).c_str(), std::string(to).c_str()) == 0, Step::Link, from, to)) {
    const int err = errno;
    return Fail(PathError(fmt::format("link {}", from), to, err));
  }
  return {};
#endif
}

Result<void> SyncFile(std::string_view path) {
#ifdef _WIN32
  // The copies are written with the platform's own flushing; nothing more to do here.
  step(true, Step::SyncFile, path);
  return {};
#else
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int err = 0;
  if (!step(::fsync(fd) == 0, Step::SyncFile, path)) err = errno;
  ::close(fd);
  if (err != 0) return Fail(PathError("sync", path, err));
  return {};
#endif
}

Result<void> CreateExclusive(std::string_view path) {
#ifdef _WIN32
  if (Exists(path)) return Fail(pathError("open", path, std::make_error_code(std::errc::file_exists)));
  std::FILE* f = std::fopen(std::string(path).c_str(), "wbx");
  if (!step(f != nullptr, Step::CreateFile, path)) {
    return Fail(pathError("open", path, std::error_code(errno, std::generic_category())));
  }
  std::fclose(f);
  return {};
#else
  const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The umask may have taken bits away; the owner must still read and write the file.
  const int err = ::fchmod(fd, kPrivateMode) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return Fail(PathError("chmod", path, err));
  step(true, Step::CreateFile, path);
  return {};
#endif
}

Result<std::string> MakeTempFile(std::string_view prefix) {
#ifdef _WIN32
  std::string path = std::string(prefix) + ".tmp";
  TRY(CreateExclusive(path));
  return path;
#else
  std::string path = std::string(prefix) + ".tmp-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(PathError("open", path, errno));
  const int err = ::fchmod(fd, kPrivateMode) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return Fail(PathError("chmod", path, err));
  step(true, Step::CreateFile, path);
  return path;
#endif
}

Result<void> WritePrivateFile(std::string_view path, std::string_view bytes) {
#ifdef _WIN32
  std::FILE* f = std::fopen(std::string(path).c_str(), "wb");
  if (!step(f != nullptr, Step::CreateFile, path)) {
    return Fail(pathError("open", path, std::error_code(errno, std::generic_category())));
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) {
    return Fail(pathError("write", path, std::error_code(ok ? errno : err, std::generic_category())));
  }
  return {};
#else
  const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateMode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  int err = ::fchmod(fd, kPrivateMode) == 0 ? 0 : errno;
  if (err != 0) {
    ::close(fd);
    return Fail(PathError("chmod", path, err));
  }
  step(true, Step::CreateFile, path);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return Fail(PathError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
#endif
}

Result<void> MakePrivate(std::string_view path) {
#ifdef _WIN32
  step(true, Step::MakePrivate, path);  // files under the data folder inherit its access list
  return {};
#else
  if (!step(::chmod(std::string(path).c_str(), kPrivateMode) == 0, Step::MakePrivate, path)) {
    return Fail(PathError("chmod", path, errno));
  }
  return {};
#endif
}

Result<void> WriteThenRename(std::string_view tmp, std::string_view path, Rename how,
                             const std::function<Result<void>(const std::string&)>& write) {
  const std::string t(tmp);
  auto fail = [&](const Err& e) {
    (void)RemoveFile(t);
    return Fail(e);
  };
  if (auto r = write(t); !r) return fail(r.error());
  if (auto r = SyncFile(t); !r) return fail(r.error());
  auto renamed = how == Rename::Replace ? RenameFile(t, path) : RenameNoReplace(t, path);
  if (!renamed) return fail(renamed.error());
  // The file is complete under its name; only the durability of the name is in doubt, so it stays.
  return SyncFolder(FolderOf(path));
}

}  // namespace hub::files
