#pragma once
// A thread of its own that runs one task at a time for its caller, who waits for the answer.
//
// A reference measured on a worker keeps its allocations in the worker's malloc arena, out of the heap of
// the figure it alternates with: a megabyte-sized row built and freed by the reference otherwise changes when
// the allocator hands memory back to the system, and the figure then pays page faults the product would not.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace hub::bench {

class Worker {
 public:
  Worker() : thread_([this](std::stop_token stop) { loop(stop); }) {}
  ~Worker() {
    thread_.request_stop();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs f on the worker and returns its value.
  double Run(std::function<double()> f) {
    std::unique_lock lock(mu_);
    task_ = std::move(f);
    result_.reset();
    cv_.notify_all();
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return static_cast<bool>(task_); })) {
      auto f = std::exchange(task_, {});
      lock.unlock();
      const double r = f();
      lock.lock();
      result_ = r;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::function<double()> task_;  // under mu_
  std::optional<double> result_;  // under mu_
  std::jthread thread_;           // last: it runs on the members above
};

}  // namespace hub::bench
