#pragma once
// What a spawned process has used, as /proc shows it: its CPU time (its own clock ticks and its threads'
// exact run time), its threads' context switches, its resident memory sampled on a thread of its own; and
// the calling thread's own CPU time.

#include <dirent.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace hub::bench {

// The CPU time the process has used in microseconds, its own threads' and those that ended, in user mode and
// in the kernel (fields 14 and 15 of /proc/<pid>/stat, in clock ticks).
struct CpuTime {
  double UserUs = 0, SysUs = 0;
  double Us() const { return UserUs + SysUs; }
};

inline CpuTime CpuOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.rfind(')') == std::string::npos) return {};
  std::istringstream rest(all.substr(all.rfind(')') + 2));  // the name may hold spaces
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  if (f.size() < 13) return {};
  // rest starts at field 3 (the state): utime is field 14, stime field 15
  const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::stod(f[11]) * tick, std::stod(f[12]) * tick};
}

// The time every thread the process has now has spent on a CPU, in microseconds (the first field of each
// /proc/<pid>/task/<tid>/schedstat, in nanoseconds): exact where the clock ticks of /proc/<pid>/stat only
// sample, but blind to threads that ended, which the hub's long-lived threads do not.
inline double RunTimeUs(int pid) {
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
inline double ContextSwitches(int pid) {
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

// Both measures of the process's CPU at one moment; a difference of two is what happened between them.
struct CpuMark {
  CpuTime Ticks;
  double RunUs = 0;

  static CpuMark Of(int pid) { return {CpuOf(pid), RunTimeUs(pid)}; }
};

inline double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

inline double MicrosSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

inline double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The highest of a reading (a process's resident memory) while the sampler lives, sampled on a thread of its
// own every period.
class PeakSampler {
 public:
  PeakSampler(std::function<double()> read, std::chrono::milliseconds period)
      : thread_([this, read = std::move(read), period](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const double now = read();
            double seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(period);
          }
        }) {}
  double Peak() const { return peak_.load(); }

 private:
  std::atomic<double> peak_{0};
  std::jthread thread_;  // last: it writes peak_
};

}  // namespace hub::bench
