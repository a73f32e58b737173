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
//
//   BM_RawCommit    the reference of the command rate: single-row commits with the store's settings
//   BM_Command/C    POST /hub/v1/commands from C keep-alive terminals (1, 4, 16), each a new check
//   BM_ReplayedCommand  the same command id again and again (compare with BM_Me/1)
//   BM_OpFrame/S    command answer to "op" frame at 64 streams of mixed roles, 100 commands/s; S=1 makes one
//                   of them never read; the resident memory of the process
//   BM_Static/K/C   GET of a web UI file of K KiB (16: a script, 1024: a font or an image) from C keep-alive
//                   connections, through the pipeline and the web UI's file server; beside BM_Bare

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

#include <sqlite3.h>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/ready_hub.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "engine/engine.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"
#include "webui/webui.hpp"

namespace {

using namespace hub;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
constexpr std::string_view kHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
constexpr std::string_view kOwner = "f0000000-0000-4000-8000-000000000001";
constexpr std::string_view kDevice = "0190f1a2-0000-7000-8000-00000000000a";
constexpr int kRequestsPerRun = 12800;
constexpr int kStaticRequestsPerRun = 1600;
constexpr int kIOThreads = 2;

// The staff of the terminals: device i belongs to kStaff[i % 4].
struct Member {
  std::string_view UserID, Role;
};
constexpr Member kStaff[] = {{kOwner, "OWNER"},
                             {"f0000000-0000-4000-8000-000000000004", "WAITER"},
                             {"f0000000-0000-4000-8000-000000000006", "KITCHEN"},
                             {"f0000000-0000-4000-8000-000000000003", "CASHIER"}};
constexpr int kDevices = 66;  // 64 streams, one more and the sender

std::string deviceID(int i) {
  return i == 0 ? std::string(kDevice) : fmt::format("0190f1a2-0000-7000-8000-{:012d}", 1000 + i);
}

domain::MasterData master() {
  domain::MasterData m = bench::EmptyRestaurant(kRestaurant);
  for (const Member& p : kStaff)
    m.Staff.push_back(domain::StaffMember{.UserID = std::string(p.UserID),
                                          .FullName = "Personel",
                                          .RestaurantStaffRole = std::string(p.Role),
                                          .KitchenStationIDs = {},
                                          .Status = "ACTIVE",
                                          .UpdatedAt = ""});
  return m;
}

// The hub as the host application wires it: engine, authentication, LAN server, HTTP transport.
struct Hub {
  bench::Folder folder;
  std::vector<std::string> tokens;
  std::string token;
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
    for (int i = 0; i < kDevices; ++i) {
      tokens.push_back(auth::NewToken().value());
      domain::DeviceEvent paired;  // as a pairing records it
      paired.Type = "DEVICE_PAIRED";
      paired.ActorUserID = std::string(kStaff[i % 4].UserID);
      paired.Device.DeviceID = deviceID(i);
      paired.Device.UserID = paired.ActorUserID;
      paired.Device.TokenHash = auth::HashToken(tokens.back());
      paired.Device.DeviceName = "Kasa";
      paired.Device.Platform = "web";
      if (auto r = engine->RecordDevice(paired); !r) throw std::runtime_error(r.error().text());
    }
    token = tokens[0];
    auth = std::make_unique<auth::Service>(auth::Options{
        .Engine = engine.get(), .Devices = &engine->Devices(), .Records = &engine->AuthRecords()});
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

// One keep-alive connection of a blocking client.
struct Conn {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  explicit Conn(std::uint16_t port) { sock.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // POSTs a command and returns the answer's body.
  std::string command(const std::string& token, std::string body) {
    http::request<http::string_body> req{http::verb::post, "/hub/v1/commands", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    req.set("X-Velisto-Device", kDevice);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200)
      throw std::runtime_error(fmt::format("status {}: {}", res.result_int(), res.body()));
    return std::move(res.body());
  }
  void roundTrip(const http::request<http::empty_body>& req) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200)
      throw std::runtime_error(fmt::format("status {}: {}", res.result_int(), res.body()));
  }
};

http::request<http::empty_body> request(std::string_view target, const std::string& token) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) {
    req.set(http::field::authorization, "Bearer " + token);
    req.set("X-Velisto-Device", kDevice);
  }
  return req;
}

// Sends a fixed number of requests over conns connections at once; requests/s and the latency quantiles.
void drive(benchmark::State& state, std::uint16_t port, const http::request<http::empty_body>& req,
           int connsArg = 0, int requests = kRequestsPerRun) {
  const int conns = static_cast<int>(state.range(connsArg));
  const int per = requests / conns;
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

// The web UI's files, served as the host application serves them in LAN mode.
struct StaticHub {
  bench::Folder folder;
  std::unique_ptr<webui::Handler> ui;
  std::unique_ptr<lanapi::HttpServer> http;

  StaticHub() {
    for (const int kib : {16, 1024}) {
      std::FILE* f = std::fopen((folder.path / fmt::format("f{}.js", kib)).c_str(), "wb");
      const std::string bytes(static_cast<std::size_t>(kib) * 1024, 'j');
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    auto h = webui::Handler::New({.Dir = folder.path.string()});
    if (!h) throw std::runtime_error(h.error().text());
    ui = std::move(*h);
    lanapi::HttpOptions o{.Address = "127.0.0.1", .Port = 0, .IOThreads = kIOThreads};
    o.StreamFallback = [u = ui.get()](const lanapi::Request& r, lanapi::Stream& w) { u->ServeHTTP(r, w); };
    auto l = lanapi::HttpServer::Listen(*hub().lan, std::move(o));
    if (!l) throw std::runtime_error(l.error().text());
    http = std::move(*l);
  }
  ~StaticHub() { http->Close(); }
};

void BM_Static(benchmark::State& state) {
  static StaticHub files;
  const int kib = static_cast<int>(state.range(0));
  drive(state, files.http->Port(), request(fmt::format("/f{}.js", kib), ""), 1, kStaticRequestsPerRun);
  state.counters["MiB_per_s"] = state.counters["req_per_s"] * kib / 1024.0;
}

BENCHMARK(BM_Static)->Args({16, 1})->Args({16, 16})->Args({1024, 1})->Args({1024, 16})->Iterations(3)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Info)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Me)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- commands and the event stream ----

constexpr int kCommandsPerRun = 1600;

std::string openCheck(std::string_view commandID) {
  return fmt::format(
      R"({{"commandId":"{}","type":"CHECK_OPENED","payload":{{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}}}})",
      commandID, ids::NewV7());
}

// Commands/s from C keep-alive terminals, each command a new check.
void BM_Command(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int per = kCommandsPerRun / conns;
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) cs.push_back(std::make_unique<Conn>(hub().http->Port()));
  double seconds = 0, n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < conns; ++i)
        ts.emplace_back([&, i] {
          for (int k = 0; k < per; ++k) cs[i]->command(hub().token, openCheck(ids::NewV7()));
        });
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    n += per * conns;
  }
  state.counters["cmd_per_s"] = n / seconds;
}

// The reference: single-row commits on one connection with the store's settings (WAL, synchronous FULL),
// rows the size of an operation.
void BM_RawCommit(benchmark::State& state) {
  bench::Folder folder;
  sqlite3* db = nullptr;
  sqlite3_open(folder.file().c_str(), &db);
  sqlite3_exec(
      db,
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(seq INTEGER PRIMARY KEY, body TEXT)",
      nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?)", -1, &ins, nullptr);
  const std::string body(1500, 'x');
  double seconds = 0, n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kCommandsPerRun; ++k) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_text(ins, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    n += kCommandsPerRun;
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  state.counters["commit_per_s"] = n / seconds;
}

// One command sent again and again with the same command id: the engine answers the stored result.
void BM_ReplayedCommand(benchmark::State& state) {
  Conn c(hub().http->Port());
  const std::string body = openCheck(ids::NewV7());
  c.command(hub().token, body);
  double seconds = 0, n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kCommandsPerRun; ++k) c.command(hub().token, body);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    n += kCommandsPerRun;
  }
  state.counters["cmd_per_s"] = n / seconds;
}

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

// One terminal's stream: a thread that reads frames and notes when each op's frame arrived.
struct Subscriber {
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws{ioc};
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> seen;  // seq text → arrival
  std::jthread reader;

  Subscriber(std::uint16_t port, int device, bool stalled) {
    ws.next_layer().open(tcp::v4());
    if (stalled) ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1",
                 fmt::format("/hub/v1/events?token={}&device={}", hub().tokens[device], deviceID(device)));
    if (stalled) return;
    reader = std::jthread([this] {
      beast::flat_buffer b;
      for (;;) {
        beast::error_code ec;
        ws.read(b, ec);
        if (ec) return;
        const auto at = std::chrono::steady_clock::now();
        std::string_view text(static_cast<const char*>(b.data().data()), b.size());
        if (text.starts_with(R"({"type":"op","cursor":{"hubEpoch":)")) {
          const auto p = text.find(R"("seq":)");
          const auto e = text.find('}', p);
          std::lock_guard lock(mu);
          seen.emplace(std::string(text.substr(p + 6, e - p - 6)), at);
        }
        b.clear();
      }
    });
  }
  ~Subscriber() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
};

// From a command's answer to its "op" frame at 64 subscribers of mixed roles, commands at 100/s; with
// range(0) = 1 one of the 64 never reads. p99 over every subscriber and command; resident memory.
void BM_OpFrame(benchmark::State& state) {
  const bool stall = state.range(0) == 1;
  const int kSubscribers = stall ? 63 : 64;  // with the stalled one, the cap of 64 streams
  constexpr int kCommands = 300;
  while (hub().lan->openStreams() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < kSubscribers; ++i)
    subs.push_back(std::make_unique<Subscriber>(hub().http->Port(), 1 + i, false));
  std::unique_ptr<Subscriber> stalled;
  if (stall) stalled = std::make_unique<Subscriber>(hub().http->Port(), 1 + kSubscribers, true);
  Conn c(hub().http->Port());
  std::vector<double> lat;
  long rss = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> answered;
    auto next = std::chrono::steady_clock::now();
    const auto t0 = next;
    for (int k = 0; k < kCommands; ++k) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(10);
      std::string res = c.command(hub().token, openCheck(ids::NewV7()));
      const auto at = std::chrono::steady_clock::now();
      const auto p = res.find(R"("seq":)");
      answered.emplace_back(res.substr(p + 6, res.find(',', p) - p - 6), at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rss = std::max(rss, residentKiB());
    for (auto& s : subs) {
      std::lock_guard lock(s->mu);
      for (const auto& [seq, at] : answered) {
        auto it = s->seen.find(seq);
        // A frame that arrived before the answer counts as no wait.
        lat.push_back(
            it == s->seen.end()
                ? 1e9
                : std::max(0.0, std::chrono::duration<double, std::micro>(it->second - at).count()));
      }
      s->seen.clear();
    }
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = lat[lat.size() / 2];
  state.counters["p99_us"] = lat[lat.size() * 99 / 100];
  state.counters["missing"] = static_cast<double>(std::count(lat.begin(), lat.end(), 1e9));
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

BENCHMARK(BM_RawCommit)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Command)->Arg(1)->Arg(4)->Arg(16)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayedCommand)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpFrame)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
