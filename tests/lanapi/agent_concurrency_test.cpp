// The print agent's socket under concurrent use, also run under ThreadSanitizer: the job frames of two
// printers' workers, the answers to the agent's frames, the pings with fresh authentication and the status
// reads all share one connection; a second agent replaces the first while a job waits for its
// acknowledgement; an agent that connects while every handler is busy is attached before it has its hello.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "agent_util.hpp"
#include "hubtest/gate.hpp"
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
        EXPECT_EQ(hub.Post(h.Owner(), fmt::format("/hub/v1/printers/{}/test", printer), "").Status, 200);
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

// Waits, within a bound only a hang reaches, for the condition.
template <class F>
bool awaitCondition(F f) {
  const auto until = std::chrono::steady_clock::now() + printing::testing::kWaitLimit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The handler pool's one thread is held by a request on each side of the agent's own: the agent's upgrade is
// served between them, and whatever the agent's socket hands the pool after that waits behind the second.
// The agent that has read its hello is the bridge's current one all the same, and a job handed to the bridge
// then goes to it rather than the printer's own way. With one I/O thread the requests reach the pool in the
// order the test sees them counted.
TEST(PrintAgentConcurrency, AnAgentWithItsHelloIsAttachedThoughTheHandlersAreBusy) {
  testing::Gate before, after;  // the held requests' gates
  std::atomic<int> entered{0};
  PosHub hub(
      PosSetup{.Bridge = true,
               .Http = {.IOThreads = 1, .HandlerThreads = 1, .Fallback = [&](const Request&, Response& w) {
                          (entered.fetch_add(1) == 0 ? before : after).Wait();
                          w.WriteHeader(200);
                        }}});
  hub.Start();
  std::future<decltype(WsClient::Connect(0, ""))> connecting;  // its end waits for the pool
  struct OpenAtEnd {
    testing::Gate &A, &B;
    ~OpenAtEnd() {
      A.CountDown();
      B.CountDown();
    }
  } openAtEnd{before, after};
  constexpr std::string_view kHeld = "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto inFlight = [&](int n) { return awaitCondition([&] { return hub.HTTP().InFlight() == n; }); };

  testing::HttpClient first(hub.Port());
  first.SendRaw(kHeld);
  ASSERT_TRUE(awaitCondition([&] { return entered.load() == 1; }));
  connecting = std::async(std::launch::async,
                          [&] { return WsClient::Connect(hub.Port(), agentTarget(hub, hub.H().Cashier())); });
  ASSERT_TRUE(inFlight(2)) << "the agent's upgrade never waited for the pool";
  testing::HttpClient second(hub.Port());
  second.SendRaw(kHeld);
  ASSERT_TRUE(inFlight(3));
  before.CountDown();
  ASSERT_TRUE(awaitCondition([&] { return entered.load() == 2; })) << "the second request holds the pool";

  auto agent = connecting.get();
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)->Next().Data, kHello);
  ASSERT_TRUE(hub.AgentBridge()->Connected()) << "the agent had its hello before the bridge knew it";
  auto sent = std::async(std::launch::async, [&] {
    return hub.AgentBridge()->Send({}, printing::AgentJob{.ID = "j-now", .Attempt = 1, .Kind = "TEST"},
                                   printing::testing::NetworkPrinter("p-x", 9), "fiş");
  });
  const JobFrame job = jobFrame((*agent)->Next());
  EXPECT_EQ(job.JobID, "j-now");
  EXPECT_EQ(base64Decode(job.Data), "fiş");
  ASSERT_TRUE((*agent)->Send(ackOf(job)));
  EXPECT_TRUE(sent.get().ok());

  after.CountDown();
  EXPECT_EQ(first.Read().Status, 200);
  EXPECT_EQ(second.Read().Status, 200);
}

}  // namespace
}  // namespace hub::lanapi
