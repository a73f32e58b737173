// The upkeep of the write-ahead log beside reads that outlast a commit: another program's read-only
// connection on the live file (a backup or sync tool, a database browser, a virus scan) and the hub's own
// long reads (backups, day exports, reports). While such a read holds an older state of the log, the log
// cannot start again from its beginning; the commits must go on all the same, never waiting for the writer
// while the upkeep holds it for that read, and once the read ends the log starts again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "hubtest/log_capture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "logx/logger.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "test_vfs.hpp"

namespace hub::store {
namespace {

using namespace std::chrono_literals;
using hub::testing::LogCapture;
using hub::testing::TempDir;

constexpr auto kRestartCap = 2min;
constexpr std::uintmax_t kPage = 4096;
// The restart falls due some hundred commits after a read began: one that has lasted so long is no short one.
constexpr LogLimits kLimits{.CopyPages = 16, .RestartPages = 256};
constexpr int kRowBytes = 6 * 1024;  // two pages of the log a commit
// Commits in all beside the read: the log passes its restart's mark by half as much again.
constexpr int kCommits = 3 * kLimits.RestartPages / 2;

std::uintmax_t walBytes(const std::string& db) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(hub::testing::U8Path(db + "-wal"), ec);
  return ec ? 0 : n;
}

// The log's checkpoint sequence, which SQLite counts up in the log's header each time the log starts again
// from its beginning.
std::uint32_t logStarts(const std::string& db) {
  std::ifstream in(hub::testing::U8Path(db + "-wal"), std::ios::binary);
  unsigned char b[16] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
  return std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
}

enum class Reader { OtherProgram, Hub };

struct ReadCase {
  const char* name;
  Reader who;
  int commitsPerRead;  // how many of the commits each read transaction spans; 0: all of them
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

// A handle whose commits are counted when they wait for the writer while the log's upkeep holds it for reads,
// with the upkeep's tries at restarting the log.
class Upkeep {
 public:
  explicit Upkeep(const std::string& path, LogLimits limits = kLimits, logx::Logger log = {},
                  OpenOptions options = {})
      : path_(path) {
    options.Log = limits;
    options.Logger = std::move(log);
    options.OnWriterWait = [this] {
      if (std::this_thread::get_id() == me_) waiting_ = true;
    };
    options.OnHeldForReads = [this](bool begins) {
      if (begins) ++holds_;
      // Still held: a commit asked for the writer meanwhile waits now.
      else if (waiting_)
        ++waitedBehind_;
    };
    options.OnRestartTried = [this](bool done) { ++(done ? restarts_ : heldUp_); };
    auto db = DB::Open(path, options);
    EXPECT_OK(db);
    if (db) db_ = std::move(*db);
  }

  DB& db() { return *db_; }
  void CreateTable() {
    auto w = db_->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Run("CREATE TABLE filler (b BLOB)"));
  }
  void Commit(int bytes = kRowBytes) {
    auto tx = db_->Begin();
    waiting_ = false;
    ASSERT_OK(tx);
    ASSERT_OK(tx->Run("INSERT INTO filler (b) VALUES (randomblob(?))", bytes));
    ASSERT_OK(tx->Commit());
  }
  // Commits until done, with a generous cap.
  void CommitUntil(const std::function<bool()>& done) {
    const auto cap = std::chrono::steady_clock::now() + kRestartCap;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), cap) << "not seen while committing";
      ASSERT_NO_FATAL_FAILURE(Commit());
    }
  }
  int Holds() const { return holds_; }
  int WaitedBehind() const { return waitedBehind_; }
  // The upkeep's tries at restarting the log that went through, or did not.
  int Tried(bool done) const { return done ? restarts_ : heldUp_; }

 private:
  const std::string path_;
  const std::thread::id me_ = std::this_thread::get_id();
  std::atomic<bool> waiting_{false};  // the committing task waits for the writer
  std::atomic<int> holds_{0};
  std::atomic<int> waitedBehind_{0};
  std::atomic<int> restarts_{0};
  std::atomic<int> heldUp_{0};
  std::unique_ptr<DB> db_;
};

// One read transaction, held until it ends: on a read-only connection of another program's (as a backup
// tool opens one on the live file), or on the hub's own pool.
class HeldRead {
 public:
  HeldRead(DB& db, Reader who) {
    if (who == Reader::OtherProgram) {
      auto c = OpenCopy(db.Path());
      EXPECT_OK(c);
      if (c) other_.emplace(std::move(*c));
    } else {
      auto r = db.Reader();
      EXPECT_OK(r);
      if (r) own_.emplace(std::move(*r));
    }
  }
  ~HeldRead() {
    if (other_) (void)other_->Close();
  }
  void Begin() {
    ASSERT_OK(conn().Exec("BEGIN"));
    ASSERT_OK(conn().QueryInt64("SELECT count(*) FROM filler"));
  }
  void End() { ASSERT_OK(conn().Exec("COMMIT")); }

 private:
  Connection& conn() { return other_ ? *other_ : **own_; }
  std::optional<Connection> other_;
  std::optional<ReaderLease> own_;
};

class ReadBesideCommits : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBesideCommits, NoCommitWaitsWhileTheUpkeepHoldsTheWriterForTheRead) {
  const ReadCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  Upkeep upkeep(path);
  DB& db = upkeep.db();
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  std::uintmax_t highest = 0;
  {
    HeldRead read(db, c.who);
    ASSERT_NO_FATAL_FAILURE(read.Begin());
    for (int i = 1; i <= kCommits; ++i) {
      ASSERT_NO_FATAL_FAILURE(upkeep.Commit());
      highest = std::max(highest, walBytes(path));
      if (c.commitsPerRead > 0 && i % c.commitsPerRead == 0) {
        ASSERT_NO_FATAL_FAILURE(read.End());
        ASSERT_NO_FATAL_FAILURE(read.Begin());
      }
    }
    ASSERT_NO_FATAL_FAILURE(read.End());
  }
  EXPECT_GT(highest, kLimits.RestartPages * kPage) << "no restart of the log fell due beside the read";
  EXPECT_EQ(upkeep.WaitedBehind(), 0)
      << upkeep.WaitedBehind() << " commits waited for the writer while the upkeep "
      << "held it for the read, in " << upkeep.Holds() << " holds";

  // The read has ended: the log starts again soon, while the commits go on.
  const std::uint32_t starts = logStarts(path);
  const auto cap = std::chrono::steady_clock::now() + kRestartCap;
  while (logStarts(path) == starts && std::chrono::steady_clock::now() < cap)
    ASSERT_NO_FATAL_FAILURE(upkeep.Commit(100));
  EXPECT_NE(logStarts(path), starts) << "the log never started again after the read";
  ASSERT_OK(db.Close());
}

INSTANTIATE_TEST_SUITE_P(, ReadBesideCommits,
                         ::testing::Values(ReadCase{"AnotherProgramsShortReads", Reader::OtherProgram, 16},
                                           ReadCase{"AnotherProgramsLongRead", Reader::OtherProgram, 0},
                                           ReadCase{"TheHubsOwnLongRead", Reader::Hub, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::string_view kOtherProgram = "başka bir program veritabanını okuyor";

class LogPastItsBound : public ::testing::TestWithParam<const char*> {};

// While another program's read keeps the log from starting again, the hub's log says once that the log has
// passed its bound, with the file and its size, and once again when it is back under it; and the file is cut
// back. Also in a folder named with Turkish letters, which Windows reads in its ANSI code page from a narrow
// string.
TEST_P(LogPastItsBound, TheHubsLogSaysSoOnceAndOnceAgainWhenItIsBack) {
  constexpr LogLimits kWarnEarly{.CopyPages = 16, .RestartPages = 64, .WarnBytes = 1 << 20};
  constexpr std::uintmax_t kCutTo = 2 * kWarnEarly.RestartPages * (kPage + 24) + 32;
  TempDir dir;
  const std::string path = dir.file(std::string(GetParam()) + "rir-odazazedov.db");
  auto lines = std::make_shared<LogCapture>();
  Upkeep upkeep(path, kWarnEarly, logx::New(lines, logx::Level::Info));
  DB& db = upkeep.db();
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  const auto waitFor = [&](auto done, std::string_view what) {
    const auto cap = std::chrono::steady_clock::now() + kRestartCap;
    while (!done() && std::chrono::steady_clock::now() < cap) ASSERT_NO_FATAL_FAILURE(upkeep.Commit());
    ASSERT_TRUE(done()) << what << "; the log says:\n" << lines->Text();
  };
  {
    HeldRead read(db, Reader::OtherProgram);
    ASSERT_NO_FATAL_FAILURE(read.Begin());
    ASSERT_NO_FATAL_FAILURE(waitFor([&] { return lines->Contains(kOtherProgram); }, "no line said so"));
    // Further past the bound: no second line.
    const std::uintmax_t said = walBytes(path);
    ASSERT_NO_FATAL_FAILURE(waitFor([&] { return walBytes(path) > 2 * said; }, "the log did not grow"));
    ASSERT_NO_FATAL_FAILURE(read.End());
  }
  ASSERT_NO_FATAL_FAILURE(
      waitFor([&] { return lines->Lines().size() >= 2; }, "no line said the log is back"));
  const std::vector<std::string> said = lines->Lines();
  ASSERT_EQ(said.size(), 2u) << lines->Text();
  EXPECT_THAT(said[0], ::testing::AllOf(::testing::HasSubstr("WARN"), ::testing::HasSubstr(path + "-wal"),
                                        ::testing::HasSubstr("MiB"), ::testing::HasSubstr(kOtherProgram)));
  EXPECT_THAT(said[1],
              ::testing::AllOf(::testing::HasSubstr(path + "-wal"), ::testing::HasSubstr("altında")));
  EXPECT_LE(walBytes(path), static_cast<std::uintmax_t>(kWarnEarly.WarnBytes));
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return walBytes(path) <= kCutTo; }, "the file was not cut back"));
  ASSERT_OK(db.Close());
}

INSTANTIATE_TEST_SUITE_P(, LogPastItsBound, ::testing::Values("", "Veri/Şube/"), [](const auto& info) {
  return std::string(*info.param ? "TurkishFolder" : "Folder");
});

// The hub's own long read (a backup, a day export) keeps the log from starting again as long as it runs, and
// is no other program's: the log says nothing of one.
TEST(LogOfTheHubsOwnRead, IsNotPutDownToAnotherProgram) {
  constexpr LogLimits kWarnEarly{.CopyPages = 16, .RestartPages = 64, .WarnBytes = 1 << 20};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto lines = std::make_shared<LogCapture>();
  Upkeep upkeep(path, kWarnEarly, logx::New(lines, logx::Level::Info));
  DB& db = upkeep.db();
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  {
    HeldRead read(db, Reader::Hub);
    ASSERT_NO_FATAL_FAILURE(read.Begin());
    while (walBytes(path) < 4 * static_cast<std::uintmax_t>(kWarnEarly.WarnBytes))
      ASSERT_NO_FATAL_FAILURE(upkeep.Commit());
    ASSERT_NO_FATAL_FAILURE(read.End());
  }
  EXPECT_EQ(lines->Text(), "");
  ASSERT_OK(db.Close());
}

// ---- what fails ----

// A copy that fails for another reason than a read (here the file's sync, as a failing disk fails it) is
// said once in the hub's log, though every try fails the same way, and never put down to another program;
// once copies go through again, the log starts again.
TEST(LogUpkeepFailures, ACopyThatFailsIsSaidOnceAndNotPutDownToAnotherProgram) {
  constexpr LogLimits kSayAtOnce{.CopyPages = 16, .RestartPages = 64, .WarnBytes = 1};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  std::atomic<bool> failing{false};
  const std::string vfs = testing::SyncHookVFS(
      [&](std::string_view file) { return !(failing.load() && file.ends_with("rir-odazazedov.db")); });
  struct Unhook {
    ~Unhook() { (void)testing::SyncHookVFS({}); }
  } unhook;
  auto lines = std::make_shared<LogCapture>();
  Upkeep upkeep(path, kSayAtOnce, logx::New(lines, logx::Level::Info), OpenOptions{.VFS = vfs});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  failing = true;
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return upkeep.Tried(false) >= 3; }));
  failing = false;
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return upkeep.Tried(true) > 0; }));
  const std::vector<std::string> said = lines->Lines();
  ASSERT_EQ(said.size(), 1u) << lines->Text();
  EXPECT_THAT(said[0], ::testing::AllOf(::testing::HasSubstr("ERROR"), ::testing::HasSubstr(path + "-wal"),
                                        ::testing::HasSubstr("aktarılamadı"),
                                        ::testing::HasSubstr(sqlite3_errstr(SQLITE_IOERR))));
  ASSERT_OK(upkeep.db().Close());
}

// A cut of the grown file that fails is said once, though each start of the log tries it again; the file is
// left as it is and written over in place.
TEST(LogUpkeepFailures, ACutThatFailsIsSaidOnce) {
  constexpr LogLimits kSmall{.CopyPages = 16, .RestartPages = 64};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  std::atomic<int> cuts{0};
  auto lines = std::make_shared<LogCapture>();
  Upkeep upkeep(path, kSmall, logx::New(lines, logx::Level::Info),
                OpenOptions{.CutLogFile = [&](std::string_view, std::int64_t) {
                  ++cuts;
                  return std::make_error_code(std::errc::io_error);
                }});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  {
    // The file grows past twice a restart's log while the read holds it.
    HeldRead read(upkeep.db(), Reader::OtherProgram);
    ASSERT_NO_FATAL_FAILURE(read.Begin());
    while (walBytes(path) < 4 * kSmall.RestartPages * kPage) ASSERT_NO_FATAL_FAILURE(upkeep.Commit());
    ASSERT_NO_FATAL_FAILURE(read.End());
  }
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return cuts.load() >= 3; }));
  const std::vector<std::string> said = lines->Lines();
  ASSERT_EQ(said.size(), 1u) << lines->Text();
  EXPECT_THAT(said[0], ::testing::AllOf(::testing::HasSubstr("ERROR"), ::testing::HasSubstr(path + "-wal"),
                                        ::testing::HasSubstr("küçültülemedi")));
  EXPECT_GT(walBytes(path), 2 * kSmall.RestartPages * kPage);
  ASSERT_OK(upkeep.db().Close());
}

}  // namespace
}  // namespace hub::store
