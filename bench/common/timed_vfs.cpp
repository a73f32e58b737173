/*
 * Wraps SQLite's default VFS and replaces its open, sync and shared-memory lock calls. Each
 * replacement forwards to the real file; sync and lock then add what they timed to process-wide
 * atomics and to the calling thread's plain counters. Open clears the per-file flags that let a
 * lock's release find its start. The two tally functions copy the running sums out, and nothing
 * resets them.
 */
#include "common/timed_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "store/forward_vfs.hpp"

namespace hub::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The WAL's locks in the shared memory, as SQLite numbers them (WAL_WRITE_LOCK, WAL_CKPT_LOCK).
constexpr int kWalWriteLock = 0;
constexpr int kWalCheckpointLock = 1;
constexpr const char* kName = "hubbench-timed";

struct Counts {
  std::atomic<std::uint64_t> syncs{0}, syncNs{0}, txs{0}, txNs{0}, ckpts{0}, ckptNs{0};
  std::atomic<std::int64_t> floorUs{0};
};
Counts& counts() {
  static Counts c;
  return c;
}
// The same, of the calling thread alone.
struct ThreadCounts {
  std::uint64_t syncs = 0, syncNs = 0, txs = 0, txNs = 0, ckpts = 0, ckptNs = 0;
};
thread_local ThreadCounts mine;

std::uint64_t since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// SQLite allocates this as raw bytes of the size the VFS gives, so no constructor runs: vOpen must
// set the flags, and each time point means something only while its flag is true.
struct TimedFile : store::ForwardFile {
  Clock::time_point writeLocked, checkpointLocked;
  bool writing, checkpointing;
};

int xSync(sqlite3_file* f, int flags) {
  sqlite3_file* real = store::FileOf(f)->real;
  const auto t0 = Clock::now();
  const int rc = real->pMethods->xSync(real, flags);
  // The floor counts from t0, not from the flush's end: with a floor of 5000 us, a 2000 us flush
  // sleeps 3000 us more, and a 7000 us flush none. The sleep falls inside the time recorded below.
  if (const auto floor = counts().floorUs.load(std::memory_order_relaxed); floor > 0) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(floor));
  }
  const std::uint64_t ns = since(t0);
  counts().syncNs += ns;
  counts().syncs += 1;
  mine.syncNs += ns;
  mine.syncs += 1;
  return rc;
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  TimedFile* t = store::FileOf<TimedFile>(f);
  const int rc = t->real->pMethods->xShmLock(t->real, offset, n, flags);
  // A busy attempt starts no span, and shared locks or ranges of several locks are not timed.
  // Releasing an exclusive lock carries the exclusive flag too, so it passes.
  if (rc != SQLITE_OK || n != 1 || (flags & SQLITE_SHM_EXCLUSIVE) == 0) return rc;
  const bool lock = (flags & SQLITE_SHM_LOCK) != 0;
  if (offset == kWalWriteLock) {
    if (lock) {
      t->writeLocked = Clock::now();
      t->writing = true;
    } else if (t->writing) {
      t->writing = false;
      const std::uint64_t ns = since(t->writeLocked);
      counts().txNs += ns;
      counts().txs += 1;
      mine.txNs += ns;
      mine.txs += 1;
    }
  } else if (offset == kWalCheckpointLock) {
    if (lock) {
      t->checkpointLocked = Clock::now();
      t->checkpointing = true;
    } else if (t->checkpointing) {
      t->checkpointing = false;
      const std::uint64_t ns = since(t->checkpointLocked);
      counts().ckptNs += ns;
      counts().ckpts += 1;
      mine.ckptNs += ns;
      mine.ckpts += 1;
    }
  }
  return rc;
}

int vOpen(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  TimedFile* t = store::FileOf<TimedFile>(file);
  t->writing = t->checkpointing = false;
  return store::OpenReal(v, name, file, flags, outFlags);
}

}  // namespace

void InstallTimedVfs(std::chrono::microseconds syncFloor) {
  counts().floorUs = syncFloor.count();
  static std::once_flag once;
  // If this throws, the once_flag stays unset and the next call tries again.
  std::call_once(once, [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) throw std::runtime_error("no default sqlite vfs");
    // Lives as long as the process, as SQLite requires of a registered VFS.
    static store::ForwardVfs shim(real, kName, sizeof(TimedFile));
    // The hooks go in before Register, which makes the VFS the default that new connections pick
    // up.
    shim.vfs.xOpen = vOpen;
    shim.methods.xSync = xSync;
    shim.methods.xShmLock = xShmLock;
    if (shim.Register(true) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
  });
}

VfsTally Tally() {
  // Each value is loaded separately, so a tally taken during a sync may hold its time but not yet
  // its count.
  const Counts& c = counts();
  return {c.syncs.load(), std::chrono::nanoseconds(c.syncNs.load()),
          c.txs.load(),   std::chrono::nanoseconds(c.txNs.load()),
          c.ckpts.load(), std::chrono::nanoseconds(c.ckptNs.load())};
}

VfsTally ThreadTally() {
  return {mine.syncs, std::chrono::nanoseconds(mine.syncNs), mine.txs, std::chrono::nanoseconds(mine.txNs),
          mine.ckpts, std::chrono::nanoseconds(mine.ckptNs)};
}

}  // namespace hub::bench
