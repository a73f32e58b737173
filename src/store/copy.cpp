#include "store/copy.hpp"

#include <array>

#include "files/files.hpp"
#include "store/copy_vfs.hpp"
#include "store/db.hpp"

namespace hub::store {

namespace {

constexpr std::string_view kVacuumIntoSQL = "VACUUM INTO ?";
constexpr std::string_view kQuickCheckSQL = "PRAGMA quick_check";
// Empties the log once every frame is in the file; its first column answers 1 when a reader held it up.
constexpr std::string_view kFoldSQL = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::array kFoldPragmas = {Pragma{"busy_timeout", "5000"}};
constexpr ConnectionSettings kFoldSettings{.readOnly = false, .create = false, .pragmas = kFoldPragmas};

}  // namespace

base::Result<CopySource> CopySource::Open(std::string_view database) {
  return CopySource(TRY(OpenCopy(database)));
}

base::Result<void> CopySource::CopyTo(std::string_view target) {
  // SQLite would create the copy 0644 (less the umask); it holds everything the hub knows.
  if (!files::Exists(target)) TRY(files::CreateExclusive(target));
  // Written through the VFS that flushes it in steps, so that the copy never piles up on the disk.
  return conn_.Run(kVacuumIntoSQL, "file:" + uriPath(target) + "?vfs=" + CopyVFS());
}

base::Result<void> CopySource::Close() {
  return conn_.Close();
}

base::Result<void> FoldLog(std::string_view database) {
  // A read-write connection's close removes a log that SQLite cannot use, a damaged file's included, so
  // only a read-only look comes first, and a file that is not sound is left as it is.
  {
    auto look = TRY(OpenCopy(database));
    const auto verdict = TRY(look.QueryText(kQuickCheckSQL));
    TRY(look.Close());
    if (verdict != "ok") return base::Fail("database damaged: " + verdict.value_or(""));
  }
  auto conn = TRY(Connection::Open("file:" + uriPath(database), kFoldSettings));
  {
    auto st = TRY(conn.Prepare(kFoldSQL));
    if (TRY(st.Step()) && st.Int64(0) != 0) return base::Fail("the log is still in use");
  }
  // The last connection's close removes the emptied log and its index.
  return conn.Close();
}

}  // namespace hub::store
