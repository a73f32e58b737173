// Commits per second of one command's unit of work: its operation (about 2 KB of JSON with the check's
// after-state), the check row and the remembered command, in one transaction on a file in WAL mode with
// synchronous FULL. BM_RawSQLite writes the same rows through bare sqlite3 calls with the same settings;
// BM_StoreTx goes through Tx. Run together, BM_StoreTx reports its rate as a share of the raw one (vs_raw),
// and a final line repeats both figures. Both build the operation's JSON inside the loop (the Tx run also
// encodes the check there, as the raw run does by hand), so the difference is the layer's own cost. Every commit waits for the disk, so the figures belong to the disk
// under the temporary folder (set TMPDIR to measure another).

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
#include "domain/ops.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace {

using namespace hub;

using bench::Folder;

// A check of a table of two: two fired lines.
domain::Check SampleCheck() {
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

struct Unit {
  domain::Check check;
  std::string opJSON, response;
};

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
  op.After.Checks.push_back(u.check);
  u.opJSON = json::Write(op);
  u.response = fmt::format(R"({{"seq":{},"opId":"op-{}"}})", seq, seq);
  return u;
}

double gRawRate = 0;  // commits per second of the raw run, for the comparison
double gTxRate = 0;

double Rate(std::int64_t commits, std::chrono::steady_clock::duration d) {
  return static_cast<double>(commits) / std::chrono::duration<double>(d).count();
}

void Must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

void BM_RawSQLite(benchmark::State& state) {
  Folder dir;
  {
    auto db = store::DB::Open((dir.path / "rir-odazazedov.db").string());  // the schema, then close
    if (!db) {
      state.SkipWithError(db.error().text().c_str());
      return;
    }
    (void)(*db)->Close();
  }
  sqlite3* db = nullptr;
  Must(sqlite3_open((dir.path / "rir-odazazedov.db").c_str(), &db), db, "open");
  Must(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                        "PRAGMA busy_timeout=5000; PRAGMA cache_size=-2048",
                    nullptr, nullptr, nullptr),
       db, "pragmas");
  sqlite3_stmt *op = nullptr, *chk = nullptr, *cmd = nullptr;
  Must(sqlite3_prepare_v2(db, "INSERT INTO ops (seq,op_id,type,created_at,json,pushed) VALUES (?,?,?,?,?,0)", -1,
                          &op, nullptr),
       db, "prepare");
  Must(sqlite3_prepare_v2(db,
                          "INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) "
                          "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET status=excluded.status, "
                          "business_date=excluded.business_date, number=excluded.number, "
                          "table_id=excluded.table_id, version=excluded.version, updated_at=excluded.updated_at, "
                          "json=excluded.json",
                          -1, &chk, nullptr),
       db, "prepare");
  Must(sqlite3_prepare_v2(db,
                          "INSERT INTO commands (command_id,device_id,user_id,type,fingerprint,response,created_at) "
                          "VALUES (?,?,?,?,?,?,?)",
                          -1, &cmd, nullptr),
       db, "prepare");
  auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };

  std::int64_t seq = 0;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Unit u = SampleUnit(++seq);
    const std::string checkJSON = json::Write(u.check);
    bytes = u.opJSON.size();
    Must(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_bind_int64(op, 1, seq);
    text(op, 2, fmt::format("op-{}", seq));
    text(op, 3, "CHECK_LINES_ADDED");
    text(op, 4, u.check.UpdatedAt);
    text(op, 5, u.opJSON);
    Must(sqlite3_step(op), db, "op");
    sqlite3_reset(op);
    text(chk, 1, u.check.ID);
    text(chk, 2, u.check.Status);
    text(chk, 3, u.check.BusinessDate);
    sqlite3_bind_int64(chk, 4, u.check.Number);
    text(chk, 5, *u.check.TableID);
    sqlite3_bind_int64(chk, 6, u.check.Version);
    text(chk, 7, u.check.UpdatedAt);
    text(chk, 8, checkJSON);
    Must(sqlite3_step(chk), db, "check");
    sqlite3_reset(chk);
    text(cmd, 1, fmt::format("cmd-{}", seq));
    text(cmd, 2, "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6");
    text(cmd, 3, *u.check.WaiterUserID);
    text(cmd, 4, "CHECK_ADD_LINES");
    text(cmd, 5, "fp");
    text(cmd, 6, u.response);
    text(cmd, 7, u.check.UpdatedAt);
    Must(sqlite3_step(cmd), db, "command");
    sqlite3_reset(cmd);
    Must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  gRawRate = Rate(state.iterations(), std::chrono::steady_clock::now() - start);
  state.SetItemsProcessed(state.iterations());
  state.counters["op_bytes"] = static_cast<double>(bytes);
  sqlite3_finalize(op);
  sqlite3_finalize(chk);
  sqlite3_finalize(cmd);
  sqlite3_close(db);
}

void BM_StoreTx(benchmark::State& state) {
  Folder dir;
  auto opened = store::DB::Open((dir.path / "rir-odazazedov.db").string());
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto& db = **opened;
  std::int64_t seq = 0;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Unit u = SampleUnit(++seq);
    bytes = u.opJSON.size();
    auto r = [&]() -> base::Result<void> {
      auto tx = TRY(db.Begin());
      TRY(tx.InsertOp(seq, fmt::format("op-{}", seq), "CHECK_LINES_ADDED", u.check.UpdatedAt, u.opJSON));
      TRY(tx.UpsertCheck(u.check));
      TRY(tx.InsertCommand(fmt::format("cmd-{}", seq), "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6",
                           *u.check.WaiterUserID, "CHECK_ADD_LINES", "fp", u.response, u.check.UpdatedAt));
      return tx.Commit();
    }();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  gTxRate = Rate(state.iterations(), std::chrono::steady_clock::now() - start);
  state.SetItemsProcessed(state.iterations());
  state.counters["op_bytes"] = static_cast<double>(bytes);
  if (gRawRate > 0) state.counters["vs_raw"] = gTxRate / gRawRate;
  (void)db.Close();
}

// The raw run first, so the Tx run can compare itself with it.
BENCHMARK(BM_RawSQLite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreTx)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The comparison once more after the table.
struct Summary {
  ~Summary() {
    if (gRawRate > 0 && gTxRate > 0) {
      std::printf("store commits/s: Tx %.0f, raw SQLite %.0f, Tx/raw %.3f\n", gTxRate, gRawRate, gTxRate / gRawRate);
    }
  }
} gSummary;

}  // namespace
