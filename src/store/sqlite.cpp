#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <unordered_map>

namespace hub::store {

namespace {

// Statements beyond this many distinct texts are finalised when their lease ends instead of being kept.
constexpr std::size_t kStmtCacheLimit = 64;

constexpr std::string_view kBusyTimeout = "busy_timeout";

std::atomic<std::int64_t> vmSteps{0};
std::atomic<std::int64_t> fullScanSteps{0};

// Adds a statement's counters to the process's totals and starts them again from zero.
void countWork(sqlite3_stmt* stmt) {
  vmSteps.fetch_add(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1), std::memory_order_relaxed);
  fullScanSteps.fetch_add(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1),
                          std::memory_order_relaxed);
}

bool onlyBlanks(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

StatementWork TotalStatementWork() {
  return StatementWork{vmSteps.load(std::memory_order_relaxed), fullScanSteps.load(std::memory_order_relaxed)};
}

base::Err SqliteError(sqlite3* db, int rc) {
  // The handle's message and extended code belong to its last failed call; a code from elsewhere gets the
  // generic text.
  const bool last = db != nullptr && sqlite3_errcode(db) == rc;
  const char* msg = last ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const SqliteCode code{rc & 0xff, last ? sqlite3_extended_errcode(db) : rc};
  return base::Err::Carrying(code, fmt::format("{} ({})", msg, code.Primary));
}

// The state of one open handle, shared by the Connection and its statement leases.
struct Stmt::Owner {
  enum class TxState { None, Open, Broken };

  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  int leases = 0;  // statements handed out and not yet given back
  TxState tx = TxState::None;
  std::optional<base::Err> brokenCause;

  ~Owner() { closeHandle(); }

  // A transaction that SQLite has already rolled back refuses every further statement: run outside it they
  // would each commit on their own, and half a unit of work would become durable.
  base::Result<void> beforeStatement() {
    if (db == nullptr) return base::Fail("database connection is closed");
    if (tx == TxState::Open && sqlite3_get_autocommit(db) != 0) markBroken();
    if (tx == TxState::Broken) return base::Fail(brokenError());
    return {};
  }

  base::Err failed(int rc) {
    base::Err e = SqliteError(db, rc);
    if (tx == TxState::Open && sqlite3_get_autocommit(db) != 0) markBroken(e);
    return e;
  }

  void markBroken() { tx = TxState::Broken; }
  void markBroken(const base::Err& cause) {
    tx = TxState::Broken;
    if (!brokenCause) brokenCause = cause;
  }

  base::Err brokenError() const {
    static constexpr std::string_view kText = "transaction was rolled back by sqlite";
    if (brokenCause) return brokenCause->wrap(std::string(kText));
    return base::Err(std::string(kText));
  }

  // The refusal of a step that must wait for the leases to end. A lease that outlives its transaction or its
  // user is a bug of the caller, told on standard error. Every build refuses the step alike, so that the
  // tests run what the restaurants run.
  base::Err leaseOut(std::string_view step) const {
    base::Err e(fmt::format("cannot {} while a statement lease is still out ({})", step, leases));
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return e;
  }

  void giveBack(std::string sql, sqlite3_stmt* stmt) {
    --leases;
    countWork(stmt);
    if (db == nullptr) {  // retired or closed: the handle goes once its last statement does
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (cache.size() >= kStmtCacheLimit || cache.contains(sql)) {
      sqlite3_finalize(stmt);
      return;
    }
    cache.emplace(std::move(sql), stmt);
  }

  // Takes the handle out of use while leases are out: sqlite3_close_v2 keeps it until the last statement is
  // finalised, and every statement refuses to run meanwhile, as on a closed connection. An open transaction
  // is rolled back when the handle finally closes. Its log hook goes first: whoever set it may be gone
  // before the handle is.
  void retire() {
    if (db == nullptr) return;
    sqlite3_wal_hook(db, nullptr, nullptr);
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    sqlite3_close_v2(db);
    db = nullptr;
    tx = TxState::None;
    brokenCause.reset();
  }

  base::Result<void> closeHandle() {
    if (db == nullptr) return {};
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      // A lease is still out: let SQLite finish the close when it ends rather than leak the handle.
      base::Err e = SqliteError(db, rc);
      sqlite3_close_v2(db);
      db = nullptr;
      return base::Fail(e);
    }
    db = nullptr;
    return {};
  }
};

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : owner_(o.owner_), stmt_(o.stmt_), sql_(std::move(o.sql_)) {
  o.owner_ = nullptr;
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    stmt_ = o.stmt_;
    sql_ = std::move(o.sql_);
    o.owner_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

Stmt::Stmt(Owner* owner, sqlite3_stmt* stmt, std::string sql)
    : owner_(owner), stmt_(stmt), sql_(std::move(sql)) {
  ++owner_->leases;
}

void Stmt::release() {
  if (stmt_ != nullptr) owner_->giveBack(std::move(sql_), stmt_);
  stmt_ = nullptr;
  owner_ = nullptr;
}

namespace {
base::Result<void> bindResult(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return base::Fail(SqliteError(sqlite3_db_handle(stmt), rc));
}
}  // namespace

base::Result<void> Stmt::Bind(int index, std::string_view text) {
  // A null pointer would bind NULL: an empty text must stay an empty text.
  const char* p = text.empty() ? "" : text.data();
  return bindResult(stmt_, sqlite3_bind_text64(stmt_, index, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Result<void> Stmt::Bind(int index, Blob blob) {
  if (blob.bytes.empty()) return bindResult(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bindResult(stmt_, sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
}

base::Result<void> Stmt::Bind(int index, std::nullptr_t) {
  return bindResult(stmt_, sqlite3_bind_null(stmt_, index));
}

base::Result<void> Stmt::Bind(int index, std::int64_t value) {
  return bindResult(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

base::Result<bool> Stmt::Step() {
  TRY(owner_->beforeStatement());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(owner_->failed(rc));
}

base::Result<void> Stmt::Run() {
  while (TRY(Step())) {
  }
  return {};
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const {
  // The pointer first, then the size: asking for the size first may convert the value afterwards.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::vector<std::uint8_t> Stmt::Bytes(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;  // the Owner closes the handle

base::Result<Connection> Connection::Open(const std::string& uri, const ConnectionSettings& settings) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= settings.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (settings.create && !settings.readOnly) flags |= SQLITE_OPEN_CREATE;

  auto owner = std::make_unique<Owner>();
  int rc = sqlite3_open_v2(uri.c_str(), &owner->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Err e = SqliteError(owner->db, rc);
    (void)owner->closeHandle();
    return base::Fail(e);
  }
  Connection c(std::move(owner));
  // The busy time-out first, so that the pragmas after it wait for a lock held elsewhere instead of failing
  // at once; then the others in their order.
  std::vector<const Pragma*> order;
  for (const Pragma& p : settings.pragmas) {
    if (p.name == kBusyTimeout) order.push_back(&p);
  }
  for (const Pragma& p : settings.pragmas) {
    if (p.name != kBusyTimeout) order.push_back(&p);
  }
  for (const Pragma* p : order) {
    if (auto r = c.applyPragma(*p); !r) {
      (void)c.Close();
      return base::Fail(r.error());
    }
  }
  return c;
}

base::Result<void> Connection::applyPragma(const Pragma& p) {
  // The names and values are this program's own constants, never input.
  const std::string sql = fmt::format("PRAGMA {}={}", p.name, p.value);
  if (p.answer.empty()) return Exec(sql);
  std::string got = TRY(QueryText(sql)).value_or("");
  std::string lower = got;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (lower == p.answer) return {};
  return base::Fail(base::Err::Carrying(
      PragmaRefused{std::string(p.name), std::string(p.answer), got},
      fmt::format("pragma {}={} answered \"{}\", not \"{}\"", p.name, p.value, got, p.answer)));
}

base::Result<void> Connection::Close() {
  if (!IsOpen()) return {};  // also a retired connection: SQLite closes it with its last lease
  if (owner_->leases > 0) return base::Fail(owner_->leaseOut("close the connection"));
  return owner_->closeHandle();
}

bool Connection::IsOpen() const { return owner_ && owner_->db != nullptr; }

int Connection::LeasesOut() const {
  return owner_ ? owner_->leases : 0;
}

bool Connection::TakeBack() {
  if (!owner_ || owner_->leases == 0) return true;
  (void)owner_->leaseOut("hand the connection back");
  owner_->retire();
  return false;
}

base::Result<Stmt> Connection::Prepare(std::string_view sql) {
  if (!IsOpen()) return base::Fail("database connection is closed");
  std::string key(sql);
  if (auto it = owner_->cache.find(key); it != owner_->cache.end()) {
    sqlite3_stmt* stmt = it->second;
    owner_->cache.erase(it);
    return Stmt(owner_.get(), stmt, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(owner_->db, key.c_str(), static_cast<int>(key.size() + 1), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(owner_->db, rc));
  if (stmt == nullptr) return base::Fail("empty sql statement");
  if (!onlyBlanks(tail)) {
    sqlite3_finalize(stmt);
    return base::Fail("sql text holds more than one statement");
  }
  return Stmt(owner_.get(), stmt, std::move(key));
}

base::Result<void> Connection::Exec(std::string_view script) {
  if (!owner_) return base::Fail("database connection is closed");
  TRY(owner_->beforeStatement());
  std::string text(script);
  int rc = sqlite3_exec(owner_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(owner_->failed(rc));
  return {};
}

std::int64_t Connection::Changes() const { return IsOpen() ? sqlite3_changes64(owner_->db) : 0; }

bool Connection::Autocommit() const { return IsOpen() && sqlite3_get_autocommit(owner_->db) != 0; }

sqlite3* Connection::Raw() const { return owner_ ? owner_->db : nullptr; }

base::Result<void> Connection::beginImmediate() {
  if (owner_ && owner_->tx != Owner::TxState::None)
    return base::Fail("a transaction is already open on this connection");
  TRY(Exec("BEGIN IMMEDIATE"));
  owner_->tx = Owner::TxState::Open;
  owner_->brokenCause.reset();
  return {};
}

base::Result<void> Connection::commit() {
  if (!IsOpen()) return base::Fail("database connection is closed");
  if (owner_->leases > 0) return base::Fail(owner_->leaseOut("commit"));
  if (owner_->tx == Owner::TxState::Open && sqlite3_get_autocommit(owner_->db) != 0) owner_->markBroken();
  if (owner_->tx == Owner::TxState::Broken) {
    base::Err e = owner_->brokenError();
    owner_->tx = Owner::TxState::None;  // nothing is left to roll back
    return base::Fail(e);
  }
  if (owner_->tx == Owner::TxState::None) return base::Fail("no transaction is open");
  int rc = sqlite3_exec(owner_->db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    base::Err e = SqliteError(owner_->db, rc);
    // A failed COMMIT may leave the transaction open (busy) for a rollback, or SQLite may have ended it.
    if (sqlite3_get_autocommit(owner_->db) != 0) owner_->tx = Owner::TxState::None;
    return base::Fail(e);
  }
  owner_->tx = Owner::TxState::None;
  return {};
}

base::Result<void> Connection::rollback() {
  if (!IsOpen() || owner_->tx == Owner::TxState::None) return {};
  if (owner_->leases > 0) return base::Fail(owner_->leaseOut("roll back"));
  bool active = sqlite3_get_autocommit(owner_->db) == 0;
  owner_->tx = Owner::TxState::None;
  owner_->brokenCause.reset();
  if (!active) return {};  // SQLite rolled it back already
  int rc = sqlite3_exec(owner_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(owner_->db, rc));
  return {};
}

bool Connection::txBroken() const {
  if (!IsOpen()) return false;
  if (owner_->tx == Owner::TxState::Open && sqlite3_get_autocommit(owner_->db) != 0) owner_->markBroken();
  return owner_->tx == Owner::TxState::Broken;
}

}  // namespace hub::store
