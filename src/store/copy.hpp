#pragma once
// The one way the hub copies a database file: daily backups (through Store::VacuumInto), backups to a path
// and the restore all write their copies here.
//
// A copy is VACUUM INTO on a read-only connection of its own, so it runs beside a running hub without the
// writer and holds the source's last committed state, its -wal included, never the main file alone. VACUUM
// reads every b-tree it copies: a damaged source fails the copy instead of passing its damage on, and the
// copy comes out compacted.

#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "store/sqlite.hpp"

namespace hub::store {

class CopySource {
 public:
  // Opens the database file read-only (the live one or a backup); SQLite's error when it cannot.
  [[nodiscard]] static base::Result<CopySource> Open(std::string_view database);

  // Writes a copy into target, which must be missing or an empty file: a file made beforehand keeps its mode,
  // a missing one is created here owner-only (0600). The copy is flushed in steps as it is written
  // (copy_vfs.hpp), which bounds what the disk holds unwritten; that it is whole on the disk is still the
  // caller's flush to make. A failed copy's file is the caller's to remove.
  [[nodiscard]] base::Result<void> CopyTo(std::string_view target);

  // Closes the connection; closing twice is no error.
  [[nodiscard]] base::Result<void> Close();

 private:
  explicit CopySource(Connection conn) : conn_(std::move(conn)) {}

  Connection conn_;
};

// Copies the write-ahead log of a database that no hub has open into the database file, as a hub's own close
// does, so that the file alone holds every commit; SQLite then removes the -wal and the -shm. A file that is
// not a sound database is left as it is, with a failure; the companions also stay while another connection
// holds the file.
[[nodiscard]] base::Result<void> FoldLog(std::string_view database);

}  // namespace hub::store
