#pragma once
// What every VFS shim over a real VFS has in common: files and a VFS whose every method forwards to the real
// ones. A shim sets its own methods in place of those it changes, and the rest go on forwarding.

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace hub::store {

// The head of a shim's file: SQLite sees the file as its sqlite3_file, and the real VFS's file follows the
// shim's whole file struct in the same allocation. A shim that keeps state of its own per file derives its
// file struct from this one.
struct ForwardFile {
  sqlite3_file base;
  sqlite3_file* real;
};

// The shim's file struct of a file SQLite hands a method.
template <class File = ForwardFile>
File* FileOf(sqlite3_file* f) {
  return static_cast<File*>(reinterpret_cast<ForwardFile*>(f));
}

// A VFS over a real one. Set the shim's own methods in `vfs` and `methods` over the forwarding ones, then
// Register. It must live as long as the process, as SQLite's registry keeps it.
struct ForwardVfs {
  // fileSize: the size of the shim's file struct (ForwardFile or one derived from it).
  ForwardVfs(sqlite3_vfs* real, std::string name, std::size_t fileSize);
  ForwardVfs(const ForwardVfs&) = delete;
  ForwardVfs& operator=(const ForwardVfs&) = delete;

  // The ForwardVfs whose vfs SQLite hands a method.
  static ForwardVfs& Of(sqlite3_vfs* vfs);

  // Registers vfs, as the default VFS or not; SQLite's result code. The methods are fixed from then on.
  int Register(bool makeDefault);

  sqlite3_vfs vfs{};
  sqlite3_vfs* real;
  std::string name;
  // The methods of the shim's files; iVersion is the highest version the shim offers (3, or lower to offer
  // fewer methods: 1 is a file without shared memory). A file offers SQLite no higher version than its real
  // file does, and no method beyond its version.
  sqlite3_io_methods methods;

 private:
  friend int OpenReal(sqlite3_vfs*, const char*, sqlite3_file*, int, int*);
  std::size_t fileSize_;
  sqlite3_io_methods byVersion_[3]{};
};

// Opens the real file under a shim's file and gives the file its methods: the forwarding xOpen, and what a
// shim's own xOpen calls once it has set the fields of its file struct.
int OpenReal(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);

}  // namespace hub::store
