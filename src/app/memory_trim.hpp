#pragma once
// After a burst of commands the allocator keeps the pages its threads freed, ready for the next one; on a
// restaurant's computer that memory is better given back. The trim loop looks at the hub's activity once a
// tick and hands the freed pages back on the first quiet tick after a burst: never while commands keep
// coming (a trim holds the allocator's locks), and not again while the hub stays idle.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "clock/clock.hpp"

namespace hub::app {

struct TrimOptions {
  std::shared_ptr<const clock::Clock> Clock;
  clock::Duration Tick{};
  // A count that moves with every command the hub takes (the last seq of its log).
  std::function<int64_t()> Activity;
  // Gives the freed memory back to the system.
  std::function<void()> Trim;
};

// How often the hub's trim loop looks.
inline constexpr clock::Duration kTrimTick = std::chrono::seconds(5);

// Runs until stop is requested.
void RunMemoryTrim(std::stop_token stop, const TrimOptions& o);

}  // namespace hub::app
