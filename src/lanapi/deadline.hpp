#pragma once
// A connection's deadline: armed for the operation the connection waits on, renewed each time that operation
// makes progress, disarmed when it ends. Every read and write of the LAN server's connections (HTTP and
// WebSocket) runs under one.
//
// The timer's completion may already be queued when the deadline moves: a write that finishes just as its
// time runs out, or progress that renewed the limit after the timer fired. Each completion therefore checks
// the deadline in force before it acts, so a stale one never cuts a healthy connection. Renewing only moves
// the expiry; the timer is set again when it fires early, so progress in small steps costs no timer call.
//
// The timer is a seam (DeadlineTimer): the connections use a steady timer on their strand, the tests one they
// drive by hand. Everything runs on the owner's strand; none of it is safe from another thread.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace hub::lanapi {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~DeadlineTimer() = default;
  virtual Clock::time_point Now() const = 0;
  // Sets the time of the next wait; a wait under way ends as cancelled, unless its completion is already on
  // its way as expired.
  virtual void ExpiresAt(Clock::time_point t) = 0;
  // Waits for the time set: done(true) once it has passed, done(false) when cancelled.
  virtual void Wait(std::function<void(bool expired)> done) = 0;
};

// A steady timer on the strand.
std::unique_ptr<DeadlineTimer> SteadyDeadlineTimer(const boost::asio::any_io_executor& strand);

// Where a connection's timers come from: steady timers on its strand, or timers a test moves by hand. Each
// timer's completions run on the strand it was made for.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::unique_ptr<DeadlineTimer> Make(const boost::asio::any_io_executor& strand) = 0;
};

// The timer for the strand from the source, or a steady one without a source.
std::unique_ptr<DeadlineTimer> MakeDeadlineTimer(TimerSource* source,
                                                 const boost::asio::any_io_executor& strand);

class Deadline {
 public:
  using Clock = DeadlineTimer::Clock;

  explicit Deadline(std::unique_ptr<DeadlineTimer> timer);
  explicit Deadline(const boost::asio::any_io_executor& strand) : Deadline(SteadyDeadlineTimer(strand)) {}
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // From now on the operation must end, or make progress, within limit; expired runs once when it has not.
  // Replaces whatever was armed before.
  void Arm(Clock::duration limit, std::function<void()> expired);
  // Progress: the limit counts again from now.
  void Renew();
  // The operation ended: nothing runs.
  void Disarm();
  bool Armed() const;

 private:
  struct State;
  std::shared_ptr<State> s_;  // the timer's completions hold it weakly: they outlive neither it nor its owner
};

}  // namespace hub::lanapi
