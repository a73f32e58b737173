#include "store/copy_vfs.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>

namespace hub::store {

namespace {

// One shim per VFS it sits on; shims live as long as the process, as SQLite's registry keeps them.
struct Shim {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  std::string name;
};

// SQLite sees a File as its sqlite3_file; the real VFS's file follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool counted;             // the database file itself (its journal is a few pages and is left alone)
  std::int64_t sinceFlush;  // bytes written since the last flush
};

File* self(sqlite3_file* f) {
  return reinterpret_cast<File*>(f);
}
sqlite3_file* realOf(sqlite3_file* f) {
  return self(f)->real;
}
sqlite3_vfs* realOf(sqlite3_vfs* vfs) {
  return static_cast<const Shim*>(vfs->pAppData)->real;
}

int xClose(sqlite3_file* f) {
  return realOf(f)->pMethods->xClose(realOf(f));
}
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return realOf(f)->pMethods->xRead(realOf(f), buf, amt, off);
}

int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  File* s = self(f);
  const int rc = s->real->pMethods->xWrite(s->real, buf, amt, off);
  if (rc != SQLITE_OK || !s->counted) return rc;
  s->sinceFlush += amt;
  if (s->sinceFlush < kCopyFlushStep) return SQLITE_OK;
  s->sinceFlush = 0;
  // A flush that fails fails the write, and so the copy, as the commit's own flush would.
  return s->real->pMethods->xSync(s->real, SQLITE_SYNC_NORMAL);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  File* s = self(f);
  const int rc = s->real->pMethods->xSync(s->real, flags);
  if (rc == SQLITE_OK) s->sinceFlush = 0;
  return rc;
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int xLock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xLock(realOf(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
  return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
  return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
  return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
  realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return realOf(f)->pMethods->xFetch(realOf(f), off, amt, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), off, p);
}

// The methods of each version, so that a file offers SQLite just what the real file offers.
constexpr sqlite3_io_methods methods(int version) {
  return {version,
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
          version >= 2 ? xShmMap : nullptr,
          version >= 2 ? xShmLock : nullptr,
          version >= 2 ? xShmBarrier : nullptr,
          version >= 2 ? xShmUnmap : nullptr,
          version >= 3 ? xFetch : nullptr,
          version >= 3 ? xUnfetch : nullptr};
}
constexpr sqlite3_io_methods kMethods[] = {methods(1), methods(2), methods(3)};

int vOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  File* s = self(file);
  s->base.pMethods = nullptr;
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  s->counted = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  s->sinceFlush = 0;
  sqlite3_vfs* real = realOf(vfs);
  const int rc = real->xOpen(real, name, s->real, flags, outFlags);
  // SQLite calls xClose of a file whose open failed only when its methods are set.
  if (s->real->pMethods == nullptr) return rc;
  const int version = s->real->pMethods->iVersion;
  s->base.pMethods = &kMethods[version >= 3 ? 2 : version == 2 ? 1 : 0];
  return rc;
}

int vDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return realOf(vfs)->xDelete(realOf(vfs), name, syncDir);
}
int vAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return realOf(vfs)->xAccess(realOf(vfs), name, flags, out);
}
int vFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return realOf(vfs)->xFullPathname(realOf(vfs), name, n, out);
}
void* vDlOpen(sqlite3_vfs* vfs, const char* name) {
  return realOf(vfs)->xDlOpen(realOf(vfs), name);
}
void vDlError(sqlite3_vfs* vfs, int n, char* out) {
  realOf(vfs)->xDlError(realOf(vfs), n, out);
}
void (*vDlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) {
  return realOf(vfs)->xDlSym(realOf(vfs), h, sym);
}
void vDlClose(sqlite3_vfs* vfs, void* h) {
  realOf(vfs)->xDlClose(realOf(vfs), h);
}
int vRandomness(sqlite3_vfs* vfs, int n, char* out) {
  return realOf(vfs)->xRandomness(realOf(vfs), n, out);
}
int vSleep(sqlite3_vfs* vfs, int micros) {
  return realOf(vfs)->xSleep(realOf(vfs), micros);
}
int vCurrentTime(sqlite3_vfs* vfs, double* out) {
  return realOf(vfs)->xCurrentTime(realOf(vfs), out);
}
int vGetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return realOf(vfs)->xGetLastError(realOf(vfs), n, out);
}
int vCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = realOf(vfs);
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr) return real->xCurrentTimeInt64(real, out);
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

std::string CopyVFS() {
  static std::mutex mu;
  static std::map<sqlite3_vfs*, Shim*> shims;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  std::lock_guard lock(mu);
  if (auto it = shims.find(real); it != shims.end()) return it->second->name;
  auto* s = new Shim;
  s->real = real;
  s->name = std::string("hub-copy-") + real->zName;
  sqlite3_vfs& v = s->vfs;
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
  v.mxPathname = real->mxPathname;
  v.zName = s->name.c_str();
  v.pAppData = s;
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
  sqlite3_vfs_register(&s->vfs, 0);
  shims.emplace(real, s);
  return s->name;
}

}  // namespace hub::store
