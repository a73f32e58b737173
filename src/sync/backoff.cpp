/*
 * Next works out each delay afresh from a count of earlier calls, which Reset zeroes, and one
 * random draw.
 */
#include "sync/backoff.hpp"

#include <mutex>
#include <random>
#include <utility>

namespace hub::sync {

double SharedRand() {
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Backoff::Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max, double jitter, RandFunc rand)
    : min_(min), max_(max), jitter_(jitter), rand_(rand ? std::move(rand) : RandFunc(SharedRand)) {}

std::chrono::nanoseconds Backoff::Next() {
  auto d = min_;
  // Stopping once d reaches max_ keeps the doubling from running on towards overflow.
  for (int i = 0; i < attempts_ && d < max_; ++i) d *= 2;
  if (d > max_) d = max_;
  if (attempts_ < kMaxAttempts) ++attempts_;
  const double r = rand_();
  // Jitter comes after the cap, so 60 s at 0.2 gives 48 s for r = 0 and nearly 72 s as r nears 1.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(d.count()) * (1.0 + jitter_ * (2.0 * r - 1.0))));
}

}  // namespace hub::sync
