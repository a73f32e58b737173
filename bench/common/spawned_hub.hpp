#pragma once
// The built program spawned on a seeded READY data folder, as the benchmarks of the running hub use it: the
// LAN menu, a paired device per token (the first `owners` the owner's, the others of mixed roles), and what
// its own process reports of its memory. Nothing leaves the loopback interface.

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/staff.hpp"
#include "hubtest/hub_process.hpp"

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

struct SpawnedHub {
  // The hub's loops take their first steps before the idle figure.
  static constexpr auto kStartUpPause = std::chrono::milliseconds(500);

  Folder folder;
  std::vector<std::string> tokens;  // device i's
  std::unique_ptr<testing::HubProcess> process;
  uint16_t port = 0;
  double idleMiB = 0;

  SpawnedHub(int devices, int owners) {
    SeedReady(folder.file(), kLanHub, LanMenu());
    for (int i = 0; i < devices; ++i) tokens.push_back(auth::NewToken().value());
    SeedLanDevices(folder.file(), tokens, owners);
    process = std::make_unique<testing::HubProcess>(
        HUB_PROGRAM, std::vector<std::string>{"run", "--data-dir", folder.path.string(), "--port", "0"},
        std::map<std::string, std::string>{{"VELISTO_PIRSOL_TEST", "1"}});
    auto p = process->AwaitListening();
    if (!p) throw std::runtime_error("the hub did not start: " + process->Stderr());
    port = *p;
    std::this_thread::sleep_for(kStartUpPause);
    idleMiB = Rss();
  }
  int Pid() const { return process->Pid(); }
  double Rss() const { return StatusMiB(Pid(), "VmRSS"); }
  double Hwm() const { return StatusMiB(Pid(), "VmHWM"); }
};

}  // namespace hub::bench
