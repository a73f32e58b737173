// The built program under load, as a restaurant runs it: the Release binary is spawned on a seeded READY
// data folder and C keep-alive clients send authenticated GET /hub/v1/me and GET /hub/v1/info requests.
//
//   BM_HubUnderLoad/C   requests/s and p99, and the hub's resident memory: rss_idle_MiB (after start-up,
//                       before any request: the reference measured in the same run), rss_peak_MiB (the
//                       kernel's high-water mark after the load) beside rss_goal_MiB (24)

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"

namespace {

using namespace hub;
using bench::Conn;
using bench::request;

constexpr int kRequestsPerRun = 16000;
constexpr double kGoalMiB = 24;

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double statusMiB(int pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
    }
  }
  return 0;
}

struct Hub {
  bench::Folder folder;
  std::string token = auth::NewToken().value();
  std::unique_ptr<testing::HubProcess> process;
  uint16_t port = 0;
  double idleMiB = 0;

  Hub() {
    testing::SeedReadyHub(folder.file(), token);
    process = std::make_unique<testing::HubProcess>(
        HUB_PROGRAM, std::vector<std::string>{"run", "--data-dir", folder.path.string(), "--port", "0"},
        std::map<std::string, std::string>{{"VELISTO_PIRSOL_TEST", "1"}});
    auto p = process->AwaitListening();
    if (!p) throw std::runtime_error("the hub did not start: " + process->Stderr());
    port = *p;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the loops' first steps
    idleMiB = statusMiB(process->Pid(), "VmRSS");
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

void BM_HubUnderLoad(benchmark::State& state) {
  Hub& h = hub();
  const int conns = static_cast<int>(state.range(0));
  const int per = kRequestsPerRun / conns;
  const auto me = request("/hub/v1/me", h.token), info = request("/hub/v1/info", h.token);
  std::vector<std::unique_ptr<Conn>> cs;
  for (int i = 0; i < conns; ++i) cs.push_back(std::make_unique<Conn>(h.port));
  std::vector<double> all;
  double seconds = 0, peakRSS = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(conns);
    std::atomic<bool> done{false};
    std::jthread sampler([&] {
      while (!done) {
        peakRSS = std::max(peakRSS, statusMiB(h.process->Pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < conns; ++i) {
        ts.emplace_back([&, i] {
          for (int k = 0; k < per; ++k) {
            const auto a = std::chrono::steady_clock::now();
            cs[i]->roundTrip(k % 2 ? info : me);
            lat[i].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
          }
        });
      }
    }
    done = true;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds += s;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = double(all.size()) / seconds;
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["rss_idle_MiB"] = h.idleMiB;
  state.counters["rss_load_MiB"] = peakRSS;
  state.counters["rss_peak_MiB"] = statusMiB(h.process->Pid(), "VmHWM");
  state.counters["rss_goal_MiB"] = kGoalMiB;
}
BENCHMARK(BM_HubUnderLoad)->Arg(16)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
