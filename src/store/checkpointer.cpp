#include "store/checkpointer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "files/files.hpp"
#include "platform/fileio.hpp"

namespace hub::store {

namespace {

// The database's page size, and the log's frame and header around the pages, for the size of the log's
// file. A file grown past twice the size a log of RestartPages takes is cut back to it once the log has
// started again, so that a file grown past its bound shrinks while one of the usual size is written over in
// place, its blocks kept (a sync of a file that does not grow has no size to write).
constexpr std::int64_t kPageBytes = 4096;
constexpr std::int64_t kFrameBytes = kPageBytes + 24;
constexpr std::int64_t kLogHeaderBytes = 32;
// How much of a grown file one hold of the writer cuts: the system frees the blocks of a few MiB in about the
// time a commit takes, and of a file of a GB in a large part of a second (SQLite's journal_size_limit would
// cut it all inside the first commit after the start).
constexpr std::int64_t kCutBytes = std::int64_t{8} << 20;
// How finely a restart holding the writer looks again at the reads it waits for.
constexpr std::chrono::microseconds kReadPoll{50};
// The least it takes a commit to hold the writer, as the restart counts it: the sync of a disk's cache that
// the system flushes, so that a restart beside commits whose syncs a cache absorbs may still wait for the
// reads of a busy machine's threads.
constexpr std::chrono::milliseconds kLeastCommit{2};
// At most so many passive copies before a restart takes the writer, while the commits add more than an eighth
// of a copy's pages during each.
constexpr int kCatchUpRounds = 8;
// At most so many more passive copies to tell whose read holds the copy, each after the hub's own reads
// under way at the one before have ended.
constexpr int kLooks = 4;

std::int64_t mebibytes(std::int64_t bytes) {
  return bytes >> 20;
}

std::error_code cutFile(std::string_view path, std::int64_t size) {
  auto f = platform::OpenReadWrite(path, false);
  if (!f) return f.error();
  if (const std::error_code ec = f->Truncate(size)) return ec;
  return f->Close();
}

class SystemClock final : public UpkeepClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(Clock::duration d) override { std::this_thread::sleep_for(d); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 const std::stop_token& stop, Clock::time_point until,
                 const std::function<bool()>& ready) override {
    if (until == Clock::time_point::max()) return cv.wait(lock, stop, ready);
    return cv.wait_until(lock, stop, until, ready);
  }
};

}  // namespace

std::shared_ptr<UpkeepClock> UpkeepClock::System() {
  static const std::shared_ptr<UpkeepClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- the hold ----

// One restart's hold of the writer, for the rest of the copy and SQLite's restart: no commit adds to the log
// while it lives. Its busy handler, installed on the copier's connection for exactly as long, waits for the
// reads that keep the copy or the restart from going through, and only as long as a command may wait behind
// them: for the hub's own reads that began at most a commit's hold before the writer was taken, a commit's
// hold (own); for any other read, the wait the log's size allows (outside). The waits count the handler's
// polls, not the copy's own time.
class Checkpointer::Hold {
 public:
  Hold(Checkpointer& c, WriterLease writer, Clock::duration own, Clock::duration outside)
      : c_(c),
        writer_(std::move(writer)),
        start_(c.time_.Now()),
        own_(own),
        outside_(outside),
        before_(c.watch_.Reads->Next()) {
    sqlite3_busy_handler(c_.conn_.Raw(), &Hold::onBusy, this);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The writer is given back last, after the wait's end is told.
  ~Hold() {
    sqlite3_busy_handler(c_.conn_.Raw(), nullptr, nullptr);
    if (waiting_ && c_.watch_.OnHeldForReads) c_.watch_.OnHeldForReads(false);
  }

  // The copy of what the commits added since the passive copies, once the reads on older states of the log
  // have ended, then SQLite's restart, once no read is on the log.
  Frames Restart() {
    Frames f = c_.copy(SQLITE_CHECKPOINT_FULL);
    if (!f.all()) return f;
    copied_ = true;
    seen_.copied = c_.time_.Now();
    if (waited_ > Clock::duration{}) seen_.copyWaitEnded = lastPoll_;
    // The log is all in the file: the reads that begin from now on read the file alone, and only those
    // begun before may still be on the log.
    before_ = c_.watch_.Reads->Next();
    heldByOwn_ = false;
    return c_.copy(SQLITE_CHECKPOINT_RESTART);
  }

  Clock::duration Waited() const { return waited_; }
  // One of the hub's reads that may be on the log was under way when the hold last found the log in use.
  bool HeldByOwn() const { return heldByOwn_; }
  std::uint64_t Before() const { return before_; }
  // The copy went through: only the restart waited for the reads after it.
  bool Copied() const { return copied_; }
  // What it met of the reads, for the schedule.
  UpkeepSchedule::Held Seen(bool done) const {
    UpkeepSchedule::Held h = seen_;
    h.waited = waited_;
    h.own = heldByOwn_;
    h.done = done;
    return h;
  }

 private:
  static int onBusy(void* self, int) {
    auto* h = static_cast<Hold*>(self);
    const std::optional<Clock::time_point> oldest = h->c_.watch_.Reads->OldestBefore(h->before_);
    h->heldByOwn_ = oldest.has_value();
    const bool young = oldest && *oldest >= h->start_ - h->own_;
    if (h->waited_ >= (young ? std::max(h->own_, h->outside_) : h->outside_)) return 0;
    if (!h->waiting_ && h->c_.watch_.OnHeldForReads) h->c_.watch_.OnHeldForReads(true);
    h->waiting_ = true;
    const Clock::time_point t0 = h->c_.time_.Now();
    h->c_.time_.Sleep(kReadPoll);
    h->lastPoll_ = h->c_.time_.Now();
    h->waited_ += h->lastPoll_ - t0;
    return 1;
  }

  Checkpointer& c_;
  WriterLease writer_;
  const Clock::time_point start_;
  const Clock::duration own_;
  const Clock::duration outside_;
  // The ticket of the first of the hub's reads that cannot be on an older state of the log than the hold
  // waits for: from its start for the copy, from the copy's end for the restart.
  std::uint64_t before_;
  Clock::duration waited_{};
  bool heldByOwn_ = false;
  bool copied_ = false;
  bool waiting_ = false;  // OnHeldForReads(true) was told
  Clock::time_point lastPoll_{};
  UpkeepSchedule::Held seen_;
};

// ---- the copier ----

base::Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(
    Connection& writer, std::function<base::Result<WriterLease>()> pause, Connection conn, Watch watch,
    LogLimits limits) {
  return std::unique_ptr<Checkpointer>(
      new Checkpointer(writer, std::move(pause), std::move(conn), std::move(watch), limits));
}

Checkpointer::Checkpointer(Connection& writer, std::function<base::Result<WriterLease>()> pause,
                           Connection conn, Watch watch, LogLimits limits)
    : writer_(writer),
      pause_(std::move(pause)),
      conn_(std::move(conn)),
      watch_(std::move(watch)),
      limits_(limits),
      time_(watch_.Time ? *watch_.Time : *UpkeepClock::System()),
      schedule_(limits) {
  // In place of the connection's busy time-out: a restart's hold installs its own for its life, and a passive
  // copy waits for nothing.
  sqlite3_busy_handler(conn_.Raw(), nullptr, nullptr);
  task_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  // Replaces SQLite's automatic copy, which is itself a log hook.
  sqlite3_wal_hook(writer_.Raw(), &Checkpointer::onCommit, this);
}

Checkpointer::~Checkpointer() {
  // A writer retired with a statement lease still out has no handle any more, and its hook went with it.
  if (sqlite3* raw = writer_.Raw()) sqlite3_wal_hook(raw, nullptr, nullptr);
  Stop();
  (void)conn_.Close();
}

void Checkpointer::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

// Runs on the committing task, once the commit is in the log.
int Checkpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  bool due = false;
  {
    std::lock_guard lock(c->mu_);
    due = c->schedule_.Committed(pages, c->time_.Now());
  }
  if (due) c->due_.notify_one();
  return SQLITE_OK;
}

std::optional<UpkeepSchedule::Step> Checkpointer::awaitStep(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    // A commit, or the commands' pause, moves the time the step waits for: the wait starts again from it.
    const Clock::time_point at = schedule_.DueAt(commitHold());
    if (time_.Now() >= at) return schedule_.Take(time_.Now(), commitHold());
    (void)time_.WaitUntil(due_, lock, stop, at,
                          [&] { return schedule_.DueAt(commitHold()) != at || time_.Now() >= at; });
  }
}

void Checkpointer::run(const std::stop_token& stop) {
  while (const std::optional<UpkeepSchedule::Step> step = awaitStep(stop)) {
    if (step->cut) cut(stop);
    // Started again since it said that it passed its bound: its file is cut back at the first commit after
    // the start.
    if (const std::int64_t bytes = logFileBytes(); say([&] { return schedule_.SayBack(bytes, time_.Now()); }))
      sayBack(bytes);
    // A copy that cannot finish (a read still on an older state of the log) or fails leaves the log as it
    // was: every commit stays in it.
    Outcome done;
    if (step->restart) {
      done = restart(step->starts, stop);
      // Every frame reached the file: a copy that fails later is said again.
      if (done.how == Restart::Done) copyFailed_ = false;
      if (watch_.OnRestartTried && done.how != Restart::GaveWay)
        watch_.OnRestartTried(done.how == Restart::Done);
      if (done.how == Restart::HeldElsewhere) {
        if (const std::int64_t bytes = logFileBytes(); say([&] { return schedule_.SayHeld(bytes); }))
          sayHeld(bytes);
      }
    } else {
      const Frames f = copyBeside();
      done = {f.ok() ? Restart::Done : Restart::Failed, f.copied};
    }
    std::lock_guard lock(mu_);
    schedule_.After(*step, done, time_.Now(), commitHold());
  }
}

bool Checkpointer::say(const std::function<bool()>& whether) {
  std::lock_guard lock(mu_);
  return whether();
}

void Checkpointer::cut(const std::stop_token& stop) {
  const std::string file = watch_.Path + "-wal";
  const std::int64_t keep = 2 * std::int64_t{limits_.RestartPages} * kFrameBytes + kLogHeaderBytes;
  while (!stop.stop_requested() && logFileBytes() > keep) {
    auto writer = pause_();
    if (!writer) return;
    // No commit runs now, and the last one told the hook how many frames the log has since its start (one
    // did: the log has started again); the file's bytes past them are frames of the log before.
    const std::int64_t least = std::max(keep, kLogHeaderBytes + logPages() * kFrameBytes);
    const std::int64_t bytes = logFileBytes();
    if (bytes <= least) return;
    const std::int64_t to = std::max(least, bytes - kCutBytes);
    const std::error_code ec = watch_.Cut ? watch_.Cut(file, to) : cutFile(file, to);
    if (ec) {
      sayCutFailed(ec);
      return;  // left as it is, and written over in place
    }
    cutFailed_ = false;
  }
}

Checkpointer::Frames Checkpointer::copy(int mode) {
  Frames f;
  f.rc = sqlite3_wal_checkpoint_v2(conn_.Raw(), nullptr, mode, &f.log, &f.copied);
  if (f.rc != SQLITE_OK && f.rc != SQLITE_BUSY) {
    f.copied = 0;
    sayCopyFailed(f.rc);
  }
  return f;
}

Checkpointer::Frames Checkpointer::copyBeside() {
  Frames f = copy(SQLITE_CHECKPOINT_PASSIVE);
  if (!f.ok()) return f;
  bool synced = false;  // by SQLite: the copy took every frame, and no commit overtook it
  {
    std::lock_guard lock(mu_);
    synced = f.copied == f.log && schedule_.Pages() == f.log;
  }
  if (f.copied != copiedTo_ && !synced) {
    if (const int rc = syncFile(); rc != SQLITE_OK) {
      sayCopyFailed(rc);
      return Frames{.rc = rc};
    }
  }
  copiedTo_ = f.copied;
  return f;
}

int Checkpointer::syncFile() {
  sqlite3_file* file = nullptr;
  const int rc = sqlite3_file_control(conn_.Raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) return rc;
  if (file == nullptr || file->pMethods == nullptr) return SQLITE_OK;
  return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

Checkpointer::Outcome Checkpointer::restart(long long starts, const std::stop_token& stop) {
  // The bulk beside the commits, so that the writer waits only for what they add meanwhile. Each copy notes
  // the hub's own reads under way as it starts: only a read begun before a copy can hold it.
  std::uint64_t before = 0;
  bool own = false;
  Frames f;
  const auto look = [&] {
    before = watch_.Reads->Next();
    own = watch_.Reads->OldestBefore(before).has_value();
    f = copyBeside();
    // That copy took all, no read was on the log, and a commit has started it again.
    std::lock_guard lock(mu_);
    return schedule_.Starts() == starts;
  };
  for (int round = 0; round < kCatchUpRounds; ++round) {
    if (!look()) return {Restart::StartedMeanwhile, 0};
    // A long copy (a log grown while a read held it) is followed by another beside the commits, so that
    // the writer is held for the copy of a few commits' frames only.
    if (!f.all() || logPages() - f.log <= limits_.CopyPages / 8) break;
  }
  if (!f.ok()) return {Restart::Failed, 0};
  // A read on an older state of the log holds the copy where it stopped: the hub's own, or another
  // program's.
  bool outside = false;
  for (int n = 0; !f.all(); ++n) {
    if (!own) {
      outside = true;
      break;
    }
    // A long read of the hub's own is waited for without the writer.
    const std::optional<Clock::time_point> oldest = watch_.Reads->OldestBefore(before);
    if (!oldest || time_.Now() - *oldest > commitHold() || n == kLooks)
      return awaitOwnReads(before, f.copied, stop);
    // Short ones end soon. Once those under way as the copy started have ended, a copy held where it
    // stopped is held by another program's read.
    if (!watch_.Reads->AwaitEnded(before, time_.Now() + kLastRetry, stop))
      return {Restart::HeldByOwnReads, f.copied};
    const int at = f.copied;
    if (!look()) return {Restart::StartedMeanwhile, 0};
    if (!f.ok()) return {Restart::Failed, 0};
    if (!f.all() && f.copied == at) {
      outside = true;
      break;
    }
  }
  {
    // Commands came while it copied: the hold would have them wait for the copy of their frames and its two
    // syncs. It gives way to them until the next pause, unless the log has grown half a restart's pages
    // past its mark.
    std::lock_guard lock(mu_);
    if (schedule_.GivesWay(f.log)) return {Restart::GaveWay, f.copied};
  }
  Clock::duration may{};
  {
    std::lock_guard lock(mu_);
    may = UpkeepSchedule::OutsideWait(schedule_.Pages(), limits_.RestartPages, commitHold());
    // Its reads last longer than a hold may wait now, or the one on the copy is not far enough on: not yet.
    if (outside && !schedule_.HoldFor(f.copied, time_.Now(), may)) return {Restart::HeldElsewhere, f.copied};
    // No read holds the copy, but one may be on the log's last frames, which holds the restart alone: when
    // another program's reads last longer than a hold may wait now, the hold only looks.
    if (!outside) may = schedule_.HoldBeside(time_.Now(), may);
  }
  return hold(may, outside, stop);
}

Checkpointer::Outcome Checkpointer::hold(Clock::duration may, bool outside, const std::stop_token& stop) {
  auto writer = pause_();
  if (!writer) return {Restart::Failed, 0};
  Frames held;
  UpkeepSchedule::Held seen;
  std::uint64_t before = 0;
  {
    Hold h(*this, std::move(*writer), commitHold(), may);
    held = h.Restart();
    seen = h.Seen(held.all());
    before = h.Before();
  }
  const auto tell = [&] {
    std::lock_guard lock(mu_);
    schedule_.HoldEnded(seen, held.log, time_.Now());
  };
  if (held.all()) {
    tell();
    return {Restart::Done, held.copied};
  }
  if (held.rc != SQLITE_BUSY) return {Restart::Failed, held.copied};
  // Held for another program's read, which has not let go within the wait: its reads take longer. Or one of
  // the hub's own reads that may have been on the log was under way when the hold gave up: it is waited for
  // without the writer. Otherwise the read on it is another program's, begun while the hold copied.
  if (!outside && seen.own) return awaitOwnReads(before, held.copied, stop);
  seen.own = false;
  tell();
  return {Restart::HeldElsewhere, held.copied, seen.waited};
}

Checkpointer::Outcome Checkpointer::awaitOwnReads(std::uint64_t before, int copied,
                                                  const std::stop_token& stop) {
  // Bounded, so that copies beside the commits go on now and then while a backup runs.
  (void)watch_.Reads->AwaitEnded(before, time_.Now() + kLastRetry, stop);
  return {Restart::HeldByOwnReads, copied};
}

Checkpointer::Clock::duration Checkpointer::commitHold() const {
  return std::max<Clock::duration>(watch_.Cost->Typical(), kLeastCommit);
}

int Checkpointer::logPages() {
  std::lock_guard lock(mu_);
  return schedule_.Pages();
}

std::int64_t Checkpointer::logFileBytes() const {
  auto st = files::Stat(watch_.Path + "-wal");
  return st ? st->Size : 0;
}

void Checkpointer::sayHeld(std::int64_t bytes) {
  watch_.Log.Warnf(
      "veritabanı günlüğü {}-wal {} MiB oldu, sınırı {} MiB: başka bir program veritabanını okuyor "
      "(bir yedekleme, eşitleme ya da virüs tarama programı, bir veritabanı görüntüleyici olabilir); o "
      "okuma bitene kadar günlük baştan başlatılamaz ve büyür",
      watch_.Path, mebibytes(bytes), mebibytes(limits_.WarnBytes));
}

void Checkpointer::sayBack(std::int64_t bytes) {
  watch_.Log.Warnf(
      "veritabanı günlüğü {}-wal yeniden {} MiB sınırının altında ({} MiB): diğer programın okuması bitti",
      watch_.Path, mebibytes(limits_.WarnBytes), mebibytes(bytes));
}

void Checkpointer::sayCopyFailed(int rc) {
  if (std::exchange(copyFailed_, true)) return;
  watch_.Log.Errorf(
      "veritabanı günlüğü {}-wal veritabanı dosyasına aktarılamadı: {} (SQLite {}); günlük büyüyebilir, "
      "kaydedilen işlemler günlükte kalır",
      watch_.Path, sqlite3_errstr(rc), rc);
}

void Checkpointer::sayCutFailed(const std::error_code& ec) {
  if (std::exchange(cutFailed_, true)) return;
  watch_.Log.Errorf("veritabanı günlüğü {}-wal küçültülemedi: {}; dosya olduğu gibi yeniden kullanılır",
                    watch_.Path, files::Reason(ec));
}

}  // namespace hub::store
