#pragma once
// Clocks for the log's upkeep whose time moves only as the upkeep sleeps or as the test says, so that a test
// of the upkeep's back-off, its holds or its pauses runs in a moment and reads the times they took from the
// clock. A hold's polls of the reads move either by their length, so that a wait for reads ends as its bound
// says.
//   - JumpingClock: a wait for a time that nothing answers first moves it there at once.
//   - ManualClock: stands still until the test moves it; to the upkeep, the commits of a test never pause,
//     and a pause is as long as the test makes it.
// Either tells a test's hook each time it has moved, on the task that moved it: what goes by the clock beside
// the upkeep (another program's reads of a given length) follows its time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "store/upkeep_clock.hpp"

namespace hub::store::testing {

class TestUpkeepClock : public UpkeepClock {
 public:
  Clock::time_point Now() final {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(Clock::duration d) final { Advance(d); }
  void Advance(Clock::duration d) {
    Clock::time_point now;
    {
      std::lock_guard lock(mu_);
      now = now_ += d;
    }
    moved(now);
  }
  // Called with the new time after each move, outside the clock's lock; empty: none.
  void OnMove(std::function<void(Clock::time_point)> f) {
    std::lock_guard lock(hookMu_);
    onMove_ = std::move(f);
  }

 protected:
  void MoveTo(Clock::time_point t) {
    Clock::time_point now;
    {
      std::lock_guard lock(mu_);
      now = now_ = std::max(now_, t);
    }
    moved(now);
  }

 private:
  void moved(Clock::time_point now) {
    std::lock_guard lock(hookMu_);
    if (onMove_) onMove_(now);
  }

  std::mutex mu_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::mutex hookMu_;  // held while the hook runs: once OnMove({}) returns, it runs no more
  std::function<void(Clock::time_point)> onMove_;
};

class JumpingClock final : public TestUpkeepClock {
 public:
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 const std::stop_token& stop, Clock::time_point until,
                 const std::function<bool()>& ready) override {
    if (until == Clock::time_point::max()) return cv.wait(lock, stop, ready);
    if (ready() || stop.stop_requested()) return ready();
    MoveTo(until);
    return ready();
  }
};

class ManualClock final : public TestUpkeepClock {
 public:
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

  // Whether a task waits for a time on this clock now.
  bool Waiting() const { return waiting_.load() > 0; }

 private:
  std::atomic<int> waiting_{0};
};

// The system's time, which the test may move ahead: a test on the real clock that would otherwise wait out
// a span of the upkeep's (how long the reads must have been quiet) skips it.
class AheadClock final : public UpkeepClock {
 public:
  Clock::time_point Now() override { return Clock::now() + ahead_.load(); }
  void Sleep(Clock::duration d) override { std::this_thread::sleep_for(d); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 const std::stop_token& stop, Clock::time_point until,
                 const std::function<bool()>& ready) override {
    if (until == Clock::time_point::max()) return cv.wait(lock, stop, ready);
    return cv.wait_until(lock, stop, until - ahead_.load(), ready);
  }
  void Skip(Clock::duration d) { ahead_ = ahead_.load() + d; }

 private:
  std::atomic<Clock::duration> ahead_{Clock::duration::zero()};
};

}  // namespace hub::store::testing
