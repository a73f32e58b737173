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
//   BM_HubOutsideRead/<case>   the same hub with 16 terminals and 8 streams, in four phases of one run:
//                    kPhase without another reader (ref_…), kPhase beside another program's read-only
//                    connection on the live file that holds read transactions of 2 ms with gaps of 0–10 ms
//                    (the reference reads, ref_reads_…), kPhase beside the same connection holding them as
//                    the case shapes them (kOutsideCases: a sync tool's short reads, a browser's or a
//                    report's, a backup tool's long ones), and after its end until the -wal file is back
//                    under 64 MiB, kAfterSpan at least: p99_ms and max_ms of the commands (over_goal_max
//                    those slower than goal_max_ms; after_… the same after the reads), wal_hwm_MiB beside
//                    goal_wal_MiB where the case has one, restarts of the log in each phase, back_s from the
//                    reader's end until the file is under 64 MiB again (-1: not within kBackCap), beside
//                    goal_p99_ms (1.5 × the reference's p99 + 10 ms: the reference reads' for the reads with
//                    gaps of 0–10 ms, the run without a reader's for the others), goal_max_ms and
//                    goal_back_s; and a line of them all
//
//   BM_HubOwnBackup  the hub's own long read: the same load on a folder of kOwnBackupOps operations (a
//                    file of about 2 GB), kOwnPhase without it (ref_…), then the day closed by the owner's
//                    device once every terminal's check is closed (close_ms), and the day's backup the hub
//                    takes after the closure (VACUUM INTO, its copy flushed in steps as it is written and
//                    then whole, then named) beside the terminals going on: p99_ms, max_ms (max_at_s after
//                    the closure; over_goal_max the commands slower than goal_max_ms, over_goal_in_flush
//                    those of them under way while the copy was flushed) and cmd_per_s from the closure until
//                    the backup has its name (backup_s; copy_s until its copy stopped growing, the flush
//                    after it), wal_hwm_MiB from the closure on, wal_at_end_MiB when the backup ended, back_s
//                    from its end until the -wal file is under 64 MiB again, beside the same goals; db_MiB
//                    and backup_MiB the files' sizes
//
// Commits wait for the disk under the temporary folder (set TMPDIR to measure another); the folders take a
// few GB there for the run. HUB_BENCH_QUICK=1 runs each for kQuickRun (and the own backup on a file of about
// 200 MB). load_1m is the machine's load beside the figures.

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
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backup/backuper.hpp"
#include "common/check_commands.hpp"
#include "common/check_life.hpp"
#include "common/log_seed.hpp"
#include "common/proc_stats.hpp"
#include "common/quick.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "store/db.hpp"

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

// ---- another program's reads beside the commands ----

// The checkpoint sequence in the header of the log's file, which SQLite counts up each time it starts the log
// again from its beginning; 0 when there is no header to read.
std::uint32_t LogStarts(const std::string& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char b[16] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
  return std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
}

// The -wal file's size sampled every kSample through the phases of a run: the reference without another
// reader, the reference reads, the read beside the commands, and after the read until the file is back under
// its bound (and at least a given time), which ends the run; and how often the log started again in each.
class LogWatch {
 public:
  enum Phase { Ref, RefReads, During, After, Done };
  explicit LogWatch(std::string wal)
      : wal_(std::move(wal)), sampler_([this](const std::stop_token& stop) { run(stop); }) {}
  int Now() const { return phase_.load(); }
  void BeginRefReads() { phase_.store(RefReads); }
  void Begin() { phase_.store(During); }
  // The read has ended: waits until the file is back under its bound and at least `least` has passed, at
  // most for cap.
  void AwaitBack(std::chrono::steady_clock::duration cap, std::chrono::steady_clock::duration least = {}) {
    least_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(least).count());
    endedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    phase_.store(After);
    const auto until = std::chrono::steady_clock::now() + cap;
    while (phase_.load() != Done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(kSample);
    phase_.store(Done);
  }
  void Stop() {
    sampler_.request_stop();
    sampler_.join();
  }
  // From the read's end until the file was back under its bound; -1 when it was not within the cap.
  double BackS() const { return backS_.load(); }
  double RefMiB() const { return static_cast<double>(hwm_[Ref].load()) / kMiB; }
  double RefReadsMiB() const { return static_cast<double>(hwm_[RefReads].load()) / kMiB; }
  double HighMiB() const {
    return static_cast<double>(std::max(hwm_[During].load(), hwm_[After].load())) / kMiB;
  }
  double Restarts(Phase p) const { return static_cast<double>(restarts_[p].load()); }

 private:
  void run(const std::stop_token& stop) {
    std::uint32_t starts = LogStarts(wal_);
    while (!stop.stop_requested()) {
      const int p = phase_.load();
      if (p == Done) break;
      const std::uintmax_t n = FileSize(wal_);
      hwm_[p].store(std::max(hwm_[p].load(), n));
      if (const std::uint32_t s = LogStarts(wal_); s > starts) {
        restarts_[p].fetch_add(s - starts);
        starts = s;
      }
      if (p == After) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (backS_.load() < 0 && n < static_cast<std::uintmax_t>(store::kLogFileBound))
          backS_.store(static_cast<double>(now - endedAt_.load()) / 1e9);
        if (backS_.load() >= 0 && now - endedAt_.load() >= least_.load()) {
          phase_.store(Done);
          break;
        }
      }
      std::this_thread::sleep_for(kSample);
    }
  }

  const std::string wal_;
  std::atomic<int> phase_{Ref};
  std::atomic<std::uintmax_t> hwm_[Done] = {0, 0, 0, 0};
  std::atomic<std::int64_t> restarts_[Done] = {0, 0, 0, 0};
  std::atomic<double> backS_{-1};
  std::atomic<std::int64_t> endedAt_{0};  // steady nanoseconds of the read's end
  std::atomic<std::int64_t> least_{0};    // nanoseconds the phase after the read lasts at least
  std::jthread sampler_;
};

constexpr auto kPhase = 60s;
constexpr auto kQuickPhase = 20s;
constexpr auto kBackCap = 30s;
// After the read, commands are watched this long at least, for the slowest of them.
constexpr auto kAfterSpan = 10s;
constexpr int kOutsideStreams = 8;
constexpr std::int64_t kOutsideSeededOps = 20'000;
constexpr double kGoalMaxMs = 500;
constexpr double kGoalBackS = 10;

// How another program reads: each read transaction held for a time drawn from [HoldMin, HoldMax] ms, the
// next begun after a gap drawn from [GapMin, GapMax] ms.
struct ReadShape {
  int HoldMin = 0, HoldMax = 0, GapMin = 0, GapMax = 0;
};
// The reference reads: short ones, as a sync tool that looks at the file often makes.
constexpr ReadShape kRefReads{2, 2, 0, 10};

// Another program's read-only connection on the live file, holding read transactions of the shape's lengths
// and gaps, on a thread of its own until it is told to end.
class OutsideReader {
 public:
  OutsideReader(const std::string& path, ReadShape shape)
      : thread_([this, path, shape](std::stop_token stop) { run(stop, path, shape); }) {}
  void End() {
    thread_.request_stop();
    thread_.join();
  }
  std::int64_t Reads() const { return reads_.load(); }

 private:
  void run(const std::stop_token& stop, const std::string& path, ReadShape shape) {
    auto c = store::OpenCopy(path);
    if (!c) throw std::runtime_error("outside reader: " + c.error().text());
    std::mt19937 rng(static_cast<unsigned>(shape.HoldMin * 7919 + shape.HoldMax));
    std::uniform_int_distribution<int> hold(shape.HoldMin, shape.HoldMax), gap(shape.GapMin, shape.GapMax);
    while (!stop.stop_requested()) {
      if (!c->Exec("BEGIN") || !c->QueryInt64("SELECT max(seq) FROM ops")) break;
      reads_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold(rng)));
      (void)c->Exec("COMMIT");
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    }
    (void)c->Close();
  }

  std::atomic<std::int64_t> reads_{0};
  std::jthread thread_;  // last
};

struct Phased {
  double RefP99 = 0, RefMax = 0, P99 = 0, Max = 0, AfterP99 = 0, AfterMax = 0, RefWalMiB = 0, WalMiB = 0,
         BackS = -1, RefCmdPerS = 0, CmdPerS = 0, Reads = 0;
};

// The run beside another program's reads, with the figures of the reference reads and the slow commands.
struct Outside : Phased {
  double RefReadsP99 = 0, RefReadsMax = 0, RefReadsWalMiB = 0, OverMax = 0, AfterOverMax = 0, RefRestarts = 0,
         RefReadsRestarts = 0, Restarts = 0, AfterS = 0;
};

Outside RunOutside(ReadShape shape) {
  const bench::RowTemplate& tpl = Template();
  bench::SpawnedHub hub(kTerminals + kOutsideStreams, kTerminals, [&](const std::string& file) {
    return bench::SeedFolder(file, tpl,
                             {.Checks = kOutsideSeededOps / static_cast<std::int64_t>(tpl.OpsPerCheck()),
                              .ChecksPerDay = kChecksPerDay,
                              .OpenDay = false,
                              .Unpushed = 0});
  });
  const std::filesystem::path wal = hub.folder.file() + "-wal";
  std::vector<std::unique_ptr<bench::CheckLife>> terminals;
  for (int i = 0; i < kTerminals; ++i)
    terminals.push_back(
        std::make_unique<bench::CheckLife>(hub.port, hub.tokens.at(i), bench::LanDeviceID(i), i));
  std::atomic<std::int64_t> last{kOutsideSeededOps};
  std::vector<std::unique_ptr<Replayer>> streams;
  for (int i = 0; i < kOutsideStreams; ++i) {
    const int device = kTerminals + i;
    streams.push_back(
        std::make_unique<Replayer>(hub.port, hub.tokens.at(device), bench::LanDeviceID(device), last));
  }
  LogWatch watch(wal);
  std::mutex mu;
  std::vector<double> lat[LogWatch::Done];
  std::vector<std::jthread> threads;
  for (int i = 0; i < kTerminals; ++i) {
    threads.emplace_back([&, i] {
      while (watch.Now() != LogWatch::Done) {
        const auto a = std::chrono::steady_clock::now();
        const int p = watch.Now();
        const std::int64_t seq = terminals[i]->Next();
        const double ms = bench::MillisSince(a);
        {
          std::lock_guard lock(mu);
          if (p != LogWatch::Done) lat[p].push_back(ms);
        }
        std::int64_t seen = last.load();
        while (seq > seen && !last.compare_exchange_weak(seen, seq)) {
        }
      }
    });
  }
  const auto length = bench::Quick() ? std::chrono::duration_cast<std::chrono::nanoseconds>(kQuickPhase)
                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(kPhase);
  Outside out;
  std::this_thread::sleep_for(length);
  {
    OutsideReader reader(hub.folder.file(), kRefReads);
    watch.BeginRefReads();
    std::this_thread::sleep_for(length);
    reader.End();
  }
  {
    OutsideReader reader(hub.folder.file(), shape);
    watch.Begin();
    std::this_thread::sleep_for(length);
    reader.End();
    out.Reads = static_cast<double>(reader.Reads());
  }
  const auto ended = std::chrono::steady_clock::now();
  watch.AwaitBack(kBackCap, kAfterSpan);
  out.AfterS = bench::MillisSince(ended) / 1e3;
  threads.clear();
  watch.Stop();
  streams.clear();
  hub.Stop();
  const auto q = [&](LogWatch::Phase p, double at) {
    return lat[p].empty() ? 0 : bench::Quantile(lat[p], at);
  };
  const auto over = [&](LogWatch::Phase p) {
    return static_cast<double>(
        std::count_if(lat[p].begin(), lat[p].end(), [](double ms) { return ms > kGoalMaxMs; }));
  };
  out.BackS = watch.BackS();
  out.RefP99 = q(LogWatch::Ref, 0.99);
  out.RefMax = q(LogWatch::Ref, 1.0);
  out.RefReadsP99 = q(LogWatch::RefReads, 0.99);
  out.RefReadsMax = q(LogWatch::RefReads, 1.0);
  out.P99 = q(LogWatch::During, 0.99);
  out.Max = q(LogWatch::During, 1.0);
  out.AfterP99 = q(LogWatch::After, 0.99);
  out.AfterMax = q(LogWatch::After, 1.0);
  out.OverMax = over(LogWatch::During);
  out.AfterOverMax = over(LogWatch::After);
  out.RefWalMiB = watch.RefMiB();
  out.RefReadsWalMiB = watch.RefReadsMiB();
  out.WalMiB = watch.HighMiB();
  out.RefRestarts = watch.Restarts(LogWatch::Ref);
  out.RefReadsRestarts = watch.Restarts(LogWatch::RefReads);
  out.Restarts = watch.Restarts(LogWatch::During);
  const double seconds = std::chrono::duration<double>(length).count();
  out.RefCmdPerS = static_cast<double>(lat[LogWatch::Ref].size()) / seconds;
  out.CmdPerS = static_cast<double>(lat[LogWatch::During].size()) / seconds;
  return out;
}

// The figures of the three phases, each beside its reference and goal.
void countPhases(benchmark::State& state, const Phased& o) {
  state.counters["p99_ms"] = o.P99;
  state.counters["max_ms"] = o.Max;
  state.counters["ref_p99_ms"] = o.RefP99;
  state.counters["ref_max_ms"] = o.RefMax;
  state.counters["goal_p99_ms"] = 1.5 * o.RefP99 + 10;
  state.counters["goal_max_ms"] = kGoalMaxMs;
  state.counters["after_p99_ms"] = o.AfterP99;
  state.counters["after_max_ms"] = o.AfterMax;
  state.counters["cmd_per_s"] = o.CmdPerS;
  state.counters["ref_cmd_per_s"] = o.RefCmdPerS;
  state.counters["wal_hwm_MiB"] = o.WalMiB;
  state.counters["ref_wal_hwm_MiB"] = o.RefWalMiB;
  state.counters["back_s"] = o.BackS;
  state.counters["goal_back_s"] = kGoalBackS;
}

// The reads' shape and, for reads of a few ms to a few hundred with gaps of up to 10 ms, the -wal file's goal
// (0: none) and whether the p99's goal counts from the reference reads (else from the run without a reader).
struct OutsideCase {
  ReadShape Shape;
  double GoalWalMiB;
  bool BesideRefReads;
};
constexpr OutsideCase kOutsideCases[] = {
    {{2, 20, 0, 10}, 96, true},        // short reads, back to back
    {{150, 150, 0, 10}, 256, true},    // reads of a report or a browser's page
    {{250, 250, 0, 10}, 0, true},      // longer ones
    {{150, 150, 10, 10}, 0, false},    // as a backup tool reads
    {{3000, 3000, 10, 10}, 0, false},  // a long read, then the next
};

void BM_HubOutsideRead(benchmark::State& state) {
  const OutsideCase& c = kOutsideCases[state.range(0)];
  Outside o;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    o = RunOutside(c.Shape);
    state.SetIterationTime(bench::MillisSince(t0) / 1e3);
  }
  countPhases(state, o);
  const double ref = c.BesideRefReads ? o.RefReadsP99 : o.RefP99;
  const double goalP99 = 1.5 * ref + 10;
  state.counters["goal_p99_ms"] = goalP99;
  state.counters["ref_reads_p99_ms"] = o.RefReadsP99;
  state.counters["ref_reads_max_ms"] = o.RefReadsMax;
  state.counters["ref_reads_wal_hwm_MiB"] = o.RefReadsWalMiB;
  state.counters["goal_wal_MiB"] = c.GoalWalMiB;
  state.counters["over_goal_max"] = o.OverMax;
  state.counters["after_over_goal_max"] = o.AfterOverMax;
  state.counters["restarts"] = o.Restarts;
  state.counters["ref_restarts"] = o.RefRestarts;
  state.counters["ref_reads_restarts"] = o.RefReadsRestarts;
  state.counters["outside_reads"] = o.Reads;
  bench::NoteLoad(state);
  const ReadShape& s = c.Shape;
  std::printf(
      "reads of %d-%d ms, gaps of %d-%d ms (%.0f reads), load %.2f:\n"
      "  p99 %.1f ms against goal %.1f (%s %.1f; alone %.1f, beside %d ms reads %.1f)\n"
      "  max %.1f ms, %.0f over %.0f ms; in the %.1f s after: max %.1f ms, %.0f over (alone max %.1f, beside "
      "%d "
      "ms reads %.1f)\n"
      "  -wal high-water %.1f MiB against goal %s (alone %.1f, beside %d ms reads %.1f); restarts %.0f "
      "(alone "
      "%.0f, beside %d ms reads %.0f)\n"
      "  back under %.0f MiB %.2f s after the reads ended (goal %.0f s); %.0f commands/s (alone %.0f)\n",
      s.HoldMin, s.HoldMax, s.GapMin, s.GapMax, o.Reads, bench::LoadAverage(), o.P99, goalP99,
      c.BesideRefReads ? "1.5 x beside the reference reads + 10:" : "1.5 x alone + 10:", ref, o.RefP99,
      kRefReads.HoldMin, o.RefReadsP99, o.Max, o.OverMax, kGoalMaxMs, o.AfterS, o.AfterMax, o.AfterOverMax,
      o.RefMax, kRefReads.HoldMin, o.RefReadsMax, o.WalMiB,
      c.GoalWalMiB > 0 ? fmt::format("{:.0f} MiB", c.GoalWalMiB).c_str() : "none", o.RefWalMiB,
      kRefReads.HoldMin, o.RefReadsWalMiB, o.Restarts, o.RefRestarts, kRefReads.HoldMin, o.RefReadsRestarts,
      static_cast<double>(store::kLogFileBound) / kMiB, o.BackS, kGoalBackS, o.CmdPerS, o.RefCmdPerS);
}
BENCHMARK(BM_HubOutsideRead)
    ->DenseRange(0, static_cast<int>(std::size(kOutsideCases)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- the hub's own backup at the day's close ----

constexpr std::int64_t kOwnBackupOps = 200'000;  // a file of about 2 GB
constexpr std::int64_t kQuickOwnBackupOps = 20'000;
constexpr auto kOwnPhase = 30s;
constexpr auto kQuickOwnPhase = 15s;
constexpr auto kBackupCap = 10min;

// The hub's backup in its folder: the file once it has its name, and the size of the copy still under its
// temporary name (0 when there is none).
struct BackupSeen {
  std::string Taken;
  std::uintmax_t Copying = 0;
};
BackupSeen LookAtBackups(const std::filesystem::path& folder) {
  BackupSeen out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(backup::kBackupPrefix)) continue;
    if (name.ends_with(backup::kBackupSuffix)) out.Taken = it->path().string();
    if (name.ends_with(std::string(backup::kBackupSuffix) + ".tmp")) out.Copying = FileSize(it->path());
  }
  return out;
}

// The phases' figures with the backup as the read.
struct OwnBackup : Phased {
  double WalAtEndMiB = 0, DbMiB = 0, BackupMiB = 0, BackupS = 0, CopyS = 0, MaxAtS = 0, OverGoal = 0,
         OverGoalInFlush = 0, CloseMs = 0;
};

OwnBackup RunOwnBackup() {
  const bench::RowTemplate& tpl = Template();
  const std::int64_t seededOps = bench::Sized(kOwnBackupOps, kQuickOwnBackupOps);
  const int manager = kTerminals;  // the owner's device that closes the day
  bench::SpawnedHub hub(kTerminals + 1 + kOutsideStreams, kTerminals + 1, [&](const std::string& file) {
    return bench::SeedFolder(file, tpl,
                             {.Checks = seededOps / static_cast<std::int64_t>(tpl.OpsPerCheck()),
                              .ChecksPerDay = kChecksPerDay,
                              .OpenDay = false,
                              .Unpushed = 0});
  });
  OwnBackup out;
  out.DbMiB = static_cast<double>(FileSize(hub.folder.file())) / kMiB;
  const std::filesystem::path wal = hub.folder.file() + "-wal";
  const std::filesystem::path backups = hub.folder.path / backup::kBackupFolderName;
  std::vector<std::unique_ptr<bench::CheckLife>> terminals;
  for (int i = 0; i < kTerminals; ++i)
    terminals.push_back(
        std::make_unique<bench::CheckLife>(hub.port, hub.tokens.at(i), bench::LanDeviceID(i), i));
  std::atomic<std::int64_t> last{seededOps};
  std::vector<std::unique_ptr<Replayer>> streams;
  for (int i = 0; i < kOutsideStreams; ++i) {
    const int device = kTerminals + 1 + i;
    streams.push_back(
        std::make_unique<Replayer>(hub.port, hub.tokens.at(device), bench::LanDeviceID(device), last));
  }
  LogWatch watch(wal);
  // While the day closes, each terminal stops once its check is closed, until the closure is in.
  std::atomic<bool> closing{false};
  std::atomic<int> paused{0};
  std::mutex mu;
  std::vector<double> lat[LogWatch::Done];
  double slowest = 0;                           // under mu: the slowest command of the backup's
  std::chrono::steady_clock::time_point maxAt;  // under mu: and when it began
  // Under mu: when each command of the backup's slower than kGoalMaxMs began, and its time.
  std::vector<std::pair<std::chrono::steady_clock::time_point, double>> slow;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kTerminals; ++i) {
    threads.emplace_back([&, i] {
      while (watch.Now() != LogWatch::Done) {
        if (closing.load() && terminals[i]->Sent() % bench::CheckLife::kCommandsPerCheck == 0) {
          paused.fetch_add(1);
          closing.wait(true);
          continue;
        }
        const auto a = std::chrono::steady_clock::now();
        const int p = watch.Now();
        const std::int64_t seq = terminals[i]->Next();
        const double ms = bench::MillisSince(a);
        {
          std::lock_guard lock(mu);
          if (p == LogWatch::During && ms > slowest) {
            slowest = ms;
            maxAt = a;
          }
          if (p == LogWatch::During && ms > kGoalMaxMs) slow.emplace_back(a, ms);
          if (p != LogWatch::Done) lat[p].push_back(ms);
        }
        std::int64_t seen = last.load();
        while (seq > seen && !last.compare_exchange_weak(seen, seq)) {
        }
      }
    });
  }
  const auto length = bench::Quick() ? std::chrono::duration_cast<std::chrono::nanoseconds>(kQuickOwnPhase)
                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(kOwnPhase);
  std::this_thread::sleep_for(length);

  // The day's close, by the owner's device once no check is open; the hub's backup follows it.
  closing.store(true);
  while (paused.load() < kTerminals) std::this_thread::sleep_for(1ms);
  {
    bench::Conn c(hub.port);
    const std::string date =
        bench::OpenBusinessDate(c, hub.tokens.at(manager), bench::LanDeviceID(manager));
    const auto a = std::chrono::steady_clock::now();
    bench::CloseDay(c, hub.tokens.at(manager), bench::LanDeviceID(manager), date);
    out.CloseMs = bench::MillisSince(a);
  }
  const auto b0 = std::chrono::steady_clock::now();
  watch.Begin();
  closing.store(false);
  closing.notify_all();
  const auto backupCap = b0 + kBackupCap;
  // The copy's end: the last time its temporary file grew; the flush and the rename follow.
  std::string taken;
  std::uintmax_t copied = 0;
  auto copyEnd = b0;
  for (;;) {
    const BackupSeen seen = LookAtBackups(backups);
    if (!seen.Taken.empty()) {
      taken = seen.Taken;
      break;
    }
    if (seen.Copying > copied) {
      copied = seen.Copying;
      copyEnd = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() > backupCap)
      throw std::runtime_error("the day's backup did not end");
    std::this_thread::sleep_for(kSample);
  }
  const auto backupEnd = std::chrono::steady_clock::now();
  out.BackupS = std::chrono::duration<double>(backupEnd - b0).count();
  out.CopyS = std::chrono::duration<double>(copyEnd - b0).count();
  out.WalAtEndMiB = static_cast<double>(FileSize(wal)) / kMiB;
  watch.AwaitBack(kBackCap);
  threads.clear();
  watch.Stop();
  streams.clear();
  out.BackupMiB = static_cast<double>(FileSize(taken)) / kMiB;
  hub.Stop();
  out.BackS = watch.BackS();
  out.RefP99 = bench::Quantile(lat[LogWatch::Ref], 0.99);
  out.RefMax = bench::Quantile(lat[LogWatch::Ref], 1.0);
  out.P99 = bench::Quantile(lat[LogWatch::During], 0.99);
  out.Max = bench::Quantile(lat[LogWatch::During], 1.0);
  out.MaxAtS = std::chrono::duration<double>(maxAt - b0).count();
  out.OverGoal = static_cast<double>(std::count_if(lat[LogWatch::During].begin(), lat[LogWatch::During].end(),
                                                   [](double ms) { return ms > kGoalMaxMs; }));
  // Those under way while the copy was flushed (a sample's step early at most).
  out.OverGoalInFlush = static_cast<double>(std::count_if(slow.begin(), slow.end(), [&](const auto& c) {
    return c.first < backupEnd && c.first + std::chrono::duration<double, std::milli>(c.second) > copyEnd;
  }));
  out.AfterP99 = lat[LogWatch::After].empty() ? 0 : bench::Quantile(lat[LogWatch::After], 0.99);
  out.AfterMax = lat[LogWatch::After].empty() ? 0 : bench::Quantile(lat[LogWatch::After], 1.0);
  out.RefWalMiB = watch.RefMiB();
  out.WalMiB = watch.HighMiB();
  out.RefCmdPerS =
      static_cast<double>(lat[LogWatch::Ref].size()) / std::chrono::duration<double>(length).count();
  out.CmdPerS = static_cast<double>(lat[LogWatch::During].size()) / std::max(out.BackupS, 1e-3);
  return out;
}

void BM_HubOwnBackup(benchmark::State& state) {
  OwnBackup o;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    o = RunOwnBackup();
    state.SetIterationTime(bench::MillisSince(t0) / 1e3);
  }
  countPhases(state, o);
  state.counters["wal_at_end_MiB"] = o.WalAtEndMiB;
  state.counters["goal_wal_MiB"] = kGoalWalMiB;
  state.counters["db_MiB"] = o.DbMiB;
  state.counters["backup_MiB"] = o.BackupMiB;
  state.counters["backup_s"] = o.BackupS;
  state.counters["copy_s"] = o.CopyS;
  state.counters["max_at_s"] = o.MaxAtS;
  state.counters["over_goal_max"] = o.OverGoal;
  state.counters["over_goal_in_flush"] = o.OverGoalInFlush;
  state.counters["close_ms"] = o.CloseMs;
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubOwnBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
