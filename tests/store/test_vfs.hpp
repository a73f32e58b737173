#pragma once
// SQLite VFS shims over the platform's own VFS, for tests only. Each registers itself (never as the default)
// on first use; a test names it in DB::Open's OpenOptions.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace hub::store::testing {

// Files without shared memory (I/O methods of version 1), as on a file system where SQLite cannot map its
// -shm file: SQLite then answers the switch to the write-ahead log with the mode it was in.
std::string NoShmVFS();

// Calls the hook each time SQLite sleeps while it waits for a lock (its busy handler), then sleeps as usual.
// One hook for the whole process; an empty one removes it.
std::string SleepHookVFS(std::function<void()> hook);

// Calls the hook with the file's path before each sync, on the syncing thread; a hook that answers false fails
// the sync with an I/O error, as a failing disk would. One hook for the whole process; an empty one removes it.
std::string SyncHookVFS(std::function<bool(std::string_view path)> hook);

// A simulated power cut, in the manner of SQLite's own crash tests. The database, its -wal and its journal
// are written through to the real files, and for each file the shim also keeps its content as of its last
// sync apart from the writes since. After the armed number of writes, truncations, syncs and deletions the
// power goes: that step and every later one fails with an I/O error, as a machine that stopped would never
// do it. Settle then puts on disk what a disk may hold after such a cut: each file's synced content with
// each later write dropped, done whole, or torn (some of its 512-byte sectors written, the others not); a
// file never synced since it was made is gone.
class PowerCut {
 public:
  static constexpr std::size_t kSector = 512;

  // The shim (registered on first use) and its name.
  static PowerCut& Get();
  std::string Name() const;

  // The power goes at the nth step from now (n ≥ 1).
  void Arm(std::uint64_t n);
  bool Happened() const;
  // False: a sync makes nothing durable, as on a disk that ignores flushes, or with synchronous=OFF.
  void SetSyncsDurable(bool durable);

  // Writes the surviving bytes to the real files and forgets every file tracked; the power is on again.
  // Every connection through the shim must be closed first.
  void Settle(std::mt19937& rng);
  // Forgets every file tracked without touching it, and disarms.
  void Forget();

 private:
  PowerCut() = default;
};

}  // namespace hub::store::testing
