#pragma once
// The fixed-window limiter of the pairing and claim attempts: per client, in total, and at the same time.
// Both routes share one limiter. Times are the engine's clock; a window is anchored at the first attempt
// after the previous one ended.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "domain/context.hpp"

namespace hub::lanapi {

class RateLimiter {
 public:
  struct Limits {
    int PerKey = 10;
    int Total = 30;
    int MaxRunning = 4;
    std::chrono::milliseconds Window = std::chrono::seconds(60);
  };

  // Lowers the running count once, when the first of its copies is released or destroyed.
  class Release {
   public:
    Release() = default;
    void operator()();

   private:
    friend class RateLimiter;
    struct Slot;
    static void lower(RateLimiter* limiter) { limiter->release(); }
    explicit Release(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };
  // A refusal: how long to wait before trying again.
  struct Refused {
    std::chrono::nanoseconds Wait;
  };

  RateLimiter() : RateLimiter(Limits{}) {}
  explicit RateLimiter(Limits limits) : limits_(limits) {}

  // Counts an attempt of key at now, or refuses it. An attempt over the per-key or total limit is not
  // counted; one refused only because MaxRunning are in progress is counted and waits 1 s.
  std::variant<Release, Refused> acquire(std::string_view key, domain::Instant now);

  // The running attempts, for tests.
  int running() const;

 private:
  friend class Release;
  void release();

  const Limits limits_;
  mutable std::mutex mu_;  // a leaf lock: never held while a handler runs
  domain::Instant start_{};
  std::map<std::string, int, std::less<>> counts_;
  int sum_ = 0;
  int running_ = 0;
};

// The whole seconds of Retry-After for a wait: rounded up, at least 1.
int64_t RetryAfterSeconds(std::chrono::nanoseconds wait);

}  // namespace hub::lanapi
