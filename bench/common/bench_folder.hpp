#pragma once
// A fresh folder under the temporary folder for one benchmark's files, removed at the end. Commits wait for
// the disk, so the figures belong to the disk under TMPDIR.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace hub::bench {

struct Folder {
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hubbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string file() const { return (path / "rir-odazazedov.db").string(); }
  std::filesystem::path path;
};

}  // namespace hub::bench
