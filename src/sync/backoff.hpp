#pragma once
// Exponential back-off with jitter: the minimum delay doubled per earlier attempt up to the maximum, then
// moved by up to ±jitter of itself. With 1 s, 60 s and 0.2: about 1, 2, 4, 8, 16, 32, 60, 60, … s.

#include <chrono>
#include <functional>

namespace hub::sync {

// A uniform number in [0, 1).
using RandFunc = std::function<double()>;

// The process's shared source: one generator seeded from the system time at first use, used under a lock.
double SharedRand();

class Backoff {
 public:
  // A null rand means SharedRand.
  Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max, double jitter, RandFunc rand);

  std::chrono::nanoseconds Next();
  void Reset() { attempts_ = 0; }

 private:
  static constexpr int kMaxAttempts = 32;
  std::chrono::nanoseconds min_, max_;
  double jitter_;
  RandFunc rand_;
  int attempts_ = 0;
};

}  // namespace hub::sync
