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
//   BM_Command/C    POST /hub/v1/commands from C keep-alive terminals (1, 4, 16), each a new check, in rounds
//                   alternating with the same rows committed by bare SQLite (bench/common/raw_rows.hpp):
//                   time_vs_raw with its range
//   BM_ReplayedCommand  the same command id again and again (compare with BM_Me/1)
//   BM_OpFrame/S    command answer to "op" frame at 64 streams of mixed roles, 100 commands/s; S=1 makes one
//                   of them never read (the hub's memory under streams is measured in its own process, by
//                   hub_bench)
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
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "common/lan_hub.hpp"
#include "common/raw_rows.hpp"
#include "common/rotation.hpp"
#include "common/stream_client.hpp"
#include "hubtest/terminal_ids.hpp"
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

using bench::kLanDevice;
using bench::LanDeviceID;
constexpr int kRequestsPerRun = 12800;
constexpr int kStaticRequestsPerRun = 1600;
constexpr int kIOThreads = bench::kLanIOThreads;
constexpr int kDevices = 66;  // 64 streams, one more and the sender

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

using bench::Conn;
using bench::request;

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

bench::LanHub& hub() {
  static bench::LanHub h(kDevices);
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
constexpr int kCommandsPerRound = 320;  // divisible by every terminal count
constexpr int kCommandRounds = 7;
constexpr int kWarmCommands = 64;

std::string openCheck(std::string_view commandID) {
  return fmt::format(
      R"({{"commandId":"{}","type":"CHECK_OPENED","payload":{{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}}}})",
      commandID, hub::testing::NewV4());
}

double microsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The reference of the commands: the rows one of them wrote (a new check, its operation, its remembered
// result, the counter and the log's bookkeeping), read back from the hub's file, committed by bare SQLite
// into a file of its own in the hub's folder, warmed as the hub's is.
bench::RawWriter& rawCommands() {
  static bench::RawWriter* raw = [] {
    Conn c(hub().http->Port());
    for (int k = 0; k < kWarmCommands; ++k)
      c.command(hub().token, kLanDevice, openCheck(hub::testing::NewV4()));
    auto* w = new bench::RawWriter((hub().folder.path / "raw.db").string(),
                                   bench::LastCommandRows(hub().folder.file()));
    for (int k = 0; k < kWarmCommands; ++k) w->Commit();
    return w;
  }();
  return *raw;
}

// POST /hub/v1/commands from C keep-alive terminals, each command a new check, in rounds that alternate
// with rounds of the raw reference: cmd_us the wall time per command (the inverse of the rate), raw_us per
// commit, time_vs_raw the ratio of each round with its range.
void BM_Command(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const int per = kCommandsPerRound / conns;
  bench::RawWriter& raw = rawCommands();
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) cs.push_back(std::make_unique<Conn>(hub().http->Port()));
  bench::Rotation rot(2);
  for (auto _ : state) {
    double cmdUs = 0;
    rot.Run({[&] {
               const auto t0 = std::chrono::steady_clock::now();
               {
                 std::vector<std::jthread> ts;
                 for (int i = 0; i < conns; ++i)
                   ts.emplace_back([&, i] {
                     for (int k = 0; k < per; ++k)
                       cs[i]->command(hub().token, kLanDevice, openCheck(hub::testing::NewV4()));
                   });
               }
               return cmdUs = microsSince(t0) / (per * conns);
             },
             [&] {
               const auto t0 = std::chrono::steady_clock::now();
               for (int k = 0; k < per * conns; ++k) raw.Commit();
               return microsSince(t0) / (per * conns);
             }});
    state.SetIterationTime(cmdUs * per * conns / 1e6);
  }
  state.counters["cmd_us"] = rot.Of(0).Median;
  state.counters["cmd_per_s"] = 1e6 / rot.Of(0).Median;
  state.counters["raw_us"] = rot.Of(1).Median;
  bench::SetSpread(state, "time_vs_raw", rot.RatioOf(0, 1));
  state.counters["row_bytes"] = static_cast<double>(raw.Bytes());
  bench::NoteLoad(state);
}

// One command sent again and again with the same command id: the engine answers the stored result.
void BM_ReplayedCommand(benchmark::State& state) {
  Conn c(hub().http->Port());
  const std::string body = openCheck(hub::testing::NewV4());
  c.command(hub().token, kLanDevice, body);
  double seconds = 0, n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kCommandsPerRun; ++k) c.command(hub().token, kLanDevice, body);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    n += kCommandsPerRun;
  }
  state.counters["cmd_per_s"] = n / seconds;
}

// From a command's answer to its "op" frame at 64 subscribers of mixed roles, commands at 100/s; with
// range(0) = 1 one of the 64 never reads. p99 over every subscriber and command; resident memory.
void BM_OpFrame(benchmark::State& state) {
  const bool stall = state.range(0) == 1;
  const int kSubscribers = stall ? 63 : 64;  // with the stalled one, the cap of 64 streams
  constexpr int kCommands = 300;
  while (hub().lan->openStreams() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto stream = [&](int device, bool stalled) {
    return std::make_unique<bench::StreamClient>(hub().http->Port(), hub().tokens[device],
                                                 LanDeviceID(device), stalled);
  };
  std::vector<std::unique_ptr<bench::StreamClient>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(stream(1 + i, false));
  std::unique_ptr<bench::StreamClient> stalled;
  if (stall) stalled = stream(1 + kSubscribers, true);
  Conn c(hub().http->Port());
  std::vector<double> lat;
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> answered;
    auto next = std::chrono::steady_clock::now();
    const auto t0 = next;
    for (int k = 0; k < kCommands; ++k) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(10);
      std::string res = c.command(hub().token, kLanDevice, openCheck(hub::testing::NewV4()));
      const auto at = std::chrono::steady_clock::now();
      const auto p = res.find(R"("seq":)");
      answered.emplace_back(res.substr(p + 6, res.find(',', p) - p - 6), at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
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
}

BENCHMARK(BM_Command)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(kCommandRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayedCommand)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpFrame)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
