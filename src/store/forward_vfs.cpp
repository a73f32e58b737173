/*
 * Puts a VFS of its own in front of a real one and passes SQLite's calls through to it. Each open
 * file is one block of memory: the shim's own part first, the real VFS's file right behind it,
 * with a pointer from the one to the other. The constructor fills in the VFS table, Register
 * builds one method table per interface version and makes the VFS known to SQLite, and OpenReal
 * gives each file the table that matches what the real file can do. From then on a call reaches a
 * forwarder, which finds the real object and calls the same method on it.
 */
#include "store/forward_vfs.hpp"

#include <algorithm>
#include <utility>

namespace hub::store {

namespace {

sqlite3_file* realOf(sqlite3_file* f) {
  return FileOf(f)->real;
}
sqlite3_vfs* realOf(sqlite3_vfs* vfs) {
  return ForwardVfs::Of(vfs).real;
}

// The real file is passed on, not f, since the real methods read their own fields behind the
// pointer. Nothing is freed here: both parts lie in the memory SQLite gave to the open.
int xClose(sqlite3_file* f) {
  return realOf(f)->pMethods->xClose(realOf(f));
}
int xRead(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return realOf(f)->pMethods->xRead(realOf(f), buf, amt, off);
}
int xWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  return realOf(f)->pMethods->xWrite(realOf(f), buf, amt, off);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  return realOf(f)->pMethods->xSync(realOf(f), flags);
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
// This and the other three shared-memory forwarders call through without a null check. They rely
// on OpenReal, which hands out a table holding them only when the real file's methods are of
// version 2 or later.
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
// As with shared memory, but from version 3 on: a real file of version 2 gets a table without
// xFetch and xUnfetch, so SQLite reads it through xRead.
int xFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  return realOf(f)->pMethods->xFetch(realOf(f), off, amt, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), off, p);
}

// Filled by position, so the order must stay that of sqlite3_io_methods.
constexpr sqlite3_io_methods kForwardMethods = {3,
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

// The methods of one version: those of later versions left out.
sqlite3_io_methods ofVersion(sqlite3_io_methods m, int version) {
  // m is a copy, so the caller's table stays whole for the next version. Version 2, for example,
  // keeps the four shared-memory methods and loses the two fetch methods.
  m.iVersion = version;
  if (version < 2) {
    m.xShmMap = nullptr;
    m.xShmLock = nullptr;
    m.xShmBarrier = nullptr;
    m.xShmUnmap = nullptr;
  }
  if (version < 3) {
    m.xFetch = nullptr;
    m.xUnfetch = nullptr;
  }
  return m;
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
  // The version is tested first because a VFS of version 1 has no xCurrentTimeInt64 field to read.
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr) return real->xCurrentTimeInt64(real, out);
  // The fallback turns Julian days into milliseconds: 2440587.5 days times 86400000 gives
  // 210866760000000, the start of 1970.
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

ForwardVfs::ForwardVfs(sqlite3_vfs* realVfs, std::string vfsName, std::size_t fileSize)
    : real(realVfs), name(std::move(vfsName)), methods(kForwardMethods), fileSize_(fileSize) {
  // Version 2 is what makes SQLite look at xCurrentTimeInt64; the system-call methods of version 3
  // are not offered.
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file, so both parts must fit: with a fileSize of 32 and a
  // real size of 120 it is 152.
  vfs.szOsFile = static_cast<int>(fileSize) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  // SQLite keeps this pointer and the one to the object below, so the object must stay where it
  // is, its name unchanged, while the VFS is registered.
  vfs.zName = name.c_str();
  vfs.pAppData = this;
  vfs.xOpen = OpenReal;
  vfs.xDelete = vDelete;
  vfs.xAccess = vAccess;
  vfs.xFullPathname = vFullPathname;
  vfs.xDlOpen = vDlOpen;
  vfs.xDlError = vDlError;
  vfs.xDlSym = vDlSym;
  vfs.xDlClose = vDlClose;
  vfs.xRandomness = vRandomness;
  vfs.xSleep = vSleep;
  vfs.xCurrentTime = vCurrentTime;
  vfs.xGetLastError = vGetLastError;
  vfs.xCurrentTimeInt64 = vCurrentTimeInt64;
}

ForwardVfs& ForwardVfs::Of(sqlite3_vfs* vfs) {
  return *static_cast<ForwardVfs*>(vfs->pAppData);
}

int ForwardVfs::Register(bool makeDefault) {
  // Built before registration, so that the first open already finds its table. The tables are
  // copies of methods as it stands now; a forwarder replaced in it later reaches no file.
  for (int version = 1; version <= 3; ++version) byVersion_[version - 1] = ofVersion(methods, version);
  return sqlite3_vfs_register(&vfs, makeDefault ? 1 : 0);
}

int OpenReal(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  const ForwardVfs& shim = ForwardVfs::Of(vfs);
  ForwardFile* f = FileOf(file);
  f->base.pMethods = nullptr;
  // The real file starts fileSize_ bytes into the block, so that size must keep the alignment the
  // real VFS's file type needs.
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + shim.fileSize_);
  const int rc = shim.real->xOpen(shim.real, name, f->real, flags, outFlags);
  // SQLite calls xClose of a file whose open failed only when its methods are set.
  if (f->real->pMethods == nullptr) return rc;
  // The upper bound lets a shim offer less than the real file has: with methods.iVersion at 2, a
  // real file of version 3 gets the second table.
  const int version = std::clamp(f->real->pMethods->iVersion, 1, shim.methods.iVersion);
  f->base.pMethods = &shim.byVersion_[version - 1];
  return rc;
}

}  // namespace hub::store
