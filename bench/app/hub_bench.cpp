// The built program under load, as a restaurant runs it: the Release binary is spawned on a seeded READY
// data folder (a roster of four, a few products, paired devices: the first kTerminals the owner's, the
// others of mixed roles), claimed by a fake cloud on loopback that acknowledges its pushes and answers its
// heartbeats (common/spawned_hub.hpp), and driven over loopback by keep-alive terminals and event streams.
// What is measured of the hub is read from its own process (/proc/<pid>/stat and /status), beside a reference
// from the same run:
//
//   BM_HubUnderLoad/C    GET /hub/v1/me and /hub/v1/info from C connections: requests/s and p99, and the
//                        hub's memory: rss_idle_MiB (after start-up, before any request), rss_load_MiB (the
//                        highest seen during the load), rss_peak_MiB (the kernel's high-water mark)
//   BM_HubCommandCPU/T   "CHECK_DETAILS_UPDATED" on a 5-line check of its own from T terminals at once: the
//                        hub's CPU time per command (cpu_us, its threads' time on a CPU; cpu_ticks_us the
//                        same from the clock ticks, split into cpu_user_us and cpu_sys_us) and its threads'
//                        context switches per command, the push of each operation included, in rounds
//                        alternating with the reference: the rows one such command wrote, read back from the
//                        hub's file, committed by bare SQLite with the store's settings into a file of its
//                        own in the same folder, its thread's CPU time per commit (raw_cpu_us); cpu_vs_raw
//                        the ratio of each round with its range, beside goal_cpu_vs_raw; idle_cpu_us_per_s
//                        the hub's CPU when idle
//   BM_HubCommandIO/T    the same commands and reference counted by strace: the write calls, their bytes and
//                        the syncs per command, the pages written to the log by table and index, beside the
//                        reference's per commit
//   BM_HubMemory/I       16 terminals serving checks through their life (common/check_life.hpp: opened,
//                        ordered and fired in three rounds, paid, closed) while 64 event streams (mixed
//                        roles) are open, each terminal a command every I ms (0: as fast as they go): the
//                        hub's resident memory idle, with the streams open, at its highest under the
//                        commands, after them (once pushed and streamed), and its high-water mark (medians
//                        over three hubs, the mark with its range), beside goal_MiB; checks_closed, and
//                        stream_frames and streams_ended say whether the streams kept up
//   BM_HubDay/I          a whole busy day: 1,500 checks (15,000 operations) served through their life by 16
//                        terminals, each a command every I ms, while 64 streams follow; the resident memory
//                        every tenth of the day (printed as a table), at the end beside goal_MiB, the
//                        resident bytes each closed check added beside its stored JSON size, and after a
//                        burst of commands as fast as they go once it has settled, beside the day's end
//   BM_HubStreamCPU/T    the hub's CPU per command with no event stream open and with 64, in alternating
//                        rounds of T terminals: what each open stream costs per operation beside its goal
//
// Commits wait for the disk under the temporary folder (set TMPDIR to measure another); load_1m is the
// machine's load beside each figure. HUB_BENCH_QUICK=1 makes the day a tenth as long and the stream rounds
// fewer and half as long.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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
#include "common/check_life.hpp"
#include "common/proc_stats.hpp"
#include "common/quick.hpp"
#include "common/raw_rows.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "common/stored_checks.hpp"
#include "common/stream_client.hpp"
#include "common/syscall_trace.hpp"
#include "common/worker.hpp"
#include "domain/ops.hpp"
#include "domain/read_models.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/terminal_ids.hpp"
#include "json/json.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;
using bench::Conn;
using bench::ContextSwitches;
using bench::CpuOf;
using bench::CpuTime;
using bench::MicrosSince;
using bench::request;
using bench::RunTimeUs;
using bench::ThreadCpuUs;

constexpr int kRequestsPerRun = 16000;
constexpr double kGoalMiB = 24;
constexpr double kGoalCpuVsRaw = 2;
constexpr int kTerminals = 16;
constexpr int kStreams = 64;
constexpr auto kIdleWindow = 1s;
constexpr auto kSamplePeriod = 20ms;
constexpr auto kStreamsReady = 30s;  // the cap on waiting for every stream's first frame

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

// The highest resident memory of the hub while it lives.
struct RssSampler : bench::PeakSampler {
  explicit RssSampler(const Hub& h) : PeakSampler([&h] { return h.Rss(); }, kSamplePeriod) {}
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
                                                        hub::testing::NewV4(), type, expected, payload));
    domain::CommandResult r;
    if (!json::DecodeLenient(answer, r) || r.After.Checks.empty())
      throw std::runtime_error("unexpected answer: " + answer);
    ++sent;
    lastSeq.store(std::max(lastSeq.load(), r.Seq));
    return std::move(r.After.Checks.front());
  }

  domain::Check Open() {
    check = hub::testing::NewV4();
    return Send(
        "CHECK_OPENED",
        fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check));
  }
  domain::Check AddLines(int n, int salt) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines += fmt::format(
          R"({}{{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[],"hold":false}})", i ? "," : "",
          hub::testing::NewV4(), bench::LanProductID((salt + i) % bench::kLanProducts), 1 + (salt + i) % 2);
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
  std::atomic<int64_t> lastSeq{0};  // of its last command's operation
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
    peakRSS = std::max(peakRSS, sampler.Peak());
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

// A hub whose terminals have each sent a few details updates, and beside it the raw commit of the rows one
// such command wrote, on a worker of its own (the reference of the per-command figures), warmed alike.
struct CommandSite {
  explicit CommandSite(int terminals) : h(kTerminals), ts(Terminals(h, terminals)) {
    DetailsRound(ts, kCpuWarmPerTerminal);
    raw = std::make_unique<bench::RawWriter>((h.folder.path / "raw.db").string(),
                                             bench::LastCommandRows(h.folder.file()));
    rawT.Run([&] {
      for (int k = 0; k < kRawWarmCommits; ++k) raw->Commit();
      return 0.0;
    });
  }

  Hub h;
  std::vector<std::unique_ptr<Terminal>> ts;
  std::unique_ptr<bench::RawWriter> raw;
  bench::Worker rawT;  // last: it runs the raw commits
};

void BM_HubCommandCPU(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  const int per = kCpuCommandsPerRound / terminals;
  CommandSite site(terminals);
  Hub& h = site.h;
  auto& ts = site.ts;
  bench::RawWriter& raw = *site.raw;
  bench::Worker& rawT = site.rawT;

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

// ---- what a command writes and syncs ----

constexpr double kGoalWritesVsRaw = 2;
constexpr double kGoalSyncsPerCommand = 1.5;

// Waits until the hub has pushed every operation and recorded the cloud's acknowledgement of it, as its own
// sync status says, up to the suite's cap.
void AwaitPushed(const Hub& h, Conn& c) {
  const auto status = request("/hub/v1/sync-status", h.tokens.at(0));
  const auto cap = std::chrono::steady_clock::now() + bench::kCloudWait;
  for (;;) {
    domain::SyncStatus st;
    if (!json::DecodeLenient(c.roundTrip(status), st)) throw std::runtime_error("unreadable sync status");
    if (st.PendingOps == 0) return;
    if (std::chrono::steady_clock::now() > cap) throw std::runtime_error("the hub did not push everything");
    std::this_thread::sleep_for(5ms);
  }
}

// BM_HubCommandIO/T: the same commands as BM_HubCommandCPU/T, in rounds alternating with the same reference,
// counted by strace attached to every thread of the hub from the round's first command until the cloud's
// acknowledgement of its last operation is recorded (the push, the acknowledgement and the log's copy into
// the file included), and attached to the reference's thread for its commits: per command the write calls
// to the database's files (pwrite_per_cmd; pwrite_KiB_per_cmd their bytes; log_frames_per_cmd the pages
// written to the write-ahead log, file_pwrite_per_cmd the copies into the file) and the syncs
// (sync_per_cmd: fsync and fdatasync of any file), each beside raw_… the same per commit of the reference;
// pwrite_vs_raw the ratio of each round with its range, beside goal_pwrite_vs_raw, and goal_sync_per_cmd.
// A table prints, for every table and index, the pages written to the log per command beside the
// reference's per commit. The hub runs slower under strace, so its time and CPU are BM_HubCommandCPU's.
void BM_HubCommandIO(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  const int per = kCpuCommandsPerRound / terminals;
  const double n = per * terminals;
  Hub h(kTerminals);
  auto ts = Terminals(h, terminals);
  DetailsRound(ts, kCpuWarmPerTerminal);
  const std::string rawPath = (h.folder.path / "raw.db").string();
  bench::RawWriter raw(rawPath, bench::LastCommandRows(h.folder.file()));
  bench::Worker rawT;
  rawT.Run([&] {
    for (int k = 0; k < kRawWarmCommits; ++k) raw.Commit();
    return 0.0;
  });
  const int rawThread = static_cast<int>(rawT.Run([] { return static_cast<double>(gettid()); }));
  const std::string tracePath = (h.folder.path / "strace.txt").string();
  Conn status(h.port);

  bench::Rotation rot(2);
  std::vector<bench::TraceCounts> hub, ref;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rot.Run({[&] {
               AwaitPushed(h, status);
               bench::SyscallTrace trace(h.Pid(), true, tracePath);
               DetailsRound(ts, per);
               AwaitPushed(h, status);
               hub.push_back(trace.Stop());
               return hub.back().Writes() / n;
             },
             [&] {
               bench::SyscallTrace trace(rawThread, false, tracePath);
               rawT.Run([&] {
                 for (int k = 0; k < per * terminals; ++k) raw.Commit();
                 return 0.0;
               });
               ref.push_back(trace.Stop());
               return ref.back().Writes() / n;
             }});
    state.SetIterationTime(MicrosSince(t0) / 1e6);
  }
  auto median = [&](const std::vector<bench::TraceCounts>& rounds, auto&& of) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(of(r) / n);
    return bench::SpreadOf(v).Median;
  };
  auto writes = [](const bench::TraceCounts& c) { return c.Writes(); };
  auto kib = [](const bench::TraceCounts& c) { return c.Bytes() / 1024; };
  auto syncs = [](const bench::TraceCounts& c) { return c.Syncs(); };
  auto frames = [](const bench::TraceCounts& c) { return c.Frames(); };
  auto copies = [](const bench::TraceCounts& c) { return c.File.Writes; };
  state.counters["pwrite_per_cmd"] = median(hub, writes);
  state.counters["pwrite_KiB_per_cmd"] = median(hub, kib);
  state.counters["sync_per_cmd"] = median(hub, syncs);
  state.counters["log_frames_per_cmd"] = median(hub, frames);
  state.counters["file_pwrite_per_cmd"] = median(hub, copies);
  state.counters["raw_pwrite_per_cmd"] = median(ref, writes);
  state.counters["raw_pwrite_KiB_per_cmd"] = median(ref, kib);
  state.counters["raw_sync_per_cmd"] = median(ref, syncs);
  state.counters["raw_log_frames_per_cmd"] = median(ref, frames);
  state.counters["raw_file_pwrite_per_cmd"] = median(ref, copies);
  bench::SetSpread(state, "pwrite_vs_raw", rot.RatioOf(0, 1));
  state.counters["goal_pwrite_vs_raw"] = kGoalWritesVsRaw;
  state.counters["goal_sync_per_cmd"] = kGoalSyncsPerCommand;
  bench::NoteLoad(state);

  // Where the pages go: each frame's page by the b-tree that holds it now.
  auto byOwner = [&](const std::vector<bench::TraceCounts>& rounds, const std::string& file) {
    const auto owners = bench::PageOwners(file);
    std::map<std::string, double> out;
    for (const auto& r : rounds) {
      for (const auto& [page, count] : r.FramePages) {
        auto it = owners.find(page);
        out[it == owners.end() ? "(free page)" : page == 1 ? "(header and schema)" : it->second] +=
            count / (n * static_cast<double>(rounds.size()));
      }
    }
    return out;
  };
  const auto hubPages = byOwner(hub, h.folder.file()), refPages = byOwner(ref, rawPath);
  std::map<std::string, std::pair<double, double>> rows;
  for (const auto& [name, v] : hubPages) rows[name].first = v;
  for (const auto& [name, v] : refPages) rows[name].second = v;
  std::vector<std::pair<std::string, std::pair<double, double>>> sorted(rows.begin(), rows.end());
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("pages written to the log per command, %d terminal(s), by table or index:\n", terminals);
  std::printf("  %-32s %8s %8s\n", "b-tree", "hub", "raw");
  for (const auto& [name, v] : sorted) std::printf("  %-32s %8.2f %8.2f\n", name.c_str(), v.first, v.second);
}
BENCHMARK(BM_HubCommandIO)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(bench::Sized(kCpuRounds, 3))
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

// Waits until every stream that is still open has had the operation seq (or kStreamsReady has passed); false
// when one had not.
bool AwaitStreams(const std::vector<std::unique_ptr<bench::StreamClient>>& streams, int64_t seq) {
  const auto cap = std::chrono::steady_clock::now() + kStreamsReady;
  for (const auto& s : streams) {
    while (!s->ended.load() && s->lastSeq.load() < seq) {
      if (std::chrono::steady_clock::now() > cap) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

// The check-serving terminals of the owner's devices 0…n-1.
std::vector<std::unique_ptr<bench::CheckLife>> CheckTerminals(const Hub& h, int n) {
  std::vector<std::unique_ptr<bench::CheckLife>> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_unique<bench::CheckLife>(h.port, h.tokens.at(i), bench::LanDeviceID(i), i));
  return out;
}

int64_t LastSeqOf(const std::vector<std::unique_ptr<bench::CheckLife>>& ts) {
  int64_t seq = 0;
  for (const auto& t : ts) seq = std::max(seq, t->LastSeq());
  return seq;
}

// BM_HubMemory/I: every terminal serves checks through their life, a command each I ms for kMemoryPacedRun;
// I=0 as fast as they go, kMemoryCommandsUnpaced each. Each iteration starts a hub of its own, since a
// process's memory after a load differs from one process to the next as much as from one rate to the next:
// the figures are the medians over kMemoryHubs hubs, hwm_MiB with its range. At a rate the streams cannot
// follow the hub ends them once their queue is full (streams_ended), and the figure then leaves them out.
void BM_HubMemory(benchmark::State& state) {
  const std::chrono::milliseconds every(state.range(0));
  const int per = every.count() > 0 ? static_cast<int>(kMemoryPacedRun / every) : kMemoryCommandsUnpaced;
  std::vector<double> idle, withStreams, peak, after, hwm, frames, ended, closed;
  for (auto _ : state) {
    Hub h(kTerminals + kStreams);
    const auto streams = h.OpenStreams();
    withStreams.push_back(h.Rss());
    auto ts = CheckTerminals(h, kTerminals);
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
            ts[i]->Next();
          }
        });
      }
    }
    state.SetIterationTime(MicrosSince(t0) / 1e6);
    if (!h.AwaitCloud(LastSeqOf(ts))) throw std::runtime_error("the cloud did not get every operation");
    (void)AwaitStreams(streams, LastSeqOf(ts));
    idle.push_back(h.idleMiB);
    peak.push_back(sampler.Peak());
    after.push_back(h.Rss());
    hwm.push_back(h.Hwm());
    const StreamFate fate = FateOf(streams);
    frames.push_back(fate.Frames);
    ended.push_back(fate.Ended);
    double n = 0;
    for (const auto& t : ts) n += static_cast<double>(t->Closed());
    closed.push_back(n);
  }
  state.counters["rss_idle_MiB"] = bench::SpreadOf(idle).Median;
  state.counters["rss_streams_MiB"] = bench::SpreadOf(withStreams).Median;
  state.counters["rss_load_MiB"] = bench::SpreadOf(peak).Median;
  state.counters["rss_after_MiB"] = bench::SpreadOf(after).Median;
  bench::SetSpread(state, "hwm_MiB", bench::SpreadOf(hwm));
  state.counters["goal_MiB"] = kGoalMiB;
  state.counters["checks_closed"] = bench::SpreadOf(closed).Median;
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

// ---- a busy day ----

constexpr int64_t kDayChecks = 1500;
constexpr double kDayGoalMiB = 48;
constexpr int kDayReports = 10;
constexpr int kBurstCommands = 4000;         // after the day, as fast as the terminals go
constexpr double kBurstGoalAboveDayMiB = 8;  // what the hub may hold after it beyond the day's end

// BM_HubDay/I: a whole busy day of kDayChecks checks served by 16 terminals (each a command every I ms, 0: as
// fast as they go) through their life while 64 streams follow. The hub's resident memory is printed every
// tenth of the day; rss_end_MiB once the day's last operation is pushed and every stream has had it, beside
// goal_MiB, and hwm_MiB the kernel's high-water mark; bytes_per_check is what each closed check added to the
// resident memory beyond the streams' (rss_end − rss_streams over the closed checks), beside
// check_json_bytes, the mean stored JSON of a closed check in the hub's file. p50_ms and p99_ms are the
// commands' latency over the day. Then kBurstCommands go as fast as the terminals go: rss_burst_MiB the
// highest sampled during them, rss_after_burst_MiB once the hub has settled after them (two quiet ticks of
// its trim loop), beside goal_after_burst_MiB, the day's end and kBurstGoalAboveDayMiB.
void BM_HubDay(benchmark::State& state) {
  const std::chrono::milliseconds every(state.range(0));
  const int64_t dayChecks = bench::Sized<int64_t>(kDayChecks, kDayChecks / 10);
  Hub h(kTerminals + kStreams);
  const auto streams = h.OpenStreams();
  const double withStreams = h.Rss();
  auto ts = CheckTerminals(h, kTerminals);
  struct Row {
    int64_t closed, commands;
    double seconds, rss, hwm;
  };
  std::vector<Row> rows;
  std::vector<std::vector<double>> lat(kTerminals);
  std::atomic<int64_t> closed{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kTerminals; ++i) {
        // Terminal i's share of the day, and its commands spread over one interval, as a room is.
        const int64_t share = dayChecks / kTerminals + (i < dayChecks % kTerminals ? 1 : 0);
        threads.emplace_back([&, i, share] {
          auto next = t0 + every * i / kTerminals;
          while (ts[i]->Closed() < share) {
            if (every.count() > 0) {
              std::this_thread::sleep_until(next);
              next += every;
            }
            const auto a = std::chrono::steady_clock::now();
            const int64_t before = ts[i]->Closed();
            ts[i]->Next();
            lat[i].push_back(bench::MillisSince(a));
            if (ts[i]->Closed() > before) closed.fetch_add(1);
          }
        });
      }
      for (int r = 1; r <= kDayReports; ++r) {
        const int64_t mark = dayChecks * r / kDayReports;
        while (closed.load() < mark) std::this_thread::sleep_for(5ms);
        int64_t commands = 0;
        for (const auto& t : ts) commands += t->Sent();
        rows.push_back(Row{closed.load(), commands, bench::MillisSince(t0) / 1e3, h.Rss(), h.Hwm()});
      }
    }
    seconds = bench::MillisSince(t0) / 1e3;
    state.SetIterationTime(seconds);
  }
  if (!h.AwaitCloud(LastSeqOf(ts))) throw std::runtime_error("the cloud did not get every operation");
  const bool caughtUp = AwaitStreams(streams, LastSeqOf(ts));
  const double end = h.Rss();
  int64_t commands = 0;
  for (const auto& t : ts) commands += t->Sent();
  // Then a burst: the terminals as fast as they go, and what the hub holds once it has settled after it.
  double burstPeak = 0;
  {
    bench::PeakSampler sampler([&h] { return h.Rss(); }, 10ms);
    {
      std::vector<std::jthread> threads;
      for (auto& t : ts)
        threads.emplace_back([&t] {
          for (int k = 0; k < kBurstCommands / kTerminals; ++k) t->Next();
        });
    }
    burstPeak = sampler.Peak();
  }
  const double afterBurst = h.SettledRss();
  std::printf(
      "a day of %lld checks from 16 terminals (a command every %lld ms each) and 64 streams (start %.1f MiB, "
      "with the streams %.1f MiB):\n",
      static_cast<long long>(dayChecks), static_cast<long long>(every.count()), h.idleMiB, withStreams);
  std::printf("  checks closed   commands   seconds   rss MiB   hwm MiB\n");
  for (const Row& r : rows)
    std::printf("  %13lld   %8lld   %7.1f   %7.1f   %7.1f\n", static_cast<long long>(r.closed),
                static_cast<long long>(r.commands), r.seconds, r.rss, r.hwm);
  std::vector<double> all;
  for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  state.counters["rss_idle_MiB"] = h.idleMiB;
  state.counters["rss_streams_MiB"] = withStreams;
  state.counters["rss_end_MiB"] = end;
  state.counters["hwm_MiB"] = h.Hwm();
  state.counters["goal_MiB"] = kDayGoalMiB;
  state.counters["rss_burst_MiB"] = burstPeak;
  state.counters["rss_after_burst_MiB"] = afterBurst;
  state.counters["goal_after_burst_MiB"] = end + kBurstGoalAboveDayMiB;
  state.counters["checks_closed"] = static_cast<double>(closed.load());
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["bytes_per_check"] = (end - withStreams) * 1024 * 1024 / static_cast<double>(closed.load());
  state.counters["check_json_bytes"] = bench::MeanClosedCheckBytes(h.folder.file());
  state.counters["p50_ms"] = bench::Quantile(all, 0.5);
  state.counters["p99_ms"] = bench::Quantile(all, 0.99);
  state.counters["cmd_per_s"] = static_cast<double>(commands) / seconds;
  const StreamFate fate = FateOf(streams);
  state.counters["stream_frames"] = fate.Frames;
  state.counters["streams_ended"] = fate.Ended;
  state.counters["streams_caught_up"] = caughtUp ? 1 : 0;
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubDay)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- what each open stream costs ----

constexpr int kStreamRoundCommands = 320;  // divisible by every terminal count
constexpr int kStreamRounds = 5;
constexpr double kGoalPerStreamUs = 20;

// BM_HubStreamCPU/T: T terminals serve checks through their life, kStreamRoundCommands commands a round
// between them, in rounds alternating between no event stream open and 64 open (mixed roles, opened before
// the round and closed after it). The hub's CPU per command is read from /proc/<pid>/stat (cpu0_us, cpu64_us)
// from the round's first command until the cloud has acknowledged its last operation and every stream has
// had it; per_stream_us = (cpu64 − cpu0) / 64, the CPU each open stream costs per operation, with its range
// over the rounds, beside goal_per_stream_us; run_… the same from the threads' run time
// (/proc/<pid>/task/*/schedstat, exact but blind to threads that ended).
void BM_HubStreamCPU(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  Hub h(kTerminals + kStreams);
  auto ts = CheckTerminals(h, terminals);
  for (auto& t : ts) t->Next();  // each terminal's first check opened
  const int per = bench::Sized(kStreamRoundCommands, kStreamRoundCommands / 2) / terminals;
  struct Cost {
    double ticks, run;
  };
  auto round = [&](const std::vector<std::unique_ptr<bench::StreamClient>>& streams) {
    const bench::CpuMark c0 = bench::CpuMark::Of(h.Pid());
    {
      std::vector<std::jthread> threads;
      for (auto& t : ts)
        threads.emplace_back([&t, per] {
          for (int k = 0; k < per; ++k) t->Next();
        });
    }
    if (!h.AwaitCloud(LastSeqOf(ts))) throw std::runtime_error("the cloud did not get every operation");
    if (!AwaitStreams(streams, LastSeqOf(ts))) throw std::runtime_error("a stream fell behind");
    const bench::CpuMark c1 = bench::CpuMark::Of(h.Pid());
    const double n = static_cast<double>(per * terminals);
    return Cost{(c1.Ticks.Us() - c0.Ticks.Us()) / n, (c1.RunUs - c0.RunUs) / n};
  };
  std::vector<Cost> without, with;
  bench::Rotation rot(2);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rot.Run({[&] {
               without.push_back(round({}));
               return without.back().ticks;
             },
             [&] {
               const auto streams = h.OpenStreams();
               with.push_back(round(streams));
               return with.back().ticks;
             }});
    state.SetIterationTime(MicrosSince(t0) / 1e6);
  }
  std::vector<double> perStream, perStreamRun, run0, run64;
  for (std::size_t k = 0; k < with.size(); ++k) {
    perStream.push_back((with[k].ticks - without[k].ticks) / kStreams);
    perStreamRun.push_back((with[k].run - without[k].run) / kStreams);
    run0.push_back(without[k].run);
    run64.push_back(with[k].run);
  }
  state.counters["cpu0_us"] = rot.Of(0).Median;
  state.counters["cpu64_us"] = rot.Of(1).Median;
  bench::SetSpread(state, "per_stream_us", bench::SpreadOf(perStream));
  state.counters["goal_per_stream_us"] = kGoalPerStreamUs;
  state.counters["run0_us"] = bench::SpreadOf(run0).Median;
  state.counters["run64_us"] = bench::SpreadOf(run64).Median;
  state.counters["run_per_stream_us"] = bench::SpreadOf(perStreamRun).Median;
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubStreamCPU)
    ->Arg(16)
    ->Arg(1)
    ->Iterations(bench::Sized(kStreamRounds, 3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
