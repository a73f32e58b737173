#pragma once
// A thin RAII layer over the SQLite C API.
//
// A Connection owns one sqlite3 handle and a cache of its prepared statements. Prepare hands out a Stmt, a
// lease on a cached statement: when the lease ends the statement is reset and its bindings cleared before it
// goes back to the cache. The reset matters: a SELECT that was never stepped to its end keeps its read
// transaction open and pins an old snapshot of the file (and stops the write-ahead log from being
// checkpointed).
//
// A Connection and its leases are used by one task at a time. The connection counts its leases out, and a
// lease must end before whatever its user holds ends: commit, rollback and close refuse while one is out,
// and so does the hand-back of a pooled connection (TakeBack), which would otherwise let the lease run
// inside the next user's transaction. Each of these is a bug of the caller, told on standard error.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace hub::store {

using base::Err;
using base::Fail;
using base::Result;

// Bytes bound as a BLOB. An empty payload binds as an empty BLOB, never as NULL.
struct Blob {
  explicit Blob(std::span<const std::uint8_t> b) : bytes(b) {}
  explicit Blob(std::string_view s) : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
  std::span<const std::uint8_t> bytes;
};

// One "PRAGMA name=value" run on every new connection, in the order given, except that a busy_timeout is
// applied before all others: a pragma that needs a lock (journal_mode=WAL) then waits out one held elsewhere.
struct Pragma {
  std::string_view name;
  std::string_view value;
  // When set, the answer the pragma must give, in any letter case: journal_mode answers the mode it ended
  // in, which is not the one asked for where SQLite cannot provide it. Another answer fails the open with a
  // PragmaRefused.
  std::string_view answer = {};
};

// A pragma that answered something else than it was told to take.
struct PragmaRefused {
  std::string Name;
  std::string Want;
  std::string Got;  // the answer as SQLite gave it; empty when it gave none
};

struct ConnectionSettings {
  bool readOnly = false;  // open read-only (the URI's mode=ro says the same)
  bool create = false;    // create the file when it is missing
  std::span<const Pragma> pragmas;
};

class Connection;

// A lease on one prepared statement of a Connection.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters count from 1. Text and blobs are copied by SQLite, so the argument may die after the call.
  [[nodiscard]] Result<void> Bind(int index, std::string_view text);
  [[nodiscard]] Result<void> Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  [[nodiscard]] Result<void> Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  [[nodiscard]] Result<void> Bind(int index, Blob blob);
  [[nodiscard]] Result<void> Bind(int index, std::nullptr_t);
  [[nodiscard]] Result<void> Bind(int index, std::nullopt_t) { return Bind(index, nullptr); }
  [[nodiscard]] Result<void> Bind(int index, std::int64_t value);
  template <std::integral I>
  [[nodiscard]] Result<void> Bind(int index, I value) {  // bool binds as 1 or 0
    return Bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  [[nodiscard]] Result<void> Bind(int index, const std::optional<T>& value) {  // absent binds as NULL
    if (!value) return Bind(index, nullptr);
    return Bind(index, *value);
  }
  // Binds the arguments to parameters 1, 2, … in order.
  template <class... A>
  [[nodiscard]] Result<void> BindAll(const A&... args) {
    Result<void> r;
    int i = 0;
    ((r = r ? Bind(++i, args) : r), ...);
    return r;
  }

  // One step: true when a row is ready, false when the statement has finished.
  [[nodiscard]] Result<bool> Step();
  // Steps to the end, ignoring rows (for statements that write).
  [[nodiscard]] Result<void> Run();

  // Column getters of the current row; columns count from 0. A NULL reads as 0 or empty.
  int ColumnCount() const;
  bool IsNull(int col) const;
  std::int64_t Int64(int col) const;
  std::string Text(int col) const;                   // the stored bytes, whatever the column's type
  std::optional<std::string> OptText(int col) const;  // NULL reads as absent
  std::vector<std::uint8_t> Bytes(int col) const;

 private:
  friend class Connection;
  struct Owner;
  Stmt(Owner* owner, sqlite3_stmt* stmt, std::string sql);  // counts the lease out
  void release();

  Owner* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // the cache key
};

class Connection {
 public:
  // Opens the URI file name (SQLite's URI syntax; unknown parameters are ignored by SQLite) and runs the
  // settings' pragmas. A failure closes the half-open handle and returns SQLite's error.
  [[nodiscard]] static Result<Connection> Open(const std::string& uri, const ConnectionSettings& settings);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes, ignoring the error; call Close to see it

  // Finalises the cached statements and closes the handle. Closing a closed connection is no error. Refused
  // while a statement lease is out.
  [[nodiscard]] Result<void> Close();
  bool IsOpen() const;

  // Statement leases handed out and not yet ended.
  int LeasesOut() const;
  // For a pool taking the connection back from its user: true when no lease is out. Otherwise the connection
  // is retired instead (SQLite closes it once the last lease ends, and every statement is refused until then)
  // so that no later user runs a statement of an earlier one.
  [[nodiscard]] bool TakeBack();

  // One statement (trailing text other than white space or ";" is refused), from the cache when present.
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);
  // A script of one or more statements without parameters, run in one call.
  [[nodiscard]] Result<void> Exec(std::string_view script);
  // One statement with its arguments bound in order, stepped to its end.
  template <class... A>
  [[nodiscard]] Result<void> Run(std::string_view sql, const A&... args) {
    auto st = TRY(Prepare(sql));
    TRY(st.BindAll(args...));
    return st.Run();
  }
  // The first column of the first row as an integer; 0 when there is no row or the value is NULL.
  template <class... A>
  [[nodiscard]] Result<std::int64_t> QueryInt64(std::string_view sql, const A&... args) {
    auto st = TRY(Prepare(sql));
    TRY(st.BindAll(args...));
    if (!TRY(st.Step())) return std::int64_t{0};
    return st.Int64(0);
  }
  // The first column of the first row as text; absent when there is no row or the value is NULL.
  template <class... A>
  [[nodiscard]] Result<std::optional<std::string>> QueryText(std::string_view sql, const A&... args) {
    auto st = TRY(Prepare(sql));
    TRY(st.BindAll(args...));
    if (!TRY(st.Step())) return std::optional<std::string>{};
    return st.OptText(0);
  }

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // True outside a transaction. Inside one it turns true when SQLite has rolled the transaction back itself.
  bool Autocommit() const;
  // The raw handle, for the online backup API and the like; never close it.
  sqlite3* Raw() const;

 private:
  friend class Tx;
  using Owner = Stmt::Owner;
  explicit Connection(std::unique_ptr<Owner> owner);

  [[nodiscard]] Result<void> applyPragma(const Pragma& p);

  // Transaction bookkeeping, driven by Tx. Commit and rollback are refused while a lease is out.
  [[nodiscard]] Result<void> beginImmediate();
  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();
  bool txBroken() const;

  std::unique_ptr<Owner> owner_;  // on the heap, so leases keep a stable pointer when the Connection moves
};

// The result code of a failed SQLite call, carried along its error (err.Find<SqliteCode>()), so that callers
// decide on the code and never on the message.
struct SqliteCode {
  int Primary = 0;   // the low byte: SQLITE_BUSY, SQLITE_CANTOPEN, …
  int Extended = 0;  // SQLITE_BUSY_RECOVERY, SQLITE_CONSTRAINT_UNIQUE, …; the code given when the handle's
                     // last failure is another one
};

// The work SQLite has done for this process's prepared statements so far, summed as each statement lease
// ends: steps of its virtual machine (which grow with the rows a statement visits, however it finds them)
// and the rows that full table scans stepped over. Tests and benchmarks compare two readings around a piece
// of work, to hold its statements to a cost that does not grow with the tables.
struct StatementWork {
  std::int64_t VMSteps = 0;
  std::int64_t FullScanSteps = 0;
};
StatementWork TotalStatementWork();

// SQLite's error of a failed call as an Err carrying its SqliteCode; the text is the message and the primary
// result code, "database is locked (5)".
Err SqliteError(sqlite3* db, int rc);

}  // namespace hub::store
