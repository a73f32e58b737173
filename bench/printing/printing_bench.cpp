// Printing to a network printer on a loopback port (a sink that reads every connection to its end).
//
//   BM_RawSocketWrite   reference: connect, write the bytes of a rendered kitchen ticket, close.
//   BM_RenderAndSend    renderJob of that ticket and SystemTransport::Send: jobs per second rendered and
//   sent. BM_QueueRoundTrip   the whole queue: Enqueue through the print service (SQLite job table on a file
//   with
//                       synchronous FULL: insert, PRINTING before the send, DONE after it) until the sink has
//                       the whole document; jobs per second.
//   BM_RawFirstByte     reference: from before connect to the sink's first byte of a raw write.
//   BM_EnqueueFirstByte from Enqueue to the sink's first byte.
//
// Each service figure is reported beside its reference of the same run (vs_raw: the service's time as a
// multiple of the raw one). The SQLite writes wait for the disk under TMPDIR.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/bench_folder.hpp"
#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "json/json.hpp"
#include "printing/layouts.hpp"
#include "printing/service.hpp"
#include "printing/transport.hpp"
#include "store/db.hpp"
#include "store/repos.hpp"
#include "store/tx.hpp"

namespace {

using namespace hub;
using steady = std::chrono::steady_clock;

// A printer on a loopback port: counts whole documents and stamps the first byte of each connection.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Waits for the n-th document (counted from 1); returns the time its first byte arrived.
  steady::time_point Await(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return docs_ >= n; });
    return lastFirstByte_;
  }
  uint64_t Docs() {
    std::lock_guard lock(mu_);
    return docs_;
  }

 private:
  // One connection at a time: every sender here waits for its document before the next.
  void loop() {
    char buf[16384];
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      bool first = true;
      steady::time_point at{};
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (first) at = steady::now(), first = false;
      }
      ::close(c);
      std::lock_guard lock(mu_);
      ++docs_;
      lastFirstByte_ = at;
      cv_.notify_all();
    }
  }

  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t docs_ = 0;
  steady::time_point lastFirstByte_{};
};

Sink& sink() {
  static Sink s;
  return s;
}

domain::Printer printer() {
  domain::Printer p;
  p.ID = "mutfak";
  p.Name = "Mutfak";
  p.Connection = domain::PrinterConnection{
      .Kind = "NETWORK", .Host = "127.0.0.1", .Port = sink().Port(), .PrinterName = ""};
  p.PaperWidthMm = 80;
  p.Active = true;
  return p;
}

// A kitchen ticket of six lines with options and a note.
std::string ticketPayload() {
  domain::PrintPayload p;
  p.Kind = "KITCHEN";
  p.StationName = "Izgara";
  domain::Check c;
  c.ID = "c1";
  c.Number = 42;
  c.OrderType = "DINE_IN";
  c.TableName = "Masa 12";
  c.AreaName = "Bahçe";
  c.WaiterName = "Ayşe Yılmaz";
  for (int i = 0; i < 6; ++i) {
    domain::CheckLine l;
    l.ID = fmt::format("l{}", i);
    l.Name = i % 2 ? "Adana kebap" : "İskender";
    l.Quantity = 1 + i % 3;
    l.Course = 1 + i % 2;
    domain::LineOption o;
    o.Name = "Acılı";
    l.Options.push_back(o);
    if (i == 3) l.Note = "Soğansız olsun";
    c.Lines.push_back(l);
    p.LineIDs.push_back(l.ID);
  }
  p.Check = c;
  p.CreatedAt = "2026-03-10T09:00:00.000Z";
  return json::Write(p);
}

printing::LayoutContext context() {
  printing::LayoutContext ctx;
  ctx.Printer = printer();
  ctx.Settings = domain::DefaultSettings();
  ctx.RestaurantName = "Lezzet Durağı";
  return ctx;
}

void rawWrite(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// ---- the engine the service needs: its master data and its clock; nothing else is called ----

// The job table as the engine's port keeps it: reads on the writer connection, each write in a transaction of
// its own (the engine's lock, which nothing else takes here, left out).
class BenchJobs final : public domain::PrintJobRepo {
 public:
  explicit BenchJobs(store::DB& db) : db_(db) {}
  base::Result<std::optional<domain::PrintJob>> Get(std::string_view id) override {
    return db_.PrintJobs().Get(id);
  }
  base::Result<void> Insert(const domain::PrintJob& j) override {
    return write([&](store::Tx& tx) { return tx.InsertPrintJob(j); });
  }
  base::Result<std::vector<domain::PrintJob>> List(std::string_view status, int64_t limit) override {
    return db_.PrintJobs().List(status, limit);
  }
  base::Result<std::vector<domain::PrintJob>> Pending() override { return db_.PrintJobs().Pending(); }
  base::Result<void> Update(const domain::PrintJob& j) override {
    return write([&](store::Tx& tx) { return tx.UpdatePrintJob(j); });
  }

 private:
  template <class F>
  base::Result<void> write(F&& step) {
    auto tx = TRY(db_.Begin());
    TRY(step(tx));
    return tx.Commit();
  }
  store::DB& db_;
};

class BenchEngine final : public domain::Engine {
 public:
  BenchEngine() {
    auto m = std::make_shared<domain::MasterData>();
    m->Restaurant.Name = "Lezzet Durağı";
    m->Config.Settings = domain::DefaultSettings();
    m->Config.Printers = {printer()};
    master_ = m;
  }
  std::shared_ptr<const domain::MasterData> Master() override { return master_; }
  domain::Instant Now() override { return std::chrono::system_clock::now(); }
  void PublishEvent(const domain::Event&) override {}

  // Not used by printing's queue.
  base::Result<void> AckPushed(int64_t) override { return unused(); }
  base::Result<void> ApplyMaster(const domain::MasterData&) override { return unused(); }
  void ApplyServerTime(domain::Instant) override {}
  base::Result<domain::Bootstrap> Bootstrap(const domain::Actor&) override { return unused(); }
  base::Result<domain::Check> Check(std::string_view) override { return unused(); }
  base::Result<std::vector<domain::Check>> ChecksByDate(std::string_view) override { return unused(); }
  base::Result<void> ClaimIdentity(const domain::HubIdentity&,
                                   const std::optional<domain::StateSnapshot>&) override {
    return unused();
  }
  domain::ClockStatus ClockStatus() override { return {}; }
  base::Result<void> ConfirmClock(const domain::Actor&) override { return unused(); }
  base::Result<std::optional<domain::Shift>> CurrentShift() override { return unused(); }
  base::Result<std::vector<domain::DayClosure>> DayClosures(std::string_view, std::string_view) override {
    return unused();
  }
  base::Result<domain::DaySummary> DaySummary(std::string_view) override { return unused(); }
  base::Result<domain::CommandResult> Execute(const domain::Context&, const domain::Actor&,
                                              const domain::Command&) override {
    return unused();
  }
  domain::HubIdentity Identity() override { return {}; }
  base::Result<std::vector<domain::KitchenTicket>> Kitchen(const domain::Actor&, std::string_view) override {
    return unused();
  }
  base::Result<std::vector<domain::Check>> ListChecks(const domain::CheckQuery&) override { return unused(); }
  base::Result<std::vector<domain::Shift>> ListShifts(std::string_view) override { return unused(); }
  base::Result<domain::PendingOpsBatch> PendingOps(int64_t, int64_t, int64_t) override { return unused(); }
  int64_t PushedThrough() override { return 0; }
  base::Result<void> RecordDevice(const domain::DeviceEvent&) override { return unused(); }
  base::Result<void> ResetPushedForTest(int64_t) override { return unused(); }
  void SetCloudState(bool) override {}
  base::Result<void> SetNeedsReclaim() override { return unused(); }
  void SetSuperseded(bool) override {}
  base::Result<std::vector<domain::StockMovement>> StockMovements(
      const domain::StockMovementQuery&) override {
    return unused();
  }
  base::Result<std::shared_ptr<domain::Subscription>> Subscribe(
      const std::optional<domain::Cursor>&) override {
    return unused();
  }
  domain::SyncInfo SyncInfo() override { return {}; }

 private:
  static std::unexpected<base::Err> unused() { return base::Fail("not used by the print queue"); }
  std::shared_ptr<const domain::MasterData> master_;
};

// The service on a fresh database file.
struct Queue {
  bench::Folder folder;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<BenchJobs> jobs;
  std::unique_ptr<BenchEngine> engine;
  std::shared_ptr<printing::Service> svc;
  uint64_t next = 0;

  Queue() {
    db = std::move(*store::DB::Open(folder.file()));
    jobs = std::make_unique<BenchJobs>(*db);
    engine = std::make_unique<BenchEngine>();
    printing::ServiceOptions o;
    o.Engine = engine.get();
    o.Jobs = jobs.get();
    svc = printing::Service::New(std::move(o));
  }
  ~Queue() { svc->Close(); }
  void Enqueue(const std::string& payload) {
    domain::PrintJob j;
    j.ID = fmt::format("bench-{:08}", next++);
    j.PrinterID = "mutfak";
    j.Kind = "KITCHEN";
    j.Payload = payload;
    if (!svc->Enqueue(j)) std::abort();
  }
};

double gRawFirstByteUs = 0;

void BM_RawSocketWrite(benchmark::State& state) {
  const std::string bytes = *printing::renderJob("KITCHEN", ticketPayload(), context());
  uint64_t n = sink().Docs();
  for (auto _ : state) {
    rawWrite(sink().Port(), bytes);
    sink().Await(++n);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_RenderAndSend(benchmark::State& state) {
  const std::string payload = ticketPayload();
  const printing::LayoutContext ctx = context();
  printing::SystemTransport t(printing::SystemTransport::Options{});
  uint64_t n = sink().Docs();
  for (auto _ : state) {
    auto bytes = printing::renderJob("KITCHEN", payload, ctx);
    if (!t.Send({}, ctx.Printer, *bytes).ok()) state.SkipWithError("send failed");
    sink().Await(++n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueueRoundTrip(benchmark::State& state) {
  Queue q;
  const std::string payload = ticketPayload();
  uint64_t n = sink().Docs();
  for (auto _ : state) {
    q.Enqueue(payload);
    sink().Await(++n);
  }
  state.SetItemsProcessed(state.iterations());
}

// Reference for the queue: the three writes a printed job costs in the job table (insert, PRINTING, DONE),
// without rendering or sending.
void BM_JobTableWrites(benchmark::State& state) {
  bench::Folder folder;
  auto db = std::move(*store::DB::Open(folder.file()));
  BenchJobs jobs(*db);
  const std::string payload = ticketPayload();
  uint64_t next = 0;
  for (auto _ : state) {
    domain::PrintJob j;
    j.ID = fmt::format("ref-{:08}", next++);
    j.PrinterID = "mutfak";
    j.Kind = "KITCHEN";
    j.Payload = payload;
    j.Status = "PENDING";
    j.CreatedAt = j.UpdatedAt = domain::FormatInstant(std::chrono::system_clock::now());
    if (!jobs.Insert(j)) std::abort();
    j.Status = "PRINTING";
    j.Attempts = 1;
    if (!jobs.Update(j)) std::abort();
    j.Status = "DONE";
    if (!jobs.Update(j)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawFirstByte(benchmark::State& state) {
  const std::string bytes = *printing::renderJob("KITCHEN", ticketPayload(), context());
  uint64_t n = sink().Docs();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = steady::now();
    rawWrite(sink().Port(), bytes);
    const auto first = sink().Await(++n);
    const double s = std::chrono::duration<double>(first - t0).count();
    total += s;
    state.SetIterationTime(s);
  }
  gRawFirstByteUs = total / static_cast<double>(state.iterations()) * 1e6;
}

void BM_EnqueueFirstByte(benchmark::State& state) {
  Queue q;
  const std::string payload = ticketPayload();
  uint64_t n = sink().Docs();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = steady::now();
    q.Enqueue(payload);
    const auto first = sink().Await(++n);
    const double s = std::chrono::duration<double>(first - t0).count();
    total += s;
    state.SetIterationTime(s);
  }
  const double us = total / static_cast<double>(state.iterations()) * 1e6;
  state.counters["first_byte_us"] = us;
  if (gRawFirstByteUs > 0) state.counters["vs_raw"] = us / gRawFirstByteUs;
}

}  // namespace

BENCHMARK(BM_RawSocketWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RenderAndSend)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JobTableWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueueRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawFirstByte)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_EnqueueFirstByte)->Unit(benchmark::kMicrosecond)->UseManualTime();
