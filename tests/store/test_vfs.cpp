/*
 * Puts shims in front of SQLite's default VFS, each changing a few calls. One lowers the version
 * of the I/O methods, two run a hook before a sleep or a sync, and one records file content to
 * simulate a power cut. For that last one, writes, truncations, syncs and deletions each spend a
 * step of one process-wide PowerState; writes and truncations queue up as pending until a sync
 * folds them into the durable copy. Settle rebuilds the real files from that copy and the queue.
 */
#include "test_vfs.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hubtest/temp_dir.hpp"
#include "store/forward_vfs.hpp"

namespace hub::store::testing {
namespace {

// ---- what the power-cut shim keeps of each file ----

struct Pending {
  bool truncate = false;
  sqlite3_int64 offset = 0;  // of a write; the new size of a truncation
  std::string bytes;
};

// The durable content with the pending changes applied in order is what the file holds now. The
// order matters, as a later write may overlap an earlier one or follow a truncation.
struct Tracked {
  bool durableExists = false;  // the file was there at the last sync (or when first seen)
  std::string durable;         // its content then
  std::vector<Pending> pending;
};

// The range from..to counts within the bytes of the write, not within the file: with offset 4096,
// from 512 and to 1024, 512 bytes land at file position 4608. A truncation ignores the range.
void apply(std::string& content, const Pending& p, std::size_t from, std::size_t to) {
  if (p.truncate) {
    content.resize(static_cast<std::size_t>(p.offset));
    return;
  }
  const std::size_t at = static_cast<std::size_t>(p.offset) + from;
  // A write may start past the end when Settle dropped an earlier one that made the file longer;
  // the gap reads as zeros.
  if (content.size() < at + (to - from)) content.resize(at + (to - from), '\0');
  std::memcpy(content.data() + at, p.bytes.data() + from, to - from);
}

// The mutex guards every other field. step and track do not lock it themselves, so their callers
// must hold it.
struct PowerState {
  std::mutex mu;
  std::map<std::string, Tracked> files;
  std::uint64_t countdown = 0;  // 0: not armed
  bool cut = false;
  bool syncsDurable = true;

  // One more step; false when the power is gone (also when it goes with this step).
  bool step() {
    if (cut) return false;
    // The step that brings the countdown to zero fails too: after Arm(3) two steps succeed and the
    // third is the first to fail.
    if (countdown > 0 && --countdown == 0) cut = true;
    return !cut;
  }

  // What the file holds when first seen counts as durable, so this must run before the shim lets
  // the file change.
  Tracked& track(const std::string& path) {
    auto it = files.find(path);
    if (it != files.end()) return it->second;
    Tracked t;
    t.durableExists = ::access(path.c_str(), F_OK) == 0;
    // SQLite names files in UTF-8 on every system.
    if (t.durableExists) t.durable = hub::testing::ReadAll(hub::testing::U8Path(path));
    // The reference stays valid while other files are added, since a std::map does not move its
    // nodes.
    return files.emplace(path, std::move(t)).first->second;
  }
};

PowerState& power() {
  static PowerState p;
  return p;
}

// ---- the shim ----

struct Shim : ForwardVfs {
  Shim(sqlite3_vfs* real, std::string name, bool powerCut, bool syncHook);
  bool powerCut;  // track the files for a power cut
  bool syncHook;  // call the sync hook
};

// SQLite allocates this as raw memory of the size given to ForwardVfs, so vOpen has to fill the
// fields declared here.
struct ShimFile : ForwardFile {
  const Shim* shim;
  bool tracked;
  char path[512];  // of a tracked file
};

std::mutex hookMu;
std::function<void()> sleepHook;
std::function<bool(std::string_view)> syncHook;

int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  ShimFile* s = FileOf<ShimFile>(f);
  // Files that are not tracked spend no step, so they do not shift the point where an armed cut
  // falls.
  if (!s->tracked) return s->real->pMethods->xWrite(s->real, buf, amt, off);
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  if (!p.step()) return SQLITE_IOERR_WRITE;
  int rc = s->real->pMethods->xWrite(s->real, buf, amt, off);
  // Only a write that reached the real file is queued. Its bytes are copied, as the buffer belongs
  // to SQLite.
  if (rc == SQLITE_OK) {
    p.track(s->path).pending.push_back(
        Pending{false, off, std::string(static_cast<const char*>(buf), static_cast<std::size_t>(amt))});
  }
  return rc;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  ShimFile* s = FileOf<ShimFile>(f);
  if (!s->tracked) return s->real->pMethods->xTruncate(s->real, size);
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  if (!p.step()) return SQLITE_IOERR_TRUNCATE;
  int rc = s->real->pMethods->xTruncate(s->real, size);
  if (rc == SQLITE_OK) p.track(s->path).pending.push_back(Pending{true, size, {}});
  return rc;
}

int xSync(sqlite3_file* f, int flags) {
  ShimFile* s = FileOf<ShimFile>(f);
  if (s->shim->syncHook) {
    std::function<bool(std::string_view)> hook;
    {
      std::lock_guard lock(hookMu);
      // Copied so that it runs with hookMu released; a hook may then set another hook without a
      // deadlock.
      hook = syncHook;
    }
    if (hook && !hook(s->path)) return SQLITE_IOERR_FSYNC;
  }
  if (!s->tracked) return s->real->pMethods->xSync(s->real, flags);
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  // A sync spends its step even when syncs are set not to be durable; it then reports success and
  // leaves the queue as it was.
  if (!p.step()) return SQLITE_IOERR_FSYNC;
  // The real flush is left out: durability is what this shim models, and the test runs faster for it.
  if (!p.syncsDurable) return SQLITE_OK;
  Tracked& t = p.track(s->path);
  // A queued truncation has no bytes, so its range is 0 to 0, which apply ignores.
  for (const Pending& w : t.pending) apply(t.durable, w, 0, w.bytes.size());
  t.pending.clear();
  t.durableExists = true;
  return SQLITE_OK;
}

// The cast holds because the functions that use it are installed only by Shim's constructor.
const Shim& shimOf(sqlite3_vfs* vfs) {
  return static_cast<const Shim&>(ForwardVfs::Of(vfs));
}

int vOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  const Shim& shim = shimOf(vfs);
  ShimFile* s = FileOf<ShimFile>(file);
  s->shim = &shim;
  // Only the database, its log and its main journal are tracked, and only when the name fits in
  // path with its terminator.
  s->tracked = shim.powerCut && name != nullptr &&
               (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0 &&
               std::strlen(name) < sizeof s->path;
  s->path[0] = '\0';
  // Untracked files keep their path as well, since xSync passes it to the hook.
  if (name != nullptr && std::strlen(name) < sizeof s->path) std::strcpy(s->path, name);
  if (s->tracked) {
    PowerState& p = power();
    std::lock_guard lock(p.mu);
    p.track(s->path);  // what the file held before this open made or changed it
  }
  return OpenReal(vfs, name, file, flags, outFlags);
}

int vDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  const Shim& shim = shimOf(vfs);
  if (!shim.powerCut) return shim.real->xDelete(shim.real, name, syncDir);
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  if (!p.step()) return SQLITE_IOERR_DELETE;
  int rc = shim.real->xDelete(shim.real, name, syncDir);
  if (rc == SQLITE_OK) {
    // Taken as durable at once: SQLite only deletes what it no longer needs.
    Tracked& t = p.track(name);
    // The entry is kept, so a file made again under this name counts as never synced until its
    // next sync.
    t.durableExists = false;
    t.durable.clear();
    t.pending.clear();
  }
  return rc;
}

int vSleep(sqlite3_vfs* vfs, int micros) {
  std::function<void()> hook;
  {
    std::lock_guard lock(hookMu);
    hook = sleepHook;
  }
  if (hook) hook();
  return shimOf(vfs).real->xSleep(shimOf(vfs).real, micros);
}

Shim::Shim(sqlite3_vfs* real, std::string name, bool powerCut, bool syncHook)
    : ForwardVfs(real, std::move(name), sizeof(ShimFile)), powerCut(powerCut), syncHook(syncHook) {
  vfs.xOpen = vOpen;
  vfs.xDelete = vDelete;
  vfs.xSleep = vSleep;
  methods.xWrite = xWrite;
  methods.xTruncate = xTruncate;
  methods.xSync = xSync;
}

// Registers a shim once, under its name; shims live as long as the process. Without shared memory its files
// offer the I/O methods of version 1; with it, of version 2.
const Shim& registered(const char* name, bool shm, bool powerCut, bool syncHook = false) {
  static std::mutex mu;
  static std::map<std::string, Shim*> shims;
  std::lock_guard lock(mu);
  // A known name returns the shim as first registered; the flags of the later call are not looked
  // at.
  if (auto it = shims.find(name); it != shims.end()) return *it->second;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) throw std::runtime_error("no default sqlite vfs");
  auto* s = new Shim(real, name, powerCut, syncHook);
  s->methods.iVersion = shm ? 2 : 1;
  if (s->Register(false) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register failed");
  shims.emplace(name, s);
  return *s;
}

}  // namespace

std::string NoShmVFS() {
  return registered("hubtest-noshm", false, false).name;
}

std::string SleepHookVFS(std::function<void()> hook) {
  {
    std::lock_guard lock(hookMu);
    // vSleep reads the hook at each sleep, so a new one also takes effect on connections already
    // open.
    sleepHook = std::move(hook);
  }
  return registered("hubtest-sleephook", true, false).name;
}

std::string SyncHookVFS(std::function<bool(std::string_view path)> hook) {
  {
    std::lock_guard lock(hookMu);
    syncHook = std::move(hook);
  }
  return registered("hubtest-synchook", true, false, true).name;
}

PowerCut& PowerCut::Get() {
  static PowerCut* p = [] {
    registered("hubtest-powercut", true, true);
    return new PowerCut;
  }();
  return *p;
}

std::string PowerCut::Name() const {
  return "hubtest-powercut";
}

void PowerCut::Arm(std::uint64_t n) {
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  // Zero disarms the countdown but does not bring the power back after a cut; Settle and Forget do
  // that.
  p.countdown = n;
}

bool PowerCut::Happened() const {
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  return p.cut;
}

void PowerCut::SetSyncsDurable(bool durable) {
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  p.syncsDurable = durable;
}

// The choice made with SetSyncsDurable outlives this call, and Settle too.
void PowerCut::Forget() {
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  p.files.clear();
  p.countdown = 0;
  p.cut = false;
}

void PowerCut::Settle(std::mt19937& rng) {
  PowerState& p = power();
  std::lock_guard lock(p.mu);
  for (auto& [path, t] : p.files) {
    // Covers files never synced and files deleted; for the latter there may be nothing to unlink,
    // so the result is ignored.
    if (!t.durableExists) {
      ::unlink(path.c_str());
      continue;
    }
    std::string content = std::move(t.durable);
    for (const Pending& w : t.pending) {
      // The files come in path order and their writes in call order, so the same generator state
      // and the same history give the same outcome.
      switch (rng() % 3) {
        case 0:  // never reached the disk
          break;
        case 1:
          apply(content, w, 0, w.bytes.size());
          break;
        default:  // torn: some sectors written, others not
          if (w.truncate) {
            // A truncation has no sectors to tear, so it is done whole here too: two draws in
            // three apply it.
            apply(content, w, 0, 0);
            break;
          }
          // Each sector is drawn separately: a write of 4096 bytes has eight, and any mix of them
          // may survive. min keeps a shorter last piece within the bytes.
          for (std::size_t at = 0; at < w.bytes.size(); at += kSector) {
            if (rng() % 2 == 0) apply(content, w, at, std::min(at + kSector, w.bytes.size()));
          }
      }
    }
    // The real file already holds every write that went through, so it is replaced whole instead
    // of patched.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("settle: cannot write " + path);
  }
  p.files.clear();
  p.countdown = 0;
  p.cut = false;
}

}  // namespace hub::store::testing
