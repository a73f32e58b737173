#pragma once
// The READY hub of the tests' helpers (hubtest/ready_hub.hpp), under the benchmarks' names.

#include "hubtest/ready_hub.hpp"

namespace hub::bench {

using testing::EmptyRestaurant;
using testing::SeedReady;

}  // namespace hub::bench
