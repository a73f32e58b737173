#pragma once
// The short mode of the long benchmarks: HUB_BENCH_QUICK=1 in the environment makes their runs smaller (fewer
// rounds, a shorter day, smaller folders), for a quick look whose figures are rougher.

#include <cstdlib>
#include <string_view>

namespace hub::bench {

inline bool Quick() {
  const char* v = std::getenv("HUB_BENCH_QUICK");
  return v != nullptr && std::string_view(v) == "1";
}

// n, or quick in the short mode.
template <class T>
T Sized(T n, T quick) {
  return Quick() ? quick : n;
}

}  // namespace hub::bench
