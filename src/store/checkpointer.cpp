#include "store/checkpointer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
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
      copyAt_(limits.CopyPages),
      restartAt_(limits.RestartPages) {
  // In place of the connection's busy time-out: a restart waits only for the reads it may wait for
  // (onBusy), and polls finely, so that the writer resumes soon after the last of them.
  sqlite3_busy_handler(conn_.Raw(), &Checkpointer::onBusy, this);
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
    if (pages < c->logPages_) {  // the log started again from its beginning
      c->copyAt_ = c->limits_.CopyPages;
      c->restartAt_ = c->limits_.RestartPages;
      ++c->starts_;
      due = true;  // its file may be cut back
    }
    c->logPages_ = pages;
    due = due || pages >= c->copyAt_ || pages >= c->restartAt_;
  }
  if (due) c->due_.notify_one();
  return SQLITE_OK;
}

// Runs on the copier's task, in a restart that holds the writer, while a read keeps it from going through.
int Checkpointer::onBusy(void* self, int) {
  auto* c = static_cast<Checkpointer*>(self);
  // Only the hub's own reads that may still be on the log, and began at most a commit's hold before the
  // restart took the writer, are waited for: they end soon. Another program's is never, nor a longer one
  // of the hub's.
  const std::optional<Clock::time_point> oldest = c->watch_.Reads->OldestBefore(c->holdBefore_);
  c->heldByOwn_ = oldest.has_value();
  if (!oldest || c->waited_ >= c->mayWait_ || *oldest < c->holdStart_ - c->mayWait_) return 0;
  if (!c->heldForReads_ && c->watch_.OnHeldForReads) c->watch_.OnHeldForReads(true);
  c->heldForReads_ = true;
  const Clock::time_point t0 = c->time_.Now();
  c->time_.Sleep(kReadPoll);
  c->waited_ += c->time_.Now() - t0;
  return 1;
}

void Checkpointer::run(const std::stop_token& stop) {
  bool behind = false;     // the last copy left frames of the log in it
  long long warnedAt = 0;  // the log's starts when it said that it passed its bound
  long long cutAt = 0;     // the log's starts when its file was last cut back
  for (;;) {
    int pages = 0;
    long long starts = 0;
    bool restarting = false;
    {
      std::unique_lock lock(mu_);
      // A restart that another program's read held up is tried again at its time, not before.
      const auto restartDue = [&] { return logPages_ >= restartAt_ && time_.Now() >= retryAt_; };
      const auto dueNow = [&] { return logPages_ >= copyAt_ || restartDue() || starts_ != cutAt; };
      const auto until = [&](Clock::time_point t) {
        return logPages_ >= restartAt_ ? std::min(t, retryAt_) : t;
      };
      if (behind) {
        // Commits that overtook the last copy are copied once they pause, so that the file holds every
        // commit and the log can start again while the hub is quiet, rather than at the next mark.
        for (;;) {
          const int seen = logPages_;
          if (time_.WaitUntil(due_, lock, stop, until(time_.Now() + kPauseBeforeRest), dueNow)) break;
          if (stop.stop_requested()) return;
          if (logPages_ == seen) break;
        }
      } else {
        while (!dueNow()) {
          if (stop.stop_requested()) return;
          (void)time_.WaitUntil(due_, lock, stop, until(Clock::time_point::max()), dueNow);
        }
      }
      pages = logPages_;
      starts = starts_;
      restarting = restartDue();
    }
    if (starts != cutAt) {
      cutAt = starts;
      cut(stop);
    }
    if (warned_ && starts != warnedAt) {
      // Started again since it said so: the file is cut back at the first commit after the start.
      if (const std::int64_t bytes = logFileBytes(); bytes <= limits_.WarnBytes) {
        sayBack(bytes);
        warned_ = false;
      }
    }
    // A copy that cannot finish (a read still on an older state of the log) or fails leaves the log as it
    // was: every commit stays in it.
    Outcome done;
    if (restarting) {
      done = restart(starts, stop);
      // Every frame reached the file: a copy that fails later is said again.
      if (done.how == Restart::Done) copyFailed_ = false;
      if (watch_.OnRestartTried) watch_.OnRestartTried(done.how == Restart::Done);
    } else {
      const Frames f = copy(SQLITE_CHECKPOINT_PASSIVE);
      done = {f.ok() ? Restart::Done : Restart::Failed, f.copied};
    }
    if (restarting && done.how == Restart::HeldElsewhere) {
      // The same read holds the copy where the last try left it: wait longer before the next.
      retry_ = done.copied == heldAt_ ? std::min(2 * retry_, kLastRetry) : kFirstRetry;
      heldAt_ = done.copied;
      if (const std::int64_t bytes = logFileBytes(); !warned_ && bytes > limits_.WarnBytes) {
        sayHeld(bytes);
        warned_ = true;
        warnedAt = starts;
      }
    } else if (restarting) {
      retry_ = kFirstRetry;
      heldAt_ = -1;
    }
    // The next marks count from this copy, unless the log has started again meanwhile and the hook has set
    // them afresh. After a restart the next commit starts the log again, and sets them then.
    std::lock_guard lock(mu_);
    // Commits that came while it copied are in the log after the frames it took.
    behind = starts_ == starts && done.how != Restart::Failed && done.copied < logPages_;
    if (starts_ != starts) continue;
    copyAt_ = pages + limits_.CopyPages;
    if (!restarting) continue;
    switch (done.how) {
      case Restart::Done:
        restartAt_ = pages + limits_.RestartPages;
        break;
      case Restart::HeldElsewhere:
        retryAt_ = time_.Now() + retry_;
        break;
      case Restart::Failed:
        retryAt_ = time_.Now() + kFirstRetry;
        break;
      // The reads it waited for have ended, or run on: the next try comes at once.
      case Restart::HeldByOwnReads:
      case Restart::StartedMeanwhile:
        break;
    }
  }
}

void Checkpointer::cut(const std::stop_token& stop) {
  const std::string file = watch_.Path + "-wal";
  const std::int64_t keep = 2 * std::int64_t{limits_.RestartPages} * kFrameBytes + kLogHeaderBytes;
  while (!stop.stop_requested() && logFileBytes() > keep) {
    auto writer = pause_();
    if (!writer) return;
    std::int64_t frames = 0;
    {
      // No commit runs now, and the last one told the hook how many frames the log has since its start
      // (one did: the log has started again); the file's bytes past them are frames of the log before.
      std::lock_guard lock(mu_);
      frames = logPages_;
    }
    const std::int64_t least = std::max(keep, kLogHeaderBytes + frames * kFrameBytes);
    const std::int64_t bytes = logFileBytes();
    if (bytes <= least) return;
    const std::int64_t to = std::max(least, bytes - kCutBytes);
    std::error_code ec;
    if (watch_.Cut) {
      ec = watch_.Cut(file, to);
    } else {
      ec = cutFile(file, to);
    }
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

Checkpointer::Outcome Checkpointer::restart(long long starts, const std::stop_token& stop) {
  // The bulk beside the commits, so that the writer waits only for what they add meanwhile.
  const std::uint64_t beforeCopy = watch_.Reads->Next();
  const bool ownReadsBefore = watch_.Reads->OldestBefore(beforeCopy).has_value();
  Frames passive;
  for (int round = 0; round < kCatchUpRounds; ++round) {
    passive = copy(SQLITE_CHECKPOINT_PASSIVE);
    // That copy took all, no read was on the log, and a commit has started it again.
    std::lock_guard lock(mu_);
    if (starts_ != starts) return {Restart::StartedMeanwhile, 0};
    // A long copy (a log grown while a read held it) is followed by another beside the commits, so that
    // the writer is held for the copy of a few commits' frames only.
    if (!passive.ok() || logPages_ - passive.log <= limits_.CopyPages / 8) break;
  }
  if (!passive.ok()) return {Restart::Failed, 0};
  const Clock::duration commit = std::max<Clock::duration>(watch_.Cost->Typical(), kLeastCommit);
  if (passive.copied < passive.log) {
    // A read holds an older state of the log than the copy reached, and would have to end with the writer
    // held. None of the hub's was under way: another program's.
    if (!ownReadsBefore) return {Restart::HeldElsewhere, passive.copied};
    const std::optional<Clock::time_point> oldest = watch_.Reads->OldestBefore(beforeCopy);
    if (!oldest || time_.Now() - *oldest > commit) return awaitOwnReads(beforeCopy, passive.copied, stop);
  }
  Frames held;
  {
    auto writer = pause_();
    if (!writer) return {Restart::Failed, 0};
    holdStart_ = time_.Now();
    mayWait_ = commit;
    waited_ = {};
    heldByOwn_ = false;
    // What the commits added since, now that none is added, once the reads on older states of the log
    // have ended; then the reads that begin read the file alone, and only those begun before may still be
    // on the log when it restarts.
    holdBefore_ = watch_.Reads->Next();
    held = copy(SQLITE_CHECKPOINT_FULL);
    if (held.ok()) {
      holdBefore_ = watch_.Reads->Next();
      heldByOwn_ = false;
      held = copy(SQLITE_CHECKPOINT_RESTART);
    }
    if (std::exchange(heldForReads_, false) && watch_.OnHeldForReads) watch_.OnHeldForReads(false);
  }
  if (held.ok()) return {Restart::Done, held.copied};
  if (held.rc != SQLITE_BUSY) return {Restart::Failed, held.copied};
  // None of the hub's own reads that may have been on the log was under way when the restart gave up: the
  // read on it is another program's.
  if (heldByOwn_) return awaitOwnReads(holdBefore_, held.copied, stop);
  return {Restart::HeldElsewhere, held.copied};
}

Checkpointer::Outcome Checkpointer::awaitOwnReads(std::uint64_t before, int copied,
                                                  const std::stop_token& stop) {
  // Bounded, so that copies beside the commits go on now and then while a backup runs.
  (void)watch_.Reads->AwaitEnded(before, time_.Now() + kLastRetry, stop);
  return {Restart::HeldByOwnReads, copied};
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
