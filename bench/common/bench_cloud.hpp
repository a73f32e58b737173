#pragma once
// The restaurant's cloud as the benchmarks of the running hub meet it: the tests' fake cloud on loopback
// (hubtest/fake_cloud.hpp) with the LAN menu as its master data, keeping no copy of what it is sent, so that
// a day of pushes costs the benchmark's process no more than it costs the hub.

#include <chrono>
#include <memory>

#include "common/staff.hpp"
#include "hubtest/fake_cloud.hpp"

namespace hub::bench {

// The cap on waiting for the cloud to see what it should (a cursor check, a heartbeat, a push): only a hub
// that stopped talking to it reaches it.
inline constexpr std::chrono::seconds kCloudWait{120};

inline std::unique_ptr<testing::FakeCloud> BenchCloud() {
  auto c = std::make_unique<testing::FakeCloud>(testing::FakeCloudOptions{.TLS = {}, .KeepBodies = false});
  c->SetMaster(LanMenu());
  return c;
}

}  // namespace hub::bench
