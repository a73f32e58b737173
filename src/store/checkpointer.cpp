#include "store/checkpointer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace hub::store {

namespace {

// The database's page size, for the writer's journal_size_limit: a restarted log's file is cut back at its
// first commit to twice the size a log of RestartPages takes, so that a file grown past its bound shrinks
// while one of the usual size is written over in place, its blocks kept (a sync of a file that does not grow
// has no size to write).
constexpr std::int64_t kPageBytes = 4096;

}  // namespace

base::Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(
    Connection& writer, std::function<base::Result<WriterLease>()> pause, Connection conn, LogLimits limits) {
  TRY(writer.Exec(
      fmt::format("PRAGMA journal_size_limit={}", 2 * std::int64_t{limits.RestartPages} * kPageBytes)));
  return std::unique_ptr<Checkpointer>(new Checkpointer(writer, std::move(pause), std::move(conn), limits));
}

Checkpointer::Checkpointer(Connection& writer, std::function<base::Result<WriterLease>()> pause,
                           Connection conn, LogLimits limits)
    : writer_(writer),
      pause_(std::move(pause)),
      conn_(std::move(conn)),
      limits_(limits),
      copyAt_(limits.CopyPages),
      restartAt_(limits.RestartPages) {
  // In place of the connection's busy time-out: a restart's wait for the reads ends at its own deadline, and
  // polls finely, so that the writer resumes soon after the last of them.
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
    }
    c->logPages_ = pages;
    due = pages >= c->copyAt_ || pages >= c->restartAt_;
  }
  if (due) c->due_.notify_one();
  return SQLITE_OK;
}

int Checkpointer::onBusy(void* self, int) {
  auto* c = static_cast<Checkpointer*>(self);
  if (std::chrono::steady_clock::now() >= c->waitUntil_) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

void Checkpointer::run(const std::stop_token& stop) {
  bool behind = false;  // the last copy left frames of the log in it
  for (;;) {
    int pages = 0;
    long long starts = 0;
    bool restarting = false;
    {
      std::unique_lock lock(mu_);
      const auto dueNow = [&] { return logPages_ >= copyAt_ || logPages_ >= restartAt_; };
      if (behind) {
        // Commits that overtook the last copy are copied once they pause, so that the file holds every
        // commit and the log can start again while the hub is quiet, rather than at the next mark.
        for (;;) {
          const int seen = logPages_;
          if (due_.wait_for(lock, stop, kPauseBeforeRest, dueNow)) break;
          if (stop.stop_requested()) return;
          if (logPages_ == seen) break;
        }
      } else if (!due_.wait(lock, stop, dueNow)) {
        return;
      }
      pages = logPages_;
      starts = starts_;
      restarting = pages >= restartAt_;
    }
    // A copy that cannot finish (a read still on an older state of the log) or fails leaves the log as it
    // was: every commit stays in it, and the next mark asks again.
    const std::optional<int> copied = restarting ? restart(starts) : copy(SQLITE_CHECKPOINT_PASSIVE);
    // The next marks count from this copy, unless the log has started again meanwhile and the hook has set
    // them afresh. After a restart the next commit starts the log again, and sets them then; a restart that
    // the reads held up is tried again at the next copy's mark, so that a busy machine's slow reads cannot let
    // the log grow by a whole restart's pages each time.
    std::lock_guard lock(mu_);
    // Commits that came while it copied are in the log after the frames it took.
    behind = starts_ == starts && copied && *copied < logPages_;
    if (starts_ != starts) continue;
    copyAt_ = pages + limits_.CopyPages;
    if (restarting) {
      const bool restarted = copied && *copied >= pages;
      restartAt_ = pages + (restarted ? limits_.RestartPages : limits_.CopyPages);
    }
  }
}

int Checkpointer::copy(int mode) {
  int logFrames = 0;
  int copiedFrames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn_.Raw(), nullptr, mode, &logFrames, &copiedFrames);
  return rc == SQLITE_OK ? copiedFrames : 0;
}

std::optional<int> Checkpointer::restart(long long starts) {
  // The bulk beside the commits, so that the writer waits only for what they add meanwhile.
  (void)copy(SQLITE_CHECKPOINT_PASSIVE);
  {
    // That copy took all, no read was on the log, and a commit has started it again.
    std::lock_guard lock(mu_);
    if (starts_ != starts) return std::nullopt;
  }
  auto writer = pause_();
  if (!writer) return 0;
  waitUntil_ = std::chrono::steady_clock::now() + kReadWait;
  return copy(SQLITE_CHECKPOINT_RESTART);
}

}  // namespace hub::store
