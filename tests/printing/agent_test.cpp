// Which way an attempt takes — the print agent or the printer's own connection — and the held jobs of hosted
// mode: held once with one event, released when an agent attaches, expired 30 minutes after their creation
// by the sweeper on the manual clock; and, through the real bridge, a job whose frame the agent's socket gave
// up on reaches a printer once.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "print_harness.hpp"
#include "printing/bridge.hpp"

namespace hub::printing {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::InstantText;
using testing::Refused;
using testing::ServiceRig;

const std::string kNoBridge = "Yazıcı köprüsü bağlı değil.";

// Waits until the service holds n jobs.
std::vector<std::string> awaitHeld(Service& s, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  for (;;) {
    auto held = s.HeldJobs();
    // Held, and their runs over, so a release queues them afresh.
    if ((held.size() >= n && s.Queued() == 0) || std::chrono::steady_clock::now() > until) return held;
    std::this_thread::yield();
  }
}

struct HostedRig : ServiceRig {
  HostedRig() : ServiceRig(Setup{.Hosted = true, .Agent = &agent}) {}
  FakeAgent agent;
};

TEST(HostedPrinting, HoldsAJobOnceAndPrintsItWhenAnAgentAttaches) {
  HostedRig rig;
  Service& s = rig.Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Enqueue(rig.Job("k1", "kitchen", "TEST")));
  EXPECT_THAT(awaitHeld(s, 1), ::testing::ElementsAre("k1"));
  domain::PrintJob held = rig.Stored("k1");
  EXPECT_EQ(held.Status, "PENDING");
  EXPECT_EQ(held.LastError, kNoBridge);
  EXPECT_EQ(held.Attempts, 0);
  auto events = rig.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Job->Status, "PENDING");
  EXPECT_EQ(events[0].Job->LastError, kNoBridge);

  rig.agent.SetConnected(true);
  EXPECT_EQ(s.ReleaseHeld(), 1);
  EXPECT_EQ(rig.AwaitFinal("k1").Status, "DONE");
  EXPECT_TRUE(s.HeldJobs().empty());
  auto jobs = rig.agent.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, "k1");
  EXPECT_EQ(jobs[0].Attempt, 1);
  EXPECT_EQ(jobs[0].Kind, "TEST");
  EXPECT_EQ(rig.Events().size(), 1u);
  EXPECT_TRUE(rig.transport->Sends().empty()) << "hosted mode has no own connection";
}

TEST(HostedPrinting, TheSweeperExpiresAHeldJobThirtyMinutesAfterItsCreation) {
  HostedRig rig;
  Service& s = rig.Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Enqueue(rig.Job("k1")));
  awaitHeld(s, 1);
  rig.AwaitWaits(1);
  EXPECT_EQ(rig.Waits()[0], 60s) << "the sweeper's interval";

  rig.clock->AwaitSleepers(1);
  rig.clock->Advance(29min);
  rig.AwaitWaits(2);  // the sweep at 29 minutes ran and the sweeper waits again
  EXPECT_EQ(rig.Stored("k1").Status, "PENDING");
  EXPECT_THAT(s.HeldJobs(), ::testing::ElementsAre("k1"));

  rig.clock->AwaitSleepers(1);
  rig.clock->Advance(2min);
  domain::PrintJob j = rig.AwaitFinal("k1");
  EXPECT_EQ(j.Status, "FAILED");
  EXPECT_EQ(j.LastError, "Yazıcı köprüsü 30 dakika içinde bağlanmadı; fiş basılmadı.");
  EXPECT_EQ(rig.Events().size(), 1u) << "the terminals were told when it was held";
  EXPECT_TRUE(s.HeldJobs().empty());
}

TEST(HostedPrinting, ADrawerPulseIsNeverHeld) {
  HostedRig rig;
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("d1", "till", "DRAWER")));
  domain::PrintJob j = rig.AwaitFinal("d1");
  EXPECT_EQ(j.Status, "FAILED");
  EXPECT_EQ(j.LastError, "Yazıcı köprüsü bağlı değil; çekmece açılmadı.");
  s.Close();  // the failure's event follows its stored status: the closed service has published it
  EXPECT_EQ(rig.Events().size(), 1u);
  EXPECT_TRUE(s.HeldJobs().empty());
}

TEST(HostedPrinting, AnAgentLostAfterTakingTheJobCountsTheAttemptThenTheJobIsHeld) {
  HostedRig rig;
  rig.agent.SetConnected(true);
  rig.agent.DisconnectAfterSend();
  rig.agent.Script({Refused(true, "Yazıcı köprüsü bağlantısı koptu; fiş basılmış olabilir.")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("k1")));
  rig.PassWait(1);  // no sweeper without Start: the only wait is the retry delay
  awaitHeld(s, 1);
  domain::PrintJob j = rig.Stored("k1");
  EXPECT_EQ(j.Status, "PENDING");
  EXPECT_EQ(j.Attempts, 1);
  EXPECT_TRUE(j.Reprint);
  EXPECT_EQ(j.LastError, kNoBridge);
  EXPECT_EQ(rig.Events().size(), 1u) << "held for the first time: reported";
}

TEST(HostedPrinting, AnAgentGoneBeforeTheJobWentOutTakesTheAttemptBack) {
  HostedRig rig;
  rig.agent.SetConnected(true);
  rig.agent.DisconnectAfterSend();
  rig.agent.Script({SendResult::Failed(
      false, base::Err(errBridgeNotConnected).wrap("yazıcı köprüsüne yazılamadı (EOF)"))});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("k1")));
  awaitHeld(s, 1);
  domain::PrintJob j = rig.Stored("k1");
  EXPECT_EQ(j.Attempts, 0);
  EXPECT_FALSE(j.Reprint);
  EXPECT_TRUE(rig.Waits().empty());
}

TEST(HostedPrinting, ReleasesHeldJobsInIdOrder) {
  HostedRig rig;
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("C", "kitchen")));
  ASSERT_TRUE(s.Enqueue(rig.Job("B", "till")));
  ASSERT_TRUE(s.Enqueue(rig.Job("A", "kitchen")));
  EXPECT_THAT(awaitHeld(s, 3), ::testing::ElementsAre("A", "B", "C"));
  rig.agent.SetConnected(true);
  EXPECT_EQ(s.ReleaseHeld(), 3);
  for (auto id : {"A", "B", "C"}) EXPECT_EQ(rig.AwaitFinal(id).Status, "DONE");
  std::vector<std::string> kitchenOrder;
  for (const AgentJob& j : rig.agent.Jobs()) {
    if (j.ID != "B") kitchenOrder.push_back(j.ID);
  }
  EXPECT_THAT(kitchenOrder, ::testing::ElementsAre("A", "C"));
  EXPECT_EQ(rig.Events().size(), 3u);
}

TEST(HostedPrinting, ResumeKeepsANeverTriedJobFreeOfTheBannerAndExpiresOldHeldOnes) {
  HostedRig rig;
  const clock::Time now = testing::Start();
  domain::PrintJob fresh = rig.Job("fresh");
  domain::PrintJob printing = rig.Job("printing");
  printing.Status = "PRINTING";
  domain::PrintJob oldHeld = rig.Job("old-held");
  oldHeld.CreatedAt = InstantText(now - 31min);
  oldHeld.LastError = kNoBridge;
  domain::PrintJob oldOther = rig.Job("old-other");
  oldOther.CreatedAt = InstantText(now - 31min);
  for (const auto& j : {fresh, printing, oldHeld, oldOther})
    ASSERT_TRUE(rig.engine.InMemoryStore().printJobs.Insert(j));
  Service& s = rig.Make();
  ASSERT_TRUE(s.Start());
  awaitHeld(s, 2);
  EXPECT_FALSE(rig.Stored("fresh").Reprint);
  EXPECT_TRUE(rig.Stored("printing").Reprint);
  EXPECT_EQ(rig.Stored("old-held").LastError, "Yazıcı köprüsü 30 dakika içinde bağlanmadı; fiş basılmadı.");
  EXPECT_EQ(rig.Stored("old-other").LastError, "Ana bilgisayar yeniden başladı; eski fiş basılmadı");
  s.Close();
  // old-other failed with an event; fresh and printing were held with one each; old-held was told before.
  EXPECT_EQ(rig.Events().size(), 3u);
}

TEST(LanPrintingWithAgent, AnAgentsPrintingErrorIsRetriedThroughTheAgent) {
  ServiceRig::Setup setup;
  FakeAgent agent;
  setup.Agent = &agent;
  ServiceRig rig(setup);
  agent.SetConnected(true);
  agent.Script({Refused(false, "Kağıt bitti")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("k1")));
  rig.PassWait(1);
  domain::PrintJob j = rig.AwaitFinal("k1");
  EXPECT_EQ(j.Status, "DONE");
  EXPECT_EQ(j.Attempts, 2);
  ASSERT_EQ(agent.Jobs().size(), 2u);
  EXPECT_EQ(agent.Jobs()[1].Attempt, 2);
  EXPECT_TRUE(rig.transport->Sends().empty());
}

TEST(LanPrintingWithAgent, FallsBackToTheOwnConnectionOnlyWhenTheAgentNeverTookTheJob) {
  ServiceRig::Setup setup;
  FakeAgent agent;
  setup.Agent = &agent;
  ServiceRig rig(setup);
  agent.SetConnected(true);
  agent.Script(
      {SendResult::Failed(false, base::Err(errBridgeNotConnected).wrap("yazıcı köprüsüne yazılamadı (EOF)")),
       Refused(true, "Yazıcı köprüsü yanıt vermedi; fiş basılmış olabilir.")});
  Service& s = rig.Make();
  ASSERT_TRUE(s.Enqueue(rig.Job("refused")));
  domain::PrintJob j = rig.AwaitFinal("refused");
  EXPECT_EQ(j.Status, "DONE");
  EXPECT_EQ(j.Attempts, 1) << "the same attempt went to the own connection";
  EXPECT_EQ(rig.transport->Sends().size(), 1u);

  // A missing acknowledgement may have printed: no fall-back, a retry through the agent.
  ASSERT_TRUE(s.Enqueue(rig.Job("no-ack")));
  rig.PassWait(1);
  EXPECT_EQ(rig.AwaitFinal("no-ack").Status, "DONE");
  EXPECT_TRUE(rig.Stored("no-ack").Reprint);
  EXPECT_EQ(rig.transport->Sends().size(), 1u);

  // Without a connected agent every job goes to the own connection and the agent is not asked.
  agent.SetConnected(false);
  const std::size_t asked = agent.Jobs().size();
  ASSERT_TRUE(s.Enqueue(rig.Job("direct")));
  EXPECT_EQ(rig.AwaitFinal("direct").Status, "DONE");
  EXPECT_EQ(agent.Jobs().size(), asked);
  EXPECT_EQ(rig.transport->Sends().size(), 2u);
}

// An agent's socket that gave up on its frame: it reports the time-out, saying whether the frame may have
// left, and a frame that may have left reaches the agent after all, later.
class TimedOutConn final : public AgentConn {
 public:
  explicit TimedOutConn(bool started) : started_(started) {}
  SendResult Send(std::string_view frame) override {
    std::lock_guard lock(mu_);
    frames_.emplace_back(frame);
    cv_.notify_all();
    return SendResult::Failed(started_, base::Err(std::string("lanapi: print agent write timed out")));
  }
  void Close(int, std::string_view) override {}
  bool AwaitFrame() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kWaitLimit, [&] { return !frames_.empty(); });
  }

 private:
  const bool started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

TEST(AgentTimeOut, AJobWhoseFrameMayHaveLeftReachesAPrinterOnce) {
  for (const bool hosted : {false, true}) {
    for (const bool started : {true, false}) {
      SCOPED_TRACE(fmt::format("hosted={} started={}", hosted, started));
      ServiceRig rig(ServiceRig::Setup{.Hosted = hosted});
      Bridge bridge(0s, logx::Discard(), rig.clock);
      rig.setup.Agent = &bridge;
      auto conn = std::make_shared<TimedOutConn>(started);
      auto session = bridge.Attach(conn, AgentInfo{.DeviceID = "d1", .UserID = "u1"});
      Service& s = rig.Make();
      ASSERT_TRUE(s.Enqueue(rig.Job("k1")));
      ASSERT_TRUE(conn->AwaitFrame());
      int printed = 0;
      if (started) {
        // The frame arrives after all: the agent prints the ticket and acknowledges it.
        ++printed;
        ASSERT_TRUE(
            session->Handle(R"({"type":"ack","jobId":"k1","attempt":1,"started":true,"error":null})"));
      }
      if (started || !hosted) {
        const domain::PrintJob j = rig.AwaitFinal("k1");
        EXPECT_EQ(j.Status, "DONE");
        EXPECT_EQ(j.Attempts, 1);
      } else {
        EXPECT_EQ(awaitHeld(s, 1).size(), 1u) << "held for an agent that will take it";
      }
      printed += static_cast<int>(rig.transport->Sends().size());
      EXPECT_EQ(printed, hosted && !started ? 0 : 1) << "printed once: by the agent or on the own connection";
      bridge.Detach(session);
      s.Close();
    }
  }
}

}  // namespace
}  // namespace hub::printing
