#pragma once
// A fresh folder under the temporary folder for one benchmark's files, removed at the end. Commits wait for
// the disk, so the figures belong to the disk under TMPDIR.
//
// A benchmark that fails throws out of its function, which ends the program without unwinding; the folders
// still alive are removed then too, so that a failed run leaves no seeded gigabytes in the shared TMPDIR.

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace hub::bench {

namespace detail {

struct LiveFolders {
  std::mutex mu;
  std::set<std::string> paths;  // under mu

  static LiveFolders& Get() {
    static LiveFolders* all = new LiveFolders;  // never destroyed: the handler may run at any time
    return *all;
  }
};

inline std::terminate_handler gPreviousTerminate = nullptr;

[[noreturn]] inline void RemoveFoldersAndTerminate() {
  {
    LiveFolders& live = LiveFolders::Get();
    std::unique_lock lock(live.mu, std::try_to_lock);
    if (lock.owns_lock()) {
      for (const std::string& p : live.paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    }
  }
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}

inline const bool gTerminateHandled = [] {
  gPreviousTerminate = std::set_terminate(RemoveFoldersAndTerminate);
  return true;
}();

}  // namespace detail

struct Folder {
  Folder() {
    (void)detail::gTerminateHandled;
    std::string tmpl = (std::filesystem::temp_directory_path() / "hubbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    std::lock_guard lock(detail::LiveFolders::Get().mu);
    detail::LiveFolders::Get().paths.insert(path.string());
  }
  ~Folder() {
    {
      std::lock_guard lock(detail::LiveFolders::Get().mu);
      detail::LiveFolders::Get().paths.erase(path.string());
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string file() const { return (path / "rir-odazazedov.db").string(); }
  std::filesystem::path path;
};

}  // namespace hub::bench
