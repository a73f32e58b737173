// Sixty-four terminals reconnecting at once, each replaying 4,000 missed operations of about 3 KiB over a
// slow link: the resident memory of the process while they read. The LAN server runs over the fake engine,
// whose subscriptions hand the replay out in pages from one shared list of events, so the figure is the event
// stream's own: what its send queues, projected messages and sockets hold, not the engine's pages.
//
//   BM_Replay/R   each terminal reads R KiB/s for 5 s; counters: rss_MiB (the peak), streams_MiB (what
//                 the 64 open streams and their terminals' threads took before the replay began), replay_MiB
//                 (the peak above that) and replayed (operations that reached the terminals in that time)

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "domain/instant.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/paired_device.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"

namespace {

using namespace hub;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr int kTerminals = 64;
constexpr int64_t kMissed = 4000;
constexpr std::size_t kPage = 100;
constexpr auto kReading = std::chrono::seconds(5);
constexpr int kReceiveBuffer = 64 * 1024;
constexpr std::string_view kNow = "2026-03-10T09:00:00.000Z";

long residentKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// The LAN server over the fake engine with one owner in the roster and a paired device per terminal.
struct Hub {
  testing::FakeEngine engine;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<lanapi::Server> lan;
  std::unique_ptr<lanapi::HttpServer> http;
  std::vector<testing::PairedDevice> devices;

  Hub() {
    engine.Configure([](testing::FakeEngine::Config& c) {
      c.Now = domain::ParseInstant(kNow).value();
      c.Identity = {.HubID = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f",
                    .RestaurantID = "r-1",
                    .Epoch = 3,
                    .State = "READY",
                    .InstallID = "i-1",
                    .PreviousHubID = "",
                    .ClaimedByUserID = ""};
      auto m = std::make_shared<domain::MasterData>();
      m->MasterVersion = "v1";
      m->Staff = {domain::StaffMember{.UserID = "u-owner",
                                      .FullName = "Personel",
                                      .RestaurantStaffRole = "OWNER",
                                      .KitchenStationIDs = {},
                                      .Status = "ACTIVE",
                                      .UpdatedAt = ""}};
      c.Master = m;
    });
    for (int i = 0; i < kTerminals; ++i)
      devices.push_back(testing::PairDevice(engine.InMemoryStore().devices, "u-owner",
                                            fmt::format("0190f1a2-0000-7000-8000-{:012d}", 1000 + i),
                                            std::string(kNow), fmt::format("row-{}", i)));
    auth = std::make_unique<auth::Service>(auth::Options{.Engine = &engine, .Devices = &engine.InMemoryStore().devices, .Records = &engine.InMemoryStore().records});
    lan = std::make_unique<lanapi::Server>(lanapi::Config{.Engine = &engine,
                                                          .Auth = auth.get(),
                                                          .Version = "0.2.0",
                                                          .HostName = "kasa-pc",
                                                          .MaxConns = kTerminals});
    auto h = lanapi::HttpServer::Listen(*lan, lanapi::HttpOptions{.Address = "127.0.0.1"});
    if (!h) throw std::runtime_error(h.error().text());
    http = std::move(*h);
  }
  ~Hub() { http->Close(); }
};

// One terminal on a slow link: it reads frames no faster than its rate.
struct Terminal {
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws{ioc};
  std::atomic<int64_t> ops{0};
  std::jthread reader;

  Terminal(std::uint16_t port, const testing::PairedDevice& d) {
    ws.next_layer().open(tcp::v4());
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", fmt::format("/hub/v1/events?token={}&device={}", d.Token, d.Row.DeviceID));
  }
  void Read(double bytesPerSecond) {
    reader = std::jthread([this, bytesPerSecond](std::stop_token stop) {
      beast::flat_buffer b;
      const auto t0 = std::chrono::steady_clock::now();
      double bytes = 0;
      while (!stop.stop_requested()) {
        beast::error_code ec;
        ws.read(b, ec);
        if (ec) return;
        bytes += static_cast<double>(b.size());
        if (std::string_view(static_cast<const char*>(b.data().data()), b.size())
                .starts_with(R"({"type":"op")"))
          ++ops;
        b.clear();
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(bytes / bytesPerSecond)));
      }
    });
  }
  ~Terminal() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
};

void BM_Replay(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0)) * 1024;
  std::vector<std::shared_ptr<const domain::Event>> missed;
  for (int64_t seq = 1; seq <= kMissed; ++seq) missed.push_back(testing::MissedOp(seq));
  long peak = 0, before = 0, connected = 0;
  int64_t replayed = 0;
  for (auto _ : state) {
    Hub hub;
    before = residentKiB();
    std::vector<std::unique_ptr<Terminal>> terminals;
    for (int i = 0; i < kTerminals; ++i) {
      terminals.push_back(std::make_unique<Terminal>(hub.http->Port(), hub.devices[i]));
      hub.engine.AwaitSubscribers(static_cast<std::size_t>(i) + 1);
    }
    const auto subs = hub.engine.Subscriptions();
    connected = residentKiB();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : subs) {
      s->Push(std::make_shared<const domain::Event>(domain::Event{.Type = "hello", .Cursor = {3, kMissed}}));
      s->Replay(missed, kPage);
    }
    for (auto& t : terminals) t->Read(rate);
    while (std::chrono::steady_clock::now() - t0 < kReading) {
      peak = std::max(peak, residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (auto& t : terminals) replayed += t->ops.load();
    terminals.clear();
  }
  state.counters["rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["streams_MiB"] = static_cast<double>(connected - before) / 1024.0;
  state.counters["replay_MiB"] = static_cast<double>(peak - connected) / 1024.0;
  state.counters["replayed"] = static_cast<double>(replayed);
}

// 64 KiB/s is weak Wi-Fi shared by 64 terminals; 1 MiB/s a good link.
BENCHMARK(BM_Replay)->Arg(64)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
