#pragma once
// A gate that opens once a count of arrivals is reached, made of a mutex and a condition variable; the tests'
// stand-in for std::latch, std::barrier and the semaphores, whose waits rest on atomic waits that lose a
// wake-up where the system has no futex (GCC 12 under Windows).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace hub::testing {

class Gate {
 public:
  // Opens after count calls of CountDown (a gate of 0 is open).
  explicit Gate(std::ptrdiff_t count = 1) : left_(count) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void CountDown() {
    std::lock_guard lock(mu_);
    if (left_ > 0 && --left_ == 0) open_.notify_all();
  }
  // Waits until the gate is open.
  void Wait() {
    std::unique_lock lock(mu_);
    open_.wait(lock, [&] { return left_ == 0; });
  }
  // Waits at most the time; true when the gate opened.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return open_.wait_for(lock, d, [&] { return left_ == 0; });
  }
  void ArriveAndWait() {
    CountDown();
    Wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  std::ptrdiff_t left_;
};

}  // namespace hub::testing
