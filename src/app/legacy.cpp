/*
 * Works out from folder names, folder contents and the earlier program's lock which paths may be
 * renamed, then renames them. MigrateLegacyData runs the folder move first and the file renames
 * second, because the files can be renamed only once they lie in the hub's folder. Both steps rest
 * on dirState: the move needs a missing or empty target, the renames a used one. No progress is
 * stored, so a run that was cut short carries on from whichever names still exist.
 * LoadConfigForInstall only reads, and finds the settings at whichever of these stages the data
 * is.
 */
#include "app/legacy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "files/files.hpp"
#include "platform/paths.hpp"
#include "service/legacy.hpp"
#include "service/lock.hpp"

namespace hub::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyConfig = "pirsol.json";
constexpr std::string_view kLegacyDB = "pirsol.db";
constexpr std::string_view kDB = "rir-odazazedov.db";
constexpr std::string_view kArrow = " → ";

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// the bytes of a UTF-8 name can be where char is signed. Texts of different length are unequal.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A trailing separator survives lexically_normal and leaves the filename empty: "x/Rir
// Odazazedov/" would match no known folder name. Taking the parent path drops the separator, while
// a bare root stays as it is.
fs::path cleaned(std::string_view p) {
  fs::path c = platform::PathFromUTF8(p).lexically_normal();
  if (!c.has_filename() && c.has_parent_path() && c != c.root_path()) c = c.parent_path();
  return c;
}

// One rename of the migration: only when the old name exists and the new one is free.
base::Result<bool> renameOne(const std::string& from, const std::string& to) {
  // False means there was nothing to do and is no failure, so a migration can be repeated over
  // files already renamed.
  if (!files::Exists(from) || files::Exists(to)) return false;
  if (auto r = files::RenameFile(from, to); !r) {
    return base::Fail(
        r.error().wrap(fmt::format("Eski dosya yeniden adlandırılamadı ({}{}{})", from, kArrow, to)));
  }
  return true;
}

// Renames the plain files of a folder whose names begin with prefix (and end with suffix) to newPrefix
// followed by the rest, in byte order of the names; a folder that cannot be listed is skipped.
base::Result<void> renameIn(const std::string& folder, std::string_view prefix, std::string_view suffix,
                            std::string_view newPrefix, std::vector<std::string>& reports) {
  // The names are collected before the first rename, so that the folder does not change while it
  // is being listed.
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(platform::PathFromUTF8(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate error code keeps one entry that cannot be examined from ending the whole listing
    // through ec.
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    std::string name = platform::PathToUTF8(it->path().filename());
    // The length check stops prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" would otherwise pass both tests.
    if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() >= prefix.size() + suffix.size())
      names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  for (const auto& name : names) {
    // Only the prefix is replaced: "pirsol-7.db" becomes "rir-odazazedov-7.db".
    std::string to = std::string(newPrefix) + name.substr(prefix.size());
    if (TRY(renameOne(files::Join(folder, name), files::Join(folder, to))))
      reports.push_back(name + std::string(kArrow) + to);
  }
  return {};
}

}  // namespace

std::string LegacyDataDir(std::string_view dataDir) {
  const fs::path p = cleaned(dataDir);
  const std::string name = platform::PathToUTF8(p.filename());
  if (equalFold(name, "Rir Odazazedov")) return platform::PathToUTF8(p.parent_path() / "Pirsol");
  if (equalFold(name, "rir-odazazedov-data")) return platform::PathToUTF8(p.parent_path() / "pirsol-data");
  return "";
}

base::Result<std::string> dirState(std::string_view folder) {
  std::error_code ec;
  fs::directory_iterator it(platform::PathFromUTF8(folder), ec);
  if (ec) {
    // A missing folder is an ordinary state here; any other failure to open, such as a path that
    // is not a folder, is returned as an error.
    if (ec == std::errc::no_such_file_or_directory) return std::string(kDirMissing);
    return base::Fail(files::PathError("open", folder, ec));
  }
  return std::string(it == fs::directory_iterator() ? kDirEmpty : kDirUsed);
}

base::Result<std::string> legacyDirToMove(std::string_view dataDir) {
  const std::string old = LegacyDataDir(dataDir);
  std::error_code ec;
  if (old.empty() || !fs::is_directory(old, ec)) return std::string();
  auto st = dirState(dataDir);
  if (!st) return base::Fail(st.error().wrap(fmt::format("Veri klasörü okunamadı ({})", dataDir)));
  if (*st == kDirUsed) return std::string();
  return old;
}

base::Result<std::string> MoveLegacyDataDir(std::string_view dataDir) {
  const std::string old = TRY(legacyDirToMove(dataDir));
  if (old.empty()) return old;
  // The lock is checked before anything is touched, so a refusal leaves both folders as they were.
  auto running = service::LegacyRunning(old);
  if (!running)
    return base::Fail(running.error().wrap(fmt::format("Eski veri klasörü denetlenemedi ({})", old)));
  if (*running) return base::Fail(service::ErrLegacyRunning);
  std::error_code ec;
  // The target has to be gone before the rename. fs::remove deletes a folder only when it is
  // empty, so a file that appeared since the check makes this step fail and is not lost. If the
  // rename below then fails, the next run sees a missing folder and tries again.
  fs::remove(platform::PathFromUTF8(dataDir), ec);  // empty, or not there at all
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(
        base::Err(files::Reason(ec)).wrap(fmt::format("Veri klasörü hazırlanamadı ({})", dataDir)));
  }
  if (auto r = files::RenameFile(old, dataDir); !r) {
    return base::Fail(
        r.error().wrap(fmt::format("Eski veri klasörü taşınamadı ({}{}{})", old, kArrow, dataDir)));
  }
  return old;
}

Migrated RenameLegacyFiles(std::string_view dataDirText) {
  Migrated out;
  const std::string dataDir(dataDirText);
  auto st = dirState(dataDir);
  if (!st || *st != kDirUsed) return out;
  auto running = service::LegacyRunning(dataDir);
  if (!running) {
    out.Status =
        base::Fail(running.error().wrap(fmt::format("Eski kilit dosyası denetlenemedi ({})", dataDir)));
    return out;
  }
  if (*running) {
    out.Status = base::Fail(service::ErrLegacyRunning);
    return out;
  }
  auto& reports = out.Messages;
  // The lambda is called on the spot, so that a failing TRY ends up in out.Status and does not
  // leave the outer function. The renames done before it are already in out.Messages.
  out.Status = [&]() -> base::Result<void> {
    auto one = [&](std::string_view from, std::string_view to) -> base::Result<void> {
      if (TRY(renameOne(files::Join(dataDir, from), files::Join(dataDir, to))))
        reports.push_back(std::string(from) + std::string(kArrow) + std::string(to));
      return {};
    };
    TRY(one(kLegacyConfig, kConfigFileName));
    // Once the hub's main database exists, the earlier companions must stay away from it: SQLite
    // finds them by name, and they belong to another database. After a stop between "-wal" and the
    // main file, the main name is still free, so the next run skips the renamed "-wal" and
    // finishes the rest.
    if (!files::Exists(files::Join(dataDir, kDB))) {
      // The companions first: the main file's new name is what marks the database as taken over.
      for (std::string_view end : {"-wal", "-shm", "-journal", ""}) {
        TRY(one(std::string(kLegacyDB) + std::string(end), std::string(kDB) + std::string(end)));
      }
    }
    // The empty suffix takes in whatever follows the prefix, so "pirsol.log.1" becomes
    // "rir-odazazedov.log.1".
    TRY(renameIn(files::Join(dataDir, "logs"), "pirsol.log", "", "rir-odazazedov.log", reports));
    TRY(renameIn(files::Join(dataDir, "backups"), "pirsol-", ".db", "rir-odazazedov-", reports));
    return {};
  }();
  // The leftovers go only after every rename succeeded, and a failed removal does not change the
  // status.
  if (out.Status) {
    (void)files::RemoveFile(files::Join(dataDir, "pirsol.json.tmp"));
    (void)files::RemoveFile(files::Join(dataDir, service::kLegacyLockFileName));
  }
  return out;
}

Migrated MigrateLegacyData(std::string_view dataDir) {
  Migrated out;
  auto moved = MoveLegacyDataDir(dataDir);
  if (!moved) {
    out.Status = base::Fail(moved.error());
    return out;
  }
  if (!moved->empty())
    out.Messages.push_back(fmt::format("Eski veri klasörü taşındı: {}{}{}", *moved, kArrow, dataDir));
  // After a successful move the folder counts as used, so the renames follow in the same call.
  auto st = dirState(dataDir);
  if (!st || *st != kDirUsed) return out;
  auto lock = service::AcquireLock(dataDir);
  if (!lock) {
    if (!lock.error().is(service::ErrAlreadyRunning)) out.Status = base::Fail(lock.error());
    return out;  // a running hub did the renames at its own start
  }
  // The messages are gathered before the status is passed on, so renames made ahead of a failure
  // are still reported.
  auto renamed = RenameLegacyFiles(dataDir);
  if (!renamed.Messages.empty()) {
    out.Messages.push_back(fmt::format("Eski dosya adları yenilendi: {}", fmt::join(renamed.Messages, ", ")));
  }
  (void)lock->Release();
  out.Status = std::move(renamed.Status);
  return out;
}

base::Result<Config> LoadConfigForInstall(std::string_view dataDir) {
  std::vector<std::string> candidates{ConfigPath(dataDir), files::Join(dataDir, kLegacyConfig)};
  // The earlier folder is a candidate only while it could still be moved; once the hub's folder is
  // used, its settings are ignored.
  const std::string old = TRY(legacyDirToMove(dataDir));
  if (!old.empty()) candidates.push_back(files::Join(old, kLegacyConfig));
  for (const auto& path : candidates) {
    auto raw = TRY(readRaw(path));
    // The first file that exists decides: if it cannot be parsed, that error is returned and no
    // later candidate is tried.
    if (raw.Exists) return parseConfig(raw.Values, true, path);
  }
  return Config{};
}

}  // namespace hub::app
