#pragma once
// The handle to the hub's database file: one writer connection and a pool of read-only connections.
//
// Every write and every read that must see the latest state goes through the single writer connection, so
// writes are serialised: a Tx holds the writer from BEGIN IMMEDIATE to COMMIT, and every other user of the
// writer waits meanwhile. Reads of history use the read-only pool, which the write-ahead log lets read the last
// committed state beside an open write transaction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/sqlite.hpp"

namespace hub::store {

class DB;
class Tx;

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
[[nodiscard]] Result<Connection> OpenCopy(std::string_view path);

// ---- the open retry ----

// True for the failures of a file that another process holds for a moment.
bool transientOpenError(const Err& err);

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
[[nodiscard]] Result<void> pingWithRetry(const std::function<Result<void>()>& ping, std::chrono::milliseconds window,
                                         const RetryClock& clock = RetryClock::System());

// ---- leases ----

// Exclusive use of the writer connection; other users wait until it ends.
class WriterLease {
 public:
  WriterLease(WriterLease&& o) noexcept;
  WriterLease& operator=(WriterLease&& o) noexcept;
  ~WriterLease() { release(); }

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  bool held() const { return conn_ != nullptr; }
  void release();

 private:
  friend class DB;
  WriterLease(std::unique_lock<std::mutex> lock, Connection* conn, std::atomic<std::thread::id>* owner)
      : lock_(std::move(lock)), conn_(conn), owner_(owner) {}

  std::unique_lock<std::mutex> lock_;
  Connection* conn_ = nullptr;
  std::atomic<std::thread::id>* owner_ = nullptr;
};

// One read-only connection of the pool; it returns to the pool when the lease ends.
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
  ReaderLease(std::shared_ptr<Pool> pool, Connection conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<Pool> pool_;  // shared, so a lease that outlives Close still has its pool to return to
  Connection conn_;
};

// ---- the handle ----

class DB {
 public:
  // The reader pool's size.
  static constexpr int kMaxReaders = 4;

  // Creates the folder, opens the writer (waiting out a file held briefly by another process), brings the
  // schema up to SchemaVersion and opens the reader pool.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(const std::string& path);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();  // closes, ignoring the error

  // Closes the reader pool, then the writer. An open Tx (of another task) is waited for; a reader still leased
  // is closed when its lease ends. Returns the writer's close error if there is one, else the reader's.
  // Closing twice is no error.
  [[nodiscard]] Result<void> Close();

  // Starts a write transaction (BEGIN IMMEDIATE); waits while another is open. Errors are SQLite's, unchanged
  // ("database is locked" when another process holds the file longer than the busy timeout).
  [[nodiscard]] Result<Tx> Begin();

  // The writer connection for a statement of its own (committed at once). Refused on the task that holds the
  // open Tx, which would otherwise wait on itself.
  [[nodiscard]] Result<WriterLease> Writer();
  // A read-only connection; waits while all kMaxReaders are in use.
  [[nodiscard]] Result<ReaderLease> Reader();

  // The database file's path as given to Open.
  const std::string& Path() const { return path_; }

 private:
  struct Writer_;
  DB(std::string path, Connection writer);
  [[nodiscard]] Result<void> migrate();

  std::unique_ptr<Writer_> w_;
  std::shared_ptr<ReaderLease::Pool> r_;
  std::string path_;
};

}  // namespace hub::store
