#include "platform/fileio.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/crypto.hpp"
#include "platform/paths.hpp"

namespace hub::platform {

struct FileAccess {
  static File Make(HANDLE h) { return File(reinterpret_cast<std::intptr_t>(h)); }
  static HANDLE Handle(const File& f) { return reinterpret_cast<HANDLE>(f.h_); }
};

namespace {

// The failures callers tell apart, as their errno equivalents; any other one as the Windows code.
std::error_code sysError(DWORD code = GetLastError()) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::read_only_file_system);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code ok(BOOL done) {
  return done ? std::error_code() : sysError();
}

std::wstring wide(std::string_view path) {
  return PathFromUTF8(path).wstring();
}

// Other processes may read, write and rename (or remove) the file while it is open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

SysResult<File> openWith(std::string_view path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(wide(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Windows refuses to open a folder as a file with "access denied"; POSIX names the reason.
    if (err == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(wide(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
      }
    }
    return std::unexpected(sysError(err));
  }
  return FileAccess::Make(h);
}

}  // namespace

std::size_t File::Write(std::string_view bytes, std::error_code& error) {
  error.clear();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(FileAccess::Handle(*this), bytes.data() + done, want, &n, nullptr)) {
      error = sysError();
      break;
    }
    if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    done += n;
  }
  return done;
}

std::error_code File::Sync() {
  return ok(FlushFileBuffers(FileAccess::Handle(*this)));
}

SysResult<std::int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(FileAccess::Handle(*this), &size)) return std::unexpected(sysError());
  return static_cast<std::int64_t>(size.QuadPart);
}

SysResult<std::size_t> File::ReadAt(std::int64_t offset, char* into, std::size_t size) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(FileAccess::Handle(*this), into, want, &n, &at)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(sysError(err));
  }
  return static_cast<std::size_t>(n);
}

SysResult<File::Info> File::Describe() const {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(FileAccess::Handle(*this), &fi)) return std::unexpected(sysError());
  // FILETIME counts 100 ns steps from 1601; 1970 is 11644473600 s later.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
                              fi.ftLastWriteTime.dwLowDateTime;
  Info info;
  info.Regular = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                 GetFileType(FileAccess::Handle(*this)) == FILE_TYPE_DISK;
  info.Size =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  info.MtimeNanos = (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
  return info;
}

std::error_code File::TryLock() {
  OVERLAPPED at{};  // byte 0
  if (LockFileEx(FileAccess::Handle(*this), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return {};
  }
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  return sysError(err);
}

std::error_code File::Unlock() {
  OVERLAPPED at{};
  return ok(UnlockFileEx(FileAccess::Handle(*this), 0, 1, 0, &at));
}

namespace {

OVERLAPPED inUseByte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(File::kInUseByte));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(File::kInUseByte) >> 32);
  return at;
}

}  // namespace

std::error_code File::MarkInUse() {
  OVERLAPPED at = inUseByte();
  return ok(LockFileEx(FileAccess::Handle(*this), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                       0, &at));
}

SysResult<bool> File::MarkedElsewhere() const {
  // Windows cannot ask about a lock without taking it: the mark is taken and at once given back.
  OVERLAPPED at = inUseByte();
  if (LockFileEx(FileAccess::Handle(*this), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    OVERLAPPED back = inUseByte();
    if (!UnlockFileEx(FileAccess::Handle(*this), 0, 1, 0, &back)) return std::unexpected(sysError());
    return false;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return true;
  return std::unexpected(sysError(err));
}

std::error_code File::Replace(std::string_view bytes) {
  HANDLE h = FileAccess::Handle(*this);
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return sysError();
  std::error_code ec;
  Write(bytes, ec);
  return ec;
}

std::error_code File::Truncate(std::int64_t size) {
  HANDLE h = ReOpenFile(FileAccess::Handle(*this), GENERIC_WRITE, kShareAll, 0);
  if (h == INVALID_HANDLE_VALUE) return sysError();
  File writable = FileAccess::Make(h);
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return sysError();
  return writable.Close();
}

std::error_code File::Close() {
  if (h_ == kNone) return {};
  return ok(CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, kNone))));
}

SysResult<File> OpenAppend(std::string_view path) {
  // Append access without write access: the system puts every write at the end of the file as one step, so
  // lines of two processes never overwrite each other (a seek to the end and a write would be two).
  // FILE_READ_ATTRIBUTES lets Size read the length; no read or write access to the bytes themselves.
  return openWith(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS);
}

SysResult<File> CreateNew(std::string_view path) {
  return openWith(path, GENERIC_WRITE, CREATE_NEW);
}

SysResult<File> CreateOrTruncate(std::string_view path) {
  return openWith(path, GENERIC_WRITE, CREATE_ALWAYS);
}

namespace {

// The final path of an open file or folder, links and junctions resolved.
SysResult<std::wstring> finalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::unexpected(sysError());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

}  // namespace

SysResult<File> OpenBeneath(std::string_view dir, std::string_view rel) {
  // Windows has no open that stays below a folder: the file is opened, then its final path (links and
  // junctions resolved) must lie in the folder's.
  HANDLE d = CreateFileW(wide(dir).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (d == INVALID_HANDLE_VALUE) return std::unexpected(sysError());
  File folder = FileAccess::Make(d);
  std::wstring relWide = PathFromUTF8(rel).wstring();
  for (wchar_t& c : relWide)
    if (c == L'/') c = L'\\';
  std::wstring full = PathFromUTF8(dir).wstring();
  if (!full.empty() && full.back() != L'\\' && full.back() != L'/') full += L'\\';
  full += relWide;
  auto file = openWith(PathToUTF8(std::filesystem::path(full)), GENERIC_READ, OPEN_EXISTING);
  if (!file) return file;
  auto inDir = finalPath(d);
  auto inFile = finalPath(FileAccess::Handle(*file));
  if (!inDir || !inFile) return std::unexpected(!inDir ? inDir.error() : inFile.error());
  std::wstring prefix = *inDir;
  if (prefix.empty() || prefix.back() != L'\\') prefix += L'\\';
  if (!inFile->starts_with(prefix))
    return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  return file;
}

SysResult<File> OpenReadWrite(std::string_view path, bool create) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, create ? OPEN_ALWAYS : OPEN_EXISTING);
}

std::error_code ProbeOpen(std::string_view path, bool write) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), kShareAll, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Held by another process that shares it with nobody (a backup tool, a second copy): unlike the other
    // calls, which report this as a refusal, it is told apart here, for it passes.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
      return std::make_error_code(std::errc::device_or_resource_busy);
    return sysError(err);
  }
  CloseHandle(h);
  return {};
}

SysResult<std::pair<File, std::string>> CreateTemp(std::string_view prefix) {
  // Six letters or digits, as mkstemp makes them on POSIX.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!SecureRandom(random)) return std::unexpected(std::make_error_code(std::errc::io_error));
    std::string path = std::string(prefix) + ".tmp-";
    for (unsigned char c : random) path += kAlphabet[c % 62];
    auto f = CreateNew(path);
    if (f) return std::pair{std::move(*f), std::move(path)};
    if (f.error() != std::errc::file_exists) return std::unexpected(f.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

StepError SyncFile(std::string_view path) {
  // FlushFileBuffers needs write access; the file is neither changed nor extended.
  auto f = openWith(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!f) return {"open", f.error()};
  return {"sync", f->Sync()};
}

StepError SyncFolder(std::string_view path) {
  // NTFS journals its metadata, and every rename here is written through before it returns; only that the
  // folder is there is checked, as the POSIX flush does by opening it.
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {"open", sysError()};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return {"open", std::make_error_code(std::errc::not_a_directory)};
  return {};
}

std::error_code Rename(std::string_view from, std::string_view to) {
  return ok(
      MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

StepError RenameNoReplace(std::string_view from, std::string_view to) {
  // Without MOVEFILE_REPLACE_EXISTING the move itself refuses an existing target: no gap between a check and
  // the rename in which another file could appear and be replaced.
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return {"rename", sysError()};
  return {};
}

std::error_code Link(std::string_view from, std::string_view to) {
  return ok(CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr));
}

std::error_code Remove(std::string_view path) {
  return ok(DeleteFileW(wide(path).c_str()));
}

std::error_code MakeFolder(std::string_view path, unsigned) {
  return ok(CreateDirectoryW(wide(path).c_str(), nullptr));
}

SysResult<FileInfo> Stat(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(sysError());
  }
  FileInfo info;
  info.Dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!info.Dir) {
    info.Size =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  }
  return info;
}

SysResult<Ownership> OwnerOf(std::string_view) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::FILE* OpenCFile(std::string_view path, const char* mode) {
  const std::string m(mode);
  return _wfopen(wide(path).c_str(), std::wstring(m.begin(), m.end()).c_str());
}

std::error_code MakePrivate(std::string_view path) {
  // Files inherit their folder's access list; only that the file is there is checked, as chmod does.
  if (GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) return sysError();
  return {};
}

}  // namespace hub::platform
