#pragma once
// The command line's side of the backups, usable while the hub runs or not: checking that a file is a sound
// hub database (VerifyFile), writing a verified copy of a database to a path the user names (BackupTo,
// BackupDataDir), and putting a verified backup in place of the data folder's database while the hub is
// stopped (Restore), keeping the replaced database in the "backups" folder. Every message meant for the
// person at the command line is a Turkish sentence.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "json/json.hpp"

namespace hub::backup {

// What a verified file holds.
struct FileInfo {
  std::string Path;           // as passed in
  int64_t SchemaVersion = 0;  // the file's user version
  std::string HubID;          // meta values; empty when missing
  std::string RestaurantID;
  int64_t HubEpoch = 0;       // meta numbers; 0 when missing or not a number
  std::string State;
  int64_t LastSeq = 0;
  int64_t PushedThrough = 0;
  int64_t OpCount = 0;        // rows of ops

  bool operator==(const FileInfo&) const = default;
};

// The restore's refusal while a hub may have the database open.
inline const base::Sentinel ErrHubRunning{
    "Ana bilgisayar çalışırken geri yükleme yapılamaz. Önce servisi durdurun."};

inline constexpr std::string_view kRestoreTmpSuffix = ".restore-tmp";
inline constexpr std::string_view kPreRestorePrefix = "pre-restore-";

// A description of a file together with the outcome: on failure Info holds what had been read before the
// failing check.
struct [[nodiscard]] Verified {
  FileInfo Info;
  base::Result<void> Status;
  // BackupTo: what it did besides the copy, one sentence each for the person at the command line (the
  // temporary files of earlier backups cut short that it removed from the output's folder, or could not).
  std::vector<std::string> Notes;
  explicit operator bool() const { return Status.has_value(); }
};

struct [[nodiscard]] Restored {
  FileInfo Info;        // the backup's; empty when it failed verification or nothing was checked yet
  std::string MovedTo;  // where the replaced database went; empty when there was none
  base::Result<void> Status;
  explicit operator bool() const { return Status.has_value(); }
};

// Whether a hub is running on the data folder; an error when that cannot be told.
using RunningCheck = std::function<base::Result<bool>()>;
using NowFunc = std::function<clock::Time()>;

// Checks, in order, that the file exists and is not empty, opens read-only, passes SQLite's integrity check,
// has a schema this program reads, has a meta table, and that its operation log agrees with the meta counts.
Verified VerifyFile(std::string_view path);

// A compacted, consistent copy of the database's last committed state at output (which must not exist yet),
// verified. Runs beside a running hub on its own read-only connection. A copy that fails verification stays;
// one of a database of a newer schema is told as the database's. First it removes from the output's folder
// what backups to a path killed while they copied left there: only plain files under the names they give
// their copies before they are whole (any name followed by ".tmp-" and six letters or digits, and SQLite's
// "-journal" of such a file), that no backup under way marks as its own, and that hold what they write there
// at some moment (nothing yet, SQLite's head of a database or journal, or, of a copy whose first page SQLite
// has not written yet, zeros in its place beside its journal); links and folders are never touched, whatever
// their names.
Verified BackupTo(std::string_view database, std::string_view output);

// BackupTo of the data folder's own database. hubStopped: the caller holds the data folder's lock, so that
// no hub runs on it; what a restore cut short left is then undone first (UndoUnfinishedRestore), and where it
// cannot be, the backup is refused with the undo's failure, as the copy would miss the commits the -wal set
// aside holds. A running hub has undone it at its start. Notes says what the undo did. undone, when given, is
// called once the undo has gone through, before the copy: the caller gives up the lock there, since a hub
// that starts then finds nothing left to undo and the copy runs beside it as beside any running hub.
Verified BackupDataDir(std::string_view dataDir, std::string_view output, bool hubStopped = false,
                       const std::function<void()>& undone = {});

// Puts the verified backup in place of dataDir's database; the replaced one (with its -wal and -shm files) is
// kept in the backups folder as "pre-restore-<UTC stamp>.db", owner-only. now defaults to the system clock.
// Refused with ErrHubRunning while running says yes; nothing on disk changes before the backup has been
// verified, and then first what an earlier restore cut short left is undone (UndoUnfinishedRestore), so that
// the database set aside is the whole old one. A database is under the live name at every instant: the copy
// is flushed beside it, the old one gets its second name first, and the copy then takes the live name in one
// rename.
Restored Restore(std::string_view dataDir, std::string_view backup, const RunningCheck& running,
                 const NowFunc& now = {});

// What UndoUnfinishedRestore did.
struct UndoneRestore {
  std::vector<std::string> SetAside;  // the paths of the "pre-restore-" names taken back
  std::vector<std::string> Removed;   // the names of the temporary copies of cut restores removed
  std::vector<base::Err> NotRemoved;  // the failures to remove one; it stays for the next time
};

// Undoes what a restore that did not finish did to dataDir (it was killed between setting the old database
// aside and putting the copy in place): a "pre-restore-" name that is a second name of the live database is
// removed, and the live database's -wal taken back from it, then the copy of the backup the restore left
// beside the live name is removed. The hub's start calls it before it opens the database, and so does a
// restore before it sets anything aside.
//
// The -wal goes back only to a database file that is byte for byte what it was when the restore took the
// -wal (the restore records its size and digest beside the -wal first): given to a file written since,
// SQLite would replay the -wal's old pages over the newer ones, losing commits and breaking the indexes.
// What a look into the file read-only leaves under the live name (a -wal that holds no frame SQLite would
// read, and a -shm) is taken for none. In a copy of the data folder made by a tool that keeps no links, the
// "pre-restore-" name is a copy of the live database rather than its second name: it is taken back when it
// and the live database are both byte for byte as the restore's record says.
// Where the -wal cannot go back, where that cannot be told (no record, or one that cannot be read), and
// where a step fails (another program holds a file, the folder refuses), the failure says which file and
// what to do; nothing of the undo is left half done, and the database must not be opened.
[[nodiscard]] base::Result<UndoneRestore> UndoUnfinishedRestore(std::string_view dataDir);

// The "pre-restore-" names that UndoUnfinishedRestore would take back, found without changing anything; its
// refusal when the -wal set aside with one of them must not, or cannot be told to, go back.
[[nodiscard]] base::Result<std::vector<std::string>> UnfinishedRestores(std::string_view dataDir);

// Writes a consistent, compacted copy of the database at source into target, which is created here (mode
// 0600) and must not exist, and flushes it. SQLite reads the source with its own -wal file, so the copy
// holds exactly what VerifyFile of the source saw, never the main file alone. A partial target is left for
// the caller.
[[nodiscard]] base::Result<void> copyDatabase(std::string_view source, std::string_view target);

constexpr auto FieldTable(json::Of<FileInfo>) {
  return json::table(
      json::field("path", &FileInfo::Path),
      json::field("schemaVersion", &FileInfo::SchemaVersion),
      json::field("hubId", &FileInfo::HubID),
      json::field("restaurantId", &FileInfo::RestaurantID),
      json::field("hubEpoch", &FileInfo::HubEpoch),
      json::field("state", &FileInfo::State),
      json::field("lastSeq", &FileInfo::LastSeq),
      json::field("pushedThrough", &FileInfo::PushedThrough),
      json::field("opCount", &FileInfo::OpCount));
}

}  // namespace hub::backup
