#pragma once
// The reference of every commit-bound figure: the rows one command wrote, read back from the file it wrote
// them to, written again by bare sqlite3 calls with the store's settings (WAL, synchronous FULL) and the
// store's statements, one transaction per command, into a file of their own that holds the store's schema.
// What a figure costs beyond it is the layers' own cost, not the disk's.

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "store/db.hpp"

namespace hub::bench {

// The rows of one command: its check's row, its operation, its remembered result; every command also sets
// the meta rows "lastSeq" and "lastCreatedAt", and one that opened its check the day's check counter.
struct CommandRows {
  std::string CheckID, Status, BusinessDate;
  std::int64_t Number = 0;
  std::optional<std::string> TableID;
  std::int64_t Version = 0;
  std::string UpdatedAt, CheckJSON;
  std::string OpType, OpCreatedAt, OpJSON;
  std::string DeviceID, UserID, Fingerprint, Response;
  bool Opened = false;  // each command makes a new check row (and sets the counter) rather than updating one

  std::size_t Bytes() const { return CheckJSON.size() + OpJSON.size() + Response.size(); }
};

namespace detail {

inline void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

inline std::string Text(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
}

inline void Bind(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

}  // namespace detail

// The rows of the last command stored in the file (read-only; the writer may still have it open).
inline CommandRows LastCommandRows(const std::string& path) {
  sqlite3* db = nullptr;
  detail::Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  CommandRows r;
  auto one = [&](const char* sql, const std::string* arg, auto&& take) {
    sqlite3_stmt* st = nullptr;
    detail::Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
    if (arg != nullptr) detail::Bind(st, 1, *arg);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      sqlite3_finalize(st);
      sqlite3_close(db);
      throw std::runtime_error(std::string("no row: ") + sql);
    }
    take(st);
    sqlite3_finalize(st);
  };
  one("SELECT device_id,user_id,type,fingerprint,response FROM commands ORDER BY rowid DESC LIMIT 1", nullptr,
      [&](sqlite3_stmt* st) {
        r.DeviceID = detail::Text(st, 0);
        r.UserID = detail::Text(st, 1);
        r.Opened = detail::Text(st, 2) == "CHECK_OPENED";
        r.Fingerprint = detail::Text(st, 3);
        r.Response = detail::Text(st, 4);
      });
  one("SELECT type,created_at,json,json_extract(json,'$.after.checks[0].id') FROM ops ORDER BY seq DESC "
      "LIMIT 1",
      nullptr, [&](sqlite3_stmt* st) {
        r.OpType = detail::Text(st, 0);
        r.OpCreatedAt = detail::Text(st, 1);
        r.OpJSON = detail::Text(st, 2);
        r.CheckID = detail::Text(st, 3);
      });
  one("SELECT status,business_date,number,table_id,version,updated_at,json FROM checks WHERE id=?",
      &r.CheckID, [&](sqlite3_stmt* st) {
        r.Status = detail::Text(st, 0);
        r.BusinessDate = detail::Text(st, 1);
        r.Number = sqlite3_column_int64(st, 2);
        if (sqlite3_column_type(st, 3) != SQLITE_NULL) r.TableID = detail::Text(st, 3);
        r.Version = sqlite3_column_int64(st, 4);
        r.UpdatedAt = detail::Text(st, 5);
        r.CheckJSON = detail::Text(st, 6);
      });
  sqlite3_close(db);
  return r;
}

class RawWriter {
 public:
  // Gives the file the store's schema when it has none, then opens it as the store's writer is opened.
  RawWriter(const std::string& path, CommandRows rows) : rows_(std::move(rows)) {
    {
      auto schema = store::DB::Open(path);
      if (!schema) throw std::runtime_error(schema.error().text());
      (void)(*schema)->Close();
    }
    detail::Check(sqlite3_open(path.c_str(), &db_), db_, "open");
    detail::Check(sqlite3_exec(db_,
                               "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                               "PRAGMA foreign_keys=ON; PRAGMA cache_size=-2048",
                               nullptr, nullptr, nullptr),
                  db_, "pragmas");
    prepare(begin_, "BEGIN IMMEDIATE");
    prepare(commit_, "COMMIT");
    // The store's own statements (src/store/tx_writes.cpp, src/store/rows.hpp): a check whose key columns
    // stay gets only its changing ones set, any other the whole upsert.
    prepare(checkBody_,
            "UPDATE checks SET version=?, updated_at=?, json=? "
            "WHERE id=? AND status=? AND business_date=? AND number=? AND table_id IS ?");
    prepare(check_,
            "INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) "
            "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET status=excluded.status, "
            "business_date=excluded.business_date, number=excluded.number, table_id=excluded.table_id, "
            "version=excluded.version, updated_at=excluded.updated_at, json=excluded.json");
    prepare(op_, "INSERT INTO ops (seq,op_id,type,created_at,json,pushed) VALUES (?,?,?,?,?,0)");
    prepare(command_,
            "INSERT INTO commands (command_id,device_id,user_id,type,fingerprint,response,created_at) "
            "VALUES (?,?,?,?,?,?,?)");
    prepare(meta_,
            "INSERT INTO meta (key,value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    prepare(counter_,
            "INSERT INTO counters (business_date,last_check_number) VALUES (?,?) "
            "ON CONFLICT(business_date) DO UPDATE SET last_check_number=excluded.last_check_number");
    sqlite3_stmt* max = nullptr;
    prepare(max, "SELECT COALESCE(MAX(seq),0) FROM ops");
    sqlite3_step(max);
    seq_ = sqlite3_column_int64(max, 0);
    sqlite3_finalize(max);
  }
  ~RawWriter() {
    for (sqlite3_stmt* st : {begin_, commit_, checkBody_, check_, op_, command_, meta_, counter_})
      sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  std::size_t Bytes() const { return rows_.Bytes(); }

  // One command's transaction: BEGIN IMMEDIATE, the rows, COMMIT.
  void Commit() {
    ++seq_;
    seqText_ = std::to_string(seq_);
    opID_ = fmt::format("0190a1b2-0000-7000-8000-{:012d}", seq_);
    commandID_ = fmt::format("0190a1b2-0000-7000-9000-{:012d}", seq_);
    if (rows_.Opened) rows_.CheckID = fmt::format("0190a1b2-0000-7000-a000-{:012d}", seq_);
    step(begin_, "begin");
    const std::int64_t number = rows_.Opened ? seq_ : rows_.Number;
    sqlite3_bind_int64(checkBody_, 1, rows_.Version + seq_);
    detail::Bind(checkBody_, 2, rows_.UpdatedAt);
    detail::Bind(checkBody_, 3, rows_.CheckJSON);
    detail::Bind(checkBody_, 4, rows_.CheckID);
    detail::Bind(checkBody_, 5, rows_.Status);
    detail::Bind(checkBody_, 6, rows_.BusinessDate);
    sqlite3_bind_int64(checkBody_, 7, number);
    bindTable(checkBody_, 8);
    step(checkBody_, "check");
    if (sqlite3_changes(db_) == 0) {
      detail::Bind(check_, 1, rows_.CheckID);
      detail::Bind(check_, 2, rows_.Status);
      detail::Bind(check_, 3, rows_.BusinessDate);
      sqlite3_bind_int64(check_, 4, number);
      bindTable(check_, 5);
      sqlite3_bind_int64(check_, 6, rows_.Version + seq_);
      detail::Bind(check_, 7, rows_.UpdatedAt);
      detail::Bind(check_, 8, rows_.CheckJSON);
      step(check_, "check");
    }
    sqlite3_bind_int64(op_, 1, seq_);
    detail::Bind(op_, 2, opID_);
    detail::Bind(op_, 3, rows_.OpType);
    detail::Bind(op_, 4, rows_.OpCreatedAt);
    detail::Bind(op_, 5, rows_.OpJSON);
    step(op_, "op");
    detail::Bind(command_, 1, commandID_);
    detail::Bind(command_, 2, rows_.DeviceID);
    detail::Bind(command_, 3, rows_.UserID);
    detail::Bind(command_, 4, rows_.OpType);
    detail::Bind(command_, 5, rows_.Fingerprint);
    detail::Bind(command_, 6, rows_.Response);
    detail::Bind(command_, 7, rows_.OpCreatedAt);
    step(command_, "command");
    if (rows_.Opened) {
      detail::Bind(counter_, 1, rows_.BusinessDate);
      sqlite3_bind_int64(counter_, 2, seq_);
      step(counter_, "counter");
    }
    sqlite3_bind_text(meta_, 1, "lastSeq", -1, SQLITE_STATIC);
    detail::Bind(meta_, 2, seqText_);
    step(meta_, "meta");
    sqlite3_bind_text(meta_, 1, "lastCreatedAt", -1, SQLITE_STATIC);
    detail::Bind(meta_, 2, rows_.OpCreatedAt);
    step(meta_, "meta");
    step(commit_, "commit");
  }

 private:
  void bindTable(sqlite3_stmt* st, int i) {
    if (rows_.TableID) {
      detail::Bind(st, i, *rows_.TableID);
    } else {
      sqlite3_bind_null(st, i);
    }
  }
  void prepare(sqlite3_stmt*& st, const char* sql) {
    detail::Check(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), db_, sql);
  }
  void step(sqlite3_stmt* st, const char* what) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      detail::Check(rc, db_, what);
      throw std::runtime_error(fmt::format("{}: step gave {}", what, rc));
    }
  }

  CommandRows rows_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *checkBody_ = nullptr, *check_ = nullptr, *op_ = nullptr,
               *command_ = nullptr, *meta_ = nullptr, *counter_ = nullptr;
  std::int64_t seq_ = 0;
  std::string seqText_, opID_, commandID_;
};

}  // namespace hub::bench
