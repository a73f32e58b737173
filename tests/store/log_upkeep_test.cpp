// The upkeep of the write-ahead log beside reads that outlast a commit: another program's read-only
// connection on the live file (a backup or sync tool, a database browser, a virus scan) and the hub's own
// long reads (backups, day exports, reports). While such a read holds an older state of the log, the log
// cannot start again from its beginning. Another program's short reads, however close together, must let it
// start again, the writer held for them no longer than the log's size allows; a long one must not hold the
// writer more than a few times; and once the read ends the log starts again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "hubtest/eventually.hpp"
#include "hubtest/gate.hpp"
#include "hubtest/log_capture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "logx/logger.hpp"
#include "store/checkpointer.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "store/upkeep_schedule.hpp"
#include "test_vfs.hpp"
#include "upkeep_clocks.hpp"

namespace hub::store {
namespace {

using namespace std::chrono_literals;
using hub::testing::Gate;
using hub::testing::LogCapture;
using hub::testing::TempDir;
using hub::testing::Eventually;
using testing::AheadClock;
using testing::JumpingClock;
using testing::ManualClock;

constexpr auto kCap = 2min;
constexpr std::uintmax_t kPage = 4096;
// The restart falls due some hundred commits after a read began: one that has lasted so long is no short one.
constexpr LogLimits kLimits{.CopyPages = 16, .RestartPages = 256};
constexpr int kRowBytes = 6 * 1024;  // two pages of the log a commit
// Commits in all beside the read: the log passes its restart's mark by half as much again.
constexpr int kCommits = 3 * kLimits.RestartPages / 2;
// Where the log says that another program reads the file.
constexpr std::string_view kOtherProgram = "başka bir program veritabanını okuyor";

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

// The frames in the log since it last started again, from its index (the -shm file's header).
std::uint32_t logFrames(const std::string& db) {
  std::ifstream in(hub::testing::U8Path(db + "-shm"), std::ios::binary);
  unsigned char b[20] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
  std::uint32_t frames = 0;
  std::memcpy(&frames, b + 16, sizeof frames);  // mxFrame, in the machine's byte order
  return frames;
}

// A handle whose commits are counted when they wait for the writer while the log's upkeep holds it for reads,
// with the upkeep's tries at restarting the log and their times on its clock.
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
      std::function<void(bool)> f;
      {
        std::lock_guard lock(mu_);
        f = onHeld_;
      }
      if (f) f(begins);
    };
    options.OnRestartTried = [this, time = options.UpkeepTime](bool done) {
      const std::uint32_t frames = logFrames(path_);
      std::lock_guard lock(mu_);
      tries_.push_back(Try{done, time ? time->Now() : std::chrono::steady_clock::now(), frames});
    };
    auto db = DB::Open(path, options);
    EXPECT_OK(db);
    if (db) db_ = std::move(*db);
  }

  struct Try {
    bool done;
    std::chrono::steady_clock::time_point at;
    std::uint32_t frames;  // in the log as it was tried
  };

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
  // Commits until the log holds a restart's pages, the last commit taking it there: the copier's restart then
  // runs beside no commit.
  void CommitToTheRestartMark(LogLimits limits) {
    while (logFrames(path_) < static_cast<std::uint32_t>(limits.RestartPages))
      ASSERT_NO_FATAL_FAILURE(Commit());
  }
  // One commit that takes the log past half a restart's pages beyond its mark, where the restart waits for no
  // pause of the commands: it runs at once, beside no commit.
  void CommitPastThePause(LogLimits limits) {
    ASSERT_NO_FATAL_FAILURE(Commit(2 * limits.RestartPages * 4096));
  }
  // Commits until done, with a generous cap.
  void CommitUntil(const std::function<bool()>& done) {
    const auto cap = std::chrono::steady_clock::now() + kCap;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), cap) << "not seen while committing";
      ASSERT_NO_FATAL_FAILURE(Commit());
    }
  }
  int Holds() const { return holds_; }
  int WaitedBehind() const { return waitedBehind_; }
  std::vector<Try> Tries() const {
    std::lock_guard lock(mu_);
    return tries_;
  }
  int Tried(bool done) const {
    int n = 0;
    for (const Try& t : Tries()) n += t.done == done;
    return n;
  }
  // Called on the copier as a hold begins and ends its wait for reads (before the counts above see it).
  void OnHeld(std::function<void(bool)> f) {
    std::lock_guard lock(mu_);
    onHeld_ = std::move(f);
  }

 private:
  const std::string path_;
  const std::thread::id me_ = std::this_thread::get_id();
  std::atomic<bool> waiting_{false};  // the committing task waits for the writer
  std::atomic<int> holds_{0};
  std::atomic<int> waitedBehind_{0};
  mutable std::mutex mu_;
  std::function<void(bool)> onHeld_;  // under mu_
  std::vector<Try> tries_;            // under mu_
  std::unique_ptr<DB> db_;
};

enum class Reader { OtherProgram, Hub };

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

// Another program's read-only connection reading again and again, each read held for a moment, the next
// begun as soon as the last has ended, on a thread of its own: a sync tool that looks at the file all the
// time.
class BackToBackReads {
 public:
  explicit BackToBackReads(const std::string& path)
      : thread_([this, path](const std::stop_token& stop) { run(stop, path); }) {}
  std::int64_t Reads() const { return reads_.load(); }

 private:
  void run(const std::stop_token& stop, const std::string& path) {
    auto c = OpenCopy(path);
    ASSERT_OK(c);
    while (!stop.stop_requested()) {
      ASSERT_OK(c->Exec("BEGIN"));
      ASSERT_OK(c->QueryInt64("SELECT max(rowid) FROM filler"));
      std::this_thread::sleep_for(1ms);
      ASSERT_OK(c->Exec("COMMIT"));
      ++reads_;
    }
    (void)c->Close();
  }

  std::atomic<std::int64_t> reads_{0};
  std::jthread thread_;  // last
};

// Runs f on a task of its own and waits for it: what a hook on the copier's task does beside it.
void beside(const std::function<void()>& f) {
  std::thread t(f);
  t.join();
}

// Another program's read-only connection reading again and again, each read held for a fixed length of the
// upkeep's clock and the next begun 0 to 10 ms after (a few ms, varying), as a tool that holds each look for
// as long does: its reads begin and end as the clock moves, on a task of their own beside the mover's.
class ReadsOnTheClock {
 public:
  ReadsOnTheClock(const std::string& path, testing::TestUpkeepClock& clock, std::chrono::milliseconds length)
      : clock_(clock), length_(length) {
    auto c = OpenCopy(path);
    EXPECT_OK(c);
    if (!c) return;
    conn_.emplace(std::move(*c));
    {
      std::lock_guard lock(mu_);
      begin();
      next_ = clock.Now() + length_;
    }
    // The hook takes mu_ inside the clock's: never the other way round.
    clock_.OnMove([this](std::chrono::steady_clock::time_point now) { moved(now); });
  }
  ~ReadsOnTheClock() { End(); }
  ReadsOnTheClock(const ReadsOnTheClock&) = delete;
  ReadsOnTheClock& operator=(const ReadsOnTheClock&) = delete;

  // Ends the read under way and reads no more.
  void End() {
    clock_.OnMove({});
    std::lock_guard lock(mu_);
    if (!conn_) return;
    if (on_) EXPECT_OK(conn_->Exec("COMMIT"));
    (void)conn_->Close();
    conn_.reset();
  }
  std::int64_t Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  void moved(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    while (conn_ && now >= next_) {
      if (on_) {
        beside([&] { EXPECT_OK(conn_->Exec("COMMIT")); });
        on_ = false;
        next_ += std::chrono::milliseconds(reads_ * 7 % 11);
      } else {
        beside([&] { begin(); });
        next_ += length_;
      }
    }
  }
  // Under mu_.
  void begin() {
    EXPECT_OK(conn_->Exec("BEGIN"));
    EXPECT_OK(conn_->QueryInt64("SELECT max(rowid) FROM filler"));
    on_ = true;
    ++reads_;
  }

  testing::TestUpkeepClock& clock_;
  const std::chrono::milliseconds length_;
  mutable std::mutex mu_;
  std::optional<Connection> conn_;              // under mu_
  bool on_ = false;                             // under mu_: a read is under way
  std::chrono::steady_clock::time_point next_;  // under mu_: when it ends, or the next begins
  std::int64_t reads_ = 0;                      // under mu_
};

// ---- reads beside the commits ----

// Another program's reads, back to back, never leave the log without one: the restart goes through only if
// its hold of the writer waits for the read on, and for the one begun while it copied.
TEST(ShortReadsBesideCommits, BackToBackTheyLetTheLogStartAgain) {
  // Written in all: the log grows by all of it, and by the table's pages as much again, when it never starts
  // again.
  constexpr std::uintmax_t kWritten = 32 * kLimits.RestartPages * kPage;
  // Half of that: the hold's wait grows with the log to cover two reads at a few times the restart's mark
  // (some 16 times on an idle machine), and well before this also where a busy machine makes them slow.
  constexpr std::uintmax_t kBound = 32 * kLimits.RestartPages * (kPage + 24);
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  Upkeep upkeep(path);
  DB& db = upkeep.db();
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  std::uintmax_t highest = 0;
  const std::uint32_t starts = logStarts(path);
  std::int64_t reads = 0;
  {
    BackToBackReads reader(path);
    ASSERT_TRUE(Eventually([&] { return reader.Reads() > 0; })) << "the other program never read";
    for (std::uintmax_t written = 0; written < kWritten; written += 2 * kPage) {
      ASSERT_NO_FATAL_FAILURE(upkeep.Commit());
      highest = std::max(highest, walBytes(path));
    }
    reads = reader.Reads();
  }
  EXPECT_GT(reads, 2) << "the other program did not read beside the commits: nothing was tested";
  EXPECT_GT(logStarts(path), starts + 2) << "the log started again " << logStarts(path) - starts << " times";
  EXPECT_LE(highest, kBound) << "the log's file reached " << highest / 1024 << " KiB beside " << reads
                             << " reads";
  ASSERT_OK(db.Close());
}

struct LongRead {
  const char* name;
  Reader who;
  int holds;  // the most holds of the writer that wait for it
};

void PrintTo(const LongRead& c, std::ostream* os) {
  *os << c.name;
}

class ReadBesideCommits : public ::testing::TestWithParam<LongRead> {};

// A read that outlasts every wait of a hold is waited for a few times at most, each time longer, until the
// copier knows it for a long one: then no more, however often the restart is tried. The hub's own is not
// waited for with the writer held at all. On the upkeep's clock, so that the tries come at once.
TEST_P(ReadBesideCommits, ALongReadHoldsTheWriterAFewTimesAtMost) {
  constexpr int kTries = 16;
  const LongRead& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  Upkeep upkeep(path, kLimits, {}, OpenOptions{.UpkeepTime = std::make_shared<JumpingClock>()});
  DB& db = upkeep.db();
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  {
    HeldRead read(db, c.who);
    ASSERT_NO_FATAL_FAILURE(read.Begin());
    ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return upkeep.Tried(false) >= kTries; }));
    ASSERT_NO_FATAL_FAILURE(read.End());
  }
  EXPECT_LE(upkeep.Holds(), c.holds) << upkeep.Holds() << " holds of the writer waited for the read in "
                                     << upkeep.Tried(false) << " tries; " << upkeep.WaitedBehind()
                                     << " commits waited behind them";
  // The read has ended: the log starts again soon, while the commits go on.
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return upkeep.Tried(true) > 0; }));
  ASSERT_OK(db.Close());
}

INSTANTIATE_TEST_SUITE_P(, ReadBesideCommits,
                         ::testing::Values(LongRead{"AnotherProgramsLongRead", Reader::OtherProgram, 4},
                                           LongRead{"TheHubsOwnLongRead", Reader::Hub, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reads of a fixed length ----

struct FixedReads {
  const char* name;
  std::chrono::milliseconds length;
};

void PrintTo(const FixedReads& c, std::ostream* os) {
  *os << c.name;
}

// A clock of the upkeep's that the syncs move, as a disk's time goes: 10 ms a sync of the database file, 1 ms
// one of the log; with the file system that tells it of them, for the database's options.
struct ClockOfTheSyncs {
  ClockOfTheSyncs() = default;
  ClockOfTheSyncs(const ClockOfTheSyncs&) = delete;
  ClockOfTheSyncs& operator=(const ClockOfTheSyncs&) = delete;
  ~ClockOfTheSyncs() { (void)testing::SyncHookVFS({}); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::string vfs = testing::SyncHookVFS([c = clock](std::string_view file) {
    c->Advance(file.ends_with(".db") ? 10ms : 1ms);
    return true;
  });
};

class FixedLengthReads : public ::testing::TestWithParam<FixedReads> {};

// Another program's reads of a fixed length shorter than the longest a hold of the writer waits, one after
// another, let the log start again as its size lets a hold wait for them, however often a hold gave up on
// them before; the log's file stays within the size at which that wait covers them. On a clock that only
// the syncs move, as a disk takes its time (a commit's by a millisecond, a copy's by ten, so that the next
// read may begin while a hold copies), and the hold's polls: by it the reads too begin and end.
TEST_P(FixedLengthReads, ShorterThanTheLongestWaitTheyLetTheLogStartAgain) {
  constexpr std::uint32_t kStarts = 3;
  // Written beside the reads: the log grows by all of it when it never starts again.
  constexpr std::uintmax_t kWritten = 64 * kLimits.RestartPages * kPage;
  // A hold may wait 270 ms, a read's 250 and a little more, at some eleven times the restart's mark: three
  // times that, where a hold or two gave up on reads begun while the log was copied.
  constexpr std::uintmax_t kBound = 32 * kLimits.RestartPages * (kPage + 24) + 32;
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  const ClockOfTheSyncs syncs;
  const std::shared_ptr<ManualClock>& clock = syncs.clock;
  const std::string& vfs = syncs.vfs;
  Upkeep upkeep(path, kLimits, {}, OpenOptions{.VFS = vfs, .UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  const std::uint32_t starts = logStarts(path);
  std::uintmax_t highest = 0;
  std::int64_t reads = 0;
  {
    ReadsOnTheClock reader(path, *clock, GetParam().length);
    for (std::uintmax_t written = 0; written < kWritten; written += 2 * kPage) {
      ASSERT_NO_FATAL_FAILURE(upkeep.Commit());
      highest = std::max(highest, walBytes(path));
    }
    reader.End();
    reads = reader.Reads();
  }
  EXPECT_GT(reads, 8) << "the other program hardly read beside the commits: nothing was tested";
  EXPECT_GE(logStarts(path), starts + kStarts)
      << "the log started again " << logStarts(path) - starts << " times beside " << reads << " reads; "
      << upkeep.Holds() << " holds waited for them, " << upkeep.Tried(true) << " of " << upkeep.Tries().size()
      << " tries went through";
  EXPECT_LE(highest, kBound) << "the log's file reached " << highest / 1024 << " KiB beside " << reads
                             << " reads";
  ASSERT_OK(upkeep.db().Close());
}

INSTANTIATE_TEST_SUITE_P(, FixedLengthReads,
                         ::testing::Values(FixedReads{"Of150ms", std::chrono::milliseconds(150)},
                                           FixedReads{"Of250ms", std::chrono::milliseconds(250)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the log's lines ----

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
  auto clock = std::make_shared<AheadClock>();
  Upkeep upkeep(path, kWarnEarly, logx::New(lines, logx::Level::Info), OpenOptions{.UpkeepTime = clock});
  DB& db = upkeep.db();
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  const auto waitFor = [&](auto done, std::string_view what) {
    const auto cap = std::chrono::steady_clock::now() + kCap;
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
  // The log is back for good only once the reads have been quiet for a while.
  clock->Skip(UpkeepSchedule::kQuietBeforeBack);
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

// While another program goes on reading, the log passes its bound and comes back under it each time it
// starts again: the hub's log says once that another program reads, and that the log is back once the reads
// have ended and it stays back, not at each crossing. On a clock that the syncs move (as in the test of reads
// of a fixed length above), by which the reads too go.
TEST(LogPastItsBoundBesideReads, SaidOnceWhileTheyGoOnAndOnceWhenTheLogIsBackForGood) {
  // The restarts beside reads of 150 ms come at some six times the restart's mark, past this bound.
  constexpr LogLimits kWarnEarly{.CopyPages = 16, .RestartPages = 64, .WarnBytes = 4 * 64 * 4096};
  constexpr int kCrossings = 4;
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  const ClockOfTheSyncs syncs;
  const std::shared_ptr<ManualClock>& clock = syncs.clock;
  const std::string& vfs = syncs.vfs;
  auto lines = std::make_shared<LogCapture>();
  Upkeep upkeep(path, kWarnEarly, logx::New(lines, logx::Level::Info),
                OpenOptions{.VFS = vfs, .UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  const auto count = [&](std::string_view what) {
    int n = 0;
    for (const std::string& l : lines->Lines()) n += l.find(what) != std::string::npos;
    return n;
  };
  // How often the file went past the bound and was cut back under it.
  int crossings = 0;
  bool over = false;
  const auto crossed = [&](int n) {
    return [&, n] {
      const bool now = walBytes(path) > static_cast<std::uintmax_t>(kWarnEarly.WarnBytes);
      crossings += over && !now;
      over = now;
      return crossings >= n;
    };
  };
  {
    ReadsOnTheClock reader(path, *clock, std::chrono::milliseconds(150));
    ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil(crossed(kCrossings)));
    reader.End();
  }
  EXPECT_EQ(count(kOtherProgram), 1) << crossings << " crossings; the log says:\n" << lines->Text();
  EXPECT_EQ(count("altında"), 0) << "said to be back while the reads went on; the log says:\n"
                                 << lines->Text();
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return count("altında") > 0; }));
  // It stays back: nothing more.
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil(crossed(crossings + 2)));
  EXPECT_EQ(lines->Lines().size(), 2u) << lines->Text();
  ASSERT_OK(upkeep.db().Close());
}

// ---- the hub's own reads ----

// The hub's own reads keep the log from starting again as long as they run, and are no other program's: the
// log says nothing of one, though any read of another program's would be said at once.
class OwnReadsBesideTheRestart : public ::testing::Test {
 protected:
  // Past the pages of the schema that the opening writes, a copy and a restart fall due together.
  static constexpr LogLimits kSayAtOnce{.CopyPages = 1024, .RestartPages = 1024, .WarnBytes = 1};

  void open(OpenOptions options = {}) {
    upkeep_.emplace(path_, kSayAtOnce, logx::New(lines_, logx::Level::Info), std::move(options));
    ASSERT_NO_FATAL_FAILURE(upkeep_->CreateTable());
  }
  // Tried while the read is on, then again once it has ended, until the restart goes through.
  void expectNotPutDownToAnotherProgram(const std::function<void()>& end) {
    ASSERT_NO_FATAL_FAILURE(upkeep_->CommitUntil([&] { return upkeep_->Tried(false) > 0; }));
    EXPECT_EQ(upkeep_->Tried(true), 0) << "the restart went through beside the read";
    end();
    ASSERT_NO_FATAL_FAILURE(upkeep_->CommitUntil([&] { return upkeep_->Tried(true) > 0; }));
    EXPECT_EQ(lines_->Text(), "");
    ASSERT_OK(upkeep_->db().Close());
  }

  TempDir dir_;
  const std::string path_ = dir_.file("rir-odazazedov.db");
  std::shared_ptr<LogCapture> lines_ = std::make_shared<LogCapture>();
  std::optional<Upkeep> upkeep_;
};

TEST_F(OwnReadsBesideTheRestart, ALongLeaseOfThePool) {
  ASSERT_NO_FATAL_FAILURE(open());
  HeldRead read(upkeep_->db(), Reader::Hub);
  ASSERT_NO_FATAL_FAILURE(read.Begin());
  expectNotPutDownToAnotherProgram([&] { read.End(); });
}

// Makes a VFS the default for the connections opened while it lives, as the backup's copy opens its own.
class DefaultVfs {
 public:
  explicit DefaultVfs(const std::string& name) : before_(sqlite3_vfs_find(nullptr)) {
    EXPECT_EQ(sqlite3_vfs_register(sqlite3_vfs_find(name.c_str()), 1), SQLITE_OK);
  }
  ~DefaultVfs() { sqlite3_vfs_register(before_, 1); }
  DefaultVfs(const DefaultVfs&) = delete;
  DefaultVfs& operator=(const DefaultVfs&) = delete;

 private:
  sqlite3_vfs* before_;
};

// The syncs of the files whose names end so, once armed, each handed in turn to the steps given, on the
// syncing task (the copier's, for the database file); the hook is removed at the end.
class SyncSteps {
 public:
  SyncSteps(std::string ending, std::vector<std::function<void()>> steps)
      : ending_(std::move(ending)), steps_(std::move(steps)) {
    name_ = testing::SyncHookVFS([this](std::string_view path) {
      std::function<void()> step;
      {
        std::lock_guard lock(mu_);
        if (!armed_ || !path.ends_with(ending_) || next_ == steps_.size()) return true;
        step = steps_[next_++];
      }
      step();
      ++done_;
      return true;
    });
  }
  ~SyncSteps() { (void)testing::SyncHookVFS({}); }
  SyncSteps(const SyncSteps&) = delete;
  SyncSteps& operator=(const SyncSteps&) = delete;

  const std::string& Vfs() const { return name_; }
  // Arms the steps and commits past the restart's pause; the copier's restart, which runs beside no commit,
  // takes the steps.
  void CommitToTheRestart(Upkeep& upkeep, LogLimits limits) {
    Arm();
    ASSERT_NO_FATAL_FAILURE(upkeep.CommitPastThePause(limits));
    ASSERT_NO_FATAL_FAILURE(AwaitTaken());
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void AwaitTaken() {
    ASSERT_TRUE(Eventually([&] { return done_.load() == steps_.size(); })) << "the steps were not all taken";
  }

 private:
  const std::string ending_;
  const std::vector<std::function<void()>> steps_;
  std::string name_;
  std::atomic<std::size_t> done_{0};
  std::mutex mu_;
  bool armed_ = false;    // under mu_
  std::size_t next_ = 0;  // under mu_
};

// The backup's VACUUM INTO reads the live file from a connection of its own, as long as its copy takes.
TEST_F(OwnReadsBesideTheRestart, TheBackupsCopy) {
  ASSERT_NO_FATAL_FAILURE(open());
  Gate copying, release;
  const std::string vfs = testing::SyncHookVFS([&](std::string_view path) {
    if (path.ends_with("kopya.db")) {
      copying.CountDown();
      release.Wait();
    }
    return true;
  });
  std::optional<std::jthread> backup;
  // Let go however the test ends, before the backup's task is joined.
  struct Release {
    Gate& gate;
    ~Release() {
      gate.CountDown();
      (void)testing::SyncHookVFS({});
    }
  } letGo{release};
  {
    DefaultVfs through(vfs);
    backup.emplace([&] { EXPECT_OK(upkeep_->db().VacuumInto(dir_.file("kopya.db"))); });
    ASSERT_TRUE(copying.WaitFor(kCap)) << "the backup's copy was not seen";
  }
  expectNotPutDownToAnotherProgram([&] {
    release.CountDown();
    backup.reset();
  });
}

// A read of the hub's begun while the restart's passive copies run, holding the next of them.
TEST_F(OwnReadsBesideTheRestart, OneBegunDuringThePassiveCopies) {
  std::optional<HeldRead> read;
  SyncSteps steps("rir-odazazedov.db", {[&] {
                    beside([&] {
                      read.emplace(upkeep_->db(), Reader::Hub);
                      read->Begin();
                      // More than the copies let the writer wait for: another passive copy follows.
                      upkeep_->Commit(kSayAtOnce.CopyPages * 4096 / 4);
                    });
                  }});
  ASSERT_NO_FATAL_FAILURE(open(OpenOptions{.VFS = steps.Vfs()}));
  ASSERT_NO_FATAL_FAILURE(steps.CommitToTheRestart(*upkeep_, kSayAtOnce));
  expectNotPutDownToAnotherProgram([&] { read->End(); });
}

// A read of the hub's begun while the restart holding the writer copies the last commits, and on the log as
// it restarts: one of the hub's own reads that may be on the log, though begun after the writer was taken.
TEST_F(OwnReadsBesideTheRestart, OneBegunDuringTheHoldsCopy) {
  std::optional<HeldRead> read;
  // A commit beside the restart's copy, the sync of what that copy wrote, then the hold's copy of the commit.
  SyncSteps steps("rir-odazazedov.db", {[&] { beside([&] { upkeep_->Commit(100); }); }, [] {},
                                        [&] {
                                          beside([&] {
                                            read.emplace(upkeep_->db(), Reader::Hub);
                                            read->Begin();
                                          });
                                        }});
  ASSERT_NO_FATAL_FAILURE(open(OpenOptions{.VFS = steps.Vfs()}));
  ASSERT_NO_FATAL_FAILURE(steps.CommitToTheRestart(*upkeep_, kSayAtOnce));
  expectNotPutDownToAnotherProgram([&] { read->End(); });
}

// Another program's read begun while the hold copied keeps the log from restarting, and is put down to that
// program, though reads of the hub's begin as the hold waits: they read the file alone.
TEST_F(OwnReadsBesideTheRestart, TheHubsReadsBegunAfterTheHoldsCopyAreNotWhatHoldsIt) {
  std::optional<HeldRead> other, own;
  // A commit beside the restart's copy, the sync of what that copy wrote, then the hold's copy of the commit.
  SyncSteps steps("rir-odazazedov.db", {[&] { beside([&] { upkeep_->Commit(100); }); }, [] {},
                                        [&] {
                                          beside([&] {
                                            other.emplace(upkeep_->db(), Reader::OtherProgram);
                                            other->Begin();
                                          });
                                        }});
  ASSERT_NO_FATAL_FAILURE(open(OpenOptions{.VFS = steps.Vfs()}));
  upkeep_->OnHeld([&](bool begins) {
    if (begins && !own)
      beside([&] {
        own.emplace(upkeep_->db(), Reader::Hub);
        own->Begin();
      });
  });
  ASSERT_NO_FATAL_FAILURE(steps.CommitToTheRestart(*upkeep_, kSayAtOnce));
  ASSERT_TRUE(Eventually([&] { return lines_->Contains(kOtherProgram); }))
      << "the read was not put down to another program; the log says:\n"
      << lines_->Text();
  ASSERT_TRUE(own.has_value()) << "the hold did not wait";
  own->End();
  other->End();
  ASSERT_OK(upkeep_->db().Close());
}

// ---- on the upkeep's clock ----

// A restart that another program's read holds up is tried again after the first wait, then after twice as
// long each time the read still holds the copy where it was, up to the longest: neither so often that a
// backup tool's read of minutes costs the disk a copy every moment, nor so seldom that the log stays grown
// long after it ends.
TEST(RestartBackOff, TheWaitDoublesWhileTheSameReadHoldsTheCopy) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> kWaits = {100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto clock = std::make_shared<JumpingClock>();
  Upkeep upkeep(path, kLimits, {}, OpenOptions{.UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  HeldRead read(upkeep.db(), Reader::OtherProgram);
  ASSERT_NO_FATAL_FAILURE(read.Begin());
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitToTheRestartMark(kLimits));
  // No more commits: only the copier's own tries come.
  ASSERT_TRUE(Eventually([&] { return upkeep.Tried(false) > static_cast<int>(kWaits.size()); }))
      << upkeep.Tried(false) << " tries";
  const std::vector<Upkeep::Try> tries = upkeep.Tries();
  std::vector<milliseconds> waits;
  for (std::size_t i = 1; i <= kWaits.size(); ++i)
    waits.push_back(std::chrono::duration_cast<milliseconds>(tries[i].at - tries[i - 1].at));
  EXPECT_EQ(waits, kWaits);
  ASSERT_NO_FATAL_FAILURE(read.End());
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil([&] { return upkeep.Tried(true) > 0; }));
  ASSERT_OK(upkeep.db().Close());
}

// The restart holding the writer waits for a read of the hub's own that began just before it, but no longer
// than a commit would hold the writer: every command waits behind it meanwhile.
TEST(RestartHold, WaitsForTheHubsYoungReadOnlyAsLongAsACommit) {
  constexpr LogLimits kAtOnce{.CopyPages = 1024, .RestartPages = 1024};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto clock = std::make_shared<JumpingClock>();
  std::optional<Upkeep> upkeep;
  std::optional<HeldRead> read;
  // Begun while the restart's copy beside the commits syncs the file: on the log as the restart comes.
  SyncSteps steps("rir-odazazedov.db", {[&] {
                    beside([&] {
                      read.emplace(upkeep->db(), Reader::Hub);
                      read->Begin();
                    });
                  }});
  upkeep.emplace(path, kAtOnce, logx::Logger{}, OpenOptions{.VFS = steps.Vfs(), .UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep->CreateTable());
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> began, ended;  // under mu
  upkeep->OnHeld([&](bool begins) {
    std::lock_guard lock(mu);
    (begins ? began : ended).emplace(clock->Now());
  });
  ASSERT_NO_FATAL_FAILURE(steps.CommitToTheRestart(*upkeep, kAtOnce));
  // However long the hold waits, its polls move the clock.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return ended || (began && clock->Now() - *began > 1min);
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(began.has_value()) << "the restart did not wait for the read";
    ASSERT_TRUE(ended.has_value()) << "the restart still waited for the read a minute later";
    EXPECT_LE(*ended - *began, Checkpointer::kLongestWait);
  }
  read->End();
  ASSERT_NO_FATAL_FAILURE(upkeep->CommitUntil([&] { return upkeep->Tried(true) > 0; }));
  ASSERT_OK(upkeep->db().Close());
}

// Another program's reads as a tool that reads again and again makes them: one on the log's frames of a while
// ago, which holds the copy, and the next begun as it ends, on the last ones, each lasting until a try at
// restarting the log has seen it. A restart's hold of the writer
// waits for the first, copies, and gives up on the next, while the log grows and with it the wait a hold may
// give. A hold that gave up comes again only once the commands have had the writer for as long as it kept
// them waiting, and the first retry's wait at least: no command waits behind two holds in a row. (Reads that
// outlast a hold's longest wait are held for no more once the copier has seen one do so: a few holds come,
// not six.) On a clock that the hold's waits move, and the test in small steps while the upkeep waits for a
// time.
TEST(RestartHold, OneThatGaveUpComesAgainOnlyOnceTheCommandsHadTheirTurn) {
  constexpr std::size_t kHolds = 6;
  constexpr auto kStep = 10ms;
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto clock = std::make_shared<ManualClock>();
  Upkeep upkeep(path, kLimits, {}, OpenOptions{.UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  // The program's two connections, taking turns: reads[on] reads now.
  std::vector<Connection> reads;
  for (int i = 0; i < 2; ++i) {
    auto c = OpenCopy(path);
    ASSERT_OK(c);
    reads.push_back(std::move(*c));
  }
  int on = 0;
  const auto begin = [&](Connection& c) {
    EXPECT_OK(c.Exec("BEGIN"));
    EXPECT_OK(c.QueryInt64("SELECT count(*) FROM filler"));
  };
  begin(reads[on]);
  // The read on ends, the next one beginning first: under mu.
  const auto next = [&] {
    begin(reads[1 - on]);
    EXPECT_OK(reads[on].Exec("COMMIT"));
    on = 1 - on;
  };
  struct Held {
    std::chrono::steady_clock::time_point began, ended;
  };
  std::mutex mu;
  std::vector<Held> holds;  // under mu
  upkeep.OnHeld([&](bool begins) {
    std::lock_guard lock(mu);
    if (!begins) {
      if (!holds.empty()) holds.back().ended = clock->Now();
      return;
    }
    holds.push_back({clock->Now(), {}});
    // The read the hold waits for ends, the next one beginning first.
    beside(next);
  });
  const auto held = [&] {
    std::lock_guard lock(mu);
    return holds.size();
  };
  for (int round = 0; held() < kHolds && round < 64; ++round) {
    const std::size_t tries = upkeep.Tries().size(), before = held();
    // Past the restart's mark and its pause at once: the restart runs beside no commit.
    ASSERT_NO_FATAL_FAILURE(upkeep.CommitPastThePause(kLimits));
    ASSERT_TRUE(Eventually([&] {
      if (upkeep.Tries().size() > tries) return true;
      if (clock->Waiting()) clock->Advance(kStep);
      return false;
    })) << "no restart was tried";
    // A try that did not hold the writer finds the next read the next time.
    std::lock_guard lock(mu);
    if (holds.size() == before) next();
  }
  {
    std::lock_guard lock(mu);
    // Each read lasts until a try has seen it, longer than the longest wait once a hold has given up on it:
    // the holds stop once the copier knows their length.
    ASSERT_GE(holds.size(), 2u) << "no hold followed one that gave up";
    for (std::size_t i = 1; i < holds.size(); ++i) {
      const auto kept = holds[i - 1].ended - holds[i - 1].began;
      const auto gap = holds[i].began - holds[i - 1].ended;
      EXPECT_GE(gap, std::max<std::chrono::steady_clock::duration>(kept, Checkpointer::kFirstRetry))
          << "hold " << i + 1 << " came " << std::chrono::duration_cast<std::chrono::microseconds>(gap).count()
          << " us after the one before had kept the commands waiting "
          << std::chrono::duration_cast<std::chrono::microseconds>(kept).count() << " us";
    }
  }
  upkeep.OnHeld({});
  EXPECT_OK(reads[on].Exec("COMMIT"));
  for (Connection& c : reads) (void)c.Close();
  ASSERT_OK(upkeep.db().Close());
}

// However far the log has grown while another program's read held it, a hold of the writer waits for that
// read no longer than the longest a command may wait behind it. The read begins before one commit takes the
// log to sixty-four times its restart's mark: the first try finds it there and holds the writer.
TEST(RestartHold, WaitsForAnotherProgramsReadNoLongerThanTheLongestHoweverFarTheLogHasGrown) {
  constexpr LogLimits kSmall{.CopyPages = 16, .RestartPages = 64};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto clock = std::make_shared<ManualClock>();
  Upkeep upkeep(path, kSmall, {}, OpenOptions{.UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> began, ended;  // under mu
  upkeep.OnHeld([&](bool begins) {
    std::lock_guard lock(mu);
    if (begins && !began) began = clock->Now();
    if (!begins && began && !ended) ended = clock->Now();
  });
  // Commits of their usual length first: the one that follows, which takes long, does not make a commit's
  // hold as long as a slow disk's (at which the wait no longer grows with the log).
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(upkeep.Commit(100));
  HeldRead read(upkeep.db(), Reader::OtherProgram);
  ASSERT_NO_FATAL_FAILURE(read.Begin());
  ASSERT_NO_FATAL_FAILURE(upkeep.Commit(64 * kSmall.RestartPages * 4096));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return ended.has_value();
  })) << "no hold of the writer waited for the read";
  {
    std::lock_guard lock(mu);
    EXPECT_LE(*ended - *began, Checkpointer::kLongestWait)
        << "the hold waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*ended - *began).count() << " ms";
  }
  upkeep.OnHeld({});
  ASSERT_NO_FATAL_FAILURE(read.End());
  ASSERT_OK(upkeep.db().Close());
}

// ---- the commands' pauses ----

// A restart holds the writer in a pause of the commands, so that none waits behind it: while they go on, it
// waits, until the log has grown half a restart's pages past its mark; then it holds the writer all the same.
// On a clock that stands still, to which the commands never pause until the test makes them; with no copy
// before the restart's own, so that the log does not start again at a commit by itself.
TEST(RestartPause, WaitsWhileTheCommandsGoOnUntilTheLogIsHalfARestartPastItsMark) {
  constexpr LogLimits kNoCopies{.CopyPages = 1024, .RestartPages = 256};
  constexpr std::uint32_t kAtMost = kNoCopies.RestartPages + kNoCopies.RestartPages / 2;
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto clock = std::make_shared<ManualClock>();
  Upkeep upkeep(path, kNoCopies, {}, OpenOptions{.UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep.CreateTable());
  // The log's most frames until it has started again after the restart.
  std::uint32_t highest = 0;
  const auto until = [&](int restarts) {
    return [&, restarts] {
      const std::uint32_t frames = logFrames(path);
      if (upkeep.Tried(true) >= restarts && frames < highest) return true;
      highest = std::max(highest, frames);
      return false;
    };
  };
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil(until(1)));
  EXPECT_GE(highest, kAtMost) << "the restart held the writer at " << highest
                              << " frames or less while the commands went on";
  highest = 0;
  // Past its mark once more, the commands pause.
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitToTheRestartMark(kNoCopies));
  ASSERT_TRUE(Eventually([&] { return clock->Waiting(); })) << "the upkeep does not wait for the pause";
  EXPECT_EQ(upkeep.Tries().size(), 1u) << "the restart did not wait for a pause";
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return upkeep.Tried(true) > 1; })) << "the pause did not let the restart go";
  ASSERT_NO_FATAL_FAILURE(upkeep.CommitUntil(until(2)));
  EXPECT_LT(highest, kAtMost);
  ASSERT_OK(upkeep.db().Close());
}

// A command that comes while the restart copies the log beside the commits, in a pause, would wait for the
// copy of its frames if the restart held the writer then: it gives way to it, until the next pause.
TEST(RestartPause, GivesWayToACommandThatComesWhileItCopies) {
  constexpr LogLimits kAtOnce{.CopyPages = 2048, .RestartPages = 1024};
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto clock = std::make_shared<ManualClock>();
  std::optional<Upkeep> upkeep;
  // The database file's sync at the end of the restart's copy: a command comes.
  SyncSteps steps("rir-odazazedov.db", {[&] { beside([&] { upkeep->Commit(100); }); }});
  upkeep.emplace(path, kAtOnce, logx::Logger{}, OpenOptions{.VFS = steps.Vfs(), .UpkeepTime = clock});
  ASSERT_NO_FATAL_FAILURE(upkeep->CreateTable());
  ASSERT_NO_FATAL_FAILURE(upkeep->CommitToTheRestartMark(kAtOnce));
  ASSERT_TRUE(Eventually([&] { return clock->Waiting(); })) << "the upkeep does not wait for a pause";
  steps.Arm();
  clock->Advance(2s);
  ASSERT_NO_FATAL_FAILURE(steps.AwaitTaken());
  ASSERT_TRUE(Eventually([&] { return clock->Waiting() || upkeep->Tried(true) > 0; }))
      << "the upkeep neither restarted the log nor waits for the next pause";
  EXPECT_EQ(upkeep->Tried(true), 0)
      << "the restart held the writer for the command that came while it copied";
  clock->Advance(2s);
  ASSERT_TRUE(Eventually([&] { return upkeep->Tried(true) > 0; })) << "the next pause did not let it go";
  ASSERT_OK(upkeep->db().Close());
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
