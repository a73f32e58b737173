#pragma once
// What the print service's tests stand on: a TCP printer on 127.0.0.1 that keeps the bytes of every
// connection, a transport whose answers a test scripts, and a service over the fake engine on a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/local_files.hpp"
#include "printing/service.hpp"
#include "printing/transport.hpp"

namespace hub::printing::testing {

using hub::testing::ClosedLoopbackPort;

// A failsafe for waits on other threads; the tests never wait this long when they pass.
inline constexpr std::chrono::seconds kWaitLimit{20};

// A network printer on a loopback port chosen by the system. Each accepted connection is read to its end
// (unless reading is off) and kept as one document.
class LoopbackPrinter {
 public:
  explicit LoopbackPrinter(bool read = true)
      : read_(read), listener_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    listener_.listen(16);
    port_ = listener_.local_endpoint().port();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackPrinter() {
    // A connection of our own wakes the blocked accept, which then sees the stop.
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    boost::system::error_code ec;
    {
      tcp::socket wake(io_);
      wake.connect(listener_.local_endpoint(), ec);
      acceptor_.join();
    }
    listener_.close(ec);
    // The acceptor has ended, so the lists no longer grow; the readers take the lock as they finish, so it is
    // not held while they are joined.
    {
      std::lock_guard lock(mu_);
      for (auto& c : open_) c->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : readers_) t.join();
  }
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  int Port() const { return port_; }
  // Waits until n documents have been received in full (their connections closed by the sender).
  std::vector<std::string> AwaitDocuments(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return docs_.size() >= n; });
    return docs_;
  }
  std::vector<std::string> Documents() {
    std::lock_guard lock(mu_);
    return docs_;
  }
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until n connections have been accepted.
  void AwaitAccepted(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return accepted_ >= n; });
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void acceptLoop() {
    for (;;) {
      auto c = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      listener_.accept(*c, ec);
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      ++accepted_;
      open_.push_back(c);
      cv_.notify_all();
      if (read_) readers_.emplace_back([this, c] { readAll(*c); });
    }
  }
  void readAll(tcp::socket& c) {
    std::string doc;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = c.read_some(boost::asio::buffer(buf), ec);
      if (ec || n == 0) break;
      doc.append(buf, n);
    }
    std::lock_guard lock(mu_);
    docs_.push_back(std::move(doc));
    cv_.notify_all();
  }

  bool read_;
  boost::asio::io_context io_;  // only for the sockets' construction: every call blocks
  tcp::acceptor listener_;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::vector<std::thread> readers_;
  std::vector<std::string> docs_;
  std::size_t accepted_ = 0;
};

inline domain::Printer NetworkPrinter(std::string id, int port, std::string name = "Mutfak") {
  domain::Printer p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Connection =
      domain::PrinterConnection{.Kind = "NETWORK", .Host = "127.0.0.1", .Port = port, .PrinterName = ""};
  p.PaperWidthMm = 80;
  p.Active = true;
  return p;
}

// The first of a script's answers, taken out of it. The answer is made from the element itself rather than
// from a local copy: moving such a copy out, GCC 12 (the Windows build, -O1) took its optional error for
// maybe uninitialized and warned.
inline SendResult takeFront(std::deque<SendResult>& script) {
  struct popAfter {
    std::deque<SendResult>& q;
    ~popAfter() { q.pop_front(); }
  } pop{script};
  return std::move(script.front());
}

// A transport that answers each send from a script (printed when the script is empty) and records what it
// was asked. A printer id can be gated: its sends wait until the gate opens or the service stops.
class ScriptedTransport final : public Transport {
 public:
  struct Sent {
    std::string PrinterID;
    std::string Bytes;
  };

  void Script(std::vector<SendResult> results) {
    std::lock_guard lock(mu_);
    for (auto& r : results) script_.push_back(std::move(r));
  }
  void Gate(std::string printerID) {
    std::lock_guard lock(mu_);
    gated_.insert(std::move(printerID));
  }
  void Open(const std::string& printerID) {
    std::lock_guard lock(mu_);
    gated_.erase(printerID);
    cv_.notify_all();
  }
  std::vector<Sent> Sends() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until n sends have begun.
  std::vector<Sent> AwaitSends(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return sent_.size() >= n; });
    return sent_;
  }
  void SetPrinters(base::Result<std::vector<domain::LocalPrinter>> p) {
    std::lock_guard lock(mu_);
    printers_ = std::move(p);
  }

  SendResult Send(const domain::Context& ctx, const domain::Printer& printer,
                  std::string_view bytes) override {
    std::unique_lock lock(mu_);
    sent_.push_back(Sent{printer.ID, std::string(bytes)});
    cv_.notify_all();
    cv_.wait(lock, ctx.Stop, [&] { return !gated_.contains(printer.ID); });
    if (gated_.contains(printer.ID)) return SendResult::Failed(true, errCanceled);
    if (script_.empty()) return SendResult::Printed();
    return takeFront(script_);
  }
  base::Result<std::vector<domain::LocalPrinter>> LocalPrinters() override {
    std::lock_guard lock(mu_);
    return printers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<SendResult> script_;
  std::set<std::string> gated_;
  std::vector<Sent> sent_;
  base::Result<std::vector<domain::LocalPrinter>> printers_ = std::vector<domain::LocalPrinter>{};
};

// A print agent whose answers a test scripts (printed when the script is empty).
class FakeAgent final : public AgentTransport, public AgentPrinterLister {
 public:
  void SetConnected(bool c) {
    std::lock_guard lock(mu_);
    connected_ = c;
  }
  void Script(std::vector<SendResult> results) {
    std::lock_guard lock(mu_);
    for (auto& r : results) script_.push_back(std::move(r));
  }
  // After each send the agent reports itself connected or not, as scripted.
  void DisconnectAfterSend() {
    std::lock_guard lock(mu_);
    dropAfterSend_ = true;
  }
  std::vector<AgentJob> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  void SetPrinters(std::vector<domain::LocalPrinter> p) {
    std::lock_guard lock(mu_);
    printers_ = std::move(p);
  }

  bool Connected() override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  SendResult Send(const domain::Context&, const AgentJob& job, const domain::Printer&,
                  std::string_view) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
    if (dropAfterSend_) connected_ = false;
    if (script_.empty()) return SendResult::Printed();
    return takeFront(script_);
  }
  std::vector<domain::LocalPrinter> LocalPrinters() override {
    std::lock_guard lock(mu_);
    return printers_;
  }

 private:
  std::mutex mu_;
  bool connected_ = false;
  bool dropAfterSend_ = false;
  std::deque<SendResult> script_;
  std::vector<AgentJob> jobs_;
  std::vector<domain::LocalPrinter> printers_;
};

inline SendResult Refused(bool started, std::string text) {
  return SendResult::Failed(started, base::Err(std::move(text)));
}

// 2026-03-10T09:00:00.000Z.
inline clock::Time Start() {
  return clock::Time(std::chrono::sys_days(std::chrono::year{2026} / 3 / 10) + std::chrono::hours(9));
}

inline std::string InstantText(clock::Time t) {
  return domain::FormatInstant(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

// A print service over the fake engine, its in-memory job table and a scripted transport, on a manual clock.
struct ServiceRig {
  struct Setup {
    bool Hosted = false;
    std::vector<clock::Duration> Delays = {};
    AgentTransport* Agent = nullptr;
    domain::PrintJobRepo* Jobs = nullptr;  // the fake engine's job table when empty
    logx::Logger Log = logx::Discard();
  };

  ServiceRig() : ServiceRig(Setup{}) {}
  explicit ServiceRig(Setup s) : clock(std::make_shared<clock::ManualClock>(Start())) {
    auto m = std::make_shared<domain::MasterData>();
    m->Restaurant.Name = "Lezzet Durağı";
    m->Config.Settings = domain::DefaultSettings();
    m->Config.Printers = {NetworkPrinter("kitchen", 9), NetworkPrinter("till", 9, "Kasa")};
    m->Config.Printers[1].CashDrawer = true;
    m->Config.Settings.ReceiptPrinterID = "till";
    SetMaster(m);
    setup = s;
  }
  ~ServiceRig() {
    if (svc) svc->Close();
  }

  void SetMaster(std::shared_ptr<const domain::MasterData> m) {
    engine.Configure([&](hub::testing::FakeEngine::Config& c) { c.Master = std::move(m); });
  }
  Service& Make() {
    ServiceOptions o;
    o.Engine = &engine;
    o.Jobs = setup.Jobs ? setup.Jobs : &engine.InMemoryStore().printJobs;
    o.Transport = transport;
    o.Log = setup.Log;
    o.Delays = setup.Delays;
    o.After = [this](clock::Duration d, std::stop_token st) {
      {
        std::lock_guard lock(waitsMu);
        waits.push_back(d);
      }
      waitsCv.notify_all();
      return clock->Sleep(d, st);
    };
    o.Now = [c = clock] {
      return std::chrono::time_point_cast<std::chrono::system_clock::duration>(c->Now());
    };
    o.Hosted = setup.Hosted;
    o.Agent = setup.Agent;
    svc = Service::New(std::move(o));
    return *svc;
  }
  domain::PrintJob Job(std::string id, std::string printerID = "kitchen", std::string kind = "TEST") {
    domain::PrintJob j;
    j.ID = std::move(id);
    j.PrinterID = std::move(printerID);
    j.Kind = std::move(kind);
    j.Payload = "{}";
    j.Status = "PENDING";
    j.CreatedAt = InstantText(clock->Now());
    j.UpdatedAt = j.CreatedAt;
    return j;
  }
  domain::PrintJob Stored(const std::string& id) {
    auto j = engine.InMemoryStore().printJobs.Get(id);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : domain::PrintJob{};
  }
  // Waits until the stored job's status is one of the final ones, or the limit passes.
  domain::PrintJob AwaitFinal(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      domain::PrintJob j = Stored(id);
      if (j.Status == "DONE" || j.Status == "FAILED" || std::chrono::steady_clock::now() > until) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::vector<domain::Event> Events() { return engine.Calls().PublishEvent; }
  std::vector<clock::Duration> Waits() {
    std::lock_guard lock(waitsMu);
    return waits;
  }
  // Lets the n-th wait of the service run out: waits until it has begun, then moves the clock past it.
  void PassWait(std::size_t n, std::size_t sleepers = 1) {
    if (AwaitWaits(n).size() < n) {
      ADD_FAILURE() << "the service never began wait " << n;
      return;
    }
    clock->AwaitSleepers(sleepers);
    clock->Advance(Waits()[n - 1]);
  }
  // Waits until the service has begun n waits.
  std::vector<clock::Duration> AwaitWaits(std::size_t n) {
    std::unique_lock lock(waitsMu);
    waitsCv.wait_for(lock, kWaitLimit, [&] { return waits.size() >= n; });
    return waits;
  }

  Setup setup;
  std::shared_ptr<clock::ManualClock> clock;
  hub::testing::FakeEngine engine;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<Service> svc;
  std::mutex waitsMu;
  std::condition_variable waitsCv;
  std::vector<clock::Duration> waits;
};

}  // namespace hub::printing::testing
