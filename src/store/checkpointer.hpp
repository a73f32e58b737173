#pragma once
// Copies the write-ahead log into the database file on a task and a connection of its own, and keeps the
// log's file within a bound. Internal to the store.
//
// Left to itself SQLite copies inside the commit that takes the log past its limit, on the committing
// connection, where the hub holds its engine lock: on a slow disk that one commit waits for two more syncs,
// and every command queued behind it with it. A passive copy takes no lock a commit needs, so commits go on
// beside it; one is made each time the log has grown by LogLimits::CopyPages, so that its two syncs are
// shared by many commits rather than added to each.
//
// A passive copy cannot start the log again from its beginning: SQLite does that at a commit only once every
// frame is copied and no read is still on one, and while commits go on beside reads that never pause (the
// push, the stream replays, the reports) that moment never comes, so the file would grow without end. Once
// the log holds LogLimits::RestartPages, the copier therefore holds the writer between two transactions while
// it copies what the passive copy left and waits, for at most kReadWait, for the reads still on the log's
// frames to end (new reads start from the database file then); the next commit starts the log again, and the
// writer's journal_size_limit gives a grown file back. Commands wait meanwhile for the rest of that copy, a
// few of their own commits' pages, and its two syncs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace hub::store {

class Checkpointer {
 public:
  // How long a restart waits for the reads still on the log's frames; reads that take longer leave the log
  // as it is, and the restart is tried again once the log has grown by LogLimits::CopyPages.
  static constexpr std::chrono::milliseconds kReadWait{200};
  // How long commits must pause before the copier copies what they added past its last copy.
  static constexpr std::chrono::milliseconds kPauseBeforeRest{1000};

  // Watches the writer's commits (its log hook, which this takes over) and copies on conn; pause holds the
  // writer between two transactions for as long as the lease it gives lives. Sets the writer's
  // journal_size_limit.
  [[nodiscard]] static base::Result<std::unique_ptr<Checkpointer>> Start(
      Connection& writer, std::function<base::Result<WriterLease>()> pause, Connection conn,
      LogLimits limits);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  // Stops the task and closes its connection; gives the writer's log hook back unless the writer has been
  // retired meanwhile. Must not run beside a commit on the writer.
  ~Checkpointer();

  // Ends the task, letting a copy under way finish (a restart waits for the writer's open transaction). The
  // hook stays: commits may still run it.
  void Stop();

 private:
  Checkpointer(Connection& writer, std::function<base::Result<WriterLease>()> pause, Connection conn,
               LogLimits limits);
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  static int onBusy(void* self, int attempts);
  void run(const std::stop_token& stop);
  // The frames of the log the copy has taken into the file, counted from the log's start (0 when it failed).
  int copy(int mode);
  // The passive copy, then the rest with the writer held, so that the next commit starts the log again;
  // starts is the count of the log's starts when the restart fell due. The frames copied, as copy counts
  // them; none when a commit has started the log again meanwhile.
  std::optional<int> restart(long long starts);

  Connection& writer_;
  const std::function<base::Result<WriterLease>()> pause_;
  Connection conn_;
  const LogLimits limits_;
  std::chrono::steady_clock::time_point waitUntil_;  // of the restart under way; the task's own

  std::mutex mu_;
  std::condition_variable_any due_;
  // Under mu_: the log's pages after the last commit, the sizes at which the next copy and the next restart
  // are due, and how often the log has started again (so that a copy that ends after a restart does not
  // move the marks the restart set).
  int logPages_ = 0;
  int copyAt_ = 0;
  int restartAt_ = 0;
  long long starts_ = 0;
  std::jthread task_;  // last: it runs on the members above
};

}  // namespace hub::store
