#pragma once
// A clock for the log's upkeep that stands still until the test moves it: to the upkeep, the commits of a
// test never pause, and a pause is as long as the test makes it. A wait of the upkeep's for a time ends once
// the test has moved the clock there (or what it waits for comes first); a hold's polls of the reads move
// it by their length, so that a wait for reads ends as its bound says.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "store/upkeep_clock.hpp"

namespace hub::store::testing {

class ManualClock final : public UpkeepClock {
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
    ++waiting_;
    // Looks again now and then for the test's move: the clock cannot wake the waiter's own condition.
    while (!ready() && !stop.stop_requested() && Now() < until)
      (void)cv.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
    --waiting_;
    return ready();
  }

  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Whether a task waits for a time on this clock now.
  bool Waiting() const { return waiting_.load() > 0; }

 private:
  std::mutex mu_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::atomic<int> waiting_{0};
};

}  // namespace hub::store::testing
