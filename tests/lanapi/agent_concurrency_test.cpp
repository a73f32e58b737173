// The print agent's socket under concurrent use, also run under ThreadSanitizer: the job frames of two
// printers' workers, the answers to the agent's frames, the pings with fresh authentication and the status
// reads all share one connection; a second agent replaces the first while a job waits for its
// acknowledgement.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "agent_util.hpp"
#include "pos_fixture.hpp"

namespace hub::lanapi {
namespace {

namespace sample = testing::sample;
using namespace std::chrono_literals;

TEST(PrintAgentConcurrency, JobsPingsAndReadsShareOneSocketUntilAnotherAgentTakesOver) {
  PosHub hub(PosSetup{.Bridge = true, .PingInterval = 5ms});
  hub.Start();
  testing::EngineHarness& h = hub.H();
  auto agent = connectAgent(hub, h.Cashier());
  ASSERT_TRUE(agent);

  constexpr int kPerThread = 4, kThreads = 3;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string_view printer = (i + t) % 2 == 0 ? sample::kPrinterTill : sample::kPrinterKitchen;
        EXPECT_EQ(hub.Post(h.Owner(), "/hub/v1/printers/" + std::string(printer) + "/test", "").Status, 200);
        EXPECT_EQ(hub.Get(h.Cashier(), "/hub/v1/print-agent/status").Status, 200);
      }
    });
  std::set<std::string> acked;
  while (acked.size() < kPerThread * kThreads) {
    ASSERT_TRUE(agent->Send(R"({"type":"ping"})"));
    const WsFrame f = agent->Next();
    ASSERT_EQ(f.What, WsFrame::Kind::Text) << f.Error;
    if (f.Data == R"({"type":"pong"})") continue;
    const JobFrame job = jobFrame(f);
    ASSERT_TRUE(agent->Send(ackOf(job)));
    acked.insert(job.JobID);
  }
  for (auto& c : clients) c.join();
  EXPECT_TRUE(awaitStatus(hub, h.Cashier(), R"("lastJobAt":")"));

  // One more job, not acknowledged: the replacement ends its wait.
  ASSERT_EQ(hub.Post(h.Owner(), "/hub/v1/printers/" + std::string(sample::kPrinterTill) + "/test", "").Status,
            200);
  WsFrame pending = agent->Next();
  while (pending.Data == R"({"type":"pong"})") pending = agent->Next();
  jobFrame(pending);
  auto second = connectAgent(hub, h.Manager());
  ASSERT_TRUE(second);
  WsFrame closed = agent->Next();
  while (closed.Data == R"({"type":"pong"})") closed = agent->Next();
  EXPECT_TRUE(closed.IsClose(4001, "replaced")) << closed.Data << " " << closed.Code;
}

}  // namespace
}  // namespace hub::lanapi
