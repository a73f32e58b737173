#pragma once
// A clock for the log's upkeep whose time moves only as the upkeep sleeps or waits for a time: each sleep
// moves it by its length, and a wait for a time that nothing answers first moves it there at once. A test of
// the upkeep's back-off or of its holds then runs in a moment, and reads the times they took from the clock.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "store/upkeep_clock.hpp"

namespace hub::store::testing {

class JumpingClock final : public UpkeepClock {
 public:
  Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(Clock::duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 const std::stop_token& stop, Clock::time_point until,
                 const std::function<bool()>& ready) override {
    if (until == Clock::time_point::max()) return cv.wait(lock, stop, ready);
    if (ready() || stop.stop_requested()) return ready();
    {
      std::lock_guard l(mu_);
      now_ = std::max(now_, until);
    }
    return ready();
  }

 private:
  std::mutex mu_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

}  // namespace hub::store::testing
