// Commits of one command's unit of work: its operation (about 2 KB of JSON with the check's after-state), the
// check row and the remembered command, in one transaction on a file in WAL mode with synchronous FULL.
// BM_StoreTx goes through Tx; beside it, in alternating repetitions on files of their own in one folder (each
// warmed first), bare sqlite3 calls write the same rows with the same settings. Both build the operation's
// JSON inside the loop (the Tx run also encodes the check there, as the raw run does by hand), so the
// difference is the layer's own cost. tx_us and raw_us are the medians per commit, time_vs_raw the ratio of
// each repetition with its range. Every commit waits for the disk, so the figures belong to the disk under
// the temporary folder (set TMPDIR to measure another).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/bench_folder.hpp"
#include "common/rotation.hpp"
#include "domain/ops.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace {

using namespace hub;

using bench::Folder;

// A check of a table of two: two fired lines.
domain::Check SampleCheck() {
  // Every call returns the same check, so the rows of both sides match byte for byte apart from
  // what SampleUnit derives from the sequence number. WaiterUserID and TableID must stay set,
  // because the code below dereferences both without testing them.
  domain::Check c;
  c.ID = "0b6f3d4e-6a4f-4f8e-9d0c-3d3c2b1a0f9e";
  c.RestaurantID = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
  c.HubID = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
  c.HubEpoch = 3;
  c.Number = 42;
  c.BusinessDate = "2024-03-01";
  c.OrderType = "DINE_IN";
  c.TableID = "masa-12";
  c.TableName = "Masa 12";
  c.AreaName = "Bahçe";
  c.GuestCount = 4;
  c.WaiterUserID = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  c.WaiterName = "Ayşe Yılmaz";
  c.Status = "OPEN";
  c.OpenedAt = "2024-03-01T18:02:11.123Z";
  c.OpenedByUserID = *c.WaiterUserID;
  for (int i = 0; i < 2; ++i) {
    domain::CheckLine l;
    l.ID = fmt::format("7c6b5a49-3827-4615-9e8d-7c6b5a4938{:02d}", i);
    l.ProductID = fmt::format("urun-{}", i);
    l.Name = i % 2 == 0 ? "Izgara köfte" : "Ayran";
    l.Category = i % 2 == 0 ? "Ana yemek" : "İçecek";
    l.UnitBasePriceKurus = 32000 + 500 * i;
    l.UnitPriceKurus = l.UnitBasePriceKurus;
    l.Quantity = 1 + i % 3;
    l.VatRatePercent = 10;
    l.StationID = "mutfak";
    l.SendState = "FIRED";
    l.KitchenStatus = "PREPARING";
    l.AddedAt = "2024-03-01T18:05:00.000Z";
    l.AddedByUserID = c.OpenedByUserID;
    l.AddedDeviceID = "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6";
    c.Lines.push_back(std::move(l));
  }
  c.Version = 7;
  c.UpdatedAt = "2024-03-01T18:20:00.000Z";
  return c;
}

// What one commit writes: the check as a record, and the operation and the command's response
// already encoded as JSON. The check itself is encoded later, by each side in its own way.
struct Unit {
  domain::Check check;
  std::string opJSON, response;
};

// The sequence number makes the operation and command rows new in each commit, while the check
// keeps its ID and is rewritten in place with a higher version. For seq 7 the ids are op-7 and
// cmd-7 and the check has version 7.
Unit SampleUnit(std::int64_t seq) {
  Unit u{SampleCheck(), {}, {}};
  u.check.Version = seq;
  domain::Op op;
  op.OpID = fmt::format("op-{}", seq);
  op.Type = "CHECK_LINES_ADDED";
  op.SchemaVersion = 1;
  op.RestaurantID = u.check.RestaurantID;
  op.HubID = u.check.HubID;
  op.HubEpoch = 3;
  op.Seq = seq;
  op.CommandID = fmt::format("cmd-{}", seq);
  op.CreatedAt = u.check.UpdatedAt;
  op.ActorUserID = u.check.WaiterUserID;
  op.DeviceID = "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6";
  op.BusinessDate = u.check.BusinessDate;
  op.Payload = json::RawJSON(R"({"checkId":"0b6f3d4e-6a4f-4f8e-9d0c-3d3c2b1a0f9e","lines":[]})");
  // A copy is taken here, so the version has to be set on the check before this line for the
  // operation's after-state to agree with the check row.
  op.After.Checks.push_back(u.check);
  u.opJSON = json::Write(op);
  // The doubled braces are format escapes for literal ones: seq 7 gives {"seq":7,"opId":"op-7"}.
  u.response = fmt::format(R"({{"seq":{},"opId":"op-{}"}})", seq, seq);
  return u;
}

// Accepts the three codes that mean success for exec, prepare or step and throws on the rest. The
// message is taken from the connection, which holds only its latest error, so call this directly
// after the SQLite call it checks.
void Must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

// The rows through bare sqlite3 calls.
class RawSide {
 public:
  explicit RawSide(const std::string& path) {
    {
      // The store creates the tables, so both sides write to the same schema and indexes. The
      // inner scope ends the store's connection before the bare one opens the file.
      auto schema = store::DB::Open(path);  // the schema, then close
      if (!schema) throw std::runtime_error(schema.error().text());
      (void)(*schema)->Close();
    }
    Must(sqlite3_open(path.c_str(), &db_), db_, "open");
    // WAL mode is kept in the file, but the other settings belong to a connection and have to be
    // given again on this one. A negative cache_size counts KiB, so -2048 is a page cache of 2
    // MiB.
    Must(sqlite3_exec(db_,
                      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                      "PRAGMA busy_timeout=5000; PRAGMA cache_size=-2048",
                      nullptr, nullptr, nullptr),
         db_, "pragmas");
    // The four statements are prepared once and reused by each commit, so parsing SQL is not part
    // of the measured time.
    Must(sqlite3_prepare_v2(db_,
                            "INSERT INTO ops (seq,op_id,type,created_at,json,pushed) VALUES (?,?,?,?,?,0)",
                            -1, &op_, nullptr),
         db_, "prepare");
    // As the store writes a check: its changing columns alone while the key columns stay, else the upsert.
    Must(sqlite3_prepare_v2(db_,
                            "UPDATE checks SET version=?, updated_at=?, json=? WHERE id=? AND status=? AND "
                            "business_date=? AND number=? AND table_id IS ?",
                            -1, &body_, nullptr),
         db_, "prepare");
    Must(sqlite3_prepare_v2(
             db_,
             "INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) "
             "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET status=excluded.status, "
             "business_date=excluded.business_date, number=excluded.number, "
             "table_id=excluded.table_id, version=excluded.version, updated_at=excluded.updated_at, "
             "json=excluded.json",
             -1, &chk_, nullptr),
         db_, "prepare");
    Must(sqlite3_prepare_v2(
             db_,
             "INSERT INTO commands (command_id,device_id,user_id,type,fingerprint,response,created_at) "
             "VALUES (?,?,?,?,?,?,?)",
             -1, &cmd_, nullptr),
         db_, "prepare");
  }
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one is still
  // open.
  ~RawSide() {
    sqlite3_finalize(op_);
    sqlite3_finalize(body_);
    sqlite3_finalize(chk_);
    sqlite3_finalize(cmd_);
    sqlite3_close(db_);
  }

  // Writes one unit of work in a transaction and returns the size of the operation's JSON. The
  // counter starts at 0 and is raised first, so the first commit has sequence 1, as on the Tx
  // side, and the same number of calls leaves the same rows in both files.
  std::size_t Commit() {
    const std::int64_t seq = ++seq_;
    Unit u = SampleUnit(seq);
    const std::string checkJSON = json::Write(u.check);
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind. Several callers pass a
    // temporary string that is gone before the statement is stepped, so a static binding would
    // leave SQLite reading freed memory.
    auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
      sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // IMMEDIATE takes the write lock at once instead of at the first insert.
    Must(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_, "begin");
    sqlite3_bind_int64(op_, 1, seq);
    text(op_, 2, fmt::format("op-{}", seq));
    text(op_, 3, "CHECK_LINES_ADDED");
    text(op_, 4, u.check.UpdatedAt);
    text(op_, 5, u.opJSON);
    Must(sqlite3_step(op_), db_, "op");
    // A stepped statement must be reset before it can be bound again, otherwise the binds of the
    // next commit fail with SQLITE_MISUSE. Reset keeps the old bindings, and each commit
    // overwrites all of them.
    sqlite3_reset(op_);
    sqlite3_bind_int64(body_, 1, u.check.Version);
    text(body_, 2, u.check.UpdatedAt);
    text(body_, 3, checkJSON);
    text(body_, 4, u.check.ID);
    text(body_, 5, u.check.Status);
    text(body_, 6, u.check.BusinessDate);
    sqlite3_bind_int64(body_, 7, u.check.Number);
    text(body_, 8, *u.check.TableID);
    Must(sqlite3_step(body_), db_, "check");
    sqlite3_reset(body_);
    // The count belongs to the latest completed write on the connection, so it has to be read
    // before another statement runs. In the first commit the table is empty, the update touches 0
    // rows and the upsert inserts the check; afterwards the key columns stay the same and the
    // update alone finds its row. That single insert falls into the warm-up.
    if (sqlite3_changes(db_) == 0) {
      text(chk_, 1, u.check.ID);
      text(chk_, 2, u.check.Status);
      text(chk_, 3, u.check.BusinessDate);
      sqlite3_bind_int64(chk_, 4, u.check.Number);
      text(chk_, 5, *u.check.TableID);
      sqlite3_bind_int64(chk_, 6, u.check.Version);
      text(chk_, 7, u.check.UpdatedAt);
      text(chk_, 8, checkJSON);
      Must(sqlite3_step(chk_), db_, "check");
      sqlite3_reset(chk_);
    }
    text(cmd_, 1, fmt::format("cmd-{}", seq));
    text(cmd_, 2, "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
    text(cmd_, 3, *u.check.WaiterUserID);
    text(cmd_, 4, "CHECK_ADD_LINES");
    text(cmd_, 5, "fp");
    text(cmd_, 6, u.response);
    text(cmd_, 7, u.check.UpdatedAt);
    Must(sqlite3_step(cmd_), db_, "command");
    sqlite3_reset(cmd_);
    Must(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    return u.opJSON.size();
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt *op_ = nullptr, *body_ = nullptr, *chk_ = nullptr, *cmd_ = nullptr;
  std::int64_t seq_ = 0;
};

// The rows through the store's Tx.
class TxSide {
 public:
  explicit TxSide(const std::string& path) {
    auto opened = store::DB::Open(path);
    if (!opened) throw std::runtime_error(opened.error().text());
    db_ = std::move(*opened);
  }
  // A destructor has no way to report a failed close, so the result is dropped.
  ~TxSide() { (void)db_->Close(); }

  std::size_t Commit() {
    const std::int64_t seq = ++seq_;
    Unit u = SampleUnit(seq);
    // The lambda gives TRY a function returning a Result to leave from. The first step that fails
    // skips the remaining ones and the commit, and the error is then thrown, which ends the run as
    // Must does on the raw side.
    auto r = [&]() -> base::Result<void> {
      auto tx = TRY(db_->Begin());
      TRY(tx.InsertOp(seq, fmt::format("op-{}", seq), "CHECK_LINES_ADDED", u.check.UpdatedAt, u.opJSON));
      TRY(tx.UpsertCheck(u.check));
      TRY(tx.InsertCommand(fmt::format("cmd-{}", seq), "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6",
                           *u.check.WaiterUserID, "CHECK_ADD_LINES", "fp", u.response, u.check.UpdatedAt));
      return tx.Commit();
    }();
    if (!r) throw std::runtime_error(r.error().text());
    return u.opJSON.size();
  }

 private:
  std::unique_ptr<store::DB> db_;
  std::int64_t seq_ = 0;
};

// Each side first makes 50 commits that are not counted, then each of the 11 rounds times batches
// of 100, which averages out the spread of single disk waits.
constexpr int kWarmCommits = 50;
constexpr int kPerRound = 100;
constexpr int kRounds = 11;

// Times the whole batch with one pair of clock reads and divides: 25,000 us over 100 commits is
// 250 us. The count must be above zero. The bytes argument is left with the size from the last
// commit.
template <class Side>
double UsPerCommit(Side& side, int count, std::size_t& bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) bytes = side.Commit();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / count;
}

void BM_StoreTx(benchmark::State& state) {
  Folder dir;
  TxSide tx((dir.path / "tx.db").string());
  RawSide raw((dir.path / "raw.db").string());
  std::size_t bytes = 0;
  // The returned times are discarded. These runs put the first check insert and the early growth
  // of the files outside the measurement.
  UsPerCommit(tx, kWarmCommits, bytes);
  UsPerCommit(raw, kWarmCommits, bytes);
  bench::Rotation rot(2);
  for (auto _ : state) {
    double txUs = 0;
    // The order of the list fixes the indexes used below: 0 is Tx and 1 is raw. The Tx lambda also
    // keeps its figure in txUs, since the iteration time needs it after the run.
    rot.Run({[&] { return txUs = UsPerCommit(tx, kPerRound, bytes); },
             [&] { return UsPerCommit(raw, kPerRound, bytes); }});
    // The library expects seconds for the whole round: 250 us per commit gives 250 * 100 / 1e6 =
    // 0.025 s. Only the Tx side counts as the benchmark's own time; the raw side shows up in the
    // counters alone.
    state.SetIterationTime(txUs * kPerRound / 1e6);
  }
  state.counters["tx_us"] = rot.Of(0).Median;
  state.counters["raw_us"] = rot.Of(1).Median;
  bench::SetSpread(state, "time_vs_raw", rot.RatioOf(0, 1));
  state.counters["op_bytes"] = static_cast<double>(bytes);
  bench::NoteLoad(state);
  std::printf("store commit: Tx %.0f us, raw SQLite %.0f us, Tx/raw %.3f (%.3f to %.3f over %zu rounds)\n",
              rot.Of(0).Median, rot.Of(1).Median, rot.RatioOf(0, 1).Median, rot.RatioOf(0, 1).Min,
              rot.RatioOf(0, 1).Max, rot.Repetitions());
}
// Manual time makes the library report what SetIterationTime was given instead of the loop's
// duration, which includes the raw side. The fixed iteration count makes one iteration one round.
BENCHMARK(BM_StoreTx)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
