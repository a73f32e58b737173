// The built program under load, as a restaurant runs it: the Release binary is spawned on a seeded READY
// data folder (a roster of four, a few products, paired devices: the first kTerminals the owner's, the
// others of mixed roles) and driven over loopback by keep-alive terminals and event streams. What is
// measured of the hub is read from its own process (/proc/<pid>/stat and /status), beside a reference from
// the same run:
//
//   BM_HubUnderLoad/C    GET /hub/v1/me and /hub/v1/info from C connections: requests/s and p99, and the
//                        hub's memory: rss_idle_MiB (after start-up, before any request), rss_load_MiB (the
//                        highest seen during the load), rss_peak_MiB (the kernel's high-water mark)
//   BM_HubCommandCPU/T   "CHECK_DETAILS_UPDATED" on a 5-line check of its own from T terminals at once: the
//                        hub's CPU time per command (cpu_us, its threads' time on a CPU; cpu_ticks_us the
//                        same from the clock ticks, split into cpu_user_us and cpu_sys_us) and its threads'
//                        context switches per command, in rounds alternating with the reference:
//                        the rows one such command wrote, read back from the hub's file, committed by bare
//                        SQLite with the store's settings into a file of its own in the same folder, its
//                        thread's CPU time per commit (raw_cpu_us); cpu_vs_raw the ratio of each round with
//                        its range, beside goal_cpu_vs_raw; idle_cpu_us_per_s the hub's CPU when idle
//   BM_HubMemory/I       16 terminals sending commands while 64 event streams (mixed roles) are open, each
//                        terminal a command every I ms (0: as fast as they go): the hub's resident memory
//                        idle, with the streams open, at its highest under the commands, after them, and its
//                        high-water mark (medians over three hubs, the mark with its range), beside
//                        goal_MiB; stream_frames and streams_ended say whether the streams kept up
//   BM_HubService        an hour of evening service sped up kSpeedUp times: 16 terminals open checks, order
//                        in rounds, fire, pay and close them at a restaurant's pace while 64 streams follow;
//                        the hub's resident memory every kReportMinutes of the simulated hour (printed as a
//                        table), its growth over the hour and its high-water mark beside goal_MiB
//
// Commits wait for the disk under the temporary folder (set TMPDIR to measure another); load_1m is the
// machine's load beside each figure.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "common/raw_rows.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "common/stream_client.hpp"
#include "common/worker.hpp"
#include "domain/ops.hpp"
#include "hubtest/hub_process.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;
using bench::Conn;
using bench::request;

constexpr int kRequestsPerRun = 16000;
constexpr double kGoalMiB = 24;
constexpr double kGoalCpuVsRaw = 2;
constexpr int kTerminals = 16;
constexpr int kStreams = 64;
constexpr auto kIdleWindow = 1s;
constexpr auto kSamplePeriod = 20ms;
constexpr auto kStreamsReady = 30s;  // the cap on waiting for every stream's first frame

// ---- the hub's process, as /proc shows it ----

// The CPU time the process has used in microseconds, its own threads' and those that ended, in user mode and
// in the kernel (fields 14 and 15 of /proc/<pid>/stat, in clock ticks).
struct CpuTime {
  double UserUs = 0, SysUs = 0;
  double Us() const { return UserUs + SysUs; }
};

CpuTime CpuOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));  // the name may hold spaces
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // rest starts at field 3 (the state): utime is field 14, stime field 15
  const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(f.at(11)) * tick, std::stod(f.at(12)) * tick};
}

// The time every thread the process has now has spent on a CPU, in microseconds (the first field of each
// /proc/<pid>/task/<tid>/schedstat, in nanoseconds): exact where the clock ticks of /proc/<pid>/stat only
// sample, but blind to threads that ended, which the hub's long-lived threads do not.
double RunTimeUs(int pid) {
  double ns = 0;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    double onCpu = 0;
    if (in >> onCpu) ns += onCpu;
  }
  closedir(d);
  return ns / 1e3;
}

// The context switches of every thread the process has now (voluntary and not).
double ContextSwitches(int pid) {
  double n = 0;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stod(line.substr(line.find(':') + 1));
    }
  }
  closedir(d);
  return n;
}

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double MicrosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// ---- the hub ----

struct Hub : bench::SpawnedHub {
  explicit Hub(int devices) : SpawnedHub(devices, kTerminals) {}

  // 64 event streams of devices kTerminals… (mixed roles), each once its hello has arrived.
  std::vector<std::unique_ptr<bench::StreamClient>> OpenStreams() {
    std::vector<std::unique_ptr<bench::StreamClient>> out;
    for (int i = 0; i < kStreams; ++i) {
      const int device = kTerminals + i;
      out.push_back(std::make_unique<bench::StreamClient>(port, tokens.at(device), bench::LanDeviceID(device),
                                                          false, false));
    }
    const auto cap = std::chrono::steady_clock::now() + kStreamsReady;
    for (const auto& s : out) {
      while (s->frames.load() == 0) {
        if (std::chrono::steady_clock::now() > cap) throw std::runtime_error("a stream had no hello");
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }
};

// The highest resident memory of the hub while it runs, sampled on a thread of its own.
struct RssSampler {
  explicit RssSampler(const Hub& h)
      : thread([this, &h](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const double now = h.Rss();
            double seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(kSamplePeriod);
          }
        }) {}
  std::atomic<double> peak{0};
  std::jthread thread;  // last: it writes peak
};

// ---- a terminal ----

// One terminal: a keep-alive connection of an owner's device, and the check it works on.
struct Terminal {
  Terminal(const Hub& h, int device)
      : conn(h.port), token(h.tokens.at(device)), device(bench::LanDeviceID(device)) {}

  // Sends a command; the check of its after-state (the first).
  domain::Check Send(std::string_view type, const std::string& payload, std::optional<int64_t> version = {}) {
    const std::string expected = version ? fmt::format(R"("expectedVersion":{},)", *version) : std::string();
    const std::string answer = conn.command(token, device,
                                            fmt::format(R"({{"commandId":"{}","type":"{}",{}"payload":{}}})",
                                                        ids::NewV7(), type, expected, payload));
    domain::CommandResult r;
    if (!json::DecodeLenient(answer, r) || r.After.Checks.empty())
      throw std::runtime_error("unexpected answer: " + answer);
    ++sent;
    return std::move(r.After.Checks.front());
  }

  domain::Check Open() {
    check = ids::NewV7();
    return Send(
        "CHECK_OPENED",
        fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check));
  }
  domain::Check AddLines(int n, int salt) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines += fmt::format(
          R"({}{{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[],"hold":false}})", i ? "," : "",
          ids::NewV7(), bench::LanProductID((salt + i) % bench::kLanProducts), 1 + (salt + i) % 2);
    }
    return Send("CHECK_LINES_ADDED", fmt::format(R"({{"checkId":"{}","lines":[{}]}})", check, lines));
  }
  domain::Check UpdateDetails() {
    return Send("CHECK_DETAILS_UPDATED",
                fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, 1 + sent.load() % 9));
  }

  Conn conn;
  std::string token, device, check;
  std::atomic<int64_t> sent{0};  // read by the service's reports while the terminal runs
};

// The terminals, each with a 5-line check of its own.
std::vector<std::unique_ptr<Terminal>> Terminals(const Hub& h, int n) {
  std::vector<std::unique_ptr<Terminal>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<Terminal>(h, i));
    out.back()->Open();
    out.back()->AddLines(5, i);
  }
  return out;
}

// Each terminal sends `per` details updates, all at once; the wall time of the whole.
double DetailsRound(std::vector<std::unique_ptr<Terminal>>& ts, int per) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (auto& t : ts) {
      threads.emplace_back([&t, per] {
        for (int k = 0; k < per; ++k) t->UpdateDetails();
      });
    }
  }
  return MicrosSince(t0);
}

// ---- GETs ----

void BM_HubUnderLoad(benchmark::State& state) {
  static Hub h(1);
  const int conns = static_cast<int>(state.range(0));
  const int per = kRequestsPerRun / conns;
  const auto me = request("/hub/v1/me", h.tokens[0]), info = request("/hub/v1/info", h.tokens[0]);
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) cs.push_back(std::make_unique<Conn>(h.port));
  std::vector<double> all;
  double seconds = 0, peakRSS = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(conns);
    RssSampler sampler(h);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
          for (int k = 0; k < per; ++k) {
            const auto a = std::chrono::steady_clock::now();
            cs[i]->roundTrip(k % 2 ? info : me);
            lat[i].push_back(MicrosSince(a));
          }
        });
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peakRSS = std::max(peakRSS, sampler.peak.load());
    state.SetIterationTime(s);
    seconds += s;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p99_us"] = bench::Quantile(all, 0.99);
  state.counters["rss_idle_MiB"] = h.idleMiB;
  state.counters["rss_load_MiB"] = peakRSS;
  state.counters["rss_peak_MiB"] = h.Hwm();
  state.counters["rss_goal_MiB"] = kGoalMiB;
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubUnderLoad)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- CPU per command ----

constexpr int kCpuCommandsPerRound = 480;  // divisible by every terminal count
constexpr int kCpuRounds = 7;
constexpr int kCpuWarmPerTerminal = 10;
constexpr int kRawWarmCommits = 50;

void BM_HubCommandCPU(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  const int per = kCpuCommandsPerRound / terminals;
  Hub h(kTerminals);
  auto ts = Terminals(h, terminals);
  DetailsRound(ts, kCpuWarmPerTerminal);
  bench::RawWriter raw((h.folder.path / "raw.db").string(), bench::LastCommandRows(h.folder.file()));
  bench::Worker rawT;
  rawT.Run([&] {
    for (int k = 0; k < kRawWarmCommits; ++k) raw.Commit();
    return 0.0;
  });

  const double idle0 = RunTimeUs(h.Pid());
  std::this_thread::sleep_for(kIdleWindow);
  const double idleUsPerS = (RunTimeUs(h.Pid()) - idle0) / std::chrono::duration<double>(kIdleWindow).count();

  bench::Rotation rot(2);
  std::vector<double> user, sys, ticks, switches, wall;
  for (auto _ : state) {
    rot.Run({[&] {
               const CpuTime c0 = CpuOf(h.Pid());
               const double r0 = RunTimeUs(h.Pid()), s0 = ContextSwitches(h.Pid());
               const double us = DetailsRound(ts, per);
               const double r1 = RunTimeUs(h.Pid());
               const CpuTime c1 = CpuOf(h.Pid());
               const double n = per * terminals;
               user.push_back((c1.UserUs - c0.UserUs) / n);
               sys.push_back((c1.SysUs - c0.SysUs) / n);
               ticks.push_back((c1.Us() - c0.Us()) / n);
               switches.push_back((ContextSwitches(h.Pid()) - s0) / n);
               wall.push_back(us / n);
               state.SetIterationTime(us / 1e6);
               return (r1 - r0) / n;
             },
             [&] {
               return rawT.Run([&] {
                 const double c0 = ThreadCpuUs();
                 for (int k = 0; k < per * terminals; ++k) raw.Commit();
                 return (ThreadCpuUs() - c0) / (per * terminals);
               });
             }});
  }
  state.counters["cpu_us"] = rot.Of(0).Median;
  state.counters["cpu_user_us"] = bench::SpreadOf(user).Median;
  state.counters["cpu_sys_us"] = bench::SpreadOf(sys).Median;
  state.counters["cpu_ticks_us"] = bench::SpreadOf(ticks).Median;
  state.counters["ctxsw_per_cmd"] = bench::SpreadOf(switches).Median;
  state.counters["cmd_us"] = bench::SpreadOf(wall).Median;
  state.counters["raw_cpu_us"] = rot.Of(1).Median;
  bench::SetSpread(state, "cpu_vs_raw", rot.RatioOf(0, 1));
  state.counters["goal_cpu_vs_raw"] = kGoalCpuVsRaw;
  state.counters["idle_cpu_us_per_s"] = idleUsPerS;
  state.counters["row_bytes"] = static_cast<double>(raw.Bytes());
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubCommandCPU)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(kCpuRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- memory under commands and streams ----

constexpr int kMemoryCommandsUnpaced = 200;  // per terminal
constexpr auto kMemoryPacedRun = 15s;

constexpr int kMemoryHubs = 3;

// How the streams fared: their frames, and how many the hub closed.
struct StreamFate {
  double Frames = 0, Ended = 0;
};

StreamFate FateOf(const std::vector<std::unique_ptr<bench::StreamClient>>& streams) {
  std::vector<double> frames;
  double ended = 0;
  for (const auto& s : streams) {
    frames.push_back(static_cast<double>(s->frames.load()));
    ended += s->ended.load() ? 1 : 0;
  }
  return {bench::SpreadOf(frames).Median, ended};
}

// BM_HubMemory/I: every terminal sends a command each I ms for kMemoryPacedRun; I=0 as fast as they go,
// kMemoryCommandsUnpaced each. Each iteration starts a hub of its own, since a process's memory after a load
// differs from one process to the next as much as from one rate to the next: the figures are the medians
// over kMemoryHubs hubs, hwm_MiB with its range. At a rate the streams cannot follow the hub ends them once
// their queue is full (streams_ended), and the figure then leaves them out.
void BM_HubMemory(benchmark::State& state) {
  const std::chrono::milliseconds every(state.range(0));
  const int per = every.count() > 0 ? static_cast<int>(kMemoryPacedRun / every) : kMemoryCommandsUnpaced;
  std::vector<double> idle, withStreams, peak, after, hwm, frames, ended;
  for (auto _ : state) {
    Hub h(kTerminals + kStreams);
    const auto streams = h.OpenStreams();
    withStreams.push_back(h.Rss());
    auto ts = Terminals(h, kTerminals);
    RssSampler sampler(h);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kTerminals; ++i) {
        threads.emplace_back([&, i] {
          auto next = t0 + every * i / kTerminals;
          for (int k = 0; k < per; ++k) {
            if (every.count() > 0) {
              std::this_thread::sleep_until(next);
              next += every;
            }
            ts[i]->UpdateDetails();
          }
        });
      }
    }
    state.SetIterationTime(MicrosSince(t0) / 1e6);
    idle.push_back(h.idleMiB);
    peak.push_back(sampler.peak.load());
    after.push_back(h.Rss());
    hwm.push_back(h.Hwm());
    const StreamFate fate = FateOf(streams);
    frames.push_back(fate.Frames);
    ended.push_back(fate.Ended);
  }
  state.counters["rss_idle_MiB"] = bench::SpreadOf(idle).Median;
  state.counters["rss_streams_MiB"] = bench::SpreadOf(withStreams).Median;
  state.counters["rss_load_MiB"] = bench::SpreadOf(peak).Median;
  state.counters["rss_after_MiB"] = bench::SpreadOf(after).Median;
  bench::SetSpread(state, "hwm_MiB", bench::SpreadOf(hwm));
  state.counters["goal_MiB"] = kGoalMiB;
  state.counters["stream_frames"] = bench::SpreadOf(frames).Median;
  state.counters["streams_ended"] = bench::SpreadOf(ended).Max;
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubMemory)
    ->Arg(1000)
    ->Arg(250)
    ->Arg(0)
    ->Iterations(kMemoryHubs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- an hour of service ----

constexpr int kServiceMinutes = 60;
constexpr int kSpeedUp = 30;
constexpr int kReportMinutes = 5;
// A terminal's pace in the evening rush: a command every 20 s (a check's seven in about two minutes and a
// half).
constexpr auto kCommandEvery = std::chrono::milliseconds(20s) / kSpeedUp;
constexpr int kOrderRounds = 3;

// The real time of a span of the simulated service (in milliseconds: minutes would round down).
std::chrono::milliseconds Sped(std::chrono::minutes simulated) {
  return std::chrono::milliseconds(simulated) / kSpeedUp;
}

// One check's life at a terminal: opened, ordered in rounds, fired, paid by card and closed.
void ServeOneCheck(Terminal& t, int salt, const std::function<void()>& pace) {
  pace();
  t.Open();
  domain::Check c;
  for (int r = 0; r < kOrderRounds; ++r) {
    pace();
    c = t.AddLines(1 + (salt + r) % 3, salt + r);
  }
  pace();
  c = t.Send("CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", t.check));
  pace();
  c = t.Send("CHECK_PAYMENT_ADDED",
             fmt::format(R"({{"checkId":"{}","paymentId":"{}","method":"CARD","amountKurus":{},)"
                         R"("fiscalReceiptIssued":false,"allocation":{{"kind":"FULL"}}}})",
                         t.check, ids::NewV7(), c.Totals.BalanceKurus),
             c.Version);
  pace();
  t.Send("CHECK_CLOSED", fmt::format(R"({{"checkId":"{}","printReceipt":false}})", t.check), c.Version);
}

void BM_HubService(benchmark::State& state) {
  Hub h(kTerminals + kStreams);
  const auto streams = h.OpenStreams();
  const double start = h.Rss();
  std::vector<std::unique_ptr<Terminal>> ts;
  for (int i = 0; i < kTerminals; ++i) ts.push_back(std::make_unique<Terminal>(h, i));
  std::atomic<int64_t> closed{0};
  struct Row {
    int minute;
    double rss, hwm;
    int64_t closed, commands;
  };
  std::vector<Row> rows;
  const auto real = Sped(std::chrono::minutes(kServiceMinutes));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + real;
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kTerminals; ++i) {
        threads.emplace_back([&, i] {
          Terminal& t = *ts[i];
          // Terminals start spread over one command's interval, as a room does.
          auto next = t0 + kCommandEvery * i / kTerminals;
          auto pace = [&] {
            std::this_thread::sleep_until(next);
            next += kCommandEvery;
          };
          for (int n = 0; next < end; ++n) {
            ServeOneCheck(t, i + n, pace);
            closed.fetch_add(1);
          }
        });
      }
      for (int minute = kReportMinutes; minute <= kServiceMinutes; minute += kReportMinutes) {
        std::this_thread::sleep_until(t0 + Sped(std::chrono::minutes(minute)));
        int64_t commands = 0;
        for (const auto& t : ts) commands += t->sent.load();
        rows.push_back(Row{minute, h.Rss(), h.Hwm(), closed.load(), commands});
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("an hour of service at %dx speed, 16 terminals and 64 streams (start %.1f MiB):\n", kSpeedUp,
              start);
  std::printf("  minute   rss MiB   hwm MiB   checks closed   commands\n");
  for (const Row& r : rows)
    std::printf("  %6d   %7.1f   %7.1f   %13lld   %8lld\n", r.minute, r.rss, r.hwm,
                static_cast<long long>(r.closed), static_cast<long long>(r.commands));
  int64_t commands = 0;
  for (const auto& t : ts) commands += t->sent.load();
  state.counters["rss_start_MiB"] = start;
  state.counters["rss_end_MiB"] = h.Rss();
  state.counters["growth_MiB"] = h.Rss() - start;
  state.counters["hwm_MiB"] = h.Hwm();
  state.counters["goal_MiB"] = kGoalMiB;
  state.counters["checks_closed"] = static_cast<double>(closed.load());
  state.counters["commands"] = static_cast<double>(commands);
  const StreamFate fate = FateOf(streams);
  state.counters["stream_frames"] = fate.Frames;
  state.counters["streams_ended"] = fate.Ended;
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubService)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
