// One client shared by several tasks at once, as the authentication and sync services share it.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "cloud_fixture.hpp"

namespace hub::testing {
namespace {

class ConcurrencyTest : public CloudTest {};

TEST_F(ConcurrencyTest, ParallelCallsShareTheClientAndCountRegistrationsApart) {
  auto c = MakeClient();
  constexpr int kTasks = 6;
  constexpr int kCalls = 5;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          EXPECT_OK(c->Cursor(ctx));
          EXPECT_OK(c->Heartbeat(ctx, {.LastSeq = t}));
          // Unknown tickets: refused, but every attempt counts.
          EXPECT_FALSE(c->RegisterHub(ctx, "yok", {.InstallID = "kurulum"}));
        }
      });
    }
  }
  std::set<std::string> keys;
  for (const auto& r : cloud.Requests("/pos/hub/register")) keys.insert(*r.Header("Idempotency-Key"));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kTasks * kCalls));
  EXPECT_TRUE(keys.contains("pirsol-setup-kurulum-" + std::to_string(kTasks * kCalls)));
  EXPECT_EQ(cloud.Requests("/pos/hub/cursor").size(), static_cast<std::size_t>(kTasks * kCalls));
}

}  // namespace
}  // namespace hub::testing
