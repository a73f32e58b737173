#include "common/timed_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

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

struct TimedFile {
  sqlite3_file base;   // first: SQLite sees a TimedFile as its sqlite3_file
  sqlite3_file* real;  // the default VFS's file, in the same allocation after this struct
  Clock::time_point writeLocked, checkpointLocked;
  bool writing, checkpointing;
};

TimedFile* self(sqlite3_file* f) {
  return reinterpret_cast<TimedFile*>(f);
}
sqlite3_file* realOf(sqlite3_file* f) {
  return self(f)->real;
}
const sqlite3_io_methods& m(sqlite3_file* f) {
  return *realOf(f)->pMethods;
}

int xClose(sqlite3_file* f) {
  return m(f).xClose(realOf(f));
}
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return m(f).xRead(realOf(f), buf, amt, off);
}
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return m(f).xWrite(realOf(f), buf, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return m(f).xTruncate(realOf(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  const auto t0 = Clock::now();
  const int rc = m(f).xSync(realOf(f), flags);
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
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return m(f).xFileSize(realOf(f), size);
}
int xLock(sqlite3_file* f, int level) {
  return m(f).xLock(realOf(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
  return m(f).xUnlock(realOf(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return m(f).xCheckReservedLock(realOf(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return m(f).xFileControl(realOf(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
  return m(f).xSectorSize(realOf(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
  return m(f).xDeviceCharacteristics(realOf(f));
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return m(f).xShmMap(realOf(f), page, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  const int rc = m(f).xShmLock(realOf(f), offset, n, flags);
  if (rc != SQLITE_OK || n != 1 || (flags & SQLITE_SHM_EXCLUSIVE) == 0) return rc;
  TimedFile* t = self(f);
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
void xShmBarrier(sqlite3_file* f) {
  m(f).xShmBarrier(realOf(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return m(f).xShmUnmap(realOf(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) {
  if (m(f).iVersion < 3) {
    *pp = nullptr;
    return SQLITE_OK;
  }
  return m(f).xFetch(realOf(f), off, amt, pp);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (m(f).iVersion < 3) return SQLITE_OK;
  return m(f).xUnfetch(realOf(f), off, p);
}

const sqlite3_io_methods kMethods = {3,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     xFetch,
                                     xUnfetch};

sqlite3_vfs* realVfs(sqlite3_vfs* v) {
  return static_cast<sqlite3_vfs*>(v->pAppData);
}

int vOpen(sqlite3_vfs* v, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  TimedFile* t = self(file);
  t->base.pMethods = nullptr;
  t->real = reinterpret_cast<sqlite3_file*>(t + 1);
  t->writing = t->checkpointing = false;
  const int rc = realVfs(v)->xOpen(realVfs(v), name, t->real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  t->base.pMethods = &kMethods;
  return SQLITE_OK;
}
int vDelete(sqlite3_vfs* v, const char* name, int syncDir) {
  return realVfs(v)->xDelete(realVfs(v), name, syncDir);
}
int vAccess(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return realVfs(v)->xAccess(realVfs(v), name, flags, out);
}
int vFullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return realVfs(v)->xFullPathname(realVfs(v), name, n, out);
}
void* vDlOpen(sqlite3_vfs* v, const char* name) {
  return realVfs(v)->xDlOpen(realVfs(v), name);
}
void vDlError(sqlite3_vfs* v, int n, char* out) {
  realVfs(v)->xDlError(realVfs(v), n, out);
}
void (*vDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) {
  return realVfs(v)->xDlSym(realVfs(v), h, sym);
}
void vDlClose(sqlite3_vfs* v, void* h) {
  realVfs(v)->xDlClose(realVfs(v), h);
}
int vRandomness(sqlite3_vfs* v, int n, char* out) {
  return realVfs(v)->xRandomness(realVfs(v), n, out);
}
int vSleep(sqlite3_vfs* v, int micros) {
  return realVfs(v)->xSleep(realVfs(v), micros);
}
int vCurrentTime(sqlite3_vfs* v, double* out) {
  return realVfs(v)->xCurrentTime(realVfs(v), out);
}
int vGetLastError(sqlite3_vfs* v, int n, char* out) {
  return realVfs(v)->xGetLastError(realVfs(v), n, out);
}
int vCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  return realVfs(v)->xCurrentTimeInt64(realVfs(v), out);
}

}  // namespace

void InstallTimedVfs(std::chrono::microseconds syncFloor) {
  counts().floorUs = syncFloor.count();
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) throw std::runtime_error("no default sqlite vfs");
    static sqlite3_vfs v{};  // lives as long as the process, as SQLite requires of a registered VFS
    v.iVersion = 2;
    v.szOsFile = static_cast<int>(sizeof(TimedFile)) + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = kName;
    v.pAppData = real;
    v.xOpen = vOpen;
    v.xDelete = vDelete;
    v.xAccess = vAccess;
    v.xFullPathname = vFullPathname;
    v.xDlOpen = vDlOpen;
    v.xDlError = vDlError;
    v.xDlSym = vDlSym;
    v.xDlClose = vDlClose;
    v.xRandomness = vRandomness;
    v.xSleep = vSleep;
    v.xCurrentTime = vCurrentTime;
    v.xGetLastError = vGetLastError;
    v.xCurrentTimeInt64 = vCurrentTimeInt64;
    if (sqlite3_vfs_register(&v, 1) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
  });
}

VfsTally Tally() {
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
