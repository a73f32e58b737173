#pragma once
// Timers the test moves by hand, for the LAN server's WebSocket sessions (Config::Timers): every deadline,
// keep-alive tick and sender's wait of every session shares one manual time, and a wait completes, on its
// own strand, only when the test moves the time past it. The test can wait until a given number of waits end
// at a given time, which is how it knows that a session has armed one.
//
// A wait's completion goes to the strand at once, so it may overtake the completion of a write that has
// finished but not reached the strand yet: a test moves the time past a write's deadline only when that write
// is to fail, or once something the write's completion does has been seen.

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "lanapi/deadline.hpp"
#include "printing/print_harness.hpp"

namespace hub::lanapi {

class ManualTimers final : public TimerSource {
 public:
  using Clock = DeadlineTimer::Clock;

  std::unique_ptr<DeadlineTimer> Make(const boost::asio::any_io_executor& strand) override {
    return std::make_unique<Timer>(*this, strand);
  }

  // The manual time starts here.
  Clock::time_point Start() const { return kStart; }
  Clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the time on: each wait whose time has come completes as expired, on its strand.
  void Advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    for (Timer* t : timers_)
      if (t->pending && t->at <= now_) post(*t, true);
    changed_.notify_all();
  }
  // Waits until exactly n waits end at the time given from the start, or the limit passes; false then.
  bool AwaitWaitsAt(Clock::duration fromStart, std::size_t n,
                    std::chrono::steady_clock::duration limit = printing::testing::kWaitLimit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t count = 0;
      for (const Timer* t : timers_) count += t->pending && t->at == kStart + fromStart ? 1 : 0;
      return count == n;
    });
  }

 private:
  static constexpr Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);

  struct Timer final : DeadlineTimer {
    Timer(ManualTimers& source, boost::asio::any_io_executor strand) : src(source), ex(std::move(strand)) {
      std::lock_guard lock(src.mu_);
      src.timers_.insert(this);
    }
    // A wait still under way is dropped: what waits holds its owner only weakly.
    ~Timer() override {
      std::lock_guard lock(src.mu_);
      src.timers_.erase(this);
      src.changed_.notify_all();
    }
    Clock::time_point Now() const override { return src.Now(); }
    void ExpiresAt(Clock::time_point t) override {
      std::lock_guard lock(src.mu_);
      if (pending) src.post(*this, false);
      at = t;
      src.changed_.notify_all();
    }
    void Wait(std::function<void(bool)> done) override {
      std::lock_guard lock(src.mu_);
      pending = std::move(done);
      if (at <= src.now_) src.post(*this, true);
      src.changed_.notify_all();
    }

    ManualTimers& src;
    boost::asio::any_io_executor ex;
    Clock::time_point at{};
    std::function<void(bool)> pending;  // under the source's lock
  };

  // Completes the timer's wait on its strand; called under the lock.
  static void post(Timer& t, bool expired) {
    boost::asio::post(t.ex, [done = std::move(t.pending), expired] { done(expired); });
    t.pending = nullptr;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_ = kStart;
  std::set<Timer*> timers_;
};

}  // namespace hub::lanapi
