#pragma once
// The built program spawned on a seeded READY data folder, as the benchmarks of the running hub use it: the
// LAN menu, a paired device per token (the first `owners` the owner's, the others of mixed roles), and what
// its own process reports of its memory.
//
// It runs as a restaurant runs it, against a cloud: the tests' fake cloud on loopback
// (hubtest/fake_cloud.hpp) knows the hub as a claim leaves it (the folder's hub id, epoch 1, the secret the
// folder holds), answers its cursor check, heartbeats and master reads, and acknowledges every push. A seeder
// may fill the folder beforehand (an earlier log, a day of checks): the cloud then holds that log as pushed,
// as it would have acknowledged it. Nothing leaves the loopback interface.

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/memory_trim.hpp"
#include "auth/auth.hpp"
#include "common/bench_cloud.hpp"
#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "common/staff.hpp"
#include "hubtest/hub_process.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::bench {

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
inline double StatusMiB(int pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
    }
  }
  return 0;
}

// Sets the process's high-water mark back to its resident memory now, so that VmHWM covers what follows.
inline void ResetHwm(int pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
}

// How far the cloud holds a seeded folder's log: through LastSeq, every operation up to it pushed (the
// folder's log may go on past it, waiting for the push).
struct SeededLog {
  int64_t LastSeq = 0;
  std::string LastOpID;
};

// Writes the whole data file (a READY hub of kLanHub with the LAN menu among it) and says how far its log
// goes; the devices are added afterwards.
using Seeder = std::function<SeededLog(const std::string& file)>;

struct SpawnedHub {
  // The hub's loops take their first steps before the idle figure.
  static constexpr auto kStartUpPause = std::chrono::milliseconds(500);
  std::unique_ptr<testing::FakeCloud> cloud = BenchCloud();
  Folder folder;
  std::vector<std::string> tokens;  // device i's
  SeededLog seeded;
  std::unique_ptr<testing::HubProcess> process;
  uint16_t port = 0;
  double idleMiB = 0;
  double openMs = 0;  // from the program's start to its first answer

  // Whose device i is.
  using DeviceUsers = std::function<std::string_view(std::size_t device)>;

  // The first `owners` devices the owner's, the others of the LAN roster's mixed roles.
  SpawnedHub(int devices, int owners, const Seeder& seed = {})
      : SpawnedHub(devices, DeviceUsers([owners](std::size_t i) { return LanUserOf(i, owners); }), seed) {}
  SpawnedHub(int devices, const DeviceUsers& users, const Seeder& seed) {
    if (seed) {
      seeded = seed(folder.file());
    } else {
      SeedReady(folder.file(), kLanHub, LanMenu());
    }
    // The secret a claim would have stored, and the cloud's registration of the same hub.
    const std::string secret = auth::NewToken().value();
    SetMetaValues(folder.file(), {{"hubSecret", secret}});
    const testing::CloudHub registered = cloud->Register(secret, "kurulum-bench", kLanHub);
    if (registered.Epoch != 1) throw std::runtime_error("the cloud gave another epoch than the folder's");
    if (seeded.LastSeq > 0) cloud->SeedLog(kLanHub, seeded.LastSeq, seeded.LastOpID);
    for (int i = 0; i < devices; ++i) tokens.push_back(auth::NewToken().value());
    SeedDevicesOf(folder.file(), tokens, users);
    Start();
  }
  ~SpawnedHub() {
    if (process) Stop();
  }
  SpawnedHub(const SpawnedHub&) = delete;
  SpawnedHub& operator=(const SpawnedHub&) = delete;

  // Starts the program on the folder (again, after Stop): the opening time, then the cloud's first cursor
  // check and heartbeat, then the idle figure.
  void Start() {
    const std::size_t cursors = cloud->Requests("/pos/hub/cursor").size();
    const std::size_t beats = cloud->Requests("/pos/hub/heartbeat").size();
    const auto t0 = std::chrono::steady_clock::now();
    process = std::make_unique<testing::HubProcess>(
        HUB_PROGRAM,
        std::vector<std::string>{"run", "--data-dir", folder.path.string(), "--port", "0", "--cloud-url",
                                 cloud->BaseURL()},
        std::map<std::string, std::string>{{"VELISTO_PIRSOL_TEST", "1"}});
    auto p = process->AwaitListening();
    if (!p) throw std::runtime_error("the hub did not start: " + process->Stderr());
    port = *p;
    {
      Conn c(port);
      c.roundTrip(request("/hub/v1/info", ""));
    }
    openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!cloud->WaitForRequests("/pos/hub/cursor", cursors + 1, kCloudWait) ||
        !cloud->WaitForRequests("/pos/hub/heartbeat", beats + 1, kCloudWait))
      throw std::runtime_error("the hub did not reach the cloud: " + process->Stderr());
    std::this_thread::sleep_for(kStartUpPause);
    idleMiB = Rss();
  }
  // Stops the program as the service manager does, and waits for its end.
  void Stop() {
    process->Signal(SIGTERM);
    (void)process->Wait(testing::kProgramEventLimit);
    process.reset();
  }

  int Pid() const { return process->Pid(); }
  double Rss() const { return StatusMiB(Pid(), "VmRSS"); }
  double Hwm() const { return StatusMiB(Pid(), "VmHWM"); }
  // The resident memory once the hub has had two quiet ticks of its trim loop after what came before: what
  // it holds after a burst, not what the burst left in the allocator for a moment.
  double SettledRss() const {
    std::this_thread::sleep_for(2 * app::kTrimTick + kStartUpPause);
    return Rss();
  }

  // How far the cloud holds the hub's log.
  int64_t CloudSeq() const { return seeded.LastSeq + static_cast<int64_t>(cloud->Log(kLanHub).size()); }
  // Waits until the cloud holds the log through seq; false once kCloudWait has passed.
  bool AwaitCloud(int64_t seq) const {
    const auto cap = std::chrono::steady_clock::now() + kCloudWait;
    while (CloudSeq() < seq) {
      if (std::chrono::steady_clock::now() > cap) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Meta values written into a hub's file that is not running.
  static void SetMetaValues(const std::string& path, const std::map<std::string, std::string>& values) {
    auto db = store::DB::Open(path);
    if (!db) throw std::runtime_error(db.error().text());
    auto tx = (*db)->Begin();
    if (!tx) throw std::runtime_error(tx.error().text());
    for (const auto& [k, v] : values)
      if (!tx->SetMeta(k, v)) throw std::runtime_error("meta " + k);
    if (!tx->Commit()) throw std::runtime_error("meta commit");
    (void)(*db)->Close();
  }
};

}  // namespace hub::bench
