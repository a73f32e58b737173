// A burst at the evening rush on a slow disk: 16 terminals send a command at the same moment to the hub (the
// engine, the LAN server, the HTTP transport and the sync service in this process, wired as the host wires
// them, against the fake cloud on loopback that acknowledges every push: common/lan_sync.hpp) whose file
// sits on the measuring VFS with a sync floor: every sync takes at least kSync, as an old PC's disk does
// (bench/common/timed_vfs.hpp). A test VFS cannot be put under the built program, hence the hub in-process.
//
//   BM_Burst   kBursts bursts, each released by one gate to 16 terminals with a check of their own, each
//              sending one "CHECK_DETAILS_UPDATED" over its keep-alive connection: p50_ms, p99_ms and max_ms
//              of the answers over every terminal and burst, beside goal_p99_ms (four syncs);
//              syncs_per_burst and sync_ms (their mean length) from the VFS; the references from the same
//              run: alone_p50_ms, one terminal's command with no other queued (one commit's syncs), and
//              serial_ms, what sixteen such commands one after another take; pushes_per_burst the pushes the
//              cloud answered, whose acknowledgements the hub commits on the same disk; where the tail goes:
//              bursts_with_copy, those during which the log was copied into the file, and p99_ms of those
//              and of the others
//
// Nothing leaves the loopback interface.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking_client.hpp"
#include "common/lan_hub.hpp"
#include "common/lan_sync.hpp"
#include "common/rotation.hpp"
#include "common/timed_vfs.hpp"
#include "hubtest/terminal_ids.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;

constexpr auto kSync = 10ms;
constexpr int kTerminals = 16;
constexpr int kLines = 5;
constexpr int kBursts = 40;
constexpr int kAloneCommands = 40;
constexpr double kGoalP99Ms = 4 * 10.0;  // four syncs

// Every connection of this program goes through the slow-sync VFS.
const bool gSlowDisk = (bench::InstallTimedVfs(kSync), true);

// Opens once for every waiter: a waiter that has seen opening n waits for opening n + 1.
class Gate {
 public:
  int Await(int seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return opened_ > seen; });
    return opened_;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      ++opened_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int opened_ = 0;  // under mu_
};

// Counts arrivals; the caller waits for a number of them.
class Arrivals {
 public:
  void Arrive() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  void AwaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;  // under mu_
};

double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A terminal of the owner's with a 5-line check of its own.
struct Terminal {
  Terminal(bench::LanHub& h, int device)
      : conn(h.http->Port()), token(h.tokens.at(device)), device(bench::LanDeviceID(device)) {
    send("CHECK_OPENED",
         fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check));
    std::string lines;
    for (int i = 0; i < kLines; ++i) {
      lines += fmt::format(R"({}{{"lineId":"{}","productId":"{}","quantity":1,"optionIds":[],"hold":false}})",
                           i ? "," : "", hub::testing::NewV4(), bench::LanProductID(i % bench::kLanProducts));
    }
    send("CHECK_LINES_ADDED", fmt::format(R"({{"checkId":"{}","lines":[{}]}})", check, lines));
  }
  void send(std::string_view type, const std::string& payload) {
    conn.command(token, device,
                 fmt::format(R"({{"commandId":"{}","type":"{}","payload":{}}})", hub::testing::NewV4(), type,
                             payload));
  }
  // One details update; its answer time in milliseconds.
  double Update() {
    const auto t0 = std::chrono::steady_clock::now();
    send("CHECK_DETAILS_UPDATED", fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, 1 + ++n % 9));
    return MillisSince(t0);
  }

  bench::Conn conn;
  std::string token, device, check = hub::testing::NewV4();
  int n = 0;
};

void BM_Burst(benchmark::State& state) {
  bench::LanHub hub(kTerminals, false);
  bench::LanSync sync(hub);
  std::vector<std::unique_ptr<Terminal>> ts;
  for (int i = 0; i < kTerminals; ++i) ts.push_back(std::make_unique<Terminal>(hub, i));

  // The references: one terminal alone, command after command.
  std::vector<double> alone;
  for (int k = 0; k < kAloneCommands; ++k) alone.push_back(ts[0]->Update());

  Gate gate;
  Arrivals done;
  std::vector<std::vector<double>> latency(kTerminals);
  const int bursts = static_cast<int>(state.max_iterations);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kTerminals; ++i) {
    threads.emplace_back([&, i] {
      for (int seen = 0; seen < bursts;) {
        seen = gate.Await(seen);
        latency[i].push_back(ts[i]->Update());
        done.Arrive();
      }
    });
  }
  const bench::VfsTally v0 = bench::Tally();
  const std::size_t pushes0 = sync.Pushes();
  int burst = 0;
  std::vector<bench::VfsTally> perBurst;  // what the disk did during each burst
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bench::VfsTally b0 = bench::Tally();
    gate.Open();
    done.AwaitAtLeast(++burst * kTerminals);
    state.SetIterationTime(MillisSince(t0) / 1e3);
    perBurst.push_back(bench::Tally() - b0);
  }
  threads.clear();
  const bench::VfsTally d = bench::Tally() - v0;
  const double pushes = static_cast<double>(sync.Pushes() - pushes0);

  std::vector<double> all;
  for (const auto& l : latency) all.insert(all.end(), l.begin(), l.end());
  state.counters["p50_ms"] = bench::Quantile(all, 0.50);
  state.counters["p99_ms"] = bench::Quantile(all, 0.99);
  state.counters["max_ms"] = bench::Quantile(all, 1.0);
  state.counters["goal_p99_ms"] = kGoalP99Ms;
  state.counters["syncs_per_burst"] = static_cast<double>(d.Syncs) / burst;
  state.counters["sync_ms"] = d.Syncs > 0 ? static_cast<double>(d.SyncTime.count()) / 1e6 / d.Syncs : 0;
  state.counters["alone_p50_ms"] = bench::Quantile(alone, 0.50);
  state.counters["serial_ms"] = bench::SpreadOf(alone).Median * kTerminals;
  state.counters["pushes_per_burst"] = pushes / burst;
  // Where the tail goes: the bursts during which the log was copied (the copier's passive copies beside the
  // commits, and any restart's hold of the writer) against the others.
  std::vector<double> withCopy, without;
  for (int b = 0; b < burst; ++b) {
    for (const auto& l : latency) (perBurst[b].Checkpoints > 0 ? withCopy : without).push_back(l[b]);
  }
  state.counters["bursts_with_copy"] = static_cast<double>(withCopy.size() / kTerminals);
  state.counters["p99_ms_with_copy"] = withCopy.empty() ? 0 : bench::Quantile(withCopy, 0.99);
  state.counters["p99_ms_without_copy"] = without.empty() ? 0 : bench::Quantile(without, 0.99);
  state.counters["max_ms_without_copy"] = without.empty() ? 0 : bench::Quantile(without, 1.0);
  bench::NoteLoad(state);
  std::printf(
      "a burst of %d commands on a disk whose syncs take %lld ms or more: p50 %.1f ms, p99 %.1f ms, max %.1f "
      "ms "
      "(goal p99 %.0f ms); %.1f syncs a burst of %.1f ms each; one terminal alone %.1f ms\n",
      kTerminals, static_cast<long long>(kSync.count()), bench::Quantile(all, 0.50),
      bench::Quantile(all, 0.99), bench::Quantile(all, 1.0), kGoalP99Ms, static_cast<double>(d.Syncs) / burst,
      d.Syncs > 0 ? static_cast<double>(d.SyncTime.count()) / 1e6 / d.Syncs : 0, bench::Quantile(alone, 0.5));
}
BENCHMARK(BM_Burst)->Iterations(kBursts)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
