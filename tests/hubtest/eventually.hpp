#pragma once
// Waits for a condition that the test's own steps bring about, looking again every millisecond, within a
// cap that only a hang reaches on a busy machine.

#include <chrono>
#include <thread>

namespace hub::testing {

inline constexpr auto kEventuallyLimit = std::chrono::seconds(120);

// Whether the condition came to hold before the limit.
template <class F>
bool Eventually(F&& done, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hub::testing
