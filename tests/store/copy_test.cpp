// A copy of a database (the backups' VACUUM INTO) is flushed to the disk in steps as it is written, never
// left whole to one flush at its end: the disk then never holds a copy's worth of unwritten pages for the
// live database's commits to wait behind. Seen through a VFS that tells each flush, installed as the
// process's default, which the copy's own VFS sits on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/copy.hpp"
#include "store/copy_vfs.hpp"
#include "store/db.hpp"
#include "test_util.hpp"
#include "test_vfs.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using hub::testing::TempDir;

constexpr std::string_view kTarget = "copy.db";

// The sync hook's VFS as the process's default while the object lives; it is told the size of the copy at
// each flush of it, and may refuse one.
class FlushesOfTheCopy {
 public:
  // refuse: the number of the copy's flush that fails (from 1), 0 for none.
  explicit FlushesOfTheCopy(int refuse = 0) : before_(sqlite3_vfs_find(nullptr)) {
    const std::string name = testing::SyncHookVFS([this, refuse](std::string_view path) {
      if (!path.ends_with(kTarget)) return true;
      std::lock_guard lock(mu_);
      std::error_code ec;
      sizes_.push_back(static_cast<std::int64_t>(std::filesystem::file_size(std::string(path), ec)));
      return static_cast<int>(sizes_.size()) != refuse;
    });
    sqlite3_vfs_register(sqlite3_vfs_find(name.c_str()), 1);
  }
  ~FlushesOfTheCopy() {
    sqlite3_vfs_register(before_, 1);
    (void)testing::SyncHookVFS({});
  }

  // The most the copy grew by between two of its flushes (from nothing to the first).
  std::int64_t LargestStep() const {
    std::lock_guard lock(mu_);
    std::int64_t largest = 0, last = 0;
    for (std::int64_t s : sizes_) {
      largest = std::max(largest, s - last);
      last = std::max(last, s);
    }
    return largest;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return sizes_.size();
  }

 private:
  sqlite3_vfs* before_;
  mutable std::mutex mu_;
  std::vector<std::int64_t> sizes_;
};

// A database of some five steps of the copy's flushes.
void MakeSource(const std::string& path) {
  Connection c = testing::RawConnection(path);
  ASSERT_OK(
      c.Exec("CREATE TABLE t(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 320) INSERT INTO t SELECT randomblob(65536) FROM n;"));
  ASSERT_OK(c.Close());
}

TEST(CopyFlush, TheCopyIsFlushedInStepsAsItIsWritten) {
  TempDir dir;
  MakeSource(dir.file("source.db"));
  const std::string target = dir.file(std::string(kTarget));
  {
    FlushesOfTheCopy flushes;
    auto source = CopySource::Open(dir.file("source.db"));
    ASSERT_OK(source);
    ASSERT_OK(source->CopyTo(target));
    ASSERT_OK(source->Close());
    const std::int64_t size = static_cast<std::int64_t>(std::filesystem::file_size(target));
    ASSERT_GT(size, 4 * kCopyFlushStep);
    // A step, and the page whose write crossed it.
    EXPECT_LE(flushes.LargestStep(), kCopyFlushStep + 65536)
        << "the copy of " << size << " bytes grew by " << flushes.LargestStep() << " between two flushes in "
        << flushes.Count();
  }
  Connection copy = testing::RawConnection(target);
  EXPECT_THAT(copy.QueryText("PRAGMA integrity_check"),
              ::testing::Optional(::testing::Optional(std::string("ok"))));
  EXPECT_THAT(copy.QueryInt64("SELECT count(*) FROM t WHERE length(b) = 65536"), ::testing::Optional(320));
  ASSERT_OK(copy.Close());
}

// A step's flush that fails is the copy's failure, as the flush of its commit would be.
TEST(CopyFlush, AStepsFlushThatFailsFailsTheCopy) {
  TempDir dir;
  MakeSource(dir.file("source.db"));
  FlushesOfTheCopy flushes(/*refuse=*/2);
  auto source = CopySource::Open(dir.file("source.db"));
  ASSERT_OK(source);
  EXPECT_THAT(source->CopyTo(dir.file(std::string(kTarget))), FailsWith("disk I/O error (10)"));
  ASSERT_OK(source->Close());
}

}  // namespace
}  // namespace hub::store
