#pragma once
// The file-system steps the backups are made of, each returning the platform's failure as a value worded
// "op path: reason". A file that must survive a power cut is written under a temporary name, flushed, renamed
// and then its folder is flushed: without the last two flushes a power cut can leave the final name pointing
// at a file whose bytes never reached the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hub::backup {

// Creates the folder and any missing parents with mode 0700 (less the umask); an existing folder is fine.
[[nodiscard]] base::Result<void> makeFolders(std::string_view dir);

// True when anything (a file, a folder, a dangling link) exists under the path.
bool exists(std::string_view path);

// Removes a file; a missing file is no error.
[[nodiscard]] base::Result<void> removeFile(std::string_view path);

// Renames, replacing whatever the target names ("rename old new: reason" on failure).
[[nodiscard]] base::Result<void> renameFile(std::string_view from, std::string_view to);

// Gives the complete file the name `to`, failing when something already exists there; `from` is gone
// afterwards. Never replaces an existing file.
[[nodiscard]] base::Result<void> renameNoReplace(std::string_view from, std::string_view to);

// Flushes the file's bytes to disk.
[[nodiscard]] base::Result<void> syncFile(std::string_view path);

// Flushes the folder's entries to disk, so renames and removals inside it are durable.
[[nodiscard]] base::Result<void> syncFolder(std::string_view dir);

// Creates an empty file (mode 0600) that must not exist yet.
[[nodiscard]] base::Result<void> createExclusive(std::string_view path);

// Creates an empty file (mode 0600) under a fresh name made of prefix and a unique ending; its path.
[[nodiscard]] base::Result<std::string> makeTempFile(std::string_view prefix);

// The folder that holds the path ("." for a bare name).
std::string folderOf(std::string_view path);

// The absolute, cleaned form of a path, or the path unchanged when it cannot be made absolute.
std::string abs(std::string_view path);

// A decimal integer with an optional sign, the whole text, within 64 bits; empty otherwise.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace hub::backup
