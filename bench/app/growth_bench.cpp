// The built program on a data folder that has served earlier days, against a cloud that acknowledges its
// pushes: the Release binary is spawned twice, each with a fake cloud of its own on loopback (claimed, pushes
// acknowledged, heartbeats answered), once on an empty log (the reference) and once on a folder seeded with
// N operations of earlier days (common/log_seed.hpp: real rows of checks served by the built hub, stamped
// onto earlier days, 1,500 checks a day, every operation pushed as retention leaves them, the last 30 days'
// commands). In one run, in rotation (common/rotation.hpp), the same load on each:
//
//   BM_HubLogGrowth/N   1 terminal, then 16 terminals at once, serving checks through their life
//                       (common/check_life.hpp) as fast as they go: ref_… and log_… the command latency
//                       (p50_ms, p99_ms) and the hub's CPU per command (cpu_us: its threads' run time,
//                       /proc/<pid>/task/*/schedstat; ticks_us the same from /proc/<pid>/stat), measured from
//                       the round's first command until the cloud has acknowledged its last operation, so the
//                       push's acknowledgement is counted; …_vs_ref the ratio of each repetition to the empty
//                       log's (median) beside goal_vs_ref; open_ms and ref_open_ms the time from the
//                       program's start to its first answer, over three restarts of each in rotation; seed_s
//                       and db_MiB the seeded folder, and op_json_bytes the stored JSON of one of its
//                       operations
//   BM_HubOpenDay       the opening of a hub whose open business day has 16,000 closed checks (160,000
//                       operations, pushed) beside the empty hub's, three starts each in rotation: open_ms,
//                       ref_open_ms, and the resident memory once open (rss_open_MiB, ref_rss_open_MiB);
//                       check_json_bytes and op_json_bytes the stored JSON of a closed check and an operation
//   BM_HubDayClose/N    "DAY_CLOSED" of an open day of N closed checks, by the owner's till while four event
//                       streams read, beside the same close of a day of kRefDayChecks in the same run. The
//                       hub's VmRSS and RssAnon (its anonymous memory: the heap and the threads' stacks) are
//                       sampled every 50 ms from the settled figure before the close (…_before_MiB, once two
//                       quiet ticks of the trim loop have passed) until 10 s after its answer: the highest
//                       above the figure before (…_peak_over_MiB, the kernel's high-water mark for VmRSS),
//                       what is left above it 10 s after the answer (…_after_over_MiB), and the answer's time
//                       (close_ms); each beside its goal (goal_…) and the small day's (ref_…)
//
// A round stops starting commands after kRoundCap, so a slow log still ends in minutes. HUB_BENCH_QUICK=1
// gives three repetitions, smaller rounds and a day of 1,600 checks. Commits wait for the disk under the
// temporary folder (set TMPDIR to measure another); load_1m is the machine's load beside the figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking_client.hpp"
#include "common/check_commands.hpp"
#include "common/check_life.hpp"
#include "common/log_seed.hpp"
#include "common/proc_stats.hpp"
#include "common/quick.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "common/stream_client.hpp"
#include "hubtest/terminal_ids.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;

constexpr int kTerminals = 16;
constexpr int kTemplateChecks = 12;
constexpr std::int64_t kChecksPerDay = 1500;
constexpr double kGoalVsRef = 1.2;
constexpr auto kRoundCap = 8s;  // a round starts no command after this
constexpr int kOpenings = 3;

const bench::RowTemplate& Template() {
  static const bench::RowTemplate t = bench::MakeTemplate(kTemplateChecks);
  return t;
}

// A hub with its terminals, the owner's devices 0…kTerminals-1.
struct Site {
  explicit Site(const bench::Seeder& seed = {}) : hub(kTerminals, kTerminals, seed) {
    for (int i = 0; i < kTerminals; ++i)
      terminals.push_back(
          std::make_unique<bench::CheckLife>(hub.port, hub.tokens.at(i), bench::LanDeviceID(i), i));
  }
  std::int64_t LastSeq() const {
    std::int64_t s = 0;
    for (const auto& t : terminals) s = std::max(s, t->LastSeq());
    return s;
  }

  bench::SpawnedHub hub;
  std::vector<std::unique_ptr<bench::CheckLife>> terminals;
};

// What one kind of round measured over the repetitions.
struct Series {
  std::vector<double> millis;          // every command's latency
  std::vector<double> cpuUs, ticksUs;  // per command, one value per repetition
};

// `n` terminals of the site send up to `per` commands each as fast as they go (none started after
// kRoundCap); the hub's CPU is read once the cloud holds the round's last operation.
void Round(Site& s, int n, int per, Series& out) {
  const bench::CpuMark c0 = bench::CpuMark::Of(s.hub.Pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(n));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < per && std::chrono::steady_clock::now() - t0 < kRoundCap; ++k) {
          const auto a = std::chrono::steady_clock::now();
          s.terminals[static_cast<std::size_t>(i)]->Next();
          lat[static_cast<std::size_t>(i)].push_back(bench::MillisSince(a));
        }
      });
    }
  }
  if (!s.hub.AwaitCloud(s.LastSeq()))
    throw std::runtime_error("the cloud did not get the round's operations");
  const bench::CpuMark c1 = bench::CpuMark::Of(s.hub.Pid());
  double commands = 0;
  for (const auto& l : lat) {
    out.millis.insert(out.millis.end(), l.begin(), l.end());
    commands += static_cast<double>(l.size());
  }
  out.cpuUs.push_back((c1.RunUs - c0.RunUs) / commands);
  out.ticksUs.push_back((c1.Ticks.Us() - c0.Ticks.Us()) / commands);
}

double FileMiB(const std::filesystem::path& folder) {
  double bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
  return bytes / (1024.0 * 1024.0);
}

void BM_HubLogGrowth(benchmark::State& state) {
  const std::int64_t ops = state.range(0);
  const bench::RowTemplate& tpl = Template();
  const int perSingle = bench::Sized(40, 10), perEach = bench::Sized(10, 4);

  double seedSeconds = 0;
  Site grown([&](const std::string& file) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = bench::SeedFolder(file, tpl,
                                 {.Checks = ops / static_cast<std::int64_t>(tpl.OpsPerCheck()),
                                  .ChecksPerDay = kChecksPerDay,
                                  .OpenDay = false});
    seedSeconds = bench::MillisSince(t0) / 1e3;
    return out;
  });
  if (grown.hub.seeded.LastSeq != ops) throw std::runtime_error("the seeded log is not of the size asked");
  Site ref;
  // Every terminal's first check opened on both, so that neither round meets a first command.
  for (Site* s : {&ref, &grown})
    for (auto& t : s->terminals) t->Next();

  // Series: 0 ref alone, 1 log alone, 2 ref 16 terminals, 3 log 16 terminals.
  std::vector<Series> series(4);
  bench::Rotation rot(4);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rot.Run({[&] {
               Round(ref, 1, perSingle, series[0]);
               return series[0].cpuUs.back();
             },
             [&] {
               Round(grown, 1, perSingle, series[1]);
               return series[1].cpuUs.back();
             },
             [&] {
               Round(ref, kTerminals, perEach, series[2]);
               return series[2].cpuUs.back();
             },
             [&] {
               Round(grown, kTerminals, perEach, series[3]);
               return series[3].cpuUs.back();
             }});
    state.SetIterationTime(bench::MillisSince(t0) / 1e3);
  }

  // The openings, once the rounds are done (a restarted hub listens on a new port): each hub stopped and
  // started again, in rotation.
  bench::Rotation opens(2);
  for (int k = 0; k < kOpenings; ++k)
    opens.Run({[&] {
                 grown.hub.Stop();
                 grown.hub.Start();
                 return grown.hub.openMs;
               },
               [&] {
                 ref.hub.Stop();
                 ref.hub.Start();
                 return ref.hub.openMs;
               }});

  auto put = [&](const std::string& prefix, const Series& s) {
    state.counters[prefix + "p50_ms"] = bench::Quantile(s.millis, 0.5);
    state.counters[prefix + "p99_ms"] = bench::Quantile(s.millis, 0.99);
    state.counters[prefix + "cpu_us"] = bench::SpreadOf(s.cpuUs).Median;
    state.counters[prefix + "ticks_us"] = bench::SpreadOf(s.ticksUs).Median;
  };
  put("ref1_", series[0]);
  put("log1_", series[1]);
  put("ref16_", series[2]);
  put("log16_", series[3]);
  for (const auto& [name, log, r] : {std::tuple{"1", 1, 0}, std::tuple{"16", 3, 2}}) {
    const std::string n = name;
    state.counters["p50_vs_ref" + n] = bench::Quantile(series[static_cast<std::size_t>(log)].millis, 0.5) /
                                       bench::Quantile(series[static_cast<std::size_t>(r)].millis, 0.5);
    state.counters["p99_vs_ref" + n] = bench::Quantile(series[static_cast<std::size_t>(log)].millis, 0.99) /
                                       bench::Quantile(series[static_cast<std::size_t>(r)].millis, 0.99);
    bench::SetSpread(state, "cpu_vs_ref" + n,
                     rot.RatioOf(static_cast<std::size_t>(log), static_cast<std::size_t>(r)));
  }
  state.counters["goal_vs_ref"] = kGoalVsRef;
  state.counters["ops"] = static_cast<double>(ops);
  bench::SetSpread(state, "open_ms", opens.Of(0));
  bench::SetSpread(state, "ref_open_ms", opens.Of(1));
  state.counters["seed_s"] = seedSeconds;
  state.counters["op_json_bytes"] = tpl.OpBytes();
  state.counters["db_MiB"] = FileMiB(grown.hub.folder.path);
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubLogGrowth)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(500'000)
    ->Iterations(bench::Sized(5, 3))
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- opening a busy day ----

constexpr std::int64_t kDayChecks = 16'000;

void BM_HubOpenDay(benchmark::State& state) {
  const bench::RowTemplate& tpl = Template();
  const std::int64_t checks = bench::Sized(kDayChecks, kDayChecks / 10);
  bench::SpawnedHub day(1, 1, [&](const std::string& file) {
    return bench::SeedFolder(file, tpl, {.Checks = checks, .ChecksPerDay = checks, .OpenDay = true});
  });
  bench::SpawnedHub ref(1, 1);
  day.Stop();
  ref.Stop();
  bench::Rotation opens(2);
  std::vector<double> rssDay, rssRef;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kOpenings; ++k) {
      opens.Run({[&] {
                   day.Start();
                   const double ms = day.openMs;
                   rssDay.push_back(day.idleMiB);
                   day.Stop();
                   return ms;
                 },
                 [&] {
                   ref.Start();
                   const double ms = ref.openMs;
                   rssRef.push_back(ref.idleMiB);
                   ref.Stop();
                   return ms;
                 }});
    }
    state.SetIterationTime(bench::MillisSince(t0) / 1e3);
  }
  bench::SetSpread(state, "open_ms", opens.Of(0));
  bench::SetSpread(state, "ref_open_ms", opens.Of(1));
  state.counters["rss_open_MiB"] = bench::SpreadOf(rssDay).Median;
  state.counters["ref_rss_open_MiB"] = bench::SpreadOf(rssRef).Median;
  state.counters["checks"] = static_cast<double>(checks);
  state.counters["check_json_bytes"] = tpl.CheckBytes();
  state.counters["op_json_bytes"] = tpl.OpBytes();
  state.counters["ops"] = static_cast<double>(day.seeded.LastSeq);
  state.counters["db_MiB"] = FileMiB(day.folder.path);
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubOpenDay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- closing a busy day ----

constexpr std::int64_t kRefDayChecks = 160;
constexpr int kDayStreams = 4;
constexpr auto kMemorySample = 50ms;
constexpr auto kAfterClose = 10s;
constexpr double kGoalPeakOverMiB = 48, kGoalAfterOverMiB = 8, kGoalCloseMs = 2000;

// What one close measured.
struct DayClose {
  double RssBefore = 0, RssPeak = 0, RssAfter = 0, AnonBefore = 0, AnonPeak = 0, AnonAfter = 0, CloseMs = 0;
};

// The hub's VmRSS and RssAnon sampled every kMemorySample on a thread of its own while it lives.
class MemoryWatch {
 public:
  explicit MemoryWatch(int pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const double rss = bench::StatusMiB(pid, "VmRSS"), anon = bench::StatusMiB(pid, "RssAnon");
            {
              std::lock_guard lock(mu_);
              rssPeak_ = std::max(rssPeak_, rss);
              anonPeak_ = std::max(anonPeak_, anon);
            }
            std::this_thread::sleep_for(kMemorySample);
          }
        }) {}
  double RssPeak() const {
    std::lock_guard lock(mu_);
    return rssPeak_;
  }
  double AnonPeak() const {
    std::lock_guard lock(mu_);
    return anonPeak_;
  }

 private:
  mutable std::mutex mu_;
  double rssPeak_ = 0, anonPeak_ = 0;  // under mu_
  std::jthread thread_;                // last: it writes the members above
};

// Closes the spawned hub's open day by the owner's device 0, with kDayStreams streams of the owner's other
// devices reading.
DayClose CloseTheDay(bench::SpawnedHub& hub) {
  std::vector<std::unique_ptr<bench::StreamClient>> streams;
  for (int i = 1; i <= kDayStreams; ++i)
    streams.push_back(std::make_unique<bench::StreamClient>(hub.port, hub.tokens.at(i), bench::LanDeviceID(i),
                                                            false, false));
  bench::Conn c(hub.port);
  const std::string date = bench::OpenBusinessDate(c, hub.tokens.at(0), bench::LanDeviceID(0));

  DayClose out;
  out.RssBefore = hub.SettledRss();
  out.AnonBefore = bench::StatusMiB(hub.Pid(), "RssAnon");
  bench::ResetHwm(hub.Pid());
  MemoryWatch watch(hub.Pid());
  const auto a = std::chrono::steady_clock::now();
  bench::CloseDay(c, hub.tokens.at(0), bench::LanDeviceID(0), date);
  out.CloseMs = bench::MillisSince(a);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kAfterClose);
  out.RssAfter = hub.Rss();
  out.AnonAfter = bench::StatusMiB(hub.Pid(), "RssAnon");
  out.RssPeak = std::max(watch.RssPeak(), hub.Hwm());
  out.AnonPeak = watch.AnonPeak();
  return out;
}

void BM_HubDayClose(benchmark::State& state) {
  const bench::RowTemplate& tpl = Template();
  const std::int64_t checks = bench::Quick() ? state.range(0) / 10 : state.range(0);
  auto seeded = [&](std::int64_t n) {
    return [&tpl, n](const std::string& file) {
      return bench::SeedFolder(file, tpl, {.Checks = n, .ChecksPerDay = n, .OpenDay = true});
    };
  };
  DayClose day, ref;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      bench::SpawnedHub h(1 + kDayStreams, 1 + kDayStreams, seeded(kRefDayChecks));
      ref = CloseTheDay(h);
    }
    {
      bench::SpawnedHub h(1 + kDayStreams, 1 + kDayStreams, seeded(checks));
      day = CloseTheDay(h);
    }
    state.SetIterationTime(bench::MillisSince(t0) / 1e3);
  }
  auto put = [&](const std::string& prefix, const DayClose& d) {
    state.counters[prefix + "rss_before_MiB"] = d.RssBefore;
    state.counters[prefix + "rss_peak_over_MiB"] = d.RssPeak - d.RssBefore;
    state.counters[prefix + "rss_after_over_MiB"] = d.RssAfter - d.RssBefore;
    state.counters[prefix + "anon_before_MiB"] = d.AnonBefore;
    state.counters[prefix + "anon_peak_over_MiB"] = d.AnonPeak - d.AnonBefore;
    state.counters[prefix + "anon_after_over_MiB"] = d.AnonAfter - d.AnonBefore;
    state.counters[prefix + "close_ms"] = d.CloseMs;
  };
  put("", day);
  put("ref_", ref);
  state.counters["goal_peak_over_MiB"] = kGoalPeakOverMiB;
  state.counters["goal_after_over_MiB"] = kGoalAfterOverMiB;
  state.counters["goal_close_ms"] = kGoalCloseMs;
  state.counters["checks"] = static_cast<double>(checks);
  state.counters["ref_checks"] = static_cast<double>(kRefDayChecks);
  state.counters["check_json_bytes"] = tpl.CheckBytes();
  bench::NoteLoad(state);
}
BENCHMARK(BM_HubDayClose)->Arg(16'000)->Arg(46'873)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
