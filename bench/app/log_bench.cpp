// The built program's write-ahead log under a flood of commands beside reads that never pause: the Release
// binary is spawned on a folder seeded with kSeededOps operations of earlier days (common/log_seed.hpp),
// claimed by the fake cloud on loopback that acknowledges its pushes (common/spawned_hub.hpp), twice in one
// run: once with the whole seeded log still to push (the backlog), once with all of it pushed (the
// reference). On each, for kRun:
//
//   - 16 terminals serve checks through their life (common/check_life.hpp) as fast as they go;
//   - 64 event streams (mixed roles) replay the last kReplayBack operations of the log as fast as loopback
//     carries them (the hub replays at most 5,000), each connecting again whenever it has caught up or the
//     hub has closed it, so that the replays' reads of the log never pause;
//   - with the backlog, the push reads the log's history beside them while it catches up;
//
// then the hub is stopped with SIGTERM, as the service manager stops it, with the streams still open.
//
//   BM_HubLogBound   wal_hwm_MiB the highest size of the -wal file sampled every kSample, beside
//   goal_wal_MiB;
//                    wal_after_stop_bytes its size once the hub has ended (0 or absent: folded); p50_ms and
//                    p99_ms the commands' latency, cmd_per_s; pending_at_stop the operations the cloud had
//                    not acknowledged when the stop began; stop_s from the signal to the program's end,
//                    beside goal_stop_s (the stop's own bounds: the drain, then 5 s for the requests and 5 s
//                    for the loops); late_loops 1 when the hub logged that its loops did not end in time;
//                    replays the streams' connections; and ref_… the same of the reference run
//
// Commits wait for the disk under the temporary folder (set TMPDIR to measure another); the folders take a
// few GB there for the run. HUB_BENCH_QUICK=1 runs each for kQuickRun. load_1m is the machine's load beside
// the figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/check_life.hpp"
#include "common/log_seed.hpp"
#include "common/proc_stats.hpp"
#include "common/quick.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr int kTerminals = 16;
constexpr int kStreams = 64;
constexpr std::int64_t kSeededOps = 200'000;
constexpr std::int64_t kReplayBack = 4000;
constexpr std::int64_t kChecksPerDay = 1500;
constexpr int kTemplateChecks = 12;
constexpr auto kRun = 10min;
constexpr auto kQuickRun = 1min;
constexpr auto kSample = 10ms;
constexpr double kGoalWalMiB = 64;
constexpr double kGoalStopS = 10 + 5 + 5;
constexpr double kMiB = 1024.0 * 1024.0;

// ---- the streams ----

// One device's event stream, replaying the log's end again and again on a thread of its own: it connects with
// the cursor kReplayBack operations before the last, reads as fast as loopback carries the frames, and
// connects again once it has had the operation that was last when it connected, or once the hub has closed it
// (a replay that the live operations outran is told to take a snapshot).
class Replayer {
 public:
  Replayer(std::uint16_t port, std::string token, std::string device, const std::atomic<std::int64_t>& last)
      : thread_([this, port, token = std::move(token), device = std::move(device),
                 &last](std::stop_token stop) { run(stop, port, token, device, last); }) {}
  ~Replayer() {
    thread_.request_stop();
    std::lock_guard lock(mu_);
    if (socket_ != nullptr) {
      beast::error_code ec;
      socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  std::int64_t Connections() const { return connections_.load(); }

 private:
  void run(const std::stop_token& stop, std::uint16_t port, const std::string& token,
           const std::string& device, const std::atomic<std::int64_t>& last) {
    while (!stop.stop_requested()) {
      asio::io_context ioc;
      beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
      {
        std::lock_guard lock(mu_);
        if (stop.stop_requested()) return;
        socket_ = &ws.next_layer();
      }
      const std::int64_t target = last.load();
      beast::error_code ec;
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec)
        ws.handshake("127.0.0.1",
                     fmt::format("/hub/v1/events?token={}&device={}&after=1.{}", token, device,
                                 std::max<std::int64_t>(0, target - kReplayBack)),
                     ec);
      if (ec) return;  // the hub has gone: nothing is left to replay
      connections_.fetch_add(1);
      beast::flat_buffer b;
      while (!ec && !stop.stop_requested()) {
        ws.read(b, ec);
        if (ec) break;
        std::string_view text(static_cast<const char*>(b.data().data()), b.size());
        if (text.starts_with(R"({"type":"op")")) {
          const auto p = text.find(R"("seq":)");
          if (p != std::string_view::npos && std::stoll(std::string(text.substr(p + 6, 20))) >= target) break;
        }
        b.clear();
      }
      std::lock_guard lock(mu_);
      socket_ = nullptr;
      ws.next_layer().close(ec);
    }
  }

  std::mutex mu_;
  asio::ip::tcp::socket* socket_ = nullptr;  // under mu_: the connection being read, to cut it at the end
  std::atomic<std::int64_t> connections_{0};
  std::jthread thread_;  // last: it uses the members above
};

// ---- one run ----

const bench::RowTemplate& Template() {
  static const bench::RowTemplate t = bench::MakeTemplate(kTemplateChecks);
  return t;
}

std::uintmax_t FileSize(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

struct Outcome {
  double WalHwmMiB = 0, WalAfterStop = 0, P50 = 0, P99 = 0, CmdPerS = 0, Pending = 0, StopS = 0,
         LateLoops = 0, Replays = 0;
};

Outcome RunOnce(std::int64_t unpushed) {
  const bench::RowTemplate& tpl = Template();
  bench::SpawnedHub hub(kTerminals + kStreams, kTerminals, [&](const std::string& file) {
    return bench::SeedFolder(file, tpl,
                             {.Checks = kSeededOps / static_cast<std::int64_t>(tpl.OpsPerCheck()),
                              .ChecksPerDay = kChecksPerDay,
                              .OpenDay = false,
                              .Unpushed = unpushed});
  });
  const std::filesystem::path wal = hub.folder.file() + "-wal";
  std::vector<std::unique_ptr<bench::CheckLife>> terminals;
  for (int i = 0; i < kTerminals; ++i)
    terminals.push_back(
        std::make_unique<bench::CheckLife>(hub.port, hub.tokens.at(i), bench::LanDeviceID(i), i));
  std::atomic<std::int64_t> last{kSeededOps};
  std::atomic<std::uintmax_t> walHwm{0};
  std::vector<std::vector<double>> lat(kTerminals);
  Outcome out;

  std::vector<std::unique_ptr<Replayer>> streams;
  for (int i = 0; i < kStreams; ++i) {
    const int device = kTerminals + i;
    streams.push_back(
        std::make_unique<Replayer>(hub.port, hub.tokens.at(device), bench::LanDeviceID(device), last));
  }
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      walHwm.store(std::max(walHwm.load(), FileSize(wal)));
      std::this_thread::sleep_for(kSample);
    }
  });
  const auto run = bench::Quick() ? std::chrono::duration_cast<std::chrono::nanoseconds>(kQuickRun)
                                  : std::chrono::duration_cast<std::chrono::nanoseconds>(kRun);
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTerminals; ++i) {
      threads.emplace_back([&, i] {
        while (std::chrono::steady_clock::now() - t0 < run) {
          const auto a = std::chrono::steady_clock::now();
          const std::int64_t seq = terminals[i]->Next();
          lat[i].push_back(bench::MillisSince(a));
          std::int64_t seen = last.load();
          while (seq > seen && !last.compare_exchange_weak(seen, seq)) {
          }
        }
      });
    }
  }
  const double seconds = bench::MillisSince(t0) / 1e3;
  out.Pending = static_cast<double>(last.load() - hub.CloudSeq());

  const auto s0 = std::chrono::steady_clock::now();
  hub.Stop();
  out.StopS = bench::MillisSince(s0) / 1e3;
  sampler.request_stop();
  sampler.join();
  for (const auto& s : streams) out.Replays += static_cast<double>(s->Connections());
  streams.clear();
  out.WalHwmMiB = static_cast<double>(walHwm.load()) / kMiB;
  out.WalAfterStop = static_cast<double>(FileSize(wal));
  std::ifstream logFile(hub.folder.path / "logs" / "rir-odazazedov.log");
  std::stringstream log;
  log << logFile.rdbuf();
  out.LateLoops =
      log.str().find("kapanış: arka plan döngüleri zamanında durmadı") != std::string::npos ? 1 : 0;

  std::vector<double> all;
  for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  out.P50 = bench::Quantile(all, 0.5);
  out.P99 = bench::Quantile(all, 0.99);
  out.CmdPerS = static_cast<double>(all.size()) / seconds;
  return out;
}

void BM_HubLogBound(benchmark::State& state) {
  Outcome backlog, ref;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ref = RunOnce(0);
    backlog = RunOnce(kSeededOps);
    state.SetIterationTime(bench::MillisSince(t0) / 1e3);
  }
  auto put = [&](const std::string& prefix, const Outcome& o) {
    state.counters[prefix + "wal_hwm_MiB"] = o.WalHwmMiB;
    state.counters[prefix + "wal_after_stop_bytes"] = o.WalAfterStop;
    state.counters[prefix + "p50_ms"] = o.P50;
    state.counters[prefix + "p99_ms"] = o.P99;
    state.counters[prefix + "cmd_per_s"] = o.CmdPerS;
    state.counters[prefix + "pending_at_stop"] = o.Pending;
    state.counters[prefix + "stop_s"] = o.StopS;
    state.counters[prefix + "late_loops"] = o.LateLoops;
    state.counters[prefix + "replays"] = o.Replays;
  };
  put("", backlog);
  put("ref_", ref);
  state.counters["goal_wal_MiB"] = kGoalWalMiB;
  state.counters["goal_stop_s"] = kGoalStopS;
  state.counters["backlog_ops"] = static_cast<double>(kSeededOps);
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubLogBound)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
