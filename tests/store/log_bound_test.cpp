// The write-ahead log's file beside readers that never pause: the push, the stream replays and the reports
// read the log's history on the read-only pool while the commands commit, so that at every moment some read
// holds an older state of the log. The file must stay within its bound all the same, and the handle's close
// must leave it folded into the database file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::store {
namespace {

using hub::testing::TempDir;

constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr auto kLogBound = static_cast<std::uintmax_t>(kLogFileBound);
// Written in all, twice the bound: a log that is never started again from its beginning grows by all of it.
constexpr std::uintmax_t kWritten = 2 * kLogBound;
constexpr int kBlobBytes = 256 * 1024;

std::uintmax_t logFileSize(const std::string& db) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(db + "-wal", ec);
  return ec ? 0 : n;
}

// A table of blobs, and a commit of one blob of the given bytes into it.
void createFiller(DB& db) {
  auto w = db.Writer();
  ASSERT_OK(w);
  ASSERT_OK((*w)->Run("CREATE TABLE filler (b BLOB)"));
}
void commitFiller(DB& db, int bytes) {
  auto tx = db.Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("INSERT INTO filler (b) VALUES (randomblob(?))", bytes));
  ASSERT_OK(tx->Commit());
}

// Read transactions on the pool that never all end at once: each reader takes a connection, begins one,
// reads, and holds it until the other has begun one after it, then ends it, gives the connection back and
// begins the next. So some reader always holds a state of the log, and the oldest held is one hand-over old,
// as the short overlapping reads of the push and the replays are, each on a lease of its own.
class EndlessReaders {
 public:
  explicit EndlessReaders(DB& db) {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this, &db](const std::stop_token& stop) { read(db, stop); });
  }
  ~EndlessReaders() {
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
  }

  int64_t Reads() {
    std::lock_guard lock(mu_);
    return begun_;
  }

 private:
  void read(DB& db, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto r = db.Reader();
      ASSERT_OK(r);
      ASSERT_OK((*r)->Exec("BEGIN"));
      {
        auto st = (*r)->Prepare("SELECT max(rowid) FROM filler");
        ASSERT_OK(st);
        ASSERT_OK(st->Step());
      }
      std::unique_lock lock(mu_);
      const int64_t mine = ++begun_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return begun_ > mine; });
      lock.unlock();
      ASSERT_OK((*r)->Exec("COMMIT"));
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t begun_ = 0;                  // under mu_
  std::vector<std::jthread> threads_;  // last: they use the members above
};

// The handle on a new file with a table of blobs, each of them written by a commit of its own.
std::unique_ptr<DB> openWithFiller(const std::string& path, int blobs) {
  auto db = DB::Open(path);
  EXPECT_OK(db);
  if (!db) return nullptr;
  {
    auto w = (*db)->Writer();
    EXPECT_OK(w);
    if (!w) return nullptr;
    EXPECT_OK((*w)->Run("CREATE TABLE filler (b BLOB)"));
    for (int i = 0; i < blobs; ++i)
      EXPECT_OK((*w)->Run("INSERT INTO filler (b) VALUES (randomblob(?))", kBlobBytes));
  }
  return std::move(*db);
}

TEST(LogBound, TheLogFileStaysUnderItsBoundWhileReadersNeverPause) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto db = openWithFiller(path, 0);
  ASSERT_NE(db, nullptr);
  std::uintmax_t highest = 0;
  int64_t readsBefore = 0, readsAfter = 0;
  {
    EndlessReaders readers(*db);
    readsBefore = readers.Reads();
    for (std::uintmax_t written = 0; written < kWritten; written += kBlobBytes) {
      auto tx = db->Begin();
      ASSERT_OK(tx);
      ASSERT_OK(tx->Run("INSERT INTO filler (b) VALUES (randomblob(?))", kBlobBytes));
      ASSERT_OK(tx->Commit());
      highest = std::max(highest, logFileSize(path));
    }
    readsAfter = readers.Reads();
  }
  EXPECT_GT(readsAfter - readsBefore, 2) << "the readers did not read beside the commits: nothing was tested";
  EXPECT_LE(highest, kLogBound) << "the log's file reached " << highest / kMiB << " MiB";
  ASSERT_OK(db->Close());
}

// How far the log's frames are copied into the database file, from its index (the -shm file): the frames in
// the log, and those of them copied. Read from the file, so that nothing is copied by looking.
struct CopiedFrames {
  std::uint32_t log = 0;
  std::uint32_t copied = 0;
};
CopiedFrames copiedFrames(const std::string& db) {
  std::ifstream in(db + "-shm", std::ios::binary);
  std::array<char, 100> b{};
  if (!in.read(b.data(), b.size())) return {};
  CopiedFrames f;
  std::memcpy(&f.log, b.data() + 16, sizeof f.log);        // mxFrame of the index's header
  std::memcpy(&f.copied, b.data() + 96, sizeof f.copied);  // nBackfill of its checkpoint information
  return f;
}

// A restart that a read held up is tried again once the read has ended, without waiting for the log to grow
// by a whole restart's pages more: a hub that goes quiet then would keep its grown log for hours, and one that
// goes on would let each such read add as much again. No commit follows the read, so that nothing but the
// copier's own next try can restart the log.
TEST(LogBound, ARestartThatAReadHeldUpIsTriedAgainSoon) {
  constexpr LogLimits kLimits{.CopyPages = 16, .RestartPages = 256};
  constexpr std::uintmax_t kPage = 4096;
  constexpr int kRowBytes = 8 * 1024;  // a few pages a commit
  constexpr auto kTryCap = std::chrono::minutes(2);
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  std::mutex mu;
  std::condition_variable tried;
  int heldUp = 0, wentThrough = 0;  // under mu
  auto opened = DB::Open(path, OpenOptions{.Log = kLimits, .OnRestartTried = [&](bool done) {
                                             std::lock_guard lock(mu);
                                             ++(done ? wentThrough : heldUp);
                                             tried.notify_all();
                                           }});
  ASSERT_OK(opened);
  DB& db = **opened;
  ASSERT_NO_FATAL_FAILURE(createFiller(db));
  {
    // A read that holds the restart up: the log passes its restart's mark, and the copier's try fails.
    auto r = db.Reader();
    ASSERT_OK(r);
    ASSERT_OK((*r)->Exec("BEGIN"));
    ASSERT_OK((*r)->QueryInt64("SELECT count(*) FROM filler"));
    while (logFileSize(path) < (kLimits.RestartPages + 2 * kLimits.CopyPages) * kPage)
      ASSERT_NO_FATAL_FAILURE(commitFiller(db, kRowBytes));
    std::unique_lock lock(mu);
    ASSERT_TRUE(tried.wait_for(lock, kTryCap, [&] { return heldUp > 0; })) << "no restart was tried";
    ASSERT_EQ(wentThrough, 0) << "the restart went through beside the read";
    lock.unlock();
    ASSERT_OK((*r)->Exec("COMMIT"));
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(tried.wait_for(lock, kTryCap, [&] { return wentThrough > 0; }))
      << "the restart was not tried again once the read had ended (" << heldUp << " tries held up)";
  lock.unlock();
  ASSERT_OK(db.Close());
}

// Commits that came past the last copy, because a read held it back or they overtook it, are copied once the
// commits pause, rather than at the next mark, which a quiet hub may not reach for hours: the file then holds
// every commit, and the next commit starts the log again.
TEST(LogBound, CommitsPastTheLastCopyAreCopiedOnceTheyPause) {
  constexpr LogLimits kLimits{.CopyPages = 16, .RestartPages = 4096};
  constexpr int kRowBytes = 6 * 1024;  // two pages a commit
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto opened = DB::Open(path, OpenOptions{.Log = kLimits});
  ASSERT_OK(opened);
  DB& db = **opened;
  auto commit = [&] { ASSERT_NO_FATAL_FAILURE(commitFiller(db, kRowBytes)); };
  ASSERT_NO_FATAL_FAILURE(createFiller(db));
  {
    // A read that holds the copy at the mark back to where it began.
    auto r = db.Reader();
    ASSERT_OK(r);
    ASSERT_OK((*r)->Exec("BEGIN"));
    ASSERT_OK((*r)->QueryInt64("SELECT count(*) FROM filler"));
    // Past a copy's mark and more while the read is held.
    const std::uint32_t atRead = copiedFrames(path).log;
    while (copiedFrames(path).log < atRead + 2 * kLimits.CopyPages) ASSERT_NO_FATAL_FAILURE(commit());
    ASSERT_OK((*r)->Exec("COMMIT"));
  }
  // The commits pause.
  const CopiedFrames held = copiedFrames(path);
  ASSERT_LT(held.copied, held.log) << "the copy at the mark took all: nothing was left for the pause";
  const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (copiedFrames(path).copied < held.log && std::chrono::steady_clock::now() < cap)
    std::this_thread::yield();
  const CopiedFrames rested = copiedFrames(path);
  EXPECT_EQ(rested.copied, rested.log) << "the commits after the mark's copy were never copied";
  const std::uintmax_t before = logFileSize(path);
  ASSERT_NO_FATAL_FAILURE(commit());
  EXPECT_LT(copiedFrames(path).log, rested.log) << "the next commit did not start the log again";
  EXPECT_EQ(logFileSize(path), before);
  ASSERT_OK(db.Close());
}

// A reader still leased when the handle closes, as a loop that the shut-down left behind may hold one: the
// writer is then not the file's last connection, and SQLite leaves the log to it. The log is copied into the
// database file and emptied all the same.
TEST(LogBound, ClosingFoldsTheLogAlsoWhileAReaderIsStillLeased) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto db = openWithFiller(path, 8);
  ASSERT_NE(db, nullptr);
  ASSERT_GT(logFileSize(path), 0u);
  {
    auto r = db->Reader();
    ASSERT_OK(r);
    ASSERT_OK(db->Close());
    EXPECT_EQ(logFileSize(path), 0u) << "the log was left beside the file";
  }
  auto again = DB::Open(path);
  ASSERT_OK(again);
  auto r = (*again)->Reader();
  ASSERT_OK(r);
  EXPECT_EQ((*r)->QueryInt64("SELECT count(*) FROM filler").value_or(-1), 8);
}

}  // namespace
}  // namespace hub::store
