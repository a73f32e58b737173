#include "app/memory_trim.hpp"

namespace hub::app {

void RunMemoryTrim(std::stop_token stop, const TrimOptions& o) {
  int64_t trimmedAt = o.Activity();  // what start-up did is not a burst
  int64_t seen = trimmedAt;
  while (o.Clock->Sleep(o.Tick, stop)) {
    const int64_t now = o.Activity();
    if (now == seen && now != trimmedAt) {
      o.Trim();
      trimmedAt = now;
    }
    seen = now;
  }
}

}  // namespace hub::app
