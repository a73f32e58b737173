// A business day through the order engine, on a real file with the store's own settings: 16 terminals each
// running check life cycles (opened, ordered in three rounds, fired, marked ready by the kitchen, paid in
// cash or by card, closed) while 64 subscriptions take every event, as the event streams of a restaurant do.
// The engine's clock walks through twelve hours of service as the checks are opened, so the kitchen screens'
// windows and every stamp are those of a day, not of the seconds the run takes.
//
//   BM_DayOfChecks   kDayChecks life cycles (about 9 operations each), measured after a warm-up of one check
//                    per terminal and once every stream has taken every event. Per closed check:
//                      rss_per_check_B          the process's resident bytes
//                      rss_trimmed_per_check_B  the same once malloc has handed its free pages back
//                      heap_per_check_B         malloc's bytes in use, and free_per_check_B those it holds
//                      free live_per_check_B         what the live checks hold: the bytes the day's closure
//                      gives
//                                               back when the day's checks leave them
//                      settled_per_check_B      the engine's settled lines (a copy's bytes)
//                      sqlite_per_check_B       SQLite's own allocations (sqlite_B: their total at the end)
//                      other_heap_per_check_B   heap_per_check_B less the three above
//                    each beside json_per_check_B, the mean size of a closed check's stored JSON. The
//                    terminals' reads that walk every live check are timed at the end of the day
//                    (kitchen_end_us, sync_end_us, bootstrap_end_us) beside the same reads at its start, when
//                    only the warm-up's checks are live (kitchen_start_us, …). rss_after_closure_MiB is the
//                    resident size once the day is closed (its summary reads every check of the day).
//                    streams_ended counts the streams the engine ended for falling behind.
//
//   BM_OpenAfterAMonth  the engine opened on a month of such days' settled lines, as the store keeps them:
//                    what the settled lines take per entry beside the text of a stored row, and what the
//                    opening adds to the resident memory (see the function).
//
// Commits wait for the disk under the temporary folder (set TMPDIR to measure another); load_1m is the
// machine's load at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "clock/clock.hpp"
#include "common/bench_folder.hpp"
#include "common/ready_hub.hpp"
#include "common/rotation.hpp"
#include "common/stored_checks.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "engine/engine.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/terminal_ids.hpp"
#include "json/json.hpp"

namespace {

using namespace hub;

constexpr int kTerminals = 16;
constexpr int kStreams = 64;
constexpr int kDayChecks = 1500;
constexpr int kWarmChecks = kTerminals;  // one each, before the figures start: first-use costs stay out
constexpr int kReadRounds = 20;

constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
constexpr std::string_view kHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
constexpr std::string_view kArea = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view kKitchen = "c0000000-0000-4000-8000-000000000001";
constexpr std::string_view kBar = "c0000000-0000-4000-8000-000000000002";
constexpr std::string_view kTill = "d0000000-0000-4000-8000-000000000001";
constexpr std::string_view kKitchenPrinter = "d0000000-0000-4000-8000-000000000002";
constexpr std::string_view kDoneness = "e0000000-0000-4000-8000-000000000001";
constexpr std::string_view kMedium = "e1000000-0000-4000-8000-000000000001";
constexpr std::string_view kExtras = "e0000000-0000-4000-8000-000000000002";
constexpr std::string_view kCheese = "e2000000-0000-4000-8000-000000000001";
constexpr std::string_view kMeat = "f1000000-0000-4000-8000-000000000001";
constexpr std::string_view kLentil = "f1000000-0000-4000-8000-000000000002";
constexpr std::string_view kKofte = "urun-kofte";
constexpr std::string_view kCorba = "urun-corba";
constexpr std::string_view kAyran = "urun-ayran";
constexpr int kTables = 24;

std::string s(std::string_view v) {
  return std::string(v);
}

std::string TableID(int i) {
  return fmt::format("b0000000-0000-4000-8000-{:012d}", i + 1);
}

// A restaurant as a small one sets it up: a salon of tables, a kitchen with its printer and a bar, a till
// with a drawer, options on the main dish, and recipes on what the kitchen makes.
domain::MasterData Restaurant() {
  domain::MasterData m = bench::EmptyRestaurant(kRestaurant);
  domain::RestaurantConfig& c = m.Config;
  c.Areas = {domain::Area{.ID = s(kArea), .Name = "Salon", .SortOrder = 1, .Active = true}};
  for (int i = 0; i < kTables; ++i) {
    c.Tables.push_back(domain::Table{.ID = TableID(i),
                                     .AreaID = s(kArea),
                                     .Name = fmt::format("Masa {}", i + 1),
                                     .Seats = 4,
                                     .Active = true});
  }
  c.Stations = {
      domain::Station{.ID = s(kKitchen),
                      .Name = "Mutfak",
                      .SortOrder = 1,
                      .Active = true,
                      .PrinterID = s(kKitchenPrinter)},
      domain::Station{.ID = s(kBar), .Name = "Bar", .SortOrder = 2, .Active = true, .PrinterID = {}},
  };
  domain::Printer till;
  till.ID = s(kTill);
  till.Name = "Kasa";
  till.Connection =
      domain::PrinterConnection{.Kind = "NETWORK", .Host = "127.0.0.1", .Port = 9100, .PrinterName = ""};
  till.PaperWidthMm = 80;
  till.CashDrawer = true;
  till.Active = true;
  domain::Printer kitchen = till;
  kitchen.ID = s(kKitchenPrinter);
  kitchen.Name = "Mutfak yazıcısı";
  kitchen.CashDrawer = false;
  c.Printers = {till, kitchen};
  c.OptionGroups = {
      domain::OptionGroup{.ID = s(kDoneness),
                          .Name = "Pişirme",
                          .MinSelect = 1,
                          .MaxSelect = 1,
                          .Options = {{s(kMedium), "Orta", 0, true}}},
      domain::OptionGroup{.ID = s(kExtras),
                          .Name = "Ekstra",
                          .MinSelect = 0,
                          .MaxSelect = 2,
                          .Options = {{s(kCheese), "Peynir", 500, true}}},
  };
  domain::ProductSetting kofte;
  kofte.ProductID = s(kKofte);
  kofte.StationID = json::OptNullOf(kKitchen);
  kofte.OptionGroupIDs = std::vector<std::string>{s(kDoneness), s(kExtras)};
  domain::ProductSetting ayran;
  ayran.ProductID = s(kAyran);
  ayran.VatRatePercent = 20;
  c.ProductSettings = {kofte, ayran};
  c.CategorySettings = {domain::CategorySetting{.Category = "İçecek", .StationID = s(kBar), .SortOrder = 1}};
  c.StockItems = {
      domain::StockItem{.ID = s(kMeat), .Name = "Kıyma", .Unit = "kg", .Active = true, .SortOrder = 1},
      domain::StockItem{.ID = s(kLentil), .Name = "Mercimek", .Unit = "kg", .Active = true, .SortOrder = 2},
  };
  c.Recipes = {
      domain::Recipe{.ProductID = s(kKofte), .Components = {{s(kMeat), 150}}},
      domain::Recipe{.ProductID = s(kCorba), .Components = {{s(kLentil), 80}}},
  };
  c.Settings.ReceiptPrinterID = s(kTill);
  c.Settings.DefaultStationID = s(kKitchen);
  m.Products = {
      domain::MenuProduct{.ID = s(kKofte),
                          .Name = "Izgara köfte",
                          .Category = "Ana yemek",
                          .PriceKurus = 32000,
                          .Active = true},
      domain::MenuProduct{
          .ID = s(kAyran), .Name = "Ayran", .Category = "İçecek", .PriceKurus = 4500, .Active = true},
      domain::MenuProduct{.ID = s(kCorba),
                          .Name = "Mercimek çorbası",
                          .Category = "Çorba",
                          .PriceKurus = 9000,
                          .Active = true},
  };
  return m;
}

domain::Actor Staff(int i) {
  domain::Actor a;
  a.UserID = fmt::format("f0000000-0000-4000-8000-{:012d}", 100 + i);
  a.FullName = fmt::format("Garson {}", i + 1);
  a.DeviceID = fmt::format("0190f1a2-0000-7000-8000-{:012d}", 100 + i);
  a.Role = std::string(domain::kRoleOwner);
  a.Perms = domain::PermissionsOf(a.Role, {});
  return a;
}

domain::Command Command(std::string_view type, std::string payload, std::optional<int64_t> version = {}) {
  domain::Command c;
  c.CommandID = hub::testing::NewV4();
  c.Type = std::string(type);
  c.ExpectedVersion = version;
  c.Payload = json::RawJSON(std::move(payload));
  return c;
}

domain::Check Send(engine::Engine& e, const domain::Actor& a, std::string_view type, std::string payload,
                   std::optional<int64_t> version = {}) {
  auto r = e.Execute({}, a, Command(type, std::move(payload), version));
  if (!r) throw std::runtime_error(fmt::format("{}: {}", type, r.error().text()));
  return r->After.Checks.empty() ? domain::Check{} : r->After.Checks.front();
}

// One check's life at a terminal; salt varies what is ordered and how it is paid.
void ServeOneCheck(engine::Engine& e, const domain::Actor& a, int salt) {
  const std::string id = hub::testing::NewV4();
  Send(e, a, domain::kOpCheckOpened,
       fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":"{}","guestCount":{}}})", id,
                   TableID(salt % kTables), 1 + salt % 4));
  domain::Check c;
  for (int round = 0; round < 3; ++round) {
    std::string lines;
    const int n = 1 + (salt + round) % 3;
    for (int i = 0; i < n; ++i) {
      const int pick = (salt + round + i) % 3;
      std::string line;
      if (pick == 0) {
        line = fmt::format(
            R"({{"lineId":"{}","productId":"{}","quantity":{},"optionIds":["{}"{}],"note":{},"hold":false}})",
            hub::testing::NewV4(), kKofte, 1 + i % 2, kMedium,
            salt % 2 ? fmt::format(R"(,"{}")", kCheese) : "", salt % 5 == 0 ? R"("az acılı")" : "null");
      } else {
        line = fmt::format(R"({{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[],"hold":false}})",
                           hub::testing::NewV4(), pick == 1 ? kCorba : kAyran, 1 + (salt + i) % 2);
      }
      lines += (i ? "," : "") + line;
    }
    c = Send(e, a, domain::kOpCheckLinesAdded, fmt::format(R"({{"checkId":"{}","lines":[{}]}})", id, lines));
  }
  c = Send(e, a, domain::kOpCheckLinesFired, fmt::format(R"({{"checkId":"{}"}})", id));
  std::string kitchenLines;
  for (const domain::CheckLine& l : c.Lines) {
    if (l.StationID && *l.StationID == kKitchen)
      kitchenLines += fmt::format(R"({}"{}")", kitchenLines.empty() ? "" : ",", l.ID);
  }
  if (!kitchenLines.empty()) {
    c = Send(e, a, domain::kOpKitchenStatusSet,
             fmt::format(R"({{"checkId":"{}","lineIds":[{}],"status":"READY"}})", id, kitchenLines));
  }
  const bool cash = salt % 2 == 0;
  c = Send(e, a, domain::kOpCheckPaymentAdded,
           fmt::format(R"({{"checkId":"{}","paymentId":"{}","method":"{}","amountKurus":{},{})"
                       R"("fiscalReceiptIssued":false,"allocation":{{"kind":"FULL"}}}})",
                       id, hub::testing::NewV4(), cash ? "CASH" : "CARD", c.Totals.BalanceKurus,
                       cash ? fmt::format(R"("tenderedKurus":{},)", c.Totals.BalanceKurus) : ""),
           c.Version);
  Send(e, a, domain::kOpCheckClosed, fmt::format(R"({{"checkId":"{}","printReceipt":true}})", id), c.Version);
}

// The day's hours on the engine's clock: check n starts kDayLength / kDayChecks after check n - 1, so that
// the kitchen screens' windows and the stamps of the checks are those of a day, not of the seconds it takes
// here.
class DayClock {
 public:
  DayClock()
      : manual_(std::make_shared<clock::ManualClock>(kOpening)), clock_(clock::NewAdjustable(manual_)) {}
  std::shared_ptr<clock::Adjustable> Clock() const { return clock_; }
  // Moves the time to check n's start, never back.
  void Reach(int n) {
    std::lock_guard lock(mu_);
    if (n <= reached_) return;
    reached_ = n;
    manual_->Set(kOpening + kDayLength * n / kDayChecks);
  }

 private:
  // 08:00 in Istanbul: the day's business date from the first check to the last.
  static constexpr clock::Time kOpening{std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) +
                                        std::chrono::hours(5)};
  static constexpr clock::Duration kDayLength = std::chrono::hours(12);
  std::shared_ptr<clock::ManualClock> manual_;
  std::shared_ptr<clock::Adjustable> clock_;
  std::mutex mu_;
  int reached_ = 0;
};

// Runs checks life cycles on kTerminals threads, numbered from first.
void ServeChecks(engine::Engine& e, DayClock& day, const std::vector<domain::Actor>& staff, int first,
                 int checks) {
  std::atomic<int> next{first};
  std::vector<std::jthread> terminals;
  for (int t = 0; t < kTerminals; ++t) {
    terminals.emplace_back([&, t] {
      for (int n = next.fetch_add(1); n < first + checks; n = next.fetch_add(1)) {
        day.Reach(n);
        ServeOneCheck(e, staff[t], n);
      }
    });
  }
}

double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double HeapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// What malloc holds free in its arenas: resident once touched, until it is handed back.
double HeapFree() {
  return static_cast<double>(::mallinfo2().fordblks);
}

// The mean time of one call of f, in microseconds.
template <class F>
double MicrosPerCall(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReadRounds; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         kReadRounds;
}

struct Reads {
  double Kitchen = 0, Sync = 0, Bootstrap = 0;
};

Reads TimeReads(engine::Engine& e, const domain::Actor& a) {
  Reads r;
  r.Kitchen = MicrosPerCall([&] {
    if (!e.Kitchen(a, "")) throw std::runtime_error("kitchen");
  });
  r.Sync = MicrosPerCall([&] { benchmark::DoNotOptimize(e.SyncInfo()); });
  r.Bootstrap = MicrosPerCall([&] {
    if (!e.Bootstrap(a)) throw std::runtime_error("bootstrap");
  });
  return r;
}

// The heap bytes a copy of the engine's settled lines takes: what the table itself holds.
double SettledBytes(engine::Engine& e) {
  return engine::Probe::WithState(e, [](engine::State& st) {
    const double before = HeapInUse();
    auto copy = std::make_unique<std::remove_cvref_t<decltype(st.Settled)>>(st.Settled);
    return HeapInUse() - before;
  });
}

void BM_DayOfChecks(benchmark::State& state) {
  for (auto _ : state) {
    bench::Folder dir;
    bench::SeedReady(dir.file(), kHub, Restaurant());
    DayClock day;
    engine::Options o;
    o.DBPath = dir.file();
    o.Clock = day.Clock();
    auto opened = engine::Engine::Open(std::move(o));
    if (!opened) throw std::runtime_error(opened.error().text());
    engine::Engine& e = **opened;

    // Each stream's newest operation, or -1 once it has ended (a stream that falls 256 events behind is
    // ended by the engine, as a terminal's would be).
    std::vector<std::atomic<int64_t>> seen(kStreams);
    std::atomic<int64_t> received{0};  // "op" events, over all streams
    // Every stream has taken every operation so far, or has ended: what the figures hold is not what waits
    // in a queue.
    auto drained = [&] {
      const int64_t last = e.SyncInfo().Cursor.Seq;
      for (const auto& s : seen) {
        while (s.load() >= 0 && s.load() < last) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    std::vector<std::shared_ptr<domain::Subscription>> subs;
    std::vector<std::jthread> streams;
    for (int i = 0; i < kStreams; ++i) {
      auto sub = e.Subscribe(std::nullopt);
      if (!sub) throw std::runtime_error(sub.error().text());
      subs.push_back(*sub);
      seen[i] = e.SyncInfo().Cursor.Seq;
      streams.emplace_back([&received, &mine = seen[i], sub = *sub](std::stop_token stop) {
        while (auto ev = sub->Receive(stop)) {
          if (ev->Type == domain::kEventOp) {
            received.fetch_add(1);
            mine.store(ev->Cursor.Seq);
          } else if (ev->Type == domain::kEventSnapshotRequired) {
            break;
          }
        }
        mine.store(-1);
      });
    }

    std::vector<domain::Actor> staff;
    for (int t = 0; t < kTerminals; ++t) staff.push_back(Staff(t));
    const std::string shiftID = hub::testing::NewV4();
    Send(e, staff[0], domain::kOpShiftOpened,
         fmt::format(R"({{"shiftId":"{}","openingCashKurus":50000}})", shiftID));
    ServeChecks(e, day, staff, 0, kWarmChecks);
    const Reads start = TimeReads(e, staff[0]);
    drained();
    const double rss0 = ResidentBytes(), heap0 = HeapInUse(), free0 = HeapFree(), settled0 = SettledBytes(e);
    const double sqlite0 = static_cast<double>(sqlite3_memory_used());

    ServeChecks(e, day, staff, kWarmChecks, kDayChecks);
    const Reads end = TimeReads(e, staff[0]);
    drained();
    const double rss1 = ResidentBytes(), heap1 = HeapInUse(), free1 = HeapFree(), settled1 = SettledBytes(e);
    int ended = 0;
    for (const auto& s : seen) ended += s.load() < 0 ? 1 : 0;
    const double sqlite1 = static_cast<double>(sqlite3_memory_used());
    // The free pages malloc keeps, handed back: what the day leaves resident besides them.
    ::malloc_trim(0);
    const double rss1Trimmed = ResidentBytes();

    // The day's end: the shift closed with its expected cash, then the day, whose checks leave the live set.
    auto shift = e.CurrentShift();
    if (!shift || !*shift) throw std::runtime_error("no open shift");
    Send(e, staff[0], domain::kOpShiftClosed,
         fmt::format(R"({{"shiftId":"{}","countedCashKurus":0}})", shiftID), (*shift)->Version);
    const double heapBeforeClosure = HeapInUse();
    const auto info = e.SyncInfo();
    Send(e, staff[0], domain::kOpDayClosed,
         fmt::format(R"({{"dayClosureId":"{}","businessDate":"{}"}})", hub::testing::NewV4(),
                     info.OpenBusinessDate.value_or("")));
    drained();
    const double heapAfterClosure = HeapInUse();
    const double rss2 = ResidentBytes();

    for (auto& sub : subs) sub->Close();
    streams.clear();
    (void)e.Close();

    const double n = kDayChecks;
    state.counters["closed_checks"] = n;
    state.counters["rss_per_check_B"] = (rss1 - rss0) / n;
    state.counters["heap_per_check_B"] = (heap1 - heap0) / n;
    state.counters["free_per_check_B"] = (free1 - free0) / n;
    state.counters["rss_trimmed_per_check_B"] = (rss1Trimmed - rss0) / n;
    const double live = (heapBeforeClosure - heapAfterClosure) / (n + kWarmChecks);
    state.counters["live_per_check_B"] = live;
    state.counters["settled_per_check_B"] = (settled1 - settled0) / n;
    state.counters["sqlite_per_check_B"] = (sqlite1 - sqlite0) / n;
    state.counters["other_heap_per_check_B"] =
        (heap1 - heap0) / n - live - (settled1 - settled0) / n - (sqlite1 - sqlite0) / n;
    state.counters["json_per_check_B"] = bench::MeanClosedCheckBytes(dir.file());
    state.counters["rss_start_MiB"] = rss0 / (1 << 20);
    state.counters["rss_end_MiB"] = rss1 / (1 << 20);
    state.counters["rss_after_closure_MiB"] = rss2 / (1 << 20);
    state.counters["sqlite_B"] = sqlite1;
    state.counters["events_received"] = static_cast<double>(received.load());
    state.counters["streams_ended"] = ended;
    state.counters["kitchen_start_us"] = start.Kitchen;
    state.counters["kitchen_end_us"] = end.Kitchen;
    state.counters["sync_start_us"] = start.Sync;
    state.counters["sync_end_us"] = end.Sync;
    state.counters["bootstrap_start_us"] = start.Bootstrap;
    state.counters["bootstrap_end_us"] = end.Bootstrap;
  }
  bench::NoteLoad(state);
}
BENCHMARK(BM_DayOfChecks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- an opening after a month of such days ----

// Every line a day fires or closes is settled, and the store keeps the entries for forty days: a month of the
// day above (its 1,500 checks have about 7.4 lines each).
constexpr int kMonthDays = 30;
constexpr int kSettledPerDay = 11'100;
constexpr int kLinesPerCheck = 7;

void SeedSettledLines(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open for the settled lines");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO stock_consumed_lines (line_id, check_id, consumed_at) VALUES (?, ?, ?)",
                     -1, &st, nullptr);
  const auto now = std::chrono::system_clock::now();
  std::string check;
  for (int i = 0; i < rows; ++i) {
    if (i % kLinesPerCheck == 0) check = hub::testing::NewV4();
    const std::string line = hub::testing::NewV4();
    const std::string at =
        domain::FormatInstant(now - std::chrono::hours(24) * kMonthDays * (rows - i) / rows);
    sqlite3_bind_text(st, 1, line.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, check.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, at.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("commit");
  sqlite3_close(db);
}

// The kernel's high-water mark of the process's resident memory, and its reset.
double PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}
void ResetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// BM_OpenAfterAMonth: the engine opened on a month of settled lines. settled_per_line_B, what the engine's
// settled lines take per entry (a copy's bytes), and held_per_line_B, the heap the opening keeps per entry
// (with the store's page cache), each beside row_text_B, the text of one stored row; rss_growth_MiB and
// peak_growth_MiB, what the opening adds to the resident memory, once done and at its highest.
void BM_OpenAfterAMonth(benchmark::State& state) {
  const int rows = kMonthDays * kSettledPerDay;
  bench::Folder dir;
  bench::SeedReady(dir.file(), kHub, Restaurant());
  SeedSettledLines(dir.file(), rows);
  double settled = 0, held = 0, growth = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    const double heap0 = HeapInUse(), rss0 = ResidentBytes();
    ResetPeakResident();
    state.ResumeTiming();
    engine::Options o;
    o.DBPath = dir.file();
    auto opened = engine::Engine::Open(std::move(o));
    if (!opened) throw std::runtime_error(opened.error().text());
    state.PauseTiming();
    held = (HeapInUse() - heap0) / rows;
    growth = (ResidentBytes() - rss0) / (1 << 20);
    peak = (PeakResidentBytes() - rss0) / (1 << 20);
    settled = SettledBytes(**opened) / rows;
    (void)(*opened)->Close();
    opened->reset();
    state.ResumeTiming();
  }
  state.counters["settled_lines"] = rows;
  state.counters["settled_per_line_B"] = settled;
  state.counters["held_per_line_B"] = held;
  state.counters["row_text_B"] = 36 + 36 + 24;
  state.counters["rss_growth_MiB"] = growth;
  state.counters["peak_growth_MiB"] = peak;
  bench::NoteLoad(state);
}
BENCHMARK(BM_OpenAfterAMonth)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
