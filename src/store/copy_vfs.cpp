#include "store/copy_vfs.hpp"

#include <map>
#include <mutex>

#include "store/forward_vfs.hpp"

namespace hub::store {

namespace {

struct CopyFile : ForwardFile {
  bool counted;             // the database file itself (its journal is a few pages and is left alone)
  std::int64_t sinceFlush;  // bytes written since the last flush
};

int copyWrite(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  CopyFile* s = FileOf<CopyFile>(f);
  const int rc = s->real->pMethods->xWrite(s->real, buf, amt, off);
  if (rc != SQLITE_OK || !s->counted) return rc;
  s->sinceFlush += amt;
  if (s->sinceFlush < kCopyFlushStep) return SQLITE_OK;
  s->sinceFlush = 0;
  // A flush that fails fails the write, and so the copy, as the commit's own flush would.
  return s->real->pMethods->xSync(s->real, SQLITE_SYNC_NORMAL);
}

int copySync(sqlite3_file* f, int flags) {
  CopyFile* s = FileOf<CopyFile>(f);
  const int rc = s->real->pMethods->xSync(s->real, flags);
  if (rc == SQLITE_OK) s->sinceFlush = 0;
  return rc;
}

int copyOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  CopyFile* s = FileOf<CopyFile>(file);
  s->counted = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  s->sinceFlush = 0;
  return OpenReal(vfs, name, file, flags, outFlags);
}

}  // namespace

std::string CopyVFS() {
  // One shim per VFS it sits on; shims live as long as the process, as SQLite's registry keeps them.
  static std::mutex mu;
  static std::map<sqlite3_vfs*, ForwardVfs*> shims;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  std::lock_guard lock(mu);
  if (auto it = shims.find(real); it != shims.end()) return it->second->name;
  auto* s = new ForwardVfs(real, std::string("hub-copy-") + real->zName, sizeof(CopyFile));
  s->vfs.xOpen = copyOpen;
  s->methods.xWrite = copyWrite;
  s->methods.xSync = copySync;
  s->Register(false);
  shims.emplace(real, s);
  return s->name;
}

}  // namespace hub::store
