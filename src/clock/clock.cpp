/*
 * Provides three time sources behind one interface: the computer's clocks, a time moved by hand,
 * and an offset added to another source. Waits sit on a condition variable that also listens to
 * the stop token. The manual clock uses a single one for its sleepers and for whoever awaits their
 * arrival.
 */
#include "clock/clock.hpp"

#include <utility>

namespace hub::clock {

namespace {

class SystemSource final : public Clock {
 public:
  Time Now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

  Duration Steady() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }

  bool Sleep(Duration d, std::stop_token stop) const override {
    if (stop.stop_requested()) return false;
    if (d <= Duration::zero()) return true;
    // A private wait: the stop token's callback wakes it, the steady clock times it.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so a spurious wake goes back to waiting; the timeout or a stop
    // ends it.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // Built once on first use, even when several threads ask together.
  static const std::shared_ptr<const Clock> system = std::make_shared<const SystemSource>();
  return system;
}

// ---- ManualClock ----

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Duration ManualClock::Steady() const { return Now().time_since_epoch(); }

bool ManualClock::Sleep(Duration d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return false;
  // Fixed at entry: at time 100 with a d of 30 the sleeper wakes once the time reaches 130, in one
  // step or several. A zero or negative d does not block.
  const Time deadline = now_ + d;
  ++sleepers_;
  // Tells AwaitSleepers of the arrival; it can recheck the count once mu_ is released.
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  --sleepers_;
  cv_.notify_all();
  return !stop.stop_requested();
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

std::size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

void ManualClock::AwaitSleepers(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

// ---- Adjustable ----

Adjustable::Adjustable(std::shared_ptr<const Clock> base) : base_(base ? std::move(base) : SystemClock()) {}

Time Adjustable::Now() const { return base_->Now() + Offset(); }

Time Adjustable::Local() const { return base_->Now(); }

// Takes effect at the next Now; a Sleep under way is neither shortened nor lengthened.
void Adjustable::SetOffset(Duration offset) { offsetNs_.store(offset.count()); }

Duration Adjustable::Offset() const { return Duration(offsetNs_.load()); }

Duration Adjustable::Steady() const { return base_->Steady(); }

bool Adjustable::Sleep(Duration d, std::stop_token stop) const { return base_->Sleep(d, std::move(stop)); }

std::shared_ptr<Adjustable> NewSystem() { return std::make_shared<Adjustable>(SystemClock()); }

std::shared_ptr<Adjustable> NewAdjustable(std::shared_ptr<const Clock> base) {
  return std::make_shared<Adjustable>(std::move(base));
}

}  // namespace hub::clock
