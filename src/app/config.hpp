#pragma once
// The settings file "rir-odazazedov.json" of a data folder, the default data folder and the folders a
// command works on. The hub reads the file at every start and never writes it while it runs; only the
// install command merges values into it (WriteConfig).
//
// What lives where in the data folder: "rir-odazazedov.json" (this file), "rir-odazazedov.lock" (the
// single-instance lock), "rir-odazazedov.db" with "-wal" and "-shm" (the database; ".restore-tmp" during a
// restore), "logs/rir-odazazedov.log" and its rotated files, "backups/" (backups and "pre-restore-" files),
// and "orphaned-ops-<stamp>.json" files set aside after a cursor mismatch with the cloud.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/read_models.hpp"
#include "json/json.hpp"

namespace hub::app {

inline constexpr std::string_view kConfigFileName = "rir-odazazedov.json";
inline constexpr int64_t kDefaultPort = 7480;
inline constexpr std::string_view kMsgTestOnlySettings = "Bu ayarlar yalnız test modunda kullanılabilir.";

// A variable of the environment; the empty text when it is not set.
using EnvFunc = std::function<std::string(std::string_view)>;
std::string ProcessEnv(std::string_view name);

struct Config {
  int64_t Port = kDefaultPort;
  std::string CloudURL;
  std::string WebUIDir;
  std::string LogLevel = "info";
  bool PrintAgent = false;
  int64_t HeartbeatIntervalMs = 0;  // the four test-only intervals; 0 when not set
  int64_t CloudOnlineWindowMs = 0;
  int64_t PushIntervalMs = 0;
  int64_t PullIntervalMs = 0;
  std::vector<std::string> Unknown;  // unknown keys, in ascending byte order

  // The sync intervals: each positive setting replaces its default.
  domain::SyncOptions SyncOptions() const;
};

// The settings file's raw members, by key (the last of duplicate keys wins).
using RawConfig = std::map<std::string, json::Value>;
struct RawRead {
  RawConfig Values;
  bool Exists = false;  // also for a blank file
};

std::string ConfigPath(std::string_view dataDir);
// Reads and validates the settings of a data folder; a missing or blank file gives the defaults. Test-only
// keys are refused unless allowed, with an error that IsTestOnlySettings recognises.
[[nodiscard]] base::Result<Config> LoadConfig(std::string_view dataDir, bool allowTestKeys);
[[nodiscard]] base::Result<RawRead> readRaw(std::string_view path);
[[nodiscard]] base::Result<Config> parseConfig(const RawConfig& raw, bool allowTestKeys,
                                               std::string_view path);
bool IsTestOnlySettings(const base::Err& e);
// Merges values into the settings file (kept keys, unknown ones included, and the defaults of the missing
// ones), written indented with sorted keys under a temporary name and renamed into place.
[[nodiscard]] base::Result<void> WriteConfig(std::string_view dataDir, const RawConfig& values);

// The machine-wide data folder: under ProgramData when it is set, else under C:\ProgramData on Windows and
// /var/lib elsewhere.
std::string DefaultDataDir(const EnvFunc& getenv = ProcessEnv);
// The absolute data folder of a command's --data-dir (blank: the default); forbidden folders refused.
[[nodiscard]] base::Result<std::string> ResolveDataDir(std::string_view option,
                                                       const EnvFunc& getenv = ProcessEnv);
// Whether the path is the home folder's "Library/Application Support/Velisto" or below it, in any letter
// case (the home folder: USERPROFILE on Windows, HOME elsewhere; without one nothing is forbidden).
bool forbiddenDataDir(std::string_view path, const EnvFunc& getenv = ProcessEnv);
// The folder of the running program; empty when its path cannot be found.
std::string ExeDir();
// The folder the web UI serves: the option, else the setting (relative to ExeDir), else ExeDir's "webui".
std::string ResolveWebUIDir(std::string_view option, bool optionGiven, std::string_view settingsValue);

// Surrounding white space removed.
std::string_view TrimSpace(std::string_view s);

}  // namespace hub::app
