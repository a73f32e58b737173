// The service's tasks beside commands, status reads and triggers from other tasks, on real (short) waits;
// scripts/test.sh also runs this binary under ThreadSanitizer.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"

namespace hub::testing {
namespace {

TEST_F(SyncTest, TasksCommandsAndReadersShareTheService) {
  Make({.Sync = {.HeartbeatInterval = 10ms,
                 .CloudOnlineWindow = 200ms,
                 .PushInterval = 5ms,
                 .PullInterval = 10ms},
        .Now = [] { return std::chrono::system_clock::now(); },
        .Wait = sync::DefaultWait,
        .MaxOps = 7});
  Start();
  constexpr int kWriters = 3;
  constexpr int kOpsEach = 25;
  {
    std::vector<std::jthread> tasks;
    for (int w = 0; w < kWriters; ++w) tasks.emplace_back([&] { MakeOps(kOpsEach); });
    tasks.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const domain::SyncStatus st = syncer->Status();
        EXPECT_GE(st.PendingOps, 0);
        if (i % 3 == 0) syncer->TriggerNow();
        if (i % 5 == 0) syncer->TriggerPull();
        std::this_thread::sleep_for(200us);
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return h.E().SyncInfo().PendingOps == 0; })) << log->Text();
  Stop();
  EXPECT_EQ(cloud.Log(hub.ID), HubLog());
  EXPECT_EQ(h.E().Identity().State, "READY");
  EXPECT_FALSE(log->Contains("ERROR")) << log->Text();
}

}  // namespace
}  // namespace hub::testing
