#pragma once
// The file operations whose system calls differ between POSIX and Windows. Paths are UTF-8 text (paths.hpp);
// a failure is the system's error code: on POSIX an errno value, on Windows the usual failures (a name that
// exists or is missing, access refused) as their errno equivalents and any other one as the Windows code, so
// callers compare with std::errc on both systems.
//
// Windows notes: a file opened for appending has append access only, so every write lands whole at the
// current end even while another process appends too; renames are written through to the disk before they
// return (MOVEFILE_WRITE_THROUGH), which is what makes a folder flush unnecessary there.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace hub::platform {

template <class T>
using SysResult = std::expected<T, std::error_code>;

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : h_(std::exchange(other.h_, kNone)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      (void)Close();
      h_ = std::exchange(other.h_, kNone);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }

  bool IsOpen() const { return h_ != kNone; }
  // Writes all the bytes, continuing a write the system cut short; how many were written, and the error that
  // stopped it when not all were.
  std::size_t Write(std::string_view bytes, std::error_code& error);
  // Flushes the file's bytes to the disk.
  std::error_code Sync();
  // The file's size now.
  SysResult<std::int64_t> Size() const;
  // Cuts the file to its first size bytes; also on a file opened for appending (on Windows through a
  // handle of its own with write access, which an append handle lacks).
  std::error_code Truncate(std::int64_t size);
  // Reads up to size bytes at the offset without moving the file's position; how many (0 at the end).
  SysResult<std::size_t> ReadAt(std::int64_t offset, char* into, std::size_t size) const;

  struct Info {
    bool Regular = false;  // a plain file (not a folder or a device)
    std::int64_t Size = 0;
    std::int64_t MtimeNanos = 0;  // the last change, in nanoseconds after 1970
  };
  SysResult<Info> Describe() const;
  // Takes the exclusive lock of the file's first byte without waiting (resource_unavailable_try_again while
  // another open file holds it). The lock belongs to this open file, not to the process: a second open of the
  // file in the same process conflicts too, and the system drops the lock when the file closes or the
  // process ends.
  std::error_code TryLock();
  // Gives the lock of TryLock up.
  std::error_code Unlock();
  // Marks the file as being written through this open file until it closes, by a lock of one byte far past
  // any content (kInUseByte), which SQLite's locks, reads and writes never reach, also on Windows, where a
  // lock bars the other handles' reads and writes of its bytes. The file must be open for writing.
  std::error_code MarkInUse();
  // Whether another open file holds the mark of MarkInUse; this one may be open for reading only. On
  // Windows the question takes the mark for a moment and gives it back.
  SysResult<bool> MarkedElsewhere() const;
  static constexpr std::int64_t kInUseByte = std::int64_t{1} << 62;
  // Makes the bytes the whole content of the file.
  std::error_code Replace(std::string_view bytes);
  // Closes the file; the close's own error (the file is closed either way).
  std::error_code Close();

 private:
  friend struct FileAccess;
  static constexpr std::intptr_t kNone = -1;
  explicit File(std::intptr_t h) : h_(h) {}
  std::intptr_t h_ = kNone;  // a file descriptor (POSIX) or a HANDLE (Windows)
};

// Opens the file for appending, creating it (mode 0644 on POSIX) when missing.
SysResult<File> OpenAppend(std::string_view path);

// Creates a file that must not exist yet, owner-only (mode 0600 whatever the umask; on Windows it inherits
// its folder's access list), open for writing.
SysResult<File> CreateNew(std::string_view path);

// Creates the file or empties it, owner-only like CreateNew, open for writing.
SysResult<File> CreateOrTruncate(std::string_view path);

// Opens the file rel of the folder dir for reading so that no step of it, links included, leaves the folder.
// rel is relative, separated by "/", without "." or ".." segments.
SysResult<File> OpenBeneath(std::string_view dir, std::string_view rel);

// Opens the file for reading and writing, creating it owner-only (like CreateNew) when create is set.
SysResult<File> OpenReadWrite(std::string_view path, bool create);

// Whether this process may open the existing file now, for reading or for reading and writing; the file is
// closed again at once. A refusal of access (the file's rights, or on Windows its read-only attribute) is
// permission_denied; a file another process holds open without sharing it (Windows) is
// device_or_resource_busy, which passes when that process lets go; other failures as the calls above give
// them.
std::error_code ProbeOpen(std::string_view path, bool write);

// Creates a new file named prefix followed by a unique ending, like CreateNew; the file and its path.
SysResult<std::pair<File, std::string>> CreateTemp(std::string_view prefix);

// The step that failed in a call made of several ("open", "sync", …), and its error.
struct StepError {
  std::string_view Op;
  std::error_code Error;
  explicit operator bool() const { return static_cast<bool>(Error); }
};

// Flushes the named file's bytes to the disk; the failed step is "open" or "sync".
StepError SyncFile(std::string_view path);

// Flushes the folder's entries to the disk (POSIX; on Windows there is nothing to do, see above). A file
// system that cannot flush a folder is no error. The failed step is "open" or "sync".
StepError SyncFolder(std::string_view path);

// Renames, replacing whatever the target names; on one file system the target names the old file or the new
// one at every instant.
std::error_code Rename(std::string_view from, std::string_view to);

// Gives the file at from the name to, failing with file_exists when something exists there: the check and
// the rename are one step of the file system, so a file that appears under the name is never replaced. The
// failed step is "link" or "remove" (POSIX: a second name, then the old one removed) or "rename" (Windows:
// one move that refuses an existing target).
StepError RenameNoReplace(std::string_view from, std::string_view to);

// Gives the file a second name (a hard link); file_exists when the name is taken.
std::error_code Link(std::string_view from, std::string_view to);

// Removes a file (no_such_file_or_directory when there is none).
std::error_code Remove(std::string_view path);

// Makes one folder (its parent must exist), with mode less the umask (POSIX; ignored on Windows);
// file_exists when anything has the name already.
std::error_code MakeFolder(std::string_view path, unsigned mode);

struct FileInfo {
  bool Dir = false;
  std::int64_t Size = 0;
};

// What the path names, following links.
SysResult<FileInfo> Stat(std::string_view path);

// Whose the path is (following links), named as the system names its users (a user without a name by its
// number), beside this process's user: the owner's rights open it where this user's do not. Not on Windows
// (operation_not_supported), where a folder closed to a user is opened with the administrator's rights.
struct Ownership {
  std::string Owner;
  std::string ThisUser;
  bool Own = false;  // the owner is this process's user
};
SysResult<Ownership> OwnerOf(std::string_view path);

// Opens a C stream on the file, as std::fopen with its mode does (errno set on failure).
std::FILE* OpenCFile(std::string_view path, const char* mode);

// Makes the file owner-only (mode 0600; nothing to do on Windows, where files inherit their folder's access).
std::error_code MakePrivate(std::string_view path);

}  // namespace hub::platform
