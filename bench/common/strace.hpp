#pragma once
// System calls counted as `strace -c` counts them: strace attached to a running process (with all its
// threads) or to one thread for the length of a piece of work, then detached; its summary read back.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/hub_process.hpp"

namespace hub::bench {

inline constexpr std::string_view kStrace = "/usr/bin/strace";

inline bool HaveStrace() {
  return ::access(std::string(kStrace).c_str(), X_OK) == 0;
}

// The calls made of each of `calls` while work runs, by the process pid with all its threads (threads true)
// or by the one thread pid (false). The command it runs:
//   strace -c -e trace=<calls> -o <summary> [-f] -p <pid>
inline std::map<std::string, double> CountSyscalls(int pid, bool threads,
                                                   const std::vector<std::string>& calls,
                                                   const std::function<void()>& work) {
  const std::filesystem::path summary =
      std::filesystem::temp_directory_path() / fmt::format("hubbench-strace-{}-{}.txt", ::getpid(), pid);
  std::vector<std::string> args{"-c", "-e", "trace=" + fmt::format("{}", fmt::join(calls, ",")), "-o",
                                summary.string()};
  if (threads) args.push_back("-f");
  args.insert(args.end(), {"-p", std::to_string(pid)});
  testing::HubProcess strace(std::string(kStrace), args, {});
  // strace tells on its standard error once it has stopped every thread it traces; only then does it count.
  const auto cap = std::chrono::steady_clock::now() + testing::kProgramEventLimit;
  while (strace.Stderr().find("attached") == std::string::npos) {
    if (std::chrono::steady_clock::now() > cap)
      throw std::runtime_error("strace did not attach: " + strace.Stderr());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  work();
  strace.Signal(SIGINT);
  if (!strace.Wait(testing::kProgramEventLimit)) throw std::runtime_error("strace did not end");

  std::map<std::string, double> out;
  for (const std::string& c : calls) out[c] = 0;
  std::ifstream in(summary);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // % time, seconds, usecs/call, calls, [errors,] syscall
    if (w.size() < 5 || !out.contains(w.back())) continue;
    out[w.back()] = std::stod(w[3]);
  }
  std::filesystem::remove(summary);
  return out;
}

}  // namespace hub::bench
