#pragma once
// The file-system steps of the hub (the system calls behind them are in platform/fileio.hpp; paths are UTF-8
// on every system), each returning the platform's failure as a value worded "op path: reason"
// ("mkdir /x/y: permission denied"). A file that must survive a power cut is written under a temporary name,
// flushed, renamed and then its folder is flushed (WriteThenRename): without the last two flushes a power cut
// can leave the final name pointing at a file whose bytes never reached the disk.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.hpp"
#include "platform/fileio.hpp"

namespace hub::files {

// ---- errors ----

// The platform's wording of an error number, lower-cased at its first letter ("no such file or directory"),
// as it reads inside a longer message.
std::string Reason(int errnum);
// The same of a system error code (Windows' texts lose their full stop and line end).
std::string Reason(const std::error_code& ec);

// What a PathError carries besides its text, found along a chain with Err::Find<PathFailure>(): the step's
// path and the system's error, so that a caller decides on the error (access refused, a file where a folder
// should be) and on where it arose, never on the wording, which differs between systems.
struct PathFailure {
  std::string Path;
  std::error_code Error;
};

// "op path: reason", as in "open /x: permission denied", carrying its PathFailure.
base::Err PathError(std::string_view op, std::string_view path, int errnum);
// The same of a system error code (Windows' texts lose their full stop and line end).
base::Err PathError(std::string_view op, std::string_view path, const std::error_code& ec);

// ---- paths ----

// True when anything (a file, a folder, a dangling link) exists under the path.
bool Exists(std::string_view path);

// The same, telling "not there" from "cannot be looked at": false when nothing is there (also when a name on
// the way is not a folder), the failure "stat path: reason" when the system refuses to tell (a folder on the
// way that the user may not open).
[[nodiscard]] base::Result<bool> Present(std::string_view path);

// True when the failure is a system's refusal of access (permission denied, operation not permitted).
bool AccessDenied(const base::Err& e);

// The name inside the folder ("a/b" and "c.db" give "a/b/c.db").
std::string Join(std::string_view folder, std::string_view name);

// The folder that holds the path ("." for a bare name).
std::string FolderOf(std::string_view path);

// The absolute, cleaned form of a path, or the path unchanged when it cannot be made absolute.
std::string Abs(std::string_view path);

// Whether this process may open the existing file now, for reading or also for writing (it is closed again
// at once); otherwise "open path: reason". A refusal of access is permission_denied, for writing also the
// Windows read-only attribute; a file another process holds without sharing it (Windows) is
// device_or_resource_busy, which passes when that process lets it go. On POSIX the close drops every lock
// this process holds on the file, SQLite's too: ask before the process opens the file otherwise.
[[nodiscard]] base::Result<void> CanOpen(std::string_view path, bool write);

// What a stat of a path tells.
struct FileStat {
  bool Dir = false;
  std::int64_t Size = 0;
};

// The path's metadata, following links ("stat path: reason" on failure).
[[nodiscard]] base::Result<FileStat> Stat(std::string_view path);

// ---- folders ----

// Creates the folder and any missing parents, from the top down, with mode (less the umask; ignored on
// Windows). An existing folder is fine, also one that another task makes meanwhile; anything else under a
// name on the way fails with "mkdir name: not a directory".
[[nodiscard]] base::Result<void> MakeFolders(std::string_view dir, unsigned mode);

// Flushes the folder's entries to disk, so renames and removals inside it are durable (on Windows the renames
// are written through as they are made, and only the folder's presence is checked). The empty path is ".".
[[nodiscard]] base::Result<void> SyncFolder(std::string_view dir);

// ---- files ----

// Removes a file; a missing file is no error.
[[nodiscard]] base::Result<void> RemoveFile(std::string_view path);

// Renames, replacing whatever the target names ("rename old new: reason" on failure). On one file system the
// name changes at once: the target names the old file or the new one at every instant.
[[nodiscard]] base::Result<void> RenameFile(std::string_view from, std::string_view to);

// Gives the file at `from` a second name `to` (a hard link), failing when something already exists there
// ("link old new: file exists"); both names then name the same file until one of them is renamed over.
[[nodiscard]] base::Result<void> Link(std::string_view from, std::string_view to);

// Gives the complete file the name `to`, failing when something already exists there ("link old new: file
// exists"; "rename old new: file exists" on Windows, where it is one move); `from` is gone afterwards. Never
// replaces an existing file, also one that appears under the name meanwhile.
[[nodiscard]] base::Result<void> RenameNoReplace(std::string_view from, std::string_view to);

// Flushes the file's bytes to disk.
[[nodiscard]] base::Result<void> SyncFile(std::string_view path);

// Creates an empty file, owner-only (mode 0600, whatever the umask), that must not exist yet.
[[nodiscard]] base::Result<void> CreateExclusive(std::string_view path);

// Creates an empty file, owner-only (0600), under a fresh name made of prefix and a unique ending; its path.
[[nodiscard]] base::Result<std::string> MakeTempFile(std::string_view prefix);

// The same, left open and marked as being written (platform::File::MarkInUse) until the returned file
// closes, so that another process that finds it can tell it from one whose writer has gone; its path. Where
// the file system takes no locks, the file is made without the mark.
[[nodiscard]] base::Result<std::pair<std::string, platform::File>> MakeMarkedTempFile(
    std::string_view prefix);

// Creates the file or empties it, owner-only (0600, whatever the umask), and writes the bytes.
[[nodiscard]] base::Result<void> WritePrivateFile(std::string_view path, std::string_view bytes);

// Makes an existing file owner-only (mode 0600; "chmod path: reason" on failure; nothing to do on Windows).
[[nodiscard]] base::Result<void> MakePrivate(std::string_view path);

// How WriteThenRename gives the finished file its name.
enum class Rename {
  Replace,    // whatever the name held before is replaced
  NoReplace,  // a file that appeared under the name meanwhile makes it fail and stays as it is
};

// The durable way to put a file under its name: write fills tmp (a name beside path, of the caller's
// choosing), then tmp is flushed, renamed to path and the folder is flushed. A failure up to the rename
// removes tmp; when only the folder flush fails, the complete file stays under its name.
[[nodiscard]] base::Result<void> WriteThenRename(
    std::string_view tmp, std::string_view path, Rename how,
    const std::function<base::Result<void>(const std::string&)>& write);

// ---- the seam of the durability tests ----
//
// Each step above that changes the file system or flushes it is reported, as it succeeds, to the observer a
// test has installed, so the test can check the order of the flushes and renames of a piece of code (a file
// flushed before its rename, the folder after it). A report is made by the same call that makes the step,
// so leaving out a step leaves out its report. Nothing is installed in operation.

enum class Step {
  MakeFolder,
  CreateFile,
  Remove,
  Rename,
  RenameNoReplace,
  Link,
  SyncFile,
  SyncFolder,
  MakePrivate,
};

struct StepDone {
  Step What;
  std::string Path;
  std::string To;  // the second name of a rename or link; empty otherwise

  bool operator==(const StepDone&) const = default;
};

using StepObserver = std::function<void(const StepDone&)>;

// Installs the observer (an empty one removes it) and returns the one installed before. It is called on the
// task that made the step, from any task.
StepObserver ObserveSteps(StepObserver observer);

}  // namespace hub::files
