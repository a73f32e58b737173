#pragma once
// The time the log's upkeep goes by (store/checkpointer.hpp), with the starts of the hub's own reads that it
// watches: the system's steady clock, or a test's, whose time moves only as the upkeep waits, so that a test
// of its back-off or its waits runs without waiting them out. Internal to the store.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace hub::store {

class UpkeepClock {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~UpkeepClock() = default;
  virtual Clock::time_point Now() = 0;
  // Sleeps for d: a poll while the writer is held for reads.
  virtual void Sleep(Clock::duration d) = 0;
  // Waits on cv, lock held on entry and on return, until ready() holds, the time until has come (never, when
  // it is Clock::time_point::max()) or a stop is requested; whether ready() holds.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         const std::stop_token& stop, Clock::time_point until,
                         const std::function<bool()>& ready) = 0;

  // The system's, shared.
  static std::shared_ptr<UpkeepClock> System();
};

}  // namespace hub::store
