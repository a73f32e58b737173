#pragma once
// The handle to the hub's database file: one writer connection and a pool of read-only connections.
//
// Every write and every read that must see the latest state goes through the single writer connection, so
// writes are serialised: a Tx holds the writer from BEGIN IMMEDIATE to COMMIT, and every other user of the
// writer waits meanwhile. Reads of history use the read-only pool, which the write-ahead log lets read the last
// committed state beside an open write transaction.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "domain/check.hpp"
#include "domain/instant.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "domain/store_port.hpp"
#include "logx/logger.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"
#include "store/upkeep_clock.hpp"

namespace hub::store {

class DB;
class Tx;
class DeviceRepo;
class PrintJobRepo;
class MetaRepo;

// The schema version this program writes: the number of migration scripts.
inline constexpr int SchemaVersion = 3;

// The database file's name in the data folder.
inline constexpr std::string_view kDatabaseFileName = "rir-odazazedov.db";

// ---- connection texts ----
//
// The connection texts keep the parameter syntax of the hub's earlier builds (the pragmas and transaction mode
// as URI parameters). SQLite ignores parameters it does not know, so each pool also applies the same settings
// as pragmas on every new connection; the texts and the pragmas come from one table and cannot drift apart.

// The path escaped for a URI file name: backslashes become "/", then "%", "?" and "#" are percent-escaped in
// one pass. Spaces and non-ASCII bytes stay as they are (SQLite reads them literally).
std::string uriPath(std::string_view path);
// The writer's connection text.
std::string DSN(std::string_view path);
// The read-only pool's connection text.
std::string ReaderDSN(std::string_view path);
// The connection text of a read-only copy connection (consistent copies, backup files).
std::string CopyDSN(std::string_view path);
// Opens a read-only copy connection on any database file (the live one or a backup).
[[nodiscard]] base::Result<Connection> OpenCopy(std::string_view path);
// Why a copy connection on the database at path failed, when the cause is its disk: read-only, with no -shm
// beside the file, whether its -wal is there or not. SQLite reads a database of a write-ahead log only beside
// a -shm it can write, and says of this no more than "unable to open database file". Empty for any other
// failure.
std::string_view UnopenedOnReadOnlyDisk(const base::Err& err, std::string_view path);

// ---- the open retry ----

// True for the failures of a file that another process holds for a moment: SQLite's busy and cannot-open
// codes (the SqliteCode its errors carry), whatever the message says, and a file opened only for reading
// while another process holds it unshared; never a file the system refuses this process.
bool transientOpenError(const base::Err& err);

// Whether DB::Open could write the database file at path and its -wal and -shm now, found as it finds it,
// without waiting and without reading or changing the files (nothing is created): the failure worded as Open
// words it, with its hint, otherwise.
[[nodiscard]] base::Result<void> CheckWritable(const std::string& path);

// The clock of the retry, replaceable so its rules can be tested without waiting.
struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static RetryClock System();
};
inline constexpr std::chrono::milliseconds kOpenRetryWindow{20'000};
inline constexpr std::chrono::milliseconds kOpenRetryPause{500};

// Pings until success, a failure that is not transient, or a transient failure once the window has passed;
// sleeps kOpenRetryPause between attempts.
[[nodiscard]] base::Result<void> pingWithRetry(const std::function<base::Result<void>()>& ping,
                                               std::chrono::milliseconds window,
                                               const RetryClock& clock = RetryClock::System());

// ---- leases ----

// A mutex handed over in the order it was asked for: a task that waits for it gets it before any task that
// asks later. The writer's lock is one, so that a task that takes it again and again (the commands' commits)
// cannot keep another (an acknowledgement, the log's restart) waiting behind it.
class TurnMutex {
 public:
  void lock() { lock({}); }
  // As lock; when the turn taken is not the one served, calls waiting before it waits.
  void lock(const std::function<void()>& waiting) {
    std::unique_lock l(mu_);
    const std::uint64_t mine = next_++;
    if (serving_ != mine && waiting) waiting();
    turn_.wait(l, [&] { return serving_ == mine; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // under mu_: the next turn given out
  std::uint64_t serving_ = 0;  // under mu_: the turn that holds the mutex, or may take it
};

// The writes of device rows that the writer connection has made, as a count that moves on each time a use of
// the writer that wrote one ends: after its commit, so that a reader that sees the count it saw before its
// read knows that no device row has changed since. Every write of the file goes through the writer (the data
// folder's lock keeps other programs out while the hub runs).
struct DeviceWrites {
  bool pending = false;  // a device row was written in the current use; under the writer's lock
  std::atomic<std::uint64_t> generation{0};
};

// How long the writer's transactions hold it, from BEGIN to the end of COMMIT: the median of the last few, so
// that neither the migrations' long ones nor a slow sync now and then move it. The log's copier holds the
// writer for a read no longer than this (store/checkpointer.hpp).
class CommitCost {
 public:
  // By the holder of the writer.
  void Note(std::chrono::nanoseconds held) {
    last_[next_++ % last_.size()] = held.count();
    std::array<std::int64_t, 8> sorted{};
    const std::size_t n = std::min(next_, last_.size());
    std::copy_n(last_.begin(), n, sorted.begin());
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
    median_.store(sorted[n / 2], std::memory_order_relaxed);
  }
  std::chrono::nanoseconds Typical() const {
    return std::chrono::nanoseconds(median_.load(std::memory_order_relaxed));
  }

 private:
  std::array<std::int64_t, 8> last_{};  // under the writer's lock
  std::size_t next_ = 0;                // under the writer's lock
  std::atomic<std::int64_t> median_{0};
};

// The hub's own reads of the database file under way, each from its start: the leases of the read-only
// pool (the replays, the push, lists, reports, day exports) and the copies of VacuumInto (the backups). By
// them the log's copier tells the hub's reads from those of other programs (store/checkpointer.hpp), on the
// upkeep's clock.
class OwnReads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OwnReads(std::shared_ptr<UpkeepClock> time = UpkeepClock::System()) : time_(std::move(time)) {}

  // A read begins; its ticket ends it.
  std::uint64_t Begin() {
    const Clock::time_point now = time_->Now();
    std::lock_guard lock(mu_);
    under_.emplace(next_, now);
    return next_++;
  }
  void End(std::uint64_t ticket) {
    {
      std::lock_guard lock(mu_);
      under_.erase(ticket);
    }
    ended_.notify_all();
  }
  // The ticket of the next read to begin: the reads begun so far have lower ones.
  std::uint64_t Next() const {
    std::lock_guard lock(mu_);
    return next_;
  }
  // When the oldest read still under way of those whose tickets are below `before` began; none when none is.
  std::optional<Clock::time_point> OldestBefore(std::uint64_t before) const {
    std::lock_guard lock(mu_);
    if (under_.empty() || under_.begin()->first >= before) return std::nullopt;
    return under_.begin()->second;
  }
  // Waits until none of the reads whose tickets are below `before` is under way, until the time or the stop
  // at the latest; true when none is.
  bool AwaitEnded(std::uint64_t before, Clock::time_point until, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    return time_->WaitUntil(ended_, lock, stop, until,
                            [&] { return under_.empty() || under_.begin()->first >= before; });
  }

 private:
  const std::shared_ptr<UpkeepClock> time_;
  mutable std::mutex mu_;
  std::condition_variable_any ended_;
  std::uint64_t next_ = 0;                            // under mu_
  std::map<std::uint64_t, Clock::time_point> under_;  // under mu_: by ticket, so the oldest first
};

// Exclusive use of the writer connection; other users wait until it ends. A statement lease of the writer
// must end first: one still out when the writer is handed back retires the writer connection (the handle is
// closed), so that it can never run inside another task's transaction.
class WriterLease {
 public:
  WriterLease(WriterLease&& o) noexcept;
  WriterLease& operator=(WriterLease&& o) noexcept;
  ~WriterLease() { release(); }

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  bool held() const { return conn_ != nullptr; }
  // For a write of device rows that SQLite reports to no hook (a DELETE of the whole table).
  void NoteDeviceWrite() { writes_->pending = true; }
  void release();

 private:
  friend class DB;
  friend class Tx;
  WriterLease(std::unique_lock<TurnMutex> lock, Connection* conn, std::atomic<std::thread::id>* owner,
              DeviceWrites* writes, CommitCost* cost)
      : lock_(std::move(lock)), conn_(conn), owner_(owner), writes_(writes), cost_(cost) {}

  std::unique_lock<TurnMutex> lock_;
  Connection* conn_ = nullptr;
  std::atomic<std::thread::id>* owner_ = nullptr;
  DeviceWrites* writes_ = nullptr;
  CommitCost* cost_ = nullptr;
};

// One read-only connection of the pool; it returns to the pool when the lease ends. A statement lease still
// out then keeps it from the pool: it is retired and the pool opens a fresh one.
class ReaderLease {
 public:
  ReaderLease(ReaderLease&& o) noexcept;
  ReaderLease& operator=(ReaderLease&&) = delete;
  ~ReaderLease();

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

 private:
  friend class DB;
  struct Pool;
  ReaderLease(std::shared_ptr<Pool> pool, Connection conn, std::uint64_t read)
      : pool_(std::move(pool)), conn_(std::move(conn)), read_(read) {}

  std::shared_ptr<Pool> pool_;  // shared, so a lease that outlives Close still has its pool to return to
  Connection conn_;
  std::uint64_t read_ = 0;  // its ticket among the hub's own reads
};

// The connection of one read: a lease of the writer or of the pool, or, on the task that holds the open
// transaction, that transaction's own connection, whose reads see what the transaction has written so far.
class ReadLease {
 public:
  // A pooled lease holds its connection by value, so the pointer follows it.
  ReadLease(ReadLease&& o) noexcept
      : writer_(std::move(o.writer_)),
        reader_(std::move(o.reader_)),
        conn_(writer_ ? &**writer_ : reader_ ? &**reader_ : o.conn_) {}
  ReadLease& operator=(ReadLease&&) = delete;

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  friend class DB;
  explicit ReadLease(WriterLease w) : writer_(std::move(w)), conn_(&**writer_) {}
  explicit ReadLease(ReaderLease r) : reader_(std::move(r)), conn_(&**reader_) {}
  explicit ReadLease(Connection* inTx) : conn_(inTx) {}

  std::optional<WriterLease> writer_;
  std::optional<ReaderLease> reader_;
  Connection* conn_ = nullptr;
};

// ---- the handle ----

// The bound on the size of the log's file that the default limits keep while the reads beside the commits
// are the hub's own short ones.
inline constexpr std::int64_t kLogFileBound = std::int64_t{64} << 20;

// When the write-ahead log is copied into the database file, in pages of the log (store/checkpointer.hpp).
struct LogLimits {
  // A copy beside the commits each time the log has grown by this many pages since the last one.
  int CopyPages = 1000;
  // Past this many pages the log is started again from its beginning, once the reads let it.
  int RestartPages = 4096;
  // Past this size of its file, while another program's read keeps the log from starting again, the
  // hub's log says so.
  std::int64_t WarnBytes = kLogFileBound;
};

// What a test may change about a handle; the host passes only its logger.
struct OpenOptions {
  // The SQLite VFS, by its registered name, of the writer and the readers; empty: SQLite's own. Tests name
  // a shim here (a simulated power cut, a file system without shared memory).
  std::string VFS;
  // The clock of the open's retry; empty: the system's, whose sleeps are real.
  RetryClock Retry{};
  // A test makes them small, to meet the log's restarts within a few commits.
  LogLimits Log{};
  // Called when a task asks for a read-only connection, or for the writer, and has to wait for it.
  std::function<void()> OnReaderWait{};
  std::function<void()> OnWriterWait{};
  // Called on the log's copier when, holding the writer, it starts (true) and ends (false) a wait for reads
  // to end.
  std::function<void(bool)> OnHeldForReads{};
  // Called on the log's copier after each try at restarting the log: whether it went through.
  std::function<void(bool)> OnRestartTried{};
  // The clock of the log's upkeep; empty: the system's.
  std::shared_ptr<UpkeepClock> UpkeepTime{};
  // Cuts the log's file to its first size bytes in place of the platform's truncation, as a failing disk
  // would refuse it.
  std::function<std::error_code(std::string_view path, std::int64_t size)> CutLogFile{};
  // Where the log's copier says that another program's read keeps the log past its bound; the host's log.
  logx::Logger Logger{};
};

class Checkpointer;

class DB final : public domain::Store {
 public:
  // The reader pool's size.
  static constexpr int kMaxReaders = 4;

  // Creates the folder, opens the writer (waiting out a file held briefly by another process), brings the
  // schema up to SchemaVersion and opens the reader pool. A new database file is created owner-only (0600),
  // and SQLite gives its -wal and -shm files the same mode. A writer that SQLite cannot put in
  // write-ahead-log mode fails the open, and so, at once, does a file the system refuses this process to
  // read or to write, or a -wal or -shm beside it that it refuses to write: SQLite would open the one
  // read-only and fail every write.
  [[nodiscard]] static base::Result<std::unique_ptr<DB>> Open(const std::string& path,
                                                              const OpenOptions& options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB() override;  // closes, ignoring the error

  // Closes the reader pool, then the writer. An open Tx (of another task) is waited for; a reader still
  // leased is closed when its lease ends. The write-ahead log is copied into the database file and emptied
  // first, also when such a reader keeps the writer from being the file's last connection (SQLite folds the
  // log only at the last one's close). Returns the writer's close error if there is one, else the reader's.
  // Closing twice is no error. Refused, with nothing closed, on the task that holds the open Tx.
  [[nodiscard]] base::Result<void> Close();

  // Starts a write transaction (BEGIN IMMEDIATE); waits while another is open. Errors are SQLite's, unchanged
  // ("database is locked" when another process holds the file longer than the busy timeout). Every write is
  // synced at its commit unless the transaction is begun WithNextSync (sqlite.hpp).
  [[nodiscard]] base::Result<Tx> Begin(Durability durability = Durability::Synced);

  // The writer connection for a statement of its own (committed at once, and synced as every write is: the
  // setting an earlier transaction WithNextSync lowered is put back first). Refused on the task that holds
  // the open Tx, which would otherwise wait on itself.
  [[nodiscard]] base::Result<WriterLease> Writer();
  // A read-only connection; waits while all kMaxReaders are in use.
  [[nodiscard]] base::Result<ReaderLease> Reader();

  // The database file's path as given to Open.
  const std::string& Path() const { return path_; }
  // How many times device rows have been written (see DeviceWrites); read before a read of device rows.
  std::uint64_t DeviceGeneration() const;

  // ---- state loading and queries ----
  //
  // Reads of the live state, and those that must see the latest commit, run on the writer connection (and
  // wait while a Tx is open); reads of history run on the read-only pool beside it and see the last committed
  // state. The reads a command makes (CheckByID, ChecksByDate, ShiftByID, ShiftsByDate, DayClosures,
  // StockMovementExists, GetCommand) run, on the task that holds the open Tx, inside it: commands that share
  // one transaction each see what those before them wrote. JSON rows are decoded into fresh, normalised records; a row that fails to decode fails the whole
  // read. A missing single row is none, never an error.

  // writer: key → value.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> LoadMeta();
  // writer: inserts or replaces the value, committed at once.
  [[nodiscard]] base::Result<void> SetMeta(std::string_view key, std::string_view value);
  // writer: kind → the document's JSON bytes.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> LoadMaster();
  // writer: every open check of any date, and the closed and voided checks of businessDate, ordered by date,
  // number and id.
  [[nodiscard]] base::Result<std::vector<domain::Check>> LoadStateChecks(std::string_view businessDate);
  // writer: the same checks handed to each one at a time as they are decoded, so that no copy of them all is
  // made (a very busy day's are thousands, each many times its stored size once decoded).
  [[nodiscard]] base::Result<void> LoadStateChecks(std::string_view businessDate,
                                                   const std::function<void(domain::Check&&)>& each);
  // writer: the open shift opened last.
  [[nodiscard]] base::Result<std::optional<domain::Shift>> LoadOpenShift();
  // writer: business date → last check number.
  [[nodiscard]] base::Result<std::map<std::string, std::int64_t>> LoadCounters();
  // writer: by product id.
  [[nodiscard]] base::Result<std::vector<domain::SoldOut>> LoadSoldOut();
  // writer: by stock item id.
  [[nodiscard]] base::Result<std::vector<domain::StockLevel>> LoadStockLevels();
  // writer: consumed line id → the check that holds it.
  [[nodiscard]] base::Result<std::map<std::string, std::string>> LoadSettledLines();
  // writer: the same rows handed to each one at a time, so that no copy of them all is made (a month's are
  // hundreds of thousands).
  [[nodiscard]] base::Result<void> LoadSettledLines(
      const std::function<void(std::string_view line, std::string_view check)>& each);
  // writer.
  [[nodiscard]] base::Result<bool> StockMovementExists(std::string_view movementID);
  // writer.
  [[nodiscard]] base::Result<std::optional<CommandRow>> GetCommand(std::string_view commandID);
  // writer: the highest seq of the log; 0 when it is empty.
  [[nodiscard]] base::Result<std::int64_t> MaxSeq();

  // reader: the operations after seq `after` in order, at most `limit` of them when limit > 0, and, when
  // budget > 0, no more than fit in `budget` bytes of JSON together, except that the first is always taken.
  [[nodiscard]] base::Result<std::vector<OpRow>> OpsAfter(std::int64_t after, std::int64_t limit,
                                                          std::int64_t budget);
  // reader.
  [[nodiscard]] base::Result<std::optional<domain::Check>> CheckByID(std::string_view checkID);
  // reader: every check of the date, whatever its status, by number and id.
  [[nodiscard]] base::Result<std::vector<domain::Check>> ChecksByDate(std::string_view businessDate);
  // reader: the same checks handed to each one at a time as they are decoded, so that no copy of the whole
  // day is made (a very busy day's are tens of thousands). A row that fails to decode ends the read with its
  // error, after the rows before it were handed over.
  [[nodiscard]] base::Result<void> ChecksByDate(std::string_view businessDate,
                                                const std::function<void(domain::Check&&)>& each);
  // reader: one page, newest change first (updatedAt, then id, descending); the next page starts strictly
  // after the check whose paging cursor is query.Before. Limit 50 when not positive, at most 200.
  [[nodiscard]] base::Result<std::vector<domain::Check>> ListChecks(const domain::CheckQuery& query);
  // reader.
  [[nodiscard]] base::Result<std::optional<domain::Shift>> ShiftByID(std::string_view shiftID);
  // reader: earliest opening first.
  [[nodiscard]] base::Result<std::vector<domain::Shift>> ShiftsByDate(std::string_view businessDate);
  // reader: closures between the two dates, both inclusive, oldest first; an empty date leaves that side open.
  [[nodiscard]] base::Result<std::vector<domain::DayClosure>> DayClosures(std::string_view fromDate,
                                                                          std::string_view toDate);
  // reader: newest first (seq, then id, descending); 50 when the query's limit is not positive.
  [[nodiscard]] base::Result<std::vector<domain::StockMovement>> StockMovements(
      const domain::StockMovementQuery& query);

  // ---- retention ----

  // Deletes, in one transaction, the rows whose time has passed at the reference time (see retention.cpp for
  // what each kind keeps). On any failure nothing is deleted. The deleted checks and settled lines are listed
  // in `rows` when given.
  [[nodiscard]] base::Result<PruneResult> Prune(domain::Instant reference, PrunedRows* rows = nullptr);

  // ---- the repositories ----
  //
  // Each repository statement runs on the writer on its own and is committed at once, so it must not be
  // called by a task that holds an open Tx.

  DeviceRepo& Devices();
  MetaRepo& Meta();
  PrintJobRepo& PrintJobs();

  // ---- the Store port ----

  // Writes a compacted copy of the last committed state to target, which must not exist, through a read-only
  // connection of its own (the hub keeps working meanwhile). A failed copy's file is the caller's to remove.
  [[nodiscard]] base::Result<void> VacuumInto(std::string_view target) override;

 private:
  struct WriterState;
  // The connection of a command's read: see the note on state loading and queries.
  [[nodiscard]] base::Result<ReadLease> liveRead();
  [[nodiscard]] base::Result<ReadLease> historyRead();
  DB(std::string path, Connection writer, std::shared_ptr<UpkeepClock> time);
  [[nodiscard]] base::Result<void> migrate();

  std::unique_ptr<WriterState> w_;
  // Shared with the pool, which may outlive it.
  std::shared_ptr<OwnReads> reads_;
  std::unique_ptr<Checkpointer> ckpt_;  // watches w_'s connection; ends before it closes
  std::shared_ptr<ReaderLease::Pool> r_;
  std::string path_;
  std::unique_ptr<DeviceRepo> devices_;
  std::unique_ptr<PrintJobRepo> printJobs_;
  std::unique_ptr<MetaRepo> meta_;
};

}  // namespace hub::store
