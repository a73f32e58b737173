// The order engine on a real file with the store's own settings (WAL, synchronous FULL), each figure beside
// its reference measured in the same run:
//
//   BM_ExecuteSmall/T       "CHECK_DETAILS_UPDATED" on 5-line checks from T terminals at once, beside the
//                           same rows committed through the store's Tx and through bare SQLite, in
//                           alternating repetitions on warmed files: time_vs_store and time_vs_raw with their
//                           range
//   BM_Execute500           the same on a 500-line check: the time the engine lock is held, the parts of it
//                           in the write transaction, the checkpoints and the disk's flushes, beside the
//                           store's and bare SQLite's commit of the same rows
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
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>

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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "common/bench_folder.hpp"
#include "common/raw_rows.hpp"
#include "common/ready_hub.hpp"
#include "common/rotation.hpp"
#include "common/timed_vfs.hpp"
#include "common/worker.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "engine/engine.hpp"
#include "engine/fingerprint.hpp"
#include "engine/subscriptions.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/terminal_ids.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;

using bench::Folder;

// Every connection of this program goes through the measuring VFS (bench/common/timed_vfs.hpp).
const bool gTimedVfs = (bench::InstallTimedVfs(), true);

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
  c.CommandID = hub::testing::NewV4();
  c.Type = std::string(type);
  c.Payload = json::RawJSON(std::move(payload));
  return c;
}

// Opens a check with n lines; its id.
std::string CheckWithLines(engine::Engine& e, const domain::Actor& a, std::size_t n) {
  const std::string id = hub::testing::NewV4();
  Must(e.Execute(
      {}, a,
      Command("CHECK_OPENED",
              fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", id))));
  for (std::size_t done = 0; done < n;) {
    std::string lines;
    const std::size_t batch = std::min<std::size_t>(50, n - done);
    for (std::size_t i = 0; i < batch; ++i) {
      lines += fmt::format(R"({}{{"lineId":"{}","productId":"{}","quantity":1,"optionIds":[],"hold":false}})",
                           i ? "," : "", hub::testing::NewV4(), kProduct);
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

// ---- a command beside the same rows committed by the store and by bare SQLite ----
//
// Three files in one folder, so on one disk: the engine's (a READY hub with a check of its own for each
// terminal), the store's and the raw writer's, each warmed by kWarmCommits commits before anything is
// measured. The rows the store and the raw writer commit are those the engine's last command wrote, read back
// from its file. Every repetition runs a round on each of the three, in rotation (bench/common/rotation.hpp).

constexpr int kWarmCommits = 50;

double MicrosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The store's Tx committing one command's rows, as the engine's commit calls it.
struct StoreWriter {
  StoreWriter(const std::string& path, bench::CommandRows r) : rows(std::move(r)) {
    SeedReady(path);
    auto opened = store::DB::Open(path);
    if (!opened) throw std::runtime_error(opened.error().text());
    db = std::move(*opened);
    if (!json::DecodeLenient(rows.CheckJSON, check)) throw std::runtime_error("check row");
    seq = db->MaxSeq().value_or(0);
  }
  ~StoreWriter() { (void)db->Close(); }

  void Commit() {
    ++seq;
    auto tx = db->Begin();
    const bool ok = tx && tx->UpsertCheck(check, rows.CheckJSON) &&
                    tx->InsertOp(seq, ids::NewV7(), rows.OpType, rows.OpCreatedAt, rows.OpJSON) &&
                    tx->InsertCommand(hub::testing::NewV4(), rows.DeviceID, rows.UserID, rows.OpType,
                                      rows.Fingerprint, rows.Response, rows.OpCreatedAt) &&
                    tx->SetMeta("lastSeq", std::to_string(seq)) &&
                    tx->SetMeta("lastCreatedAt", rows.OpCreatedAt) && tx->Commit();
    if (!ok) throw std::runtime_error("store commit");
  }

  bench::CommandRows rows;
  std::unique_ptr<store::DB> db;
  domain::Check check;
  std::int64_t seq = 0;
};

// The engine's side: one terminal per thread, each updating the details of its own check of `lines` lines.
struct EngineSide {
  EngineSide(const std::string& path, int terminals, std::size_t lines) {
    SeedReady(path);
    e = OpenEngine(path);
    for (int i = 0; i < terminals; ++i) {
      actors.push_back(Waiter(100 + i));
      checks.push_back(CheckWithLines(*e, actors.back(), lines));
    }
    e->SetLockMeterForMeasuring([this](std::chrono::nanoseconds held) { lockNs += held.count(); });
  }
  ~EngineSide() {
    e->SetLockMeterForMeasuring({});
    (void)e->Close();
  }

  void Send(int terminal) {
    Must(e->Execute({}, actors[terminal], Command("CHECK_DETAILS_UPDATED", Details(checks[terminal], ++n))));
  }
  // `count` commands from all the terminals at once; the wall time per command in microseconds.
  double Round(int count) {
    const int terminals = static_cast<int>(checks.size());
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int t = 0; t < terminals; ++t) {
        ts.emplace_back([this, t, per = count / terminals] {
          for (int k = 0; k < per; ++k) Send(t);
        });
      }
    }
    return MicrosSince(t0) / static_cast<double>(count / terminals * terminals);
  }

  std::unique_ptr<engine::Engine> e;
  std::vector<domain::Actor> actors;
  std::vector<std::string> checks;
  std::atomic<std::int64_t> n{0}, lockNs{0};
};

// The page faults the process took that needed no disk: memory it got fresh from the system.
long ProcessMinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// `count` commits of a writer, one after another; the wall time per commit in microseconds.
template <class W>
double Commits(W& w, int count) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) w.Commit();
  return MicrosSince(t0) / count;
}

constexpr int kSmallPerRound = 240;  // divisible by every terminal count
constexpr int kSmallRounds = 9;

// "CHECK_DETAILS_UPDATED" on 5-line checks from T terminals at once: execute_us is the wall time per command
// (the engine runs one at a time, so with more terminals it is the rate's inverse); store_us and raw_us the
// same rows committed one by one through the store's Tx and through bare SQLite; time_vs_store and
// time_vs_raw the ratios of each repetition (execute_us / store_us, execute_us / raw_us) with their range;
// lock_us the time each command held the engine lock, page_faults the process's per command.
void BM_ExecuteSmall(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  Folder dir;
  EngineSide engine((dir.path / "engine.db").string(), terminals, 5);
  engine.Round(kWarmCommits / terminals * terminals + terminals);
  const bench::CommandRows rows = bench::LastCommandRows((dir.path / "engine.db").string());
  StoreWriter storeW((dir.path / "store.db").string(), rows);
  bench::RawWriter raw((dir.path / "raw.db").string(), rows);
  bench::Worker storeT, rawT;  // the references' allocations stay out of the engine's heap
  storeT.Run([&] { return Commits(storeW, kWarmCommits); });
  rawT.Run([&] { return Commits(raw, kWarmCommits); });
  bench::Rotation rot(3);
  std::vector<double> lockUs, faults;
  for (auto _ : state) {
    double executeUs = 0;
    rot.Run({[&] {
               const std::int64_t l0 = engine.lockNs.load();
               const long f0 = ProcessMinorFaults();
               executeUs = engine.Round(kSmallPerRound);
               faults.push_back(static_cast<double>(ProcessMinorFaults() - f0) / kSmallPerRound);
               lockUs.push_back(static_cast<double>(engine.lockNs.load() - l0) / 1e3 / kSmallPerRound);
               return executeUs;
             },
             [&] { return storeT.Run([&] { return Commits(storeW, kSmallPerRound); }); },
             [&] { return rawT.Run([&] { return Commits(raw, kSmallPerRound); }); }});
    state.SetIterationTime(executeUs * kSmallPerRound / 1e6);
  }
  if (bench::SpreadOf(lockUs).Max <= 0)
    return state.SkipWithError("the engine's lock meter was never called");
  state.counters["execute_us"] = rot.Of(0).Median;
  state.counters["store_us"] = rot.Of(1).Median;
  state.counters["raw_us"] = rot.Of(2).Median;
  bench::SetSpread(state, "time_vs_store", rot.RatioOf(0, 1));
  bench::SetSpread(state, "time_vs_raw", rot.RatioOf(0, 2));
  state.counters["lock_us"] = bench::SpreadOf(lockUs).Median;
  state.counters["page_faults"] = bench::SpreadOf(faults).Median;
  state.counters["row_bytes"] = static_cast<double>(rows.Bytes());
  bench::NoteLoad(state);
}

// ---- a command on a 500-line check ----

constexpr int kBigPerRound = 8;
constexpr int kBigRounds = 11;
constexpr double kBigLockGoalUs = 5000;

// What one round of commits waited for, per commit, from the measuring VFS, and the page faults of the
// thread that ran them.
struct Waits {
  double wallUs = 0, syncUs = 0, txUs = 0, checkpointUs = 0, syncs = 0, faults = 0;
};

long ThreadMinorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

template <class F>
Waits Measured(int count, F&& one) {
  const bench::VfsTally v0 = bench::ThreadTally();
  const long f0 = ThreadMinorFaults();
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) one();
  const double wall = MicrosSince(t0);
  const bench::VfsTally d = bench::ThreadTally() - v0;
  auto us = [&](std::chrono::nanoseconds ns) { return static_cast<double>(ns.count()) / 1e3 / count; };
  return {wall / count,
          us(d.SyncTime),
          us(d.WriteLockTime),
          us(d.CheckpointTime),
          static_cast<double>(d.Syncs) / count,
          static_cast<double>(ThreadMinorFaults() - f0) / count};
}

// "CHECK_DETAILS_UPDATED" on a check of 500 lines, measured inside the engine lock: lock_us the time the lock
// was held (taken by the engine's measuring seam), of which tx_us in the write transaction (BEGIN IMMEDIATE
// to the end of COMMIT, at the WAL's write lock), checkpoint_us in the checkpoints that commits ran, and
// sync_us in the disk's flushes (both those); engine_us = lock − tx − checkpoint is the engine's own work.
// lock_less_sync_us (lock − sync) is the figure of the goal, goal_us. The references, in rotation with it:
// the same rows committed by the store (store_us, store_sync_us) and by bare SQLite (raw_us, raw_sync_us);
// lock_vs_store = lock_us / store_us per repetition.
//
// page_faults counts the faults of the executing thread per command: memory the allocator took fresh from the
// system, which on a virtual machine costs far more than the copying it serves. On the process's first thread
// glibc hands a freed block of a megabyte back at once until its thresholds have grown, so there the figure
// depended on what the process had freed before (from 8 to 50 ms); the engine and each reference therefore
// run on threads of their own, as the hub's handler threads run commands, each allocating from its own arena.
void BM_Execute500(benchmark::State& state) {
  Folder dir;
  EngineSide engine((dir.path / "engine.db").string(), 1, 500);
  // Each on a thread of its own, as the hub's handler threads run commands.
  bench::Worker engineT, storeT, rawT;
  engineT.Run([&] {
    for (int i = 0; i < kWarmCommits; ++i) engine.Send(0);
    return 0.0;
  });
  const bench::CommandRows rows = bench::LastCommandRows((dir.path / "engine.db").string());
  StoreWriter storeW((dir.path / "store.db").string(), rows);
  bench::RawWriter raw((dir.path / "raw.db").string(), rows);
  storeT.Run([&] { return Commits(storeW, kWarmCommits); });
  rawT.Run([&] { return Commits(raw, kWarmCommits); });
  std::vector<Waits> ex, st, rw;
  std::vector<double> lockUs, lessSyncUs;
  bench::Rotation rot(3);
  for (auto _ : state) {
    rot.Run({[&] {
               return engineT.Run([&] {
                 const std::int64_t l0 = engine.lockNs.load();
                 ex.push_back(Measured(kBigPerRound, [&] { engine.Send(0); }));
                 lockUs.push_back(static_cast<double>(engine.lockNs.load() - l0) / 1e3 / kBigPerRound);
                 lessSyncUs.push_back(lockUs.back() - ex.back().syncUs);
                 return lockUs.back();
               });
             },
             [&] {
               return storeT.Run([&] {
                 st.push_back(Measured(kBigPerRound, [&] { storeW.Commit(); }));
                 return st.back().wallUs;
               });
             },
             [&] {
               return rawT.Run([&] {
                 rw.push_back(Measured(kBigPerRound, [&] { raw.Commit(); }));
                 return rw.back().wallUs;
               });
             }});
    state.SetIterationTime(ex.back().wallUs * kBigPerRound / 1e6);
  }
  if (bench::SpreadOf(lockUs).Max <= 0)
    return state.SkipWithError("the engine's lock meter was never called");
  auto median = [](const std::vector<Waits>& w, double Waits::*f) {
    std::vector<double> v;
    for (const Waits& x : w) v.push_back(x.*f);
    return bench::SpreadOf(v).Median;
  };
  state.counters["execute_us"] = median(ex, &Waits::wallUs);
  bench::SetSpread(state, "lock_us", bench::SpreadOf(lockUs));
  bench::SetSpread(state, "lock_less_sync_us", bench::SpreadOf(lessSyncUs));
  state.counters["goal_us"] = kBigLockGoalUs;
  state.counters["tx_us"] = median(ex, &Waits::txUs);
  state.counters["checkpoint_us"] = median(ex, &Waits::checkpointUs);
  state.counters["sync_us"] = median(ex, &Waits::syncUs);
  state.counters["syncs"] = median(ex, &Waits::syncs);
  state.counters["page_faults"] = median(ex, &Waits::faults);
  std::vector<double> own;
  for (std::size_t i = 0; i < ex.size(); ++i) own.push_back(lockUs[i] - ex[i].txUs - ex[i].checkpointUs);
  state.counters["engine_us"] = bench::SpreadOf(own).Median;
  state.counters["store_us"] = median(st, &Waits::wallUs);
  state.counters["store_sync_us"] = median(st, &Waits::syncUs);
  state.counters["raw_us"] = median(rw, &Waits::wallUs);
  state.counters["raw_sync_us"] = median(rw, &Waits::syncUs);
  bench::SetSpread(state, "lock_vs_store", rot.RatioOf(0, 1));
  state.counters["row_bytes"] = static_cast<double>(rows.Bytes());
  bench::NoteLoad(state);
  std::printf(
      "500-line check: the engine lock held %.0f us (%.0f to %.0f over %zu rounds), %.0f us of it in the "
      "disk's flushes: %.0f us without them (goal %.0f us); the write transaction %.0f us, checkpoints %.0f "
      "us, the engine's own work %.0f us; the same rows by the store %.0f us, by bare SQLite %.0f us\n",
      bench::SpreadOf(lockUs).Median, bench::SpreadOf(lockUs).Min, bench::SpreadOf(lockUs).Max, lockUs.size(),
      median(ex, &Waits::syncUs), bench::SpreadOf(lessSyncUs).Median, kBigLockGoalUs,
      median(ex, &Waits::txUs), median(ex, &Waits::checkpointUs), bench::SpreadOf(own).Median,
      median(st, &Waits::wallUs), median(rw, &Waits::wallUs));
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

constexpr double kPublishGoalP99Us = 20;

// The busy and total times of each CPU so far, from /proc/stat, by CPU number.
std::map<int, std::pair<double, double>> CPUTimes() {
  std::map<int, std::pair<double, double>> out;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream f(line.substr(3));
    int cpu = 0;
    f >> cpu;
    std::vector<double> v;
    for (double x; f >> x;) v.push_back(x);
    if (v.size() < 5) continue;
    double total = 0;
    for (double x : v) total += x;
    out[cpu] = {total - v[3] - v[4], total};  // idle and iowait are not busy
  }
  return out;
}

constexpr auto kCPUSample = std::chrono::milliseconds(300);

// The CPU this process may run on that was least busy over kCPUSample; -1 when none can be read.
int QuietestCPU() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  const auto t0 = CPUTimes();
  std::this_thread::sleep_for(kCPUSample);
  const auto t1 = CPUTimes();
  int best = -1;
  double quietest = 2;
  for (const auto& [cpu, busyTotal] : t1) {
    const auto it = t0.find(cpu);
    if (!CPU_ISSET(cpu, &allowed) || it == t0.end() || busyTotal.second <= it->second.second) continue;
    const double busy = (busyTotal.first - it->second.first) / (busyTotal.second - it->second.second);
    if (busy < quietest) {
      quietest = busy;
      best = cpu;
    }
  }
  return best;
}

// The calling thread's CPUs.
cpu_set_t ThreadCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  return set;
}

void SetThreadCPUs(const cpu_set_t& set) {
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Where BM_Publish64's threads run.
enum class Placement { kScheduled = 0, kPublisherAlone = 1, kOneCPU = 2 };
// Between two publishes, once every reader has its event.
constexpr auto kPublishPace = std::chrono::microseconds(200);

// BM_Publish64/P: P=0 as the scheduler places the threads, beside the machine's other work; P=1 with the
// publisher pinned to one CPU (the least busy one) and the 64 readers kept off it, where every reader is
// woken on another CPU (on a virtual machine an interrupt to a sleeping CPU costs several microseconds); P=2
// with the publisher and the readers on that one CPU, as `taskset -c` runs the program and a single-core
// machine runs the hub: the figure of the goal (goal_p99_us) when the machine is quiet, as load_1m shows.
// There a woken reader may take the CPU from the publisher in the middle of a publish.
void BM_Publish64(benchmark::State& state) {
  const auto placement = static_cast<Placement>(state.range(0));
  const int cpu = placement == Placement::kScheduled ? -1 : QuietestCPU();
  if (placement != Placement::kScheduled && cpu < 0) return state.SkipWithError("no CPU to pin to");
  const cpu_set_t before = ThreadCPUs();
  cpu_set_t publisher = before, readerCPUs = before;
  if (cpu >= 0) {
    CPU_ZERO(&publisher);
    CPU_SET(cpu, &publisher);
    if (placement == Placement::kOneCPU) {
      readerCPUs = publisher;
    } else {
      CPU_CLR(cpu, &readerCPUs);
    }
    if (CPU_COUNT(&readerCPUs) == 0) return state.SkipWithError("no CPU left for the readers");
  }
  SetThreadCPUs(publisher);
  Folder dir;
  SeedReady(dir.file());
  auto e = OpenEngine(dir.file());
  std::vector<std::jthread> readers;
  std::atomic<std::int64_t> received{0};
  for (int i = 0; i < 64; ++i) {
    auto sub = e->Subscribe(std::nullopt);
    if (!sub) return state.SkipWithError(sub.error().text().c_str());
    readers.emplace_back([s = *sub, &received, readerCPUs](std::stop_token stop) {
      SetThreadCPUs(readerCPUs);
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
    // Paced like commands: every reader has taken the event and gone back to its wait before the next one,
    // as terminals have between a restaurant's commands. Without the pause a reader still on its way back
    // holds its queue's lock when the next publish comes, and the figure is that reader's scheduling.
    state.PauseTiming();
    const std::int64_t want = seq * 64;
    while (received.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    std::this_thread::sleep_for(kPublishPace);
    state.ResumeTiming();
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["goal_p99_us"] = kPublishGoalP99Us;
  state.counters["pinned_cpu"] = cpu;
  bench::NoteLoad(state);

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
      "publish to 64 subscribers%s: p50 %.2f us, p99 %.2f us (load %.1f); a stalled subscriber holds %zu "
      "events after 256 and %zu (hello, snapshot-required) after 257: %s\n",
      placement == Placement::kScheduled        ? ""
      : placement == Placement::kPublisherAlone ? fmt::format(", the publisher alone on CPU {}", cpu).c_str()
                                                : fmt::format(", every thread on CPU {}", cpu).c_str(),
      Percentile(us, 0.50), Percentile(us, 0.99), bench::LoadAverage(), at256.size(), at257.size(),
      exact ? "exact" : "WRONG");
  (void)e->Close();
  readers.clear();
  SetThreadCPUs(before);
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
    state.PauseTiming();
    // Counted in the state the opening loaded, so a load that lost checks shows.
    live = engine::Probe::WithState(*e, [](engine::State& s) {
      return static_cast<std::size_t>(std::ranges::count_if(
          s.Checks, [](const auto& kv) { return kv.second.IsOpen(); }));
    });
    state.ResumeTiming();
    (void)e->Close();
  }
  state.counters["ops"] = kOps;
  state.counters["open_checks"] = static_cast<double>(live);
  state.counters["open_checks_seeded"] = kOpenChecks;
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

BENCHMARK(BM_ExecuteSmall)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(kSmallRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Execute500)->Iterations(kBigRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCommandRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Publish64)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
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
  c.ID = hub::testing::NewV4();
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
    l.ID = hub::testing::NewV4();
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
  }
} gCleanup;

}  // namespace
