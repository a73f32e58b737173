#pragma once
// Taking over the data of the earlier product, "Velisto Pirsol": its data folder is moved into the hub's
// place when the hub's folder is missing or empty, its files get the hub's names, and the install command
// starts from its settings. Every step refuses while the earlier program still holds its lock, and nothing
// of the hub's own is ever overwritten: a rename happens only when the new name is free.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "base/result.hpp"

namespace hub::app {

inline constexpr std::string_view kDirMissing = "missing";
inline constexpr std::string_view kDirEmpty = "empty";
inline constexpr std::string_view kDirUsed = "used";

// Messages and the error that ended the work; what was done before the error stays done and is listed.
struct [[nodiscard]] Migrated {
  std::vector<std::string> Messages;
  base::Result<void> Status;
};

// The earlier product's folder beside a data folder named "Rir Odazazedov" ("Pirsol") or
// "rir-odazazedov-data" ("pirsol-data"), in any letter case; empty otherwise.
std::string LegacyDataDir(std::string_view dataDir);
[[nodiscard]] base::Result<std::string> dirState(std::string_view folder);
// The earlier folder when it exists and the data folder is missing or empty; empty otherwise.
[[nodiscard]] base::Result<std::string> legacyDirToMove(std::string_view dataDir);
// Moves the earlier folder into place; the folder moved, or empty when there was nothing to move.
[[nodiscard]] base::Result<std::string> MoveLegacyDataDir(std::string_view dataDir);
// Gives the earlier files of a data folder the hub's names; the reports ("pirsol.db → rir-odazazedov.db").
// The caller holds the data folder's lock.
Migrated RenameLegacyFiles(std::string_view dataDir);
// The install command's whole migration: the move, then the renames under the hub's lock (skipped while the
// hub itself runs there).
Migrated MigrateLegacyData(std::string_view dataDir);
// The settings an installation starts from: the hub's file, the earlier file in the data folder, or the
// earlier folder's file, the first that exists; the defaults when none does.
[[nodiscard]] base::Result<Config> LoadConfigForInstall(std::string_view dataDir);

}  // namespace hub::app
