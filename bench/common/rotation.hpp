#pragma once
// Figures and their references measured in alternating repetitions, and the machine's load beside them.
//
// On a shared machine a disk's flush can take ten times longer a few minutes later, so a reference measured
// before its figure says little about the figure: every repetition here measures each of them once, the one
// that starts moving on by one each time, so they meet the same moments of the disk and the load. The ratio
// is taken within each repetition and reported with its range over the repetitions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace hub::bench {

// The median of some values and their range.
struct Spread {
  double Median = 0, Min = 0, Max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// The value of the quantile q (0…1) of the values, by the nearest rank below.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

class Rotation {
 public:
  explicit Rotation(std::size_t series) : values_(series) {}

  // One repetition: each function once, in the order of the list rotated by the repetition's number; each
  // returns its series' value for the repetition.
  void Run(std::initializer_list<std::function<double()>> fns) {
    if (fns.size() != values_.size()) throw std::logic_error("one function per series");
    const std::vector<std::function<double()>> f(fns);
    const std::size_t n = f.size(), first = repetitions_ % n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (first + k) % n;
      values_[i].push_back(f[i]());
    }
    ++repetitions_;
  }

  std::size_t Repetitions() const { return repetitions_; }
  Spread Of(std::size_t i) const { return SpreadOf(values_.at(i)); }
  // The ratio series[i] / series[j] of each repetition.
  Spread RatioOf(std::size_t i, std::size_t j) const {
    std::vector<double> r;
    for (std::size_t k = 0; k < repetitions_; ++k) r.push_back(values_.at(i)[k] / values_.at(j)[k]);
    return SpreadOf(std::move(r));
  }

 private:
  std::vector<std::vector<double>> values_;
  std::size_t repetitions_ = 0;
};

// name = the median; name_min and name_max its range (printed as plain numbers, never as rates).
inline void SetSpread(benchmark::State& state, const std::string& name, const Spread& s) {
  state.counters[name] = s.Median;
  state.counters[name + "_min"] = s.Min;
  state.counters[name + "_max"] = s.Max;
}

// The machine's load average over the last minute, as uptime shows it.
inline double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

inline void NoteLoad(benchmark::State& state) {
  state.counters["load_1m"] = LoadAverage();
}

}  // namespace hub::bench
