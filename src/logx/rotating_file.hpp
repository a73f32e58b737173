#pragma once
// A log file kept below a size limit. When a write would take the file past MaxBytes, the file moves to
// "<Path>.1", the older ones move up by one ("<Path>.1" to "<Path>.2", …), the one numbered Keep is deleted,
// and a new file starts. A write is never split: a line lands whole in the old file or whole in the new one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "logx/writer.hpp"
#include "platform/fileio.hpp"

namespace hub::logx {

inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kLogFileName = "rir-odazazedov.log";
inline constexpr std::int64_t kDefaultLogMaxBytes = 5 * 1024 * 1024;
inline constexpr int kDefaultLogKeep = 5;

// How the bytes of one write reach the open file: how many were written, and the error that stopped the
// write when not all were. File::Write unless the tests' seam replaces it.
using FileWrite =
    std::function<std::size_t(platform::File& file, std::string_view bytes, std::error_code& error)>;

class RotatingFile final : public Writer {
 public:
  const std::string Path;
  const std::int64_t MaxBytes;  // 0 or less: never rotate
  const int Keep;               // older files kept, 1 or more

  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends the bytes, rotating first when they would not fit (unless the file is empty: a write longer
  // than the limit is written whole into a new file). Opens the file again after Close. A write that stops
  // part-way leaves nothing in the file (its count is 0, with the error).
  Written Write(std::string_view bytes) override;
  // Closes the current file; nothing to do when none is open.
  [[nodiscard]] base::Result<void> Close();

  // The tests' seam: each write reaches the file through write (File::Write again when empty), so that a
  // test can make one stop part-way, as a full disk does.
  void SetFileWriteForTesting(FileWrite write);

 private:
  RotatingFile(std::string path, std::int64_t maxBytes, int keep);
  friend base::Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string path, std::int64_t maxBytes,
                                                                  int keep);

  base::Result<void> openLocked();
  base::Result<void> rotateLocked();

  std::mutex mu_;  // held for each write, rotation and close; taken after a logger's lock, never before
  platform::File f_;
  std::int64_t size_ = 0;
  FileWrite write_;  // under mu_; empty: File::Write
};

// Creates the folder of path with its missing parents (0755), opens the file (0644, appending) and returns
// it. A keep below 1 is taken as 1: rotation must move the current file aside to bound the size at all.
[[nodiscard]] base::Result<std::shared_ptr<RotatingFile>> OpenRotating(std::string path,
                                                                       std::int64_t maxBytes, int keep);

// The hub's log: "rir-odazazedov.log" in the "logs" folder of the data folder, 5 MiB, five older files.
[[nodiscard]] base::Result<std::shared_ptr<RotatingFile>> DefaultLogFile(std::string_view dataDir);

}  // namespace hub::logx
