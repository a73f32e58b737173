// One peer floods the built program's connection cap while a terminal from another address asks to be
// served: the Release binary is spawned on a seeded READY data folder, claimed by the fake cloud on loopback
// (common/spawned_hub.hpp), and in one run on the same hub:
//
//   reference   the terminal alone, for kReferenceRun
//   flood       kFlood connections from 127.0.0.1, more than the hub's cap of 256 connections, each sending
//               "GET /hub/v1/info" kPace times a second without waiting for its answers, and opened again at
//               once when the hub closes it; the flood never reads its answers (BM_CapFlood/0) or reads them
//               as they come (BM_CapFlood/1); the terminal begins once every flood connection has opened
//
// The terminal, from 127.0.0.2, tries every kTryEvery on a new connection: one "GET /hub/v1/info", answered
// within kTryLimit or counted as failed; beside it, its kept-alive connection asks the same every kTryEvery.
// Counters, each of the flood beside ref_… of the reference: tries, served (200), refused (503), failed
// (closed or unanswered), first_ms (from the terminal's first try to its first 200), try_p50_ms and
// try_max_ms (the served tries' time to their answer), kept_max_ms (the kept-alive connection's longest wait
// for an answer, across the reconnections it needed) and kept_lost (times it was closed); goal_ms is the bar
// each of the terminal's answers should keep; flood_reopened counts the flood's connections the hub closed;
// load_1m is the machine's load beside them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/quick.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 300;
constexpr int kPace = 200;             // requests a second on each flood connection
constexpr int kMostAtOnce = 64;        // requests a flood connection owes sent in one write at the most
constexpr int kFloodThreads = 2;       // each serving its share of the flood's connections
constexpr auto kTryEvery = 250ms;
constexpr auto kTryLimit = 10s;
constexpr auto kFloodOpen = 30s;       // the cap on waiting for every flood connection to open
constexpr double kGoalMs = 2000;
const auto kReferenceRun = bench::Sized<std::chrono::milliseconds>(5s, 2s);
const auto kFloodRun = bench::Sized<std::chrono::milliseconds>(20s, 6s);
constexpr std::string_view kTerminalAddress = "127.0.0.2";
constexpr std::string_view kInfo = "GET /hub/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

double MillisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

tcp::endpoint HubAt(uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// ---- the flood ----

// A share of the flood's connections on one thread of its own. A tick every 1/kPace s owes each connection
// one more request; a connection sends what it owes whenever its last write is done, so a hub that stops
// reading it holds its requests back, as a kernel's full buffers would.
class FloodShard {
 public:
  FloodShard(uint16_t port, int connections, bool reads) : hub_(HubAt(port)), reads_(reads) {
    for (int i = 0; i < connections; ++i) links_.push_back(std::make_unique<Link>(ioc_));
    for (auto& l : links_) open(*l);
    tick();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FloodShard() {
    asio::post(ioc_, [this] {
      stopped_ = true;
      timer_.cancel();
      for (auto& l : links_) {
        beast::error_code ignored;
        l->sock.close(ignored);
      }
    });
    thread_.join();
  }
  FloodShard(const FloodShard&) = delete;
  FloodShard& operator=(const FloodShard&) = delete;

  int Opened() const { return opened_.load(); }
  int Reopened() const { return reopened_.load(); }

 private:
  struct Link {
    explicit Link(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    int generation = 0;  // of the socket: a completion of an earlier one is dropped
    bool open = false;
    bool writing = false;
    bool everOpened = false;
    int owed = 0;
    std::string out;
    std::array<char, 64 * 1024> in{};
  };

  void open(Link& l) {
    const int g = ++l.generation;
    l.open = l.writing = false;
    l.owed = 0;
    beast::error_code ignored;
    l.sock.close(ignored);
    l.sock = tcp::socket(ioc_);
    l.sock.async_connect(hub_, [this, &l, g](beast::error_code ec) {
      if (stopped_ || g != l.generation) return;
      if (ec) return open(l);
      l.open = true;
      if (!std::exchange(l.everOpened, true)) opened_.fetch_add(1);
      if (reads_) read(l, g);
      send(l);
    });
  }
  // The hub closed the connection: the flood opens it again at once.
  void lost(Link& l, int g) {
    if (stopped_ || g != l.generation) return;
    reopened_.fetch_add(1);
    open(l);
  }
  void read(Link& l, int g) {
    l.sock.async_read_some(asio::buffer(l.in), [this, &l, g](beast::error_code ec, std::size_t) {
      if (ec) return lost(l, g);
      read(l, g);
    });
  }
  void send(Link& l) {
    if (!l.open || l.writing || l.owed == 0) return;
    l.out.clear();
    for (int i = 0; i < std::min(l.owed, kMostAtOnce); ++i) l.out += kInfo;
    l.owed = 0;
    l.writing = true;
    const int g = l.generation;
    asio::async_write(l.sock, asio::buffer(l.out), [this, &l, g](beast::error_code ec, std::size_t) {
      if (g != l.generation) return;
      l.writing = false;
      if (ec) return lost(l, g);
      send(l);
    });
  }
  void tick() {
    timer_.expires_after(std::chrono::microseconds(1'000'000 / kPace));
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || stopped_) return;
      for (auto& l : links_) {
        ++l->owed;
        send(*l);
      }
      tick();
    });
  }

  asio::io_context ioc_;
  asio::steady_timer timer_{ioc_};
  const tcp::endpoint hub_;
  const bool reads_;
  std::vector<std::unique_ptr<Link>> links_;
  bool stopped_ = false;
  std::atomic<int> opened_{0}, reopened_{0};
  std::thread thread_;  // last: it runs what the members above hold
};

struct Flood {
  Flood(uint16_t port, bool reads) {
    for (int i = 0; i < kFloodThreads; ++i)
      shards.push_back(std::make_unique<FloodShard>(port, kFlood / kFloodThreads, reads));
  }
  int Opened() const {
    int n = 0;
    for (const auto& s : shards) n += s->Opened();
    return n;
  }
  int Reopened() const {
    int n = 0;
    for (const auto& s : shards) n += s->Reopened();
    return n;
  }
  std::vector<std::unique_ptr<FloodShard>> shards;
};

// ---- the terminal ----

// Runs the context for at most kTryLimit; when done() is still false then, the socket is closed and what was
// left running ends, before the caller's values it writes go.
template <class Done>
bool RunUntil(tcp::socket& s, asio::io_context& ioc, Done done) {
  ioc.restart();
  ioc.run_for(kTryLimit);
  if (done()) return true;
  beast::error_code ignored;
  s.close(ignored);
  ioc.restart();
  ioc.poll();
  return false;
}

// Connects the socket from the terminal's address; false when it could not within the limit.
bool ConnectFrom(tcp::socket& s, asio::io_context& ioc, uint16_t port) {
  beast::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address(kTerminalAddress), 0}, ec);
  if (ec) throw std::runtime_error("no socket from " + std::string(kTerminalAddress) + ": " + ec.message());
  bool connected = false;
  s.async_connect(HubAt(port), [&](beast::error_code e) { connected = !e; });
  return RunUntil(s, ioc, [&] { return connected; });
}

// One request on the connection and the status of its answer; 0 when the connection closed or no answer came
// within the limit (the socket is then closed).
int Ask(tcp::socket& s, asio::io_context& ioc, beast::flat_buffer& buf) {
  http::response<http::string_body> res;
  int status = 0;
  asio::async_write(s, asio::buffer(kInfo), [&](beast::error_code ec, std::size_t) {
    if (ec) return;
    http::async_read(s, buf, res, [&](beast::error_code e, std::size_t) {
      if (!e) status = res.result_int();
    });
  });
  RunUntil(s, ioc, [&] { return status != 0; });
  return status;
}

struct Tries {
  int Total = 0, Served = 0, Refused = 0, Failed = 0;
  double FirstMs = -1;        // from the first try to the first 200
  std::vector<double> Millis;  // of the served tries
};

// Every kTryEvery a new connection with one request, until the end.
Tries TryNewConnections(uint16_t port, Clock::time_point end) {
  Tries out;
  const auto t0 = Clock::now();
  for (auto next = t0; Clock::now() < end; next = std::max(next + kTryEvery, Clock::now())) {
    std::this_thread::sleep_until(next);
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::flat_buffer buf;
    const auto a = Clock::now();
    const int status = ConnectFrom(s, ioc, port) ? Ask(s, ioc, buf) : 0;
    ++out.Total;
    if (status == 200) {
      ++out.Served;
      out.Millis.push_back(MillisSince(a));
      if (out.FirstMs < 0) out.FirstMs = MillisSince(t0);
    } else if (status == 503) {
      ++out.Refused;
    } else {
      ++out.Failed;
    }
  }
  return out;
}

struct Kept {
  double MaxMs = 0;
  int Lost = 0;
};

// The terminal's kept-alive connection: a request every kTryEvery; one that fails is asked again on a new
// connection until it is answered, its wait counted from the first asking.
Kept KeepAsking(uint16_t port, Clock::time_point end) {
  Kept out;
  asio::io_context ioc;
  std::unique_ptr<tcp::socket> s;
  beast::flat_buffer buf;
  for (auto next = Clock::now(); Clock::now() < end; next = std::max(next + kTryEvery, Clock::now())) {
    std::this_thread::sleep_until(next);
    const auto a = Clock::now();
    while (Clock::now() < end + kTryLimit) {
      if (!s) {
        s = std::make_unique<tcp::socket>(ioc);
        buf.clear();
        if (!ConnectFrom(*s, ioc, port)) {
          s.reset();
          continue;
        }
      }
      if (Ask(*s, ioc, buf) == 200) break;
      ++out.Lost;
      s.reset();
    }
    out.MaxMs = std::max(out.MaxMs, MillisSince(a));
  }
  return out;
}

struct Terminal {
  Tries tries;
  Kept kept;
};

Terminal RunTerminal(uint16_t port, std::chrono::milliseconds run) {
  const auto end = Clock::now() + run;
  Terminal t;
  std::jthread kept([&] { t.kept = KeepAsking(port, end); });
  t.tries = TryNewConnections(port, end);
  return t;
}

void Note(benchmark::State& state, const std::string& prefix, const Terminal& t) {
  state.counters[prefix + "tries"] = t.tries.Total;
  state.counters[prefix + "served"] = t.tries.Served;
  state.counters[prefix + "refused"] = t.tries.Refused;
  state.counters[prefix + "failed"] = t.tries.Failed;
  state.counters[prefix + "first_ms"] = t.tries.FirstMs;
  state.counters[prefix + "try_p50_ms"] = bench::Quantile(t.tries.Millis, 0.5);
  state.counters[prefix + "try_max_ms"] = bench::Quantile(t.tries.Millis, 1);
  state.counters[prefix + "kept_max_ms"] = t.kept.MaxMs;
  state.counters[prefix + "kept_lost"] = t.kept.Lost;
}

// ---- the run ----

void BM_CapFlood(benchmark::State& state) {
  const bool reads = state.range(0) != 0;
  for (auto _ : state) {
    bench::SpawnedHub h(1, 1);
    const Terminal ref = RunTerminal(h.port, kReferenceRun);
    Flood flood(h.port, reads);
    const auto cap = Clock::now() + kFloodOpen;
    while (flood.Opened() < kFlood && Clock::now() < cap) std::this_thread::sleep_for(10ms);
    const int reopenedBefore = flood.Reopened();
    const auto t0 = Clock::now();
    const Terminal t = RunTerminal(h.port, kFloodRun);
    state.SetIterationTime(MillisSince(t0) / 1e3);
    Note(state, "ref_", ref);
    Note(state, "", t);
    state.counters["flood_opened"] = flood.Opened();
    state.counters["flood_reopened"] = flood.Reopened() - reopenedBefore;
    state.counters["goal_ms"] = kGoalMs;
    bench::NoteLoad(state);
  }
}
BENCHMARK(BM_CapFlood)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
