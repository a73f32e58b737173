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
// the log holds LogLimits::RestartPages, the copier therefore restarts it: passive copies beside the commits
// until they add little during one, then, holding the writer between two transactions (a Hold), the copy of
// what they added meanwhile and SQLite's restart, after which the next commit starts the log again (and a
// grown file is cut back, a few MiB at a time between two transactions).
//
// A restart below half a restart's pages past its mark waits for the commits to pause for a commit's hold,
// and gives way to commands that come while its passive copies run, the next pause to wait for twice as long:
// held in a pause, the writer keeps no command waiting, and its copy has little or nothing left to sync.
//
// Holding the writer, a restart waits for reads only so long as a command may wait for it:
//   - for the hub's own reads that began a commit's hold before it, as long as a commit holds the writer; a
//     longer read of the hub's own on an older state of the log (a backup, a day export, a report) is
//     waited for without the writer, and the restart follows its end;
//   - for another program's (a backup or sync tool, a database browser, a virus scan), whose start and end
//     the hub cannot see, as long as the log's size past its mark allows: a commit's hold at the mark,
//     growing to kWaitAtEightTimes at eight times it and to kLongestWait at most, however slow the commits.
//     The copier learns from its tries how long that program's reads last, and holds the writer for them
//     only once the wait it may give covers one and a little more, and once the read on the copy is so far
//     on that its end and the next read fit in that wait (the schedule's, store/upkeep_schedule.hpp): short
//     reads end within it, and a read longer than kLongestWait is never waited for (while the log's last
//     frames may hold such a read, a hold only looks whether the log is free). Meanwhile the restart is tried
//     again at intervals that grow while the same read holds the copy where it was, a hold that gave up never
//     sooner than the commands have had the writer for as long as it kept them waiting, and the log grows;
//     past LogLimits::WarnBytes the hub's log says so, once while that program goes on reading, and once
//     again when the log is back under and no read of another program's has been seen for a while.
// Each copy beside the commits syncs the database file's pages it wrote, so that they reach the disk in
// steps, beside the commits; left to the sync at the end of the next copy that no commit overtakes, which may
// be the restart's, they would all be written at once while the commits wait. A copy or a cut that fails for
// another reason than a read (an I/O error, a full disk) is said once in the hub's log, until a restart or a
// cut goes through again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "logx/logger.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "store/upkeep_clock.hpp"
#include "store/upkeep_schedule.hpp"

namespace hub::store {

class Checkpointer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kFirstRetry = UpkeepSchedule::kFirstRetry;
  static constexpr std::chrono::milliseconds kLastRetry = UpkeepSchedule::kLastRetry;
  static constexpr std::chrono::milliseconds kLongestWait = UpkeepSchedule::kLongestWait;

  // What the copier watches besides the writer's commits.
  struct Watch {
    std::string Path;                  // the database file's, for the log's file and lines
    std::shared_ptr<OwnReads> Reads;   // the hub's own reads
    const CommitCost* Cost = nullptr;  // of the writer's transactions
    logx::Logger Log;
    std::shared_ptr<UpkeepClock> Time;  // empty: the system's
    // Cuts the log's file to its first size bytes; empty: the platform's truncation. A test's seam.
    std::function<std::error_code(std::string_view path, std::int64_t size)> Cut;
    std::function<void(bool)> OnHeldForReads;  // a test's (OpenOptions)
    std::function<void(bool)> OnRestartTried;  // a test's (OpenOptions)
  };

  // Watches the writer's commits (its log hook, which this takes over) and copies on conn; pause holds the
  // writer between two transactions for as long as the lease it gives lives.
  [[nodiscard]] static base::Result<std::unique_ptr<Checkpointer>> Start(
      Connection& writer, std::function<base::Result<WriterLease>()> pause, Connection conn, Watch watch,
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
  class Hold;
  using Restart = UpkeepSchedule::Restart;
  using Outcome = UpkeepSchedule::Outcome;

  // What a copy took: the log's frames and those of them in the file, counted from the log's start; rc is
  // SQLite's answer, SQLITE_OK also when a read kept it from copying all.
  struct Frames {
    int rc = 0;
    int log = 0;
    int copied = 0;
    bool ok() const { return rc == 0; }
    bool all() const { return ok() && copied >= log; }
  };

  Checkpointer(Connection& writer, std::function<base::Result<WriterLease>()> pause, Connection conn,
               Watch watch, LogLimits limits);
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  void run(const std::stop_token& stop);
  // Waits until the schedule has a step due, and takes it; none once a stop is requested.
  std::optional<UpkeepSchedule::Step> awaitStep(const std::stop_token& stop);
  // Whether the schedule has a line said, asked under the lock.
  bool say(const std::function<bool()>& whether);
  Frames copy(int mode);
  // A passive copy, and the sync of the database file's pages it wrote unless SQLite synced them (it does
  // only after a copy that no commit overtook): the pages reach the disk a copy's worth at a time, beside the
  // commits, rather than all at once in the sync of a later copy, or of a hold's, that every commit waits for
  // (a grown log's copies leave hundreds of MiB to it, and its sync takes a large part of a second).
  Frames copyBeside();
  // Syncs the database file through the copier's connection; SQLite's answer.
  int syncFile();
  // The passive copies, then the rest and SQLite's restart with the writer held; starts is the count of the
  // log's starts when the restart fell due.
  Outcome restart(long long starts, const std::stop_token& stop);
  // Holds the writer for the rest of the copy and the restart, waiting for the hub's own young reads as a
  // commit's hold allows and for other reads as may allows; outside: another program's read held the copy.
  Outcome hold(Clock::duration may, bool outside, const std::stop_token& stop);
  // Cuts the log's file back to twice the size of a log of RestartPages, a step at a time with the writer
  // held between two transactions, never into the frames of the log since it started again.
  void cut(const std::stop_token& stop);
  // Waits, without the writer, for the hub's own reads that began before the ticket to end.
  Outcome awaitOwnReads(std::uint64_t before, int copied, const std::stop_token& stop);
  // How long a commit holds the writer, as the restart counts it.
  Clock::duration commitHold() const;
  int logPages();
  std::int64_t logFileBytes() const;
  // The hub's log: the log past its bound while another program reads, and back under it; a copy or a cut
  // that failed, once until one goes through again.
  void sayHeld(std::int64_t bytes);
  void sayBack(std::int64_t bytes);
  void sayCopyFailed(int rc);
  void sayCutFailed(const std::error_code& ec);

  Connection& writer_;
  const std::function<base::Result<WriterLease>()> pause_;
  Connection conn_;
  const Watch watch_;
  const LogLimits limits_;
  UpkeepClock& time_;

  // The task's own: the failures said.
  bool copyFailed_ = false;
  bool cutFailed_ = false;
  int copiedTo_ = 0;  // the frames the last passive copy left copied

  // The schedule, which the commits' hook and the task share.
  std::mutex mu_;
  std::condition_variable_any due_;
  UpkeepSchedule schedule_;  // under mu_
  std::jthread task_;        // last: it runs on the members above
};

}  // namespace hub::store
