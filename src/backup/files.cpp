/*
 * Performs the single file-system steps of a backup, with a Windows and a POSIX branch chosen at
 * compile time. Failures return as values carrying the operation, path and system reason; nothing
 * is retried or kept between calls. Order is the caller's duty: reserve a name with makeTempFile
 * or createExclusive, fill it, call syncFile, rename it, then pass folderOf the target to
 * syncFolder.
 */
#include "backup/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "logx/writer.hpp"

namespace hub::backup {

namespace fs = std::filesystem;
using base::Err;
using base::Fail;
using base::Result;

namespace {

// Lowers only a leading ASCII capital, so "No such file or directory" joins the message as "no
// such file or directory".
std::string reason(int errnum) {
  std::string r = std::strerror(errnum);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

#ifdef _WIN32
Err pathError(std::string_view op, std::string_view path, const std::error_code& ec) {
  std::string r = ec.message();
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return Err(fmt::format("{} {}: {}", op, path, r));
}
#endif

}  // namespace

Result<void> makeFolders(std::string_view dirText) {
  if (dirText.empty()) return {};
  const fs::path dir(dirText);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
#ifdef _WIN32
  fs::create_directories(dir, ec);
  if (ec) return Fail(pathError("mkdir", dirText, ec));
  return {};
#else
  const fs::path parent = dir.parent_path();
  // Parents come first because mkdir makes one level: with only "a" present, "a/b/c" makes "a/b"
  // and then "c" in it. The root is its own parent, and comparing with dir ends the recursion
  // there.
  if (!parent.empty() && parent != dir) TRY(makeFolders(parent.string()));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // Another process may have made the folder after the check above, which counts as success;
  // anything else under that name is reported as ENOTDIR.
  if (err == EEXIST) {
    if (fs::is_directory(dir, ec)) return {};
    err = ENOTDIR;
  }
  return Fail(logx::PathError("mkdir", dirText, err));
#endif
}

bool exists(std::string_view path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(path), ec));
}

Result<void> removeFile(std::string_view path) {
#ifdef _WIN32
  std::error_code ec;
  // remove gives false without setting ec when nothing is there, so a missing file succeeds as
  // ENOENT does in the POSIX branch.
  fs::remove(fs::path(path), ec);
  if (ec) return Fail(pathError("remove", path, ec));
  return {};
#else
  if (::unlink(std::string(path).c_str()) == 0 || errno == ENOENT) return {};
  return Fail(logx::PathError("remove", path, errno));
#endif
}

Result<void> renameFile(std::string_view from, std::string_view to) {
#ifdef _WIN32
  std::error_code ec;
  fs::rename(fs::path(from), fs::path(to), ec);
  if (ec) return Fail(pathError(fmt::format("rename {}", from), to, ec));
  return {};
#else
  // The target switches in one step from the old file to the new one. Both paths must be on one
  // file system, otherwise this fails with EXDEV.
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) == 0) return {};
  return Fail(Err(fmt::format("rename {} {}: {}", from, to, reason(errno))));
#endif
}

Result<void> renameNoReplace(std::string_view from, std::string_view to) {
#ifdef _WIN32
  if (exists(to)) return Fail(pathError(fmt::format("rename {}", from), to, std::make_error_code(std::errc::file_exists)));
  return renameFile(from, to);
#else
  // A hard link fails with EEXIST instead of replacing, which rename(2) cannot be told to do portably.
  if (::link(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return Fail(Err(fmt::format("link {} {}: {}", from, to, reason(errno))));
  }
  // Both names lead to the same file until this unlink; if it fails, the error is returned
  // although `to` already holds the complete file.
  if (::unlink(std::string(from).c_str()) != 0) return Fail(logx::PathError("remove", from, errno));
  return {};
#endif
}

Result<void> syncFile(std::string_view path) {
#ifdef _WIN32
  (void)path;  // the copies are written with the platform's own flushing; nothing more to do here
  return {};
#else
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(logx::PathError("open", path, errno));
  // errno is copied before close, which may overwrite it.
  int err = 0;
  if (::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return Fail(logx::PathError("sync", path, err));
  return {};
#endif
}

Result<void> syncFolder(std::string_view dir) {
#ifdef _WIN32
  (void)dir;  // folders cannot be flushed on Windows; its file system orders metadata updates itself
  return {};
#else
  const std::string d = dir.empty() ? std::string(".") : std::string(dir);
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(logx::PathError("open", d, errno));
  int err = 0;
  // Some file systems refuse to flush a folder (EINVAL); their renames are durable on their own terms.
  if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  if (err != 0) return Fail(logx::PathError("sync", d, err));
  return {};
#endif
}

Result<void> createExclusive(std::string_view path) {
#ifdef _WIN32
  if (exists(path)) return Fail(pathError("open", path, std::make_error_code(std::errc::file_exists)));
  std::FILE* f = std::fopen(std::string(path).c_str(), "wbx");
  if (f == nullptr) return Fail(pathError("open", path, std::error_code(errno, std::generic_category())));
  std::fclose(f);
  return {};
#else
  const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(logx::PathError("open", path, errno));
  ::close(fd);
  return {};
#endif
}

Result<std::string> makeTempFile(std::string_view prefix) {
#ifdef _WIN32
  std::string path = std::string(prefix) + ".tmp";
  TRY(createExclusive(path));
  return path;
#else
  std::string path = std::string(prefix) + ".tmp-XXXXXX";
  // mkstemp overwrites the six X's in path itself, so the returned text is the name really
  // created. It lies beside prefix, which keeps a later rename within one folder.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail(logx::PathError("open", path, errno));
  ::close(fd);
  return path;
#endif
}

std::string folderOf(std::string_view path) {
  fs::path p = fs::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

std::string abs(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) return std::string(path);
  // Cleaning is by text alone and follows no links. From "/srv", "x/../data/" becomes "/srv/data/"
  // and the loop below drops the last slash, while a lone "/" stays.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// A decimal integer with an optional sign, all of the text, within 64 bits.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Parsing stops at the first non-digit, so "12x" leaves end short of the text's end, and a
  // magnitude beyond 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace hub::backup
