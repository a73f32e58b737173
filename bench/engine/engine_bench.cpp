// The order engine on a real file with the store's own settings (WAL, synchronous FULL), each figure beside
// its reference measured in the same run:
//
//   BM_RawCommit            raw SQLite single-row commits with the same settings (the disk's commit rate)
//   BM_StoreCommit/L        the store's commit of the rows one details update on an L-line check writes (the
//                           check, the operation, the remembered command, the log's bookkeeping), no engine
//   BM_ExecuteSmall/N       "CHECK_DETAILS_UPDATED" on a 5-line check from N threads; vs_raw and vs_store
//                           against the above
//   BM_Execute500           the same on a 500-line check; lock_us_apart_from_commit = its time minus the
//   store's
//                           commit of the same rows
//   BM_Replay               a stored command sent again; beside it BM_RawCommandRead, the bare row read
//   BM_Publish64            one event to 64 subscribers whose readers take every event; p50/p99 per publish;
//                           BM_Append64 the bare reference: 64 locked deque appends
//   BM_Open                 Open over 100,000 operations and 100 open checks; BM_RawOpen reads the same rows
//   BM_Read…                the terminals' reads beside a command rate (see "reads beside commands" below)
//   BM_Subscribe4000 …      subscribing 4,000 operations behind (see "subscribing far behind" below)
//
// Every commit waits for the disk, so the figures belong to the disk under the temporary folder (set TMPDIR).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "common/bench_folder.hpp"
#include "common/ready_hub.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "engine/engine.hpp"
#include "engine/fingerprint.hpp"
#include "engine/subscriptions.hpp"
#include "hubtest/engine_probe.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;

using bench::Folder;

constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
constexpr std::string_view kHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
constexpr std::string_view kProduct = "urun-ayran";

domain::MasterData Menu() {
  domain::MasterData m = bench::EmptyRestaurant(kRestaurant);
  m.Products = {domain::MenuProduct{.ID = std::string(kProduct),
                                    .Name = "Ayran",
                                    .Category = "İçecek",
                                    .PriceKurus = 4500,
                                    .Active = true}};
  return m;
}

// A READY hub on the file, as a claim and the first master data leave it.
void SeedReady(const std::string& path) {
  bench::SeedReady(path, kHub, Menu());
}

domain::Actor Waiter(int i) {
  domain::Actor a;
  a.UserID = fmt::format("f0000000-0000-4000-8000-{:012d}", i);
  a.FullName = "Garson";
  a.DeviceID = fmt::format("cihaz-{}", i);
  a.Role = std::string(domain::kRoleWaiter);
  a.Perms = domain::PermissionsOf(a.Role, {});
  return a;
}

std::unique_ptr<engine::Engine> OpenEngine(const std::string& path) {
  engine::Options o;
  o.DBPath = path;
  auto e = engine::Engine::Open(std::move(o));
  if (!e) throw std::runtime_error(e.error().text());
  return std::move(*e);
}

void Must(const base::Result<domain::CommandResult>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}

domain::Command Command(std::string_view type, std::string payload) {
  domain::Command c;
  c.CommandID = ids::NewV7();
  c.Type = std::string(type);
  c.Payload = json::RawJSON(std::move(payload));
  return c;
}

// Opens a check with n lines; its id.
std::string CheckWithLines(engine::Engine& e, const domain::Actor& a, std::size_t n) {
  const std::string id = ids::NewV7();
  Must(e.Execute(
      {}, a,
      Command("CHECK_OPENED",
              fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", id))));
  for (std::size_t done = 0; done < n;) {
    std::string lines;
    const std::size_t batch = std::min<std::size_t>(50, n - done);
    for (std::size_t i = 0; i < batch; ++i) {
      lines += fmt::format(R"({}{{"lineId":"{}","productId":"{}","quantity":1,"optionIds":[],"hold":false}})",
                           i ? "," : "", ids::NewV7(), kProduct);
    }
    Must(e.Execute(
        {}, a, Command("CHECK_LINES_ADDED", fmt::format(R"({{"checkId":"{}","lines":[{}]}})", id, lines))));
    done += batch;
  }
  return id;
}

std::string Details(const std::string& check, std::int64_t n) {
  return fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, n % 99);
}

// ---- the raw reference: single-row commits with the store's settings ----

double gRawRate = 0;

void BM_RawCommit(benchmark::State& state) {
  Folder dir;
  {
    auto db = store::DB::Open(dir.file());
    if (!db) return state.SkipWithError(db.error().text().c_str());
    (void)(*db)->Close();
  }
  sqlite3* db = nullptr;
  sqlite3_open(dir.file().c_str(), &db);
  sqlite3_exec(
      db,
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; "
      "PRAGMA cache_size=-2048",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db, "INSERT INTO meta (key,value) VALUES ('n',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      -1, &st, nullptr);
  std::int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(st, 1, ++n);
    if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return state.SkipWithError("commit");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gRawRate = static_cast<double>(state.iterations()) / secs;
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// ---- the store's commit of one command's rows, without the engine ----

// The rows a details update on a check of `lines` lines writes, as the engine stored them.
struct CommandRows {
  domain::Check Check;
  std::string CheckJSON, OpJSON, Response;
};

std::string Column(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  if (out.empty()) throw std::runtime_error(std::string("no row: ") + sql);
  return out;
}

CommandRows RowsOfDetailsUpdate(std::size_t lines) {
  Folder dir;
  SeedReady(dir.file());
  {
    auto e = OpenEngine(dir.file());
    const domain::Actor a = Waiter(1);
    const std::string check = CheckWithLines(*e, a, lines);
    Must(e->Execute({}, a, Command("CHECK_DETAILS_UPDATED", Details(check, 1))));
    (void)e->Close();
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(dir.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  CommandRows r;
  r.OpJSON = Column(db, "SELECT json FROM ops ORDER BY seq DESC LIMIT 1");
  r.CheckJSON = Column(db, "SELECT json FROM checks LIMIT 1");
  r.Response = Column(db, "SELECT response FROM commands ORDER BY rowid DESC LIMIT 1");
  sqlite3_close(db);
  if (!json::DecodeLenient(r.CheckJSON, r.Check)) throw std::runtime_error("check row");
  return r;
}

std::map<std::int64_t, double> gStoreCommitUs;  // by line count

void BM_StoreCommit(benchmark::State& state) {
  const CommandRows rows = RowsOfDetailsUpdate(static_cast<std::size_t>(state.range(0)));
  Folder dir;
  SeedReady(dir.file());
  auto db = store::DB::Open(dir.file());
  if (!db) return state.SkipWithError(db.error().text().c_str());
  const std::string created = domain::FormatInstant(std::chrono::system_clock::now());
  std::int64_t seq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tx = (*db)->Begin();
    ++seq;
    const bool ok = tx && tx->UpsertCheck(rows.Check, rows.CheckJSON) &&
                    tx->InsertOp(seq, ids::NewV7(), "CHECK_DETAILS_UPDATED", created, rows.OpJSON) &&
                    tx->InsertCommand(ids::NewV7(), "cihaz-1", "kullanici-1", "CHECK_DETAILS_UPDATED",
                                      "parmak-izi", rows.Response, created) &&
                    tx->SetMeta("lastSeq", std::to_string(seq)) && tx->SetMeta("lastCreatedAt", created) &&
                    tx->Commit();
    if (!ok) return state.SkipWithError("store commit");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gStoreCommitUs[state.range(0)] = secs * 1e6 / static_cast<double>(state.iterations());
  state.counters["bytes"] =
      static_cast<double>(rows.CheckJSON.size() + rows.OpJSON.size() + rows.Response.size());
  (void)(*db)->Close();
}

// ---- Execute of a small command from N threads ----

struct Shared {
  Folder dir;
  std::unique_ptr<engine::Engine> e;
};
Shared* gSmall = nullptr;

// One engine for every thread count, made on first use.
engine::Engine& SmallEngine() {
  static engine::Engine& e = []() -> engine::Engine& {
    gSmall = new Shared;
    SeedReady(gSmall->dir.file());
    gSmall->e = OpenEngine(gSmall->dir.file());
    return *gSmall->e;
  }();
  return e;
}

void BM_ExecuteSmall(benchmark::State& state) {
  engine::Engine& e = SmallEngine();
  const domain::Actor a = Waiter(100 * state.threads() + state.thread_index());
  const std::string check = CheckWithLines(e, a, 5);
  std::int64_t n = 0;
  for (auto _ : state) Must(e.Execute({}, a, Command("CHECK_DETAILS_UPDATED", Details(check, ++n))));
  state.SetItemsProcessed(state.iterations());
  // Summed over the threads and divided by the real time: the engine's command rate over the raw commit rate.
  if (gRawRate > 0) {
    state.counters["vs_raw"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / gRawRate, benchmark::Counter::kIsRate);
  }
  if (const auto it = gStoreCommitUs.find(5); it != gStoreCommitUs.end()) {
    state.counters["vs_store"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * it->second / 1e6, benchmark::Counter::kIsRate);
  }
}

// ---- a command on a 500-line check ----

void BM_Execute500(benchmark::State& state) {
  Folder dir;
  SeedReady(dir.file());
  auto e = OpenEngine(dir.file());
  const domain::Actor a = Waiter(1);
  const std::string check = CheckWithLines(*e, a, 500);
  std::int64_t n = 0;
  double fingerprintUs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const domain::Command c = Command("CHECK_DETAILS_UPDATED", Details(check, ++n));
    const auto f0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine::Fingerprint(c, a));
    fingerprintUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - f0).count();
    Must(e->Execute({}, a, c));
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      state.iterations();
  const double fp = fingerprintUs / static_cast<double>(state.iterations());
  // Execute = fingerprint (outside the lock, and once more here) + the time under the lock, which holds the
  // store's commit of the same rows.
  const double store = gStoreCommitUs.contains(500) ? gStoreCommitUs[500] : 0;
  state.counters["execute_us"] = us - fp;
  state.counters["store_commit_us"] = store;
  state.counters["lock_us_apart_from_commit"] = us - 2 * fp - store;
  std::printf(
      "500-line check: Execute %.0f us, the store's commit of its rows %.0f us, engine lock apart from the "
      "commit %.0f us\n",
      us - fp, store, us - 2 * fp - store);
  (void)e->Close();
}

// ---- replay ----

void BM_Replay(benchmark::State& state) {
  Folder dir;
  SeedReady(dir.file());
  auto e = OpenEngine(dir.file());
  const domain::Actor a = Waiter(1);
  const std::string check = CheckWithLines(*e, a, 5);
  const domain::Command c = Command("CHECK_DETAILS_UPDATED", Details(check, 3));
  Must(e->Execute({}, a, c));
  for (auto _ : state) {
    auto r = e->Execute({}, a, c);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r->Seq);
  }
  (void)e->Close();
}

void BM_RawCommandRead(benchmark::State& state) {
  Folder dir;
  SeedReady(dir.file());
  std::string id;
  {
    auto e = OpenEngine(dir.file());
    const domain::Actor a = Waiter(1);
    const std::string check = CheckWithLines(*e, a, 5);
    const domain::Command c = Command("CHECK_DETAILS_UPDATED", Details(check, 3));
    Must(e->Execute({}, a, c));
    id = c.CommandID;
    (void)e->Close();
  }
  sqlite3* db = nullptr;
  sqlite3_open(dir.file().c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT command_id,device_id,user_id,type,fingerprint,response FROM commands WHERE command_id=?",
      -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW) return state.SkipWithError("no row");
    benchmark::DoNotOptimize(sqlite3_column_text(st, 5));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// ---- publishing ----

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Publish64(benchmark::State& state) {
  Folder dir;
  SeedReady(dir.file());
  auto e = OpenEngine(dir.file());
  std::vector<std::jthread> readers;
  std::atomic<std::int64_t> received{0};
  for (int i = 0; i < 64; ++i) {
    auto sub = e->Subscribe(std::nullopt);
    if (!sub) return state.SkipWithError(sub.error().text().c_str());
    readers.emplace_back([s = *sub, &received](std::stop_token stop) {
      while (s->Receive(stop)) received.fetch_add(1, std::memory_order_relaxed);
    });
  }
  std::vector<double> us;
  us.reserve(1 << 20);
  std::int64_t seq = 0;
  for (auto _ : state) {
    const domain::Event ev{.Type = "sync", .Cursor = {1, ++seq}};
    const auto t0 = std::chrono::steady_clock::now();
    e->PublishEvent(ev);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Paced like commands, so the readers keep up as live terminals do.
    state.PauseTiming();
    const std::int64_t want = seq * 64;
    while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    state.ResumeTiming();
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);

  // A stalled subscriber overflows exactly at its limit: hello waits in the hand-over and 256 events queue
  // behind it; the 257th replaces the queue by one snapshot request and ends the subscription.
  auto held = [&](int events) {
    auto stalled = e->Subscribe(std::nullopt);
    for (int i = 1; i <= events; ++i)
      e->PublishEvent(domain::Event{.Type = "sync", .Cursor = {1, 100000 + i}});
    std::stop_source stopped;
    stopped.request_stop();
    std::vector<std::string> kinds;
    while (auto ev = (*stalled)->Receive(stopped.get_token())) kinds.push_back(ev->Type);
    (*stalled)->Close();
    return kinds;
  };
  const auto at256 = held(256);
  const auto at257 = held(257);
  const bool exact = at256.size() == 257 && at256.back() == "sync" && at257.size() == 2 &&
                     at257.back() == "snapshot-required";
  state.counters["stalled_overflow_exact"] = exact ? 1 : 0;
  std::printf(
      "publish to 64 subscribers: p50 %.2f us, p99 %.2f us; a stalled subscriber holds %zu events after 256 "
      "and %zu (hello, snapshot-required) after 257: %s\n",
      Percentile(us, 0.50), Percentile(us, 0.99), at256.size(), at257.size(), exact ? "exact" : "WRONG");
  (void)e->Close();
}

void BM_Append64(benchmark::State& state) {
  struct Q {
    std::mutex mu;
    std::deque<std::shared_ptr<const domain::Event>> q;
  };
  std::vector<Q> qs(64);
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto ev = std::make_shared<const domain::Event>(domain::Event{.Type = "sync"});
    const auto t0 = std::chrono::steady_clock::now();
    for (Q& q : qs) {
      std::lock_guard lock(q.mu);
      q.q.push_back(ev);
      if (q.q.size() > 256) q.q.pop_front();
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
}

// ---- opening ----

constexpr int kOps = 100'000;
constexpr int kOpenChecks = 100;

// 100 open checks of 10 lines each and 100,000 operations (pushed, so retention could take them, but recent).
void SeedBig(const std::string& path) {
  SeedReady(path);
  auto e = OpenEngine(path);
  const domain::Actor a = Waiter(1);
  std::vector<std::string> checks;
  for (int i = 0; i < kOpenChecks; ++i) checks.push_back(CheckWithLines(*e, a, 10));
  (void)e->Close();
  e.reset();

  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto max = (*db)->MaxSeq();
  auto tx = (*db)->Begin();
  if (!tx || !max) throw std::runtime_error("seed");
  // Copies of the last stored operation, renumbered: the log's rows as they are in size and form.
  auto rows = (*db)->OpsAfter(*max - 1, 1, 0);
  if (!rows || rows->empty()) throw std::runtime_error("seed ops");
  const std::string created = domain::FormatInstant(std::chrono::system_clock::now());
  for (std::int64_t seq = *max + 1; seq <= kOps; ++seq) {
    if (!tx->InsertOp(seq, ids::NewV7(), "CHECK_DETAILS_UPDATED", created, rows->front().JSON)) {
      throw std::runtime_error("insert op");
    }
  }
  if (!tx->SetMeta("lastSeq", std::to_string(kOps)) || !tx->MarkPushed(kOps) || !tx->Commit()) {
    throw std::runtime_error("seed commit");
  }
  (void)(*db)->Close();
}

Folder* gBig = nullptr;
Folder& Big() {
  if (gBig == nullptr) {
    gBig = new Folder;
    SeedBig(gBig->file());
  }
  return *gBig;
}

void BM_Open(benchmark::State& state) {
  const std::string path = Big().file();
  std::size_t live = 0;
  for (auto _ : state) {
    auto e = OpenEngine(path);
    live = e->Identity().State == "READY" ? kOpenChecks : 0;
    (void)e->Close();
  }
  state.counters["ops"] = kOps;
  state.counters["open_checks"] = static_cast<double>(live);
}

void BM_RawOpen(benchmark::State& state) {
  const std::string path = Big().file();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::size_t bytes = 0;
    for (const char* sql :
         {"SELECT key,value FROM meta", "SELECT kind,json FROM master", "SELECT MAX(seq) FROM ops",
          "SELECT json FROM checks WHERE status='OPEN' ORDER BY business_date, number, id"}) {
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
      sqlite3_finalize(st);
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_close(db);
  }
}

// The raw commit first: the Execute figures compare themselves with it.
BENCHMARK(BM_RawCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreCommit)->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(5)->Arg(500);
BENCHMARK(BM_ExecuteSmall)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);
BENCHMARK(BM_Execute500)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Replay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCommandRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Publish64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Append64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- reads beside commands ----
//
//   BM_ReadBootstrap, BM_ReadKitchen, BM_ReadCheck   the terminals' most frequent reads on a hub with 100
//   open
//                           checks of 20 fired lines (claimed from a snapshot, master data applied), while a
//                           writer thread executes commands beside them; ref_us is the bare copy of what the
//                           read hands out (no engine, no lock), alone_us the read with no writer beside it,
//                           cmds_per_s and cmd_p50_us/cmd_p99_us the writer's rate and latency meanwhile
//   BM_CommandsAlone        the writer with no reader: the reference of cmds_per_s and the latencies

constexpr int kReadChecks = 100;
constexpr int kReadLines = 20;
constexpr std::string_view kStation = "c0000000-0000-4000-8000-000000000001";

domain::Check FiredCheck(int number) {
  domain::Check c;
  c.ID = ids::NewV7();
  c.RestaurantID = std::string(kRestaurant);
  c.HubID = "0a0a0a0a-0000-4000-8000-00000000000a";
  c.HubEpoch = 1;
  c.Number = number;
  c.BusinessDate = domain::FormatInstant(std::chrono::system_clock::now()).substr(0, 10);
  c.OrderType = "DINE_IN";
  c.GuestCount = 2;
  c.Status = "OPEN";
  c.OpenedAt = domain::FormatInstant(std::chrono::system_clock::now());
  c.OpenedByUserID = Waiter(1).UserID;
  c.Version = 1;
  c.UpdatedAt = c.OpenedAt;
  const std::string batch = ids::NewV7();
  for (int i = 0; i < kReadLines; ++i) {
    domain::CheckLine l;
    l.ID = ids::NewV7();
    l.ProductID = std::string(kProduct);
    l.Name = "Ayran";
    l.Category = "İçecek";
    l.UnitBasePriceKurus = l.UnitPriceKurus = l.GrossKurus = l.NetKurus = 4500;
    l.Quantity = 1;
    l.VatRatePercent = 10;
    l.Course = 1;
    l.SendState = "FIRED";
    l.StationID = std::string(kStation);
    l.KitchenStatus = "QUEUED";
    l.FireBatchID = batch;
    l.FiredAt = c.OpenedAt;
    l.AddedAt = c.OpenedAt;
    l.AddedByUserID = c.OpenedByUserID;
    l.AddedDeviceID = "cihaz-1";
    c.Lines.push_back(std::move(l));
  }
  return c;
}

// A hub claimed with the open checks and given its master data, through the engine as in operation.
struct ReadHub {
  Folder dir;
  std::unique_ptr<engine::Engine> e;
  std::vector<std::string> checks;
  domain::Actor manager;

  ReadHub() {
    e = OpenEngine(dir.file());
    domain::StateSnapshot snap;
    for (int i = 1; i <= kReadChecks; ++i) snap.OpenChecks.push_back(FiredCheck(i));
    for (const domain::Check& c : snap.OpenChecks) checks.push_back(c.ID);
    domain::HubIdentity id;
    id.HubID = std::string(kHub);
    id.RestaurantID = std::string(kRestaurant);
    id.Epoch = 1;
    if (auto r = e->ClaimIdentity(id, snap); !r) throw std::runtime_error(r.error().text());
    if (auto r = e->ApplyMaster(Menu()); !r) throw std::runtime_error(r.error().text());
    manager = Waiter(2);
    manager.Role = std::string(domain::kRoleManager);
    manager.Perms = domain::PermissionsOf(manager.Role, {});
  }
  ~ReadHub() { (void)e->Close(); }
};

// Executes commands on its own check until stopped; counts them.
struct Writer {
  explicit Writer(engine::Engine& e)
      : check(CheckWithLines(e, Waiter(3), 5)), started(std::chrono::steady_clock::now()) {
    thread = std::jthread([this, &e](std::stop_token stop) {
      const domain::Actor a = Waiter(3);
      std::int64_t n = 0;
      while (!stop.stop_requested()) {
        const auto t0 = std::chrono::steady_clock::now();
        Must(e.Execute({}, a, Command("CHECK_DETAILS_UPDATED", Details(check, ++n))));
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        {
          std::lock_guard lock(mu);
          latencies.push_back(us);
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  double Rate() {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return static_cast<double>(done.load()) / secs;
  }
  // The writer's rate and command latencies so far, as counters.
  void Report(benchmark::State& state) {
    state.counters["cmds_per_s"] = Rate();
    std::lock_guard lock(mu);
    state.counters["cmd_p50_us"] = Percentile(latencies, 0.50);
    state.counters["cmd_p99_us"] = Percentile(latencies, 0.99);
  }
  std::mutex mu;
  std::vector<double> latencies;  // under mu
  std::string check;
  std::atomic<std::int64_t> done{0};
  std::chrono::steady_clock::time_point started;
  std::jthread thread;  // last: it runs on the members above
};

// The reference: the read's copying done on the records directly, timed per call.
template <class F>
double RefUs(F&& copy) {
  constexpr int kRounds = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(copy());
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

template <class Read, class Ref>
void ReadBeside(benchmark::State& state, Read&& read, Ref&& ref) {
  ReadHub hub;
  std::vector<domain::Check> held;
  for (const std::string& id : hub.checks) {
    auto c = hub.e->Check(id);
    if (!c) return state.SkipWithError(c.error().text().c_str());
    held.push_back(std::move(*c));
  }
  const double refUs = RefUs([&] { return ref(hub, held); });
  const double aloneUs = RefUs([&] { return read(hub).has_value(); });
  Writer w(*hub.e);
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = read(hub);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    items = r->size();
    benchmark::DoNotOptimize(r);
  }
  w.Report(state);
  state.counters["ref_us"] = refUs;
  state.counters["alone_us"] = aloneUs;
  state.counters["items"] = static_cast<double>(items);
}

void BM_ReadBootstrap(benchmark::State& state) {
  ReadBeside(
      state,
      [](ReadHub& h) -> base::Result<std::vector<domain::Check>> {
        auto b = TRY(h.e->Bootstrap(h.manager));
        return std::move(b.OpenChecks);
      },
      [](ReadHub& h, const std::vector<domain::Check>& held) {
        const auto master = h.e->Master();
        std::vector<domain::Check> copies;
        copies.reserve(held.size());
        for (const domain::Check& c : held) copies.push_back(c.Clone());
        domain::RestaurantConfig config = master->Config;
        std::vector<domain::MenuProduct> products = master->Products;
        benchmark::DoNotOptimize(config);
        benchmark::DoNotOptimize(products);
        return copies.size();
      });
}

void BM_ReadKitchen(benchmark::State& state) {
  ReadBeside(
      state, [](ReadHub& h) { return h.e->Kitchen(h.manager, kStation); },
      [](ReadHub&, const std::vector<domain::Check>& held) {
        std::vector<domain::KitchenTicketLine> lines;
        for (const domain::Check& c : held) {
          for (const domain::CheckLine& l : c.Lines) {
            lines.push_back(domain::KitchenTicketLine{.LineID = l.ID,
                                                      .Name = l.Name,
                                                      .Quantity = l.Quantity,
                                                      .Options = {},
                                                      .Note = l.Note,
                                                      .KitchenStatus = *l.KitchenStatus,
                                                      .Voided = false});
          }
        }
        return lines.size();
      });
}

void BM_ReadCheck(benchmark::State& state) {
  std::size_t next = 0;
  ReadBeside(
      state,
      [&](ReadHub& h) -> base::Result<std::vector<domain::Check>> {
        std::vector<domain::Check> one;
        one.push_back(TRY(h.e->Check(h.checks[next++ % h.checks.size()])));
        return one;
      },
      [](ReadHub&, const std::vector<domain::Check>& held) { return held[0].Clone().Lines.size(); });
}

void BM_CommandsAlone(benchmark::State& state) {
  ReadHub hub;
  Writer w(*hub.e);
  for (auto _ : state) {
    std::this_thread::sleep_for(10ms);  // the writer alone for as long as the benchmark runs
  }
  w.Report(state);
}

BENCHMARK(BM_ReadBootstrap)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadKitchen)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommandsAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// ---- subscribing far behind ----
//
//   BM_Subscribe4000        Subscribe with a cursor 4,000 operations behind (each a details update of a 20-line
//                           check, as stored), then Close: lock_us the time from the call to the release of the
//                           engine lock (taken at the seam of the first page read, which runs right after it),
//                           subscribe_us the whole call with its first page; whole_replay_us, measured in the
//                           same run on the same file, is what Subscribe used to do under the lock: read and
//                           decode all 4,000 at once
//   BM_Replay4000           the whole replay taken through Poll and Fetch, page by page: ops_per_s, beside
//                           whole_ops_per_s of the read all at once
//   BM_CommandBeside64Replays  64 subscribers 4,000 behind at once, each taking its whole replay on its own
//                           thread, while one terminal sends commands: cmd_p99_us and cmd_max_us beside them and
//                           alone_p99_us / alone_max_us before them; rss_growth_mib the process's resident memory
//                           at its highest during the replays over the memory before them

constexpr std::int64_t kMissed = 4000;
constexpr int kReplayStreams = 64;

struct ReplayHub {
  Folder dir;
  std::unique_ptr<engine::Engine> e;
  domain::Cursor from;  // kMissed operations behind the hub's cursor at seeding
  std::size_t opBytes = 0;
};

// A READY hub whose log holds kMissed copies of one details update of a 20-line check after `from`.
ReplayHub* NewReplayHub() {
  auto* h = new ReplayHub;
  const std::string path = h->dir.file();
  SeedReady(path);
  {
    auto e = OpenEngine(path);
    const domain::Actor a = Waiter(1);
    const std::string check = CheckWithLines(*e, a, 20);
    Must(e->Execute({}, a, Command("CHECK_DETAILS_UPDATED", Details(check, 1))));
    (void)e->Close();
  }
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto max = (*db)->MaxSeq();
  if (!max) throw std::runtime_error("seed");
  auto rows = (*db)->OpsAfter(*max - 1, 1, 0);
  auto tx = (*db)->Begin();
  if (!rows || rows->empty() || !tx) throw std::runtime_error("seed ops");
  const std::string created = domain::FormatInstant(std::chrono::system_clock::now());
  for (std::int64_t seq = *max + 1; seq <= *max + kMissed; ++seq) {
    if (!tx->InsertOp(seq, ids::NewV7(), "CHECK_DETAILS_UPDATED", created, rows->front().JSON)) {
      throw std::runtime_error("insert op");
    }
  }
  if (!tx->SetMeta("lastSeq", std::to_string(*max + kMissed)) || !tx->Commit()) {
    throw std::runtime_error("seed commit");
  }
  (void)(*db)->Close();
  h->opBytes = rows->front().JSON.size();
  h->e = OpenEngine(path);
  h->from = domain::Cursor{h->e->Identity().Epoch, *max};
  return h;
}

ReplayHub* gReplay = nullptr;
ReplayHub& Replay4000() {
  if (gReplay == nullptr) gReplay = NewReplayHub();
  return *gReplay;
}

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The old replay: every missed operation read and decoded at once; its time in microseconds.
double WholeReplayUs(const std::string& path, domain::Cursor from) {
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  std::vector<double> us;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = (*db)->OpsAfter(from.Seq, 0, 0);
    if (!rows || static_cast<std::int64_t>(rows->size()) < kMissed) throw std::runtime_error("whole replay");
    std::vector<std::shared_ptr<const domain::Event>> events;
    for (const store::OpRow& row : *rows) {
      auto e = engine::OpEvent(row.JSON);
      if (!e) throw std::runtime_error("decode");
      events.push_back(std::make_shared<const domain::Event>(std::move(*e)));
    }
    benchmark::DoNotOptimize(events);
    us.push_back(Micros(std::chrono::steady_clock::now() - t0));
  }
  (void)(*db)->Close();
  return Percentile(us, 0.5);
}

void BM_Subscribe4000(benchmark::State& state) {
  ReplayHub& hub = Replay4000();
  std::chrono::steady_clock::time_point released;
  engine::Probe::BeforeReplayRead(*hub.e, [&](std::int64_t after) {
    if (after == hub.from.Seq) released = std::chrono::steady_clock::now();
  });
  std::vector<double> lockUs, callUs;
  for (auto _ : state) {
    const auto call = std::chrono::steady_clock::now();
    auto sub = hub.e->Subscribe(hub.from);
    const auto done = std::chrono::steady_clock::now();
    if (!sub) return state.SkipWithError(sub.error().text().c_str());
    lockUs.push_back(Micros(released - call));
    callUs.push_back(Micros(done - call));
    state.PauseTiming();
    (*sub)->Close();
    state.ResumeTiming();
  }
  engine::Probe::BeforeReplayRead(*hub.e, {});
  const double whole = WholeReplayUs(hub.dir.file(), hub.from);
  state.counters["lock_us_p50"] = Percentile(lockUs, 0.5);
  state.counters["lock_us_max"] = Percentile(lockUs, 1.0);
  state.counters["subscribe_us_p50"] = Percentile(callUs, 0.5);
  state.counters["whole_replay_us"] = whole;
  state.counters["op_bytes"] = static_cast<double>(hub.opBytes);
  std::printf(
      "subscribe 4000 behind (%zu-byte operations): engine lock %.1f us (max %.1f), the call with its first "
      "page %.0f us; reading and decoding all 4000 at once, as under the lock before: %.0f us\n",
      hub.opBytes, Percentile(lockUs, 0.5), Percentile(lockUs, 1.0), Percentile(callUs, 0.5), whole);
}

// Takes every event of the subscription that is there without waiting, reading the pages as Poll asks.
std::int64_t DrainPolled(domain::Subscription& sub) {
  std::int64_t n = 0;
  for (;;) {
    auto p = sub.Poll();
    if (p.Next) {
      ++n;
    } else if (p.Fetch) {
      sub.Fetch();
    } else {
      return n;
    }
  }
}

void BM_Replay4000(benchmark::State& state) {
  ReplayHub& hub = Replay4000();
  std::int64_t taken = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto sub = hub.e->Subscribe(hub.from);
    if (!sub) return state.SkipWithError(sub.error().text().c_str());
    taken += DrainPolled(**sub) - 1;  // without hello
    (*sub)->Close();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double whole = WholeReplayUs(hub.dir.file(), hub.from);
  state.counters["ops_per_s"] = static_cast<double>(taken) / secs;
  state.counters["whole_ops_per_s"] = static_cast<double>(kMissed) / (whole / 1e6);
  state.counters["page_ops"] = static_cast<double>(engine::kReplayPageOps);
  state.counters["page_bytes"] = static_cast<double>(engine::kReplayPageBytes);
}

// The process's resident memory in MiB (Linux; 0 elsewhere).
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * 4096.0 / (1024.0 * 1024.0);
}

void BM_CommandBeside64Replays(benchmark::State& state) {
  // A hub of its own: the commands here move its cursor.
  std::unique_ptr<ReplayHub> hub(NewReplayHub());
  engine::Engine& e = *hub->e;
  const domain::Actor a = Waiter(9);
  const std::string check = CheckWithLines(e, a, 5);
  std::int64_t n = 0;
  auto command = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    Must(e.Execute({}, a, Command("CHECK_DETAILS_UPDATED", Details(check, ++n))));
    return Micros(std::chrono::steady_clock::now() - t0);
  };
  std::vector<double> alone;
  for (int i = 0; i < 200; ++i) alone.push_back(command());

  std::vector<double> beside;
  double rssBefore = ResidentMiB(), rssPeak = rssBefore;
  double replaySecs = 0;
  for (auto _ : state) {
    const std::int64_t last = engine::Probe::WithState(e, [](engine::State& s) { return s.LastSeq; });
    const domain::Cursor from{hub->from.Epoch, last - kMissed};
    std::atomic<int> left{kReplayStreams};
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> streams;
      for (int i = 0; i < kReplayStreams; ++i) {
        streams.emplace_back([&] {
          auto sub = e.Subscribe(from);
          if (sub) {
            std::stop_source stopped;
            stopped.request_stop();
            while ((*sub)->Receive(stopped.get_token())) {
            }
            (*sub)->Close();
          }
          left.fetch_sub(1);
        });
      }
      while (left.load() > 0) {
        beside.push_back(command());
        rssPeak = std::max(rssPeak, ResidentMiB());
      }
    }
    replaySecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["alone_p99_us"] = Percentile(alone, 0.99);
  state.counters["alone_max_us"] = Percentile(alone, 1.0);
  state.counters["cmd_p99_us"] = Percentile(beside, 0.99);
  state.counters["cmd_max_us"] = Percentile(beside, 1.0);
  state.counters["cmds_beside"] = static_cast<double>(beside.size());
  state.counters["replays_s"] = replaySecs / static_cast<double>(state.iterations());
  state.counters["rss_growth_mib"] = rssPeak - rssBefore;
  std::printf(
      "a command beside %d replays of 4000: p99 %.0f us, max %.0f us (alone: p99 %.0f us, max %.0f us); the "
      "replays took %.2f s; resident memory grew by %.0f MiB at most\n",
      kReplayStreams, Percentile(beside, 0.99), Percentile(beside, 1.0), Percentile(alone, 0.99),
      Percentile(alone, 1.0), replaySecs / static_cast<double>(state.iterations()), rssPeak - rssBefore);
  (void)e.Close();
}

BENCHMARK(BM_Subscribe4000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Replay4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandBeside64Replays)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Cleanup {
  ~Cleanup() {
    if (gReplay != nullptr) (void)gReplay->e->Close();
    delete gReplay;
    delete gBig;
    if (gSmall != nullptr) (void)gSmall->e->Close();
    delete gSmall;
  }
} gCleanup;

}  // namespace
