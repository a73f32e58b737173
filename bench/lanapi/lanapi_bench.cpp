// The LAN server over loopback with the real engine on a real file, each figure beside a bare Beast server
// measured in the same run:
//
//   BM_Info/C     GET /hub/v1/info from C keep-alive connections (1, 16, 64): requests/s, p50 and p99
//   BM_Me/C       an authenticated GET /hub/v1/me (token lookup in the devices table, roster, permissions)
//   BM_Bare/C     the reference: a Beast server with the same I/O threads answering every request with the
//                 same bytes at once, without the pipeline, the handler pool or the engine
//
// The hub is seeded READY on the file with one owner in the roster, as a claim and a master pull would leave
// it, and one device is paired through the engine. Every run sends a fixed number of requests; nothing leaves
// the loopback interface.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "common/ready_hub.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"

namespace {

using namespace hub;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using bench::Conn;
using bench::request;

constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
constexpr std::string_view kHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
constexpr std::string_view kOwner = "f0000000-0000-4000-8000-000000000001";
constexpr std::string_view kDevice = "0190f1a2-0000-7000-8000-00000000000a";
constexpr int kRequestsPerRun = 12800;
constexpr int kIOThreads = 2;

domain::MasterData master() {
  domain::MasterData m = bench::EmptyRestaurant(kRestaurant);
  m.Staff = {domain::StaffMember{.UserID = std::string(kOwner),
                                 .FullName = "Patron",
                                 .RestaurantStaffRole = "OWNER",
                                 .KitchenStationIDs = {},
                                 .Status = "ACTIVE",
                                 .UpdatedAt = ""}};
  return m;
}

// The hub as the host application wires it: engine, authentication, LAN server, HTTP transport.
struct Hub {
  bench::Folder folder;
  std::string token = auth::NewToken().value();
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<lanapi::Server> lan;
  std::unique_ptr<lanapi::HttpServer> http;

  Hub() {
    bench::SeedReady(folder.file(), kHub, master());
    engine::Options o;
    o.DBPath = folder.file();
    auto e = engine::Engine::Open(std::move(o));
    if (!e) throw std::runtime_error(e.error().text());
    engine = std::move(*e);
    domain::DeviceEvent paired;  // as a pairing records it
    paired.Type = "DEVICE_PAIRED";
    paired.ActorUserID = std::string(kOwner);
    paired.Device.DeviceID = std::string(kDevice);
    paired.Device.UserID = std::string(kOwner);
    paired.Device.TokenHash = auth::HashToken(token);
    paired.Device.DeviceName = "Kasa";
    paired.Device.Platform = "web";
    if (auto r = engine->RecordDevice(paired); !r) throw std::runtime_error(r.error().text());
    auth = std::make_unique<auth::Service>(auth::Options{.Engine = engine.get()});
    lan = std::make_unique<lanapi::Server>(
        lanapi::Config{.Engine = engine.get(), .Auth = auth.get(), .Version = "0.2.0"});
    auto h = lanapi::HttpServer::Listen(
        *lan, lanapi::HttpOptions{.Address = "127.0.0.1", .Port = 0, .IOThreads = kIOThreads});
    if (!h) throw std::runtime_error(h.error().text());
    http = std::move(*h);
  }
  ~Hub() { http->Close(); }
};

// The reference: answers every request with fixed bytes on the I/O threads, keeping the connection.
class BareServer {
 public:
  explicit BareServer(std::string body)
      : body_(std::move(body)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    for (int i = 0; i < kIOThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, const std::string& body) : stream(std::move(s)), body(body) {}
    void read() {
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->res = {http::status::ok, 11};
        self->res.set(http::field::content_type, "application/json; charset=utf-8");
        self->res.set(http::field::cache_control, "no-store");
        self->res.body() = self->body;
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](beast::error_code ec, std::size_t) {
          if (!ec) self->read();
        });
      });
    }
    beast::tcp_stream stream;
    const std::string& body;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
  };
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s), body_)->read();
      accept();
    });
  }
  std::string body_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Sends a fixed number of requests over conns connections at once; requests/s and the latency quantiles.
void drive(benchmark::State& state, std::uint16_t port, const http::request<http::empty_body>& req) {
  const int conns = static_cast<int>(state.range(0));
  const int per = kRequestsPerRun / conns;
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) cs.push_back(std::make_unique<Conn>(port));
  for (auto& c : cs) c->roundTrip(req);  // warm: every connection accepted and served once
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(conns);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < conns; ++i)
        ts.emplace_back([&, i] {
          lat[i].reserve(per);
          for (int k = 0; k < per; ++k) {
            const auto a = std::chrono::steady_clock::now();
            cs[i]->roundTrip(req);
            lat[i].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
          }
        });
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
}

Hub& hub() {
  static Hub h;
  return h;
}

void BM_Info(benchmark::State& state) {
  drive(state, hub().http->Port(), request("/hub/v1/info", ""));
}
void BM_Me(benchmark::State& state) {
  drive(state, hub().http->Port(), request("/hub/v1/me", hub().token));
}
void BM_Bare(benchmark::State& state) {
  static BareServer bare(json::Write(hub().lan->Info()) + "\n");
  drive(state, bare.Port(), request("/hub/v1/info", ""));
}

BENCHMARK(BM_Bare)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Info)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Me)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
