// The print agent's socket on a slow link, against the real print service and bridge, on WebSocket timers
// the test moves by hand: three senders share the socket and their job frames queue behind each other. A
// frame whose worker stopped waiting before its write began is never written, so its job goes the printer's
// own way, once; a frame whose write had begun counts as started, so its job never goes a second way, and a
// copy printed after one that may have been lost carries the reprint banner. On the way a write deadline set
// for an earlier frame expires while a later one is written, and must not cut it; the read deadline, too,
// counts from the agent's last sign of life.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agent_util.hpp"
#include "domain/instant.hpp"
#include "lanapi/handlers.hpp"
#include "manual_timers.hpp"
#include "pos_fixture.hpp"
#include "printing/bridge.hpp"
#include "printing/layouts.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
namespace sample = testing::sample;

// The agent's side of a slow link: the hub's writes stall as soon as the socket buffers are full.
constexpr int kSlowLink = 4096;
// More than the buffers of a loopback connection hold (Linux lets a send buffer grow to 4 MiB), so a frame of
// this many bytes (a third more in Base64) stays under way until the agent reads it.
constexpr std::size_t kStalling = 9u << 19;
// A note that makes a raster kitchen ticket of about that size (a line of text is 24 rows of dots).
constexpr std::size_t kStallingNote = 160u << 10;
constexpr auto kWriteTimeout = 10s;  // the server's default
constexpr auto kPatience = kWriteTimeout + kAgentSendGrace;
constexpr std::string_view kBanner = "*** TEKRAR BASIM ***";  // on the text printers
constexpr std::string_view kBigTicket = "j-big";
// The failsafe of waits for megabytes of frames: encoded, rendered and read under a sanitizer on a busy
// machine, they can take longer than the usual limit.
constexpr auto kSlowLimit = std::chrono::minutes(2);

// A kitchen ticket whose one line carries a long note: on the raster kitchen printer its frame stalls too.
domain::PrintJob bigTicket(testing::EngineHarness& h) {
  domain::PrintPayload p;
  p.Kind = std::string(domain::kPrintKitchen);
  p.StationName = "Mutfak";
  p.CreatedAt = domain::FormatInstant(h.E().Now());
  domain::Check c;
  c.ID = "c-big";
  c.Number = 7;
  c.OrderType = "TAKEAWAY";
  domain::CheckLine l;
  l.ID = "l1";
  l.Name = "Künefe";
  l.Quantity = 1;
  std::string note;
  while (note.size() < kStallingNote) note += "tel kadayıf az şerbetli ";
  l.Note = std::move(note);
  c.Lines = {l};
  p.Check = c;
  p.LineIDs = {"l1"};
  domain::PrintJob j;
  j.ID = std::string(kBigTicket);
  j.PrinterID = std::string(sample::kPrinterKitchen);
  j.Kind = p.Kind;
  j.Payload = json::Write(p);
  j.CreatedAt = p.CreatedAt;
  return j;
}

// The job's bytes as the kitchen printer gets them, with or without the reprint banner.
std::string render(testing::EngineHarness& h, const domain::PrintJob& j, bool reprint) {
  const auto m = h.E().Master();
  printing::LayoutContext ctx;
  for (const domain::Printer& p : m->Config.Printers)
    if (p.ID == j.PrinterID) ctx.Printer = p;
  ctx.Settings = m->Config.Settings;
  ctx.RestaurantName = m->Restaurant.Name;
  ctx.Reprint = reprint;
  auto bytes = printing::renderJob(j.Kind, j.Payload, ctx);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes ? *bytes : std::string();
}

// The printer's documents once it has n, or what it has when the limit passes.
std::vector<std::string> awaitDocuments(printing::testing::LoopbackPrinter& p, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + kSlowLimit;
  auto docs = p.AwaitDocuments(n);
  while (docs.size() < n && std::chrono::steady_clock::now() < limit) docs = p.AwaitDocuments(n);
  return docs;
}

// Whether the frame is the job frame of the job's first attempt; its megabytes of data are not decoded.
::testing::AssertionResult isJob(const WsFrame& f, std::string_view jobID) {
  const std::string head = fmt::format(R"({{"type":"job","jobId":"{}","attempt":1,)", jobID);
  if (f.What == WsFrame::Kind::Text && f.Data.starts_with(head)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "not the job frame of " << jobID << ": " << f.Data.substr(0, 120) << f.Error;
}

domain::PrintJob storedJob(testing::EngineHarness& h, std::string_view id) {
  auto j = h.E().PrintJobs().Get(id);
  EXPECT_TRUE(j && *j) << id;
  return j && *j ? **j : domain::PrintJob{};
}

// Waits until the stored job satisfies the condition, or the limit passes.
template <class Pred>
domain::PrintJob awaitJob(testing::EngineHarness& h, std::string_view id, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + kSlowLimit;
  for (;;) {
    domain::PrintJob j = storedJob(h, id);
    if (done(j) || std::chrono::steady_clock::now() >= limit) return j;
    std::this_thread::sleep_for(1ms);
  }
}

// The link once its three senders have met it: a stalling frame of the test's own written to the agent, the
// big kitchen ticket behind it, then the till's test page; the agent has read the first, so the ticket is
// under way, and both workers have stopped waiting: the ticket counts as started, the test page was taken
// back and printed on the till's own connection.
struct SlowLink {
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  PosHub hub{PosSetup{.Bridge = true, .Timers = timers, .EditMaster = [](domain::MasterData& m) {
                        for (domain::Printer& p : m.Config.Printers)
                          if (p.ID == sample::kPrinterKitchen) p.Encoding = "RASTER";
                      }}};
  std::unique_ptr<WsClient> agent;
  std::future<printing::SendResult> first;

  void SetUp() {
    hub.Start();
    testing::EngineHarness& h = hub.H();
    agent = connectAgent(hub, h.Cashier(), kSlowLink);
    ASSERT_TRUE(agent);

    // Each sender's wait is armed once its frame is queued; the first is written at once.
    first = std::async(std::launch::async, [this] {
      return hub.AgentBridge()->Send({}, printing::AgentJob{.ID = "first", .Attempt = 1, .Kind = "TEST"},
                                     printing::testing::NetworkPrinter("p-x", 9),
                                     std::string(kStalling, 'x'));
    });
    ASSERT_TRUE(timers->AwaitWaitsAt(kPatience, 1, kSlowLimit));
    ASSERT_TRUE(hub.Print()->Enqueue(bigTicket(h)));
    ASSERT_TRUE(timers->AwaitWaitsAt(kPatience, 2, kSlowLimit));
    ASSERT_EQ(
        hub.Post(h.Owner(), "/hub/v1/printers/" + std::string(sample::kPrinterTill) + "/test", "").Status,
        200);
    ASSERT_TRUE(timers->AwaitWaitsAt(kPatience, 3, kSlowLimit));

    // Half a write deadline on, the agent reads the first frame: the ticket's write begins, with its deadline
    // beyond the senders' patience.
    timers->Advance(kWriteTimeout / 2);
    EXPECT_TRUE(isJob(agent->Next(kSlowLimit), "first"));
    ASSERT_TRUE(timers->AwaitWaitsAt(kPatience, 2, kSlowLimit)) << "the first frame's sender has its answer";

    // The workers' patience runs out: the test page, still waiting, is taken back and goes the till's own
    // way.
    timers->Advance(kPatience - kWriteTimeout / 2);
    const auto till = awaitDocuments(hub.Till(), 1);
    ASSERT_EQ(till.size(), 1u);
    EXPECT_EQ(till[0].find(kBanner), std::string::npos);
  }
};

TEST(PrintAgentSlowLink, AFrameWhoseSenderGaveUpIsNeverWrittenAndOneUnderWayPrintsOnce) {
  SlowLink link;
  ASSERT_NO_FATAL_FAILURE(link.SetUp());
  testing::EngineHarness& h = link.hub.H();

  // The agent reads on: the ticket arrives and is acknowledged; the test page never comes, or it would
  // arrive before the answer to this ping.
  EXPECT_TRUE(isJob(link.agent->Next(kSlowLimit), kBigTicket));
  ASSERT_TRUE(
      link.agent->Send(ackOf(JobFrame{.Type = "job", .JobID = std::string(kBigTicket), .Attempt = 1})));
  ASSERT_TRUE(link.agent->Send(R"({"type":"ping"})"));
  EXPECT_EQ(link.agent->Next().Data, R"({"type":"pong"})");
  ASSERT_TRUE(link.agent->Send(ackOf(JobFrame{.Type = "job", .JobID = "first", .Attempt = 1})));
  EXPECT_TRUE(link.first.get().ok());

  const domain::PrintJob done = awaitJob(h, kBigTicket, [](const auto& j) { return j.Status == "DONE"; });
  EXPECT_EQ(done.Status, "DONE");
  EXPECT_EQ(done.Attempts, 1);
  EXPECT_TRUE(link.hub.KitchenPrinter().Documents().empty()) << "the ticket also went the printer's own way";
  EXPECT_EQ(link.hub.Till().Documents().size(), 1u);
}

TEST(PrintAgentSlowLink, AFrameCutOffUnderWayIsPrintedAgainWithTheBanner) {
  SlowLink link;
  ASSERT_NO_FATAL_FAILURE(link.SetUp());
  testing::EngineHarness& h = link.hub.H();

  // The agent reads no more, so the ticket's write stopped moving at the latest when the time last moved; a
  // write time-out on, its deadline passes and the connection is cut with the frame part way out.
  link.timers->Advance(kWriteTimeout);
  const printing::SendResult first = link.first.get();
  EXPECT_TRUE(first.Started);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.Error->text(), printing::kMsgAgentLost);

  const domain::PrintJob lost = awaitJob(h, kBigTicket, [](const auto& j) { return j.Reprint; });
  EXPECT_EQ(lost.Status, "PENDING");
  EXPECT_EQ(lost.LastError, std::string(printing::kMsgAgentLost));
  // The retry's delay passes (the bridge waits no more, so the worker is the one asleep); no agent is
  // connected now, so the ticket goes the printer's own way.
  h.Clock().AwaitSleepers(1);
  h.Clock().Advance(2s);
  const auto kitchen = awaitDocuments(link.hub.KitchenPrinter(), 1);
  ASSERT_EQ(kitchen.size(), 1u);
  EXPECT_TRUE(kitchen[0] == render(h, storedJob(h, kBigTicket), true))
      << "a copy after one that may have printed";
  EXPECT_EQ(awaitJob(h, kBigTicket, [](const auto& j) { return j.Status == "DONE"; }).Attempts, 2);

  // The agent never got a whole frame after the first: only what was under way when the connection broke.
  const WsFrame rest = link.agent->Next(kSlowLimit);
  EXPECT_EQ(rest.What, WsFrame::Kind::Broken) << rest.Data.substr(0, 80);
  EXPECT_EQ(link.hub.Till().Documents().size(), 1u);
}

// The read deadline counts from the agent's last sign of life: the timer set for the first expiry finds the
// deadline moved and waits again instead of cutting a healthy connection.
TEST(PrintAgentDeadlines, TheReadDeadlineCountsFromTheLastSignOfLife) {
  constexpr auto kPongWait = 60s;  // the server's default
  auto timers = std::make_shared<ManualTimers>();
  // No ping of the hub's own in the time the test moves: the pong that answers one would renew the deadline
  // at a moment of its own.
  PosHub hub(PosSetup{.Bridge = true, .PingInterval = std::chrono::hours(1), .Timers = timers});
  hub.Start();
  const domain::Actor& cashier = hub.H().Cashier();
  auto agent = connectAgent(hub, cashier);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(timers->AwaitWaitsAt(kPongWait, 1)) << "reading began with its deadline";

  // 55 s on the agent speaks: the pong says the hub has read it.
  constexpr auto kSpoke = 55s;
  timers->Advance(kSpoke);
  ASSERT_TRUE(agent->Send(R"({"type":"ping"})"));
  EXPECT_EQ(agent->Next().Data, R"({"type":"pong"})");
  // The first expiry passes (not yet the pong's write deadline, whose completion may still be on its way):
  // the timer is set again for sixty seconds after the ping.
  timers->Advance(kPongWait + 2s - kSpoke);
  ASSERT_TRUE(timers->AwaitWaitsAt(kSpoke + kPongWait, 1)) << "the connection was cut at the stale expiry";
  EXPECT_TRUE(awaitStatus(hub, cashier, R"("connected":true)"));
  // Nothing more from the agent: the deadline in force passes.
  timers->Advance(kPongWait - 2s);
  EXPECT_TRUE(awaitStatus(hub, cashier, R"("connected":false)"));
}

}  // namespace
}  // namespace hub::lanapi
