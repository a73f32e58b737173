#pragma once
// Copies of the live database while the hub runs: one every day at 05:00 hub time and one after every day
// closure, in the "backups" folder of the data folder, rotated down to a fixed number of files.
//
// Names carry the copy's wall-clock stamp in the hub's zone, "rir-odazazedov-20240301-050000.db", with "-2",
// "-3", … before ".db" when copies fall in the same second. Rotation removes first the copies stamped after
// the new one (left by a clock that ran ahead: as the oldest by name they would otherwise outlive every real
// copy), then the oldest. Files that do not follow the naming (the restore's "pre-restore-" copies, leftover
// ".tmp" files, anything else) are never listed and never rotated; only the temporary files of this hub's own
// backups that were cut short (a backup name followed by ".tmp", and SQLite's "-journal" of it) are removed,
// by the next backup.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "clock/zone.hpp"
#include "domain/engine_port.hpp"
#include "domain/store_port.hpp"
#include "logx/logger.hpp"

namespace hub::backup {

inline constexpr std::string_view kBackupFolderName = "backups";
inline constexpr std::string_view kBackupPrefix = "rir-odazazedov-";
inline constexpr std::string_view kBackupSuffix = ".db";
inline constexpr int kDefaultKeep = 14;
// The folders the backups make (their own, a restore's data folder, a copy's output folder) are the owner's
// alone: a copy of the database holds everything the hub knows.
inline constexpr unsigned kBackupFolderMode = 0700;

// How long the day-closure watcher waits before it subscribes again: after a failed subscription, and after
// the engine ended one.
inline constexpr std::chrono::seconds kSubscribeRetry{1};
inline constexpr std::chrono::milliseconds kResubscribePause{100};
// The daily wait wakes at least this often to read the hub time again: a correction of the clock, or a
// computer that was asleep, moves the hub time without moving a wait measured on the steady clock.
inline constexpr std::chrono::minutes kDailyWakeSlice{1};

struct Options {
  std::string DataDir;                 // required
  domain::Store* Store = nullptr;      // required: where copies come from
  domain::Engine* Engine = nullptr;    // day closures and the hub's time; none: no day-closure watcher
  int Keep = 0;                        // files kept; 0 or less: kDefaultKeep
  logx::Logger Log;                    // absent: nothing is written
  std::function<clock::Time()> Now;    // empty: the engine's Now, else Clock's
  std::optional<clock::Zone> Location;  // empty: the hub's zone
  // What waits are measured on (the daily schedule and the watcher's pauses); empty: the system clock.
  // Tests hand a ManualClock here, and usually its Now as well.
  std::shared_ptr<const clock::Clock> Clock;
};

class Backuper {
 public:
  // Fills the defaults; the store and data folder are checked by BackupNow.
  explicit Backuper(Options o);
  Backuper(const Backuper&) = delete;
  Backuper& operator=(const Backuper&) = delete;

  // Runs the daily schedule and, with an engine, the day-closure watcher until stop is requested; returns
  // only after both have ended, so a backup in progress finishes first.
  void Run(std::stop_token stop);

  // One backup and rotation; the path of the new file. Backups take turns: two never write or rotate at once.
  [[nodiscard]] base::Result<std::string> BackupNow();

  // The options with their defaults filled in.
  const Options& options() const { return o_; }

 private:
  void watchDayClosed(std::stop_token stop);
  // Waits until the hub time reaches the next 05:00; false when stopped.
  bool waitForDaily(std::stop_token stop) const;
  // Waits d or until stop; true when the time passed.
  bool sleep(std::stop_token stop, clock::Duration d) const;

  Options o_;
  std::mutex mu_;  // held for the whole of one backup
};

// The file name of a copy taken at t: the prefix, t in the zone as YYYYMMDD-HHMMSS, ".db".
std::string FileName(clock::Time t, const clock::Zone& zone);

// The next 05:00:00 in the zone strictly after t.
clock::Time NextDaily(clock::Time t, const clock::Zone& zone);

// The backup files of a folder, oldest first (by stamp, then clash number, then name). A missing folder
// gives an empty list.
[[nodiscard]] base::Result<std::vector<std::string>> List(std::string_view folder);

// The data folder's "backups" folder.
std::string Dir(std::string_view dataDir);

// What one rotation did: the files removed, every future-dated file (removed or not) in list order, and the
// first failure (listing, or removing a file; later candidates are still tried after a removal failure).
struct Rotation {
  std::vector<std::string> Removed;
  std::vector<std::string> FutureDated;
  std::optional<base::Err> Error;
};

// Removes files until at most keep remain, the new file (recognised by its exact path) never among them.
Rotation rotateAfter(std::string_view folder, int keep, std::string_view newPath);

}  // namespace hub::backup
