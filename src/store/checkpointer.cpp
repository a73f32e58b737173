#include "store/checkpointer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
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

// ---- another program's reads ----

// Another program's reads, as the restarts' tries find them. The hub sees neither their start nor their end:
// only the frame at which one holds the copy, and how long a hold of the writer waited before they let the
// log restart, or gave up. From that it keeps how long a hold would have to wait for them (Need): at least as
// long as one has been seen holding the copy, what the holds that saw them let go waited (the longest of them
// forgotten slowly: a hold waits for the read on the copy and for the one begun while it copied, which vary),
// twice what one waited whose copy a read held to the end, and twice, up to kLongestWait, what one waited
// whose restart a read begun while it copied held to the end; at most as long as the last one it saw end
// lasted, once their reads get shorter. (It takes another program's reads for one after another, as a tool's
// connection makes them.)
class Checkpointer::OutsideReads {
 public:
  // A try found the copy held at frame by such a read.
  void Saw(int frame, Clock::time_point now) {
    if (frame == heldAt_) {
      need_ = std::max(need_, now - since_);
      retry_ = std::min<std::chrono::milliseconds>(2 * retry_, kLastRetry);
    } else {
      // The read seen at heldAt_ has ended since, and began after the look before it found the copy
      // elsewhere: it lasted no longer than from then until now.
      if (heldAt_ >= 0) need_ = std::min(need_, now - lookedBefore_);
      heldAt_ = frame;
      since_ = now;
      lookedBefore_ = lastLook_;
      retry_ = kFirstRetry;
    }
    lastLook_ = now;
  }
  // A try found no read of another program's holding the copy.
  void Missed(Clock::time_point now) {
    heldAt_ = -1;
    lastLook_ = now;
    retry_ = kFirstRetry;
  }
  // A hold that waited for them let the log restart after waited, or gave up then.
  void LetGo(Clock::duration waited) { need_ = std::max(waited, need_ - need_ / 8); }
  // A hold's copy went through, but a read begun meanwhile outlasted its wait for the restart.
  void BegunWhileCopying(Clock::duration waited) {
    need_ = std::max(need_, std::min<Clock::duration>(2 * waited, kLongestWait));
  }
  void GaveUp(Clock::duration waited, Clock::time_point now) {
    const Clock::duration age = heldAt_ >= 0 ? now - since_ : Clock::duration{};
    need_ = std::max(need_, 2 * (age + waited));
  }

  Clock::duration Need() const { return need_; }
  std::chrono::milliseconds Retry() const { return retry_; }

 private:
  int heldAt_ = -1;                   // the frame at which one was last found holding the copy; -1: none
  Clock::time_point since_{};         // when it was first found there
  Clock::time_point lastLook_{};      // the last try's look
  Clock::time_point lookedBefore_{};  // the look before since_, which found the copy elsewhere
  Clock::duration need_{};
  std::chrono::milliseconds retry_ = kFirstRetry;  // the wait before the next try
};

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
    h->waited_ += h->c_.time_.Now() - t0;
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
};

// ---- the copier ----

Checkpointer::Clock::duration Checkpointer::OutsideWait(int pages, int restartPages, Clock::duration commit) {
  if (pages <= restartPages || restartPages <= 0 || commit >= kWaitAtEightTimes) return commit;
  const double past = static_cast<double>(pages - restartPages) / restartPages;
  const auto grown =
      commit + std::chrono::duration_cast<Clock::duration>((kWaitAtEightTimes - commit) * past / 7);
  return std::min<Clock::duration>(grown, kLongestWait);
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
      outside_(std::make_unique<OutsideReads>()),
      copyAt_(limits.CopyPages),
      restartAt_(limits.RestartPages),
      coverAt_(INT_MAX) {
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
    if (pages < c->logPages_) {  // the log started again from its beginning
      c->copyAt_ = c->limits_.CopyPages;
      c->restartAt_ = c->limits_.RestartPages;
      c->coverAt_ = INT_MAX;
      ++c->starts_;
      due = true;  // its file may be cut back
    }
    c->logPages_ = pages;
    c->committedAt_ = c->time_.Now();
    due = due || pages >= c->copyAt_ || pages >= c->restartAt_;
  }
  if (due) c->due_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run(const std::stop_token& stop) {
  bool behind = false;     // the last copy left frames of the log in it
  long long warnedAt = 0;  // the log's starts when it said that it passed its bound
  long long cutAt = 0;     // the log's starts when its file was last cut back
  bool warned = false;
  for (;;) {
    int pages = 0;
    long long starts = 0;
    bool restarting = false;
    {
      std::unique_lock lock(mu_);
      // A restart that another program's read held up is tried again at its time, or once the log has grown
      // so far that a hold may wait for that program's reads as long as they took, not before; after a hold
      // that gave up, not before the commands have had their turn (holdAgainAt_); and below half a restart's
      // pages past its mark, once the commits have paused (lull_).
      const auto restartTime = [&] {
        Clock::time_point at = logPages_ >= coverAt_ ? Clock::time_point::min() : retryAt_;
        at = std::max(at, holdAgainAt_);
        if (logPages_ < restartAt_ + limits_.RestartPages / 2)
          at = std::max(at, committedAt_ + std::max(lull_, commitHold()));
        return at;
      };
      const auto restartDue = [&] { return logPages_ >= restartAt_ && time_.Now() >= restartTime(); };
      const auto dueNow = [&] { return logPages_ >= copyAt_ || restartDue() || starts_ != cutAt; };
      const auto until = [&](Clock::time_point t) {
        return logPages_ >= restartAt_ ? std::min(t, restartTime()) : t;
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
        // A commit moves the time the restart waits for: the wait starts again from it.
        while (!dueNow()) {
          if (stop.stop_requested()) return;
          const Clock::time_point at = until(Clock::time_point::max());
          (void)time_.WaitUntil(due_, lock, stop, at,
                                [&] { return dueNow() || until(Clock::time_point::max()) != at; });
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
    if (warned && starts != warnedAt) {
      // Started again since it said so: the file is cut back at the first commit after the start.
      if (const std::int64_t bytes = logFileBytes(); bytes <= limits_.WarnBytes) {
        sayBack(bytes);
        warned = false;
      }
    }
    // A copy that cannot finish (a read still on an older state of the log) or fails leaves the log as it
    // was: every commit stays in it.
    Outcome done;
    if (restarting) {
      done = restart(starts, stop);
      // Every frame reached the file: a copy that fails later is said again.
      if (done.how == Restart::Done) copyFailed_ = false;
      if (watch_.OnRestartTried && done.how != Restart::GaveWay)
        watch_.OnRestartTried(done.how == Restart::Done);
    } else {
      const Frames f = copyBeside();
      done = {f.ok() ? Restart::Done : Restart::Failed, f.copied};
    }
    if (restarting && done.how == Restart::HeldElsewhere && !warned) {
      if (const std::int64_t bytes = logFileBytes(); bytes > limits_.WarnBytes) {
        sayHeld(bytes);
        warned = true;
        warnedAt = starts;
      }
    }
    // The next marks count from this copy, unless the log has started again meanwhile and the hook has set
    // them afresh. After a restart the next commit starts the log again, and sets them then.
    std::lock_guard lock(mu_);
    // Commits that came while it copied are in the log after the frames it took.
    behind = starts_ == starts && done.how != Restart::Failed && done.copied < logPages_;
    if (starts_ != starts) {
      lull_ = {};
      continue;
    }
    copyAt_ = pages + limits_.CopyPages;
    if (!restarting) continue;
    switch (done.how) {
      case Restart::Done:
        restartAt_ = pages + limits_.RestartPages;
        coverAt_ = INT_MAX;
        lull_ = {};
        break;
      case Restart::HeldElsewhere: {
        retryAt_ = time_.Now() + outside_->Retry();
        if (done.held > Clock::duration{})
          holdAgainAt_ = time_.Now() + std::max<Clock::duration>(done.held, kFirstRetry);
        // The size of the log from which a hold may wait as long as that program's reads took.
        const Clock::duration need = outside_->Need(), commit = commitHold();
        coverAt_ = INT_MAX;
        if (need <= kLongestWait) {
          const double past = need <= commit ? 0.0 : 7.0 * (need - commit) / (kWaitAtEightTimes - commit);
          const double at = limits_.RestartPages * (1.0 + past) + 1;
          if (at < INT_MAX) coverAt_ = std::max(pages + 1, static_cast<int>(at));
        }
        break;
      }
      case Restart::Failed:
        retryAt_ = time_.Now() + kFirstRetry;
        break;
      // The commands came back while it copied: the next pause must be longer.
      case Restart::GaveWay:
        lull_ = std::min<Clock::duration>(2 * std::max(lull_, commitHold()), kPauseBeforeRest);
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
    synced = f.copied == f.log && logPages_ == f.log;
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
    return starts_ == starts;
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
    if (logPages_ > f.log && logPages_ < restartAt_ + limits_.RestartPages / 2)
      return {Restart::GaveWay, f.copied};
  }
  const Clock::duration may = OutsideWait(logPages(), limits_.RestartPages, commitHold());
  if (outside) {
    outside_->Saw(f.copied, time_.Now());
    // Its reads have held the log longer than a hold may wait now: not yet.
    if (outside_->Need() > may) return {Restart::HeldElsewhere, f.copied};
    return hold(may, outside, stop);
  }
  outside_->Missed(time_.Now());
  // No read holds the copy, but one may be on the log's last frames, which holds the restart alone: when
  // another program's reads have held it longer than a hold may wait, the hold only looks.
  return hold(outside_->Need() > may ? Clock::duration{} : may, outside, stop);
}

Checkpointer::Outcome Checkpointer::hold(Clock::duration may, bool outside, const std::stop_token& stop) {
  auto writer = pause_();
  if (!writer) return {Restart::Failed, 0};
  Frames held;
  Clock::duration waited{};
  bool own = false, copied = false;
  std::uint64_t before = 0;
  {
    Hold h(*this, std::move(*writer), commitHold(), may);
    held = h.Restart();
    waited = h.Waited();
    own = h.HeldByOwn();
    before = h.Before();
    copied = h.Copied();
  }
  if (held.all()) {
    if (waited > Clock::duration{} && !own) outside_->LetGo(waited);
    return {Restart::Done, held.copied};
  }
  if (held.rc != SQLITE_BUSY) return {Restart::Failed, held.copied};
  // Held for another program's read, which has not let go within the wait: its reads take longer. Or one of
  // the hub's own reads that may have been on the log was under way when the hold gave up: it is waited for
  // without the writer. Otherwise the read on it is another program's, begun while the hold copied.
  if (!outside && own) return awaitOwnReads(before, held.copied, stop);
  if (copied)
    outside_->BegunWhileCopying(waited);
  else
    outside_->GaveUp(waited, time_.Now());
  return {Restart::HeldElsewhere, held.copied, waited};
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
  return logPages_;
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
