#pragma once
// The hub's notion of "now" and the seam every time-driven part of the system is tested through.
//
// Code that reads the time or waits for it takes a `Clock`. In operation that is the system clock, or the
// engine's `Adjustable` (the system clock plus the correction towards the cloud's clock). In tests it is a
// `ManualClock`: a loop that waits for "daily at 05:10" wakes when the test moves the time forward, not when
// hours have passed, and nothing in a test depends on how fast the machine is.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace hub::clock {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time.
  virtual Time Now() const = 0;
  // A reading for measuring time spans: the difference of two readings is the time that really passed.
  // For the system clock it is the steady clock, so setting the computer's wall clock does not alter a span.
  virtual Duration Steady() const = 0;
  // Waits for d of this clock's time, or until stop is requested. True when the time ran out; false when
  // stopped (also when both happened, so a stopping task is never held up by one more round of work).
  virtual bool Sleep(Duration d, std::stop_token stop) const = 0;
};

// The computer's clock. Stateless; the same instance may be shared by every task.
std::shared_ptr<const Clock> SystemClock();

// A clock that only moves when told to. Safe to use from any task; sleepers wake when the time passes
// their deadline. Moving the time backwards is allowed and makes sleepers wait longer.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start);

  Time Now() const override;
  // The manual time itself (nanoseconds since the epoch), so spans follow Set and Advance.
  Duration Steady() const override;
  bool Sleep(Duration d, std::stop_token stop) const override;

  void Set(Time t);
  void Advance(Duration d);
  // Tasks inside Sleep right now.
  std::size_t Sleepers() const;
  // Blocks until at least n tasks are inside Sleep, so a test moves the time only once its loop waits.
  void AwaitSleepers(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;  // time moved, or a sleeper arrived or left
  Time now_;
  mutable std::size_t sleepers_ = 0;
};

// The system time plus an offset that brings it in line with the cloud's clock. The offset is one atomic
// 64-bit count of nanoseconds, so readers take no lock and never see a torn value while it is being set.
// Only the engine changes the offset; everyone else reads Now (the hub's time) or Local (the base alone).
class Adjustable final : public Clock {
 public:
  // On the given time source; a null source means the system clock.
  explicit Adjustable(std::shared_ptr<const Clock> base);
  Adjustable(const Adjustable&) = delete;
  Adjustable& operator=(const Adjustable&) = delete;

  // The base time plus the offset: the hub's time.
  Time Now() const override;
  // The base time without the offset, for checks that must not trust the correction.
  Time Local() const;
  void SetOffset(Duration offset);
  Duration Offset() const;

  // Spans and waits are the base's: the offset moves the hub's time, not the length of a second.
  Duration Steady() const override;
  bool Sleep(Duration d, std::stop_token stop) const override;

 private:
  std::shared_ptr<const Clock> base_;
  std::atomic<std::int64_t> offsetNs_{0};
};

// A clock on the system time with offset zero.
std::shared_ptr<Adjustable> NewSystem();
// A clock on the given time source with offset zero.
std::shared_ptr<Adjustable> NewAdjustable(std::shared_ptr<const Clock> base);

}  // namespace hub::clock
