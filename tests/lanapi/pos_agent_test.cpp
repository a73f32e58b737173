// The print agent's endpoint end to end: the refusals before the upgrade in their order, then a real
// WebSocket agent against the real print service and bridge: hello, ping and pong, its printers, a test page
// whose job frame carries the bytes the printer itself would get, the acknowledgement, replacement by a
// second agent with 4001, held jobs released in hosted mode, the read limit, and revocation at a ping.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/beast/core/detail/base64.hpp>

#include <thread>

#include "agent_util.hpp"
#include "domain/instant.hpp"
#include "hubtest/ws_client.hpp"
#include "json/json.hpp"
#include "pos_fixture.hpp"
#include "pos_test_util.hpp"
#include "ws_keys.hpp"

namespace hub::lanapi {
namespace {

namespace sample = testing::sample;
using testing::EngineHarness;
using testing::WsClient;
using testing::WsFrame;

TEST(PrintAgentEndpoint, WithoutABridgeTheSocketIsNotFoundAndTheStatusSaysSo) {
  PosHub hub;
  hub.Start();
  EngineHarness& h = hub.H();
  auto a = testing::HttpClient(hub.Port()).Send("GET", agentTarget(hub, h.Cashier()));
  EXPECT_EQ(a.Status, 404);
  EXPECT_EQ(a.Body, "{\"code\":\"NOT_FOUND\",\"message\":\"Bulunamadı.\"}\n");
  EXPECT_EQ(statusOf(hub, h.Cashier()),
            R"({"available":false,"wanted":false,"hosted":false,"connected":false,"thisDevice":false,)"
            R"("connectedAt":null,"lastJobAt":null,"printers":0,"heldJobs":0})"
            "\n");
}

TEST(PrintAgentEndpoint, RefusalsBeforeTheUpgradeComeInTheirOrder) {
  PosHub hub(PosSetup{.Bridge = true});
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string cashier = hub.Token(h.Cashier()), device = PosHub::DeviceOf(h.Cashier());
  const std::string query = fmt::format("/hub/v1/print-agent?token={}&device={}", cashier, device);
  const std::string notUpgrade = InvalidBody("", "WebSocket bağlantısı bekleniyor.");
  const std::string tokenInvalid =
      "{\"code\":\"HUB_TOKEN_INVALID\",\"message\":\"Cihaz bağlantısı geçersiz; yeniden bağlanın.\"}\n";
  struct Case {
    std::string name, target;
    testing::HeaderList headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no credentials", "/hub/v1/print-agent", {}, 401, tokenInvalid},
      {"a waiter, without upgrade, gets the permission error first",
       agentTarget(hub, h.Waiter()),
       {},
       403,
       kForbiddenBody},
      {"a plain GET of a permitted device", query, {}, 400, notUpgrade},
      {"a bare \"Bearer \" falls back to the query", query, {{"Authorization", "Bearer "}}, 400, notUpgrade},
      {"the headers",
       "/hub/v1/print-agent",
       {{"Authorization", "bEARER  " + cashier + " "}, {"X-Velisto-Device", " " + device}},
       400,
       notUpgrade},
      {"a header device beside a query token is ignored",
       "/hub/v1/print-agent?token=" + cashier,
       {{"X-Velisto-Device", device}},
       401,
       tokenInvalid},
      {"a foreign origin",
       query,
       {{"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Origin", "http://kasa.example.com"}},
       403,
       "{\"code\":\"HUB_LAN_ONLY\",\"message\":\"Bu sayfadan ana bilgisayara bağlanılamaz.\"}\n"},
  };
  for (const Case& c : cases) {
    auto a = testing::HttpClient(hub.Port()).Send("GET", c.target, c.headers);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(a.Body, c.body) << c.name;
  }
}

// The upgrade's own checks come after the endpoint's: a key that is not the base64 text of 16 bytes is
// refused by the WebSocket layer, and no agent is attached.
TEST(PrintAgentEndpoint, AnUpgradeWhoseKeyIsNotSixteenBytesIsRefused) {
  PosHub hub(PosSetup{.Bridge = true});
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string target = agentTarget(hub, h.Cashier());
  for (const RefusedKey& k : kRefusedKeys) {
    testing::HttpClient c(hub.Port());  // open while the status is read
    auto a = c.Send("GET", target, UpgradeWithKey(k.Key));
    EXPECT_EQ(a.Status, 400) << k.Name;
    EXPECT_EQ(a.Body, k.Body) << k.Name;
    EXPECT_NE(statusOf(hub, h.Cashier()).find(R"("connected":false)"), std::string::npos) << k.Name;
  }
  testing::HttpClient c(hub.Port());
  auto taken = c.Send("GET", target, UpgradeWithKey(kSampleKey));
  EXPECT_EQ(taken.Status, 101);
  EXPECT_EQ(taken.Header("Sec-WebSocket-Accept"), kSampleAccept);
  EXPECT_TRUE(awaitStatus(hub, h.Cashier(), R"("connected":true)")) << statusOf(hub, h.Cashier());
}

TEST(PrintAgentEndpoint, AnAgentPrintsAcknowledgesAndIsReplacedBySecond) {
  PosHub hub(PosSetup{.Bridge = true});
  hub.Start();
  EngineHarness& h = hub.H();
  const std::string kitchenPrinter(sample::kPrinterKitchen);

  // Without an agent the test page goes out on the printer's own connection: the bytes to compare with.
  auto own = hub.Post(h.Owner(), "/hub/v1/printers/" + kitchenPrinter + "/test", "");
  ASSERT_EQ(own.Status, 200) << own.Body;
  const auto direct = hub.KitchenPrinter().AwaitDocuments(1);
  ASSERT_EQ(direct.size(), 1u);

  auto agent = connectAgent(hub, h.Cashier());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Send(R"({"type":"ping"})"));
  EXPECT_EQ(agent->Next().Data, R"({"type":"pong"})");
  ASSERT_TRUE(agent->Send("kein json"));  // only logged; the connection stays
  ASSERT_TRUE(agent->Send(R"({"type":"printers","items":[{"name":"Mutfak","isDefault":true}]})"));
  ASSERT_TRUE(agent->Send(R"({"type":"ping"})"));
  EXPECT_EQ(agent->Next().Data, R"({"type":"pong"})");
  EXPECT_TRUE(h.Log().Contains("lanapi: print agent device=" + PosHub::DeviceOf(h.Cashier()) +
                               ": print agent: invalid frame: "))
      << h.Log().Text();

  const std::string since = domain::FormatInstant(h.E().Now());
  EXPECT_EQ(
      statusOf(hub, h.Cashier()),
      fmt::format(R"({{"available":true,"wanted":true,"hosted":false,"connected":true,"thisDevice":true,)"
                  R"("connectedAt":"{}","lastJobAt":null,"printers":1,"heldJobs":0}})",
                  since) +
          "\n");
  EXPECT_NE(statusOf(hub, h.Owner()).find(R"("thisDevice":false)"), std::string::npos);
  EXPECT_EQ(hub.Get(h.Owner(), "/hub/v1/printers/local").Body,
            R"({"printers":[{"name":"Mutfak","isDefault":true}]})"
            "\n");

  // The same test page through the agent: the job frame carries the very bytes.
  auto viaAgent = hub.Post(h.Owner(), "/hub/v1/printers/" + kitchenPrinter + "/test", "");
  ASSERT_EQ(viaAgent.Status, 200) << viaAgent.Body;
  const JobFrame job = jobFrame(agent->Next());
  EXPECT_EQ(job.Kind, "TEST");
  EXPECT_EQ(base64Decode(job.Data), direct[0]);
  ASSERT_TRUE(agent->Send(ackOf(job)));
  EXPECT_TRUE(awaitStatus(hub, h.Cashier(), R"("lastJobAt":")" + since)) << statusOf(hub, h.Cashier());

  // A second agent takes over; the first is closed with 4001.
  auto second = connectAgent(hub, h.Owner());
  ASSERT_TRUE(second);
  EXPECT_TRUE(agent->Next().IsClose(4001, "replaced"));
  const std::string st = statusOf(hub, h.Owner());
  EXPECT_NE(st.find(R"("thisDevice":true)"), std::string::npos) << st;
  EXPECT_NE(st.find(R"("printers":0)"), std::string::npos) << st;
  ASSERT_TRUE(second->Send(R"({"type":"ping"})"));
  EXPECT_EQ(second->Next().Data, R"({"type":"pong"})");
}

TEST(PrintAgentEndpoint, HostedHubReleasesHeldJobsWhenAnAgentAttaches) {
  PosHub hub(PosSetup{.Bridge = true, .Hosted = true});
  hub.Start();
  EngineHarness& h = hub.H();
  auto r = hub.Post(h.Owner(), "/hub/v1/printers/" + std::string(sample::kPrinterTill) + "/test", "");
  ASSERT_EQ(r.Status, 200) << r.Body;
  const auto limit = std::chrono::steady_clock::now() + printing::testing::kWaitLimit;
  while (hub.Print()->HeldJobs().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_NE(statusOf(hub, h.Owner()).find(R"("hosted":true,"connected":false)"), std::string::npos);
  EXPECT_NE(statusOf(hub, h.Owner()).find(R"("heldJobs":1)"), std::string::npos);

  auto agent = connectAgent(hub, h.Manager());
  ASSERT_TRUE(agent);
  const JobFrame job = jobFrame(agent->Next());
  EXPECT_EQ(job.Kind, "TEST");
  EXPECT_FALSE(job.Data.empty());
}

TEST(PrintAgentEndpoint, AnOversizedMessageEndsTheConnection) {
  PosHub hub(PosSetup{.Bridge = true});
  hub.Start();
  auto agent = connectAgent(hub, hub.H().Cashier());
  ASSERT_TRUE(agent);
  agent->Send(std::string(70000, 'x'));  // the hub may cut the connection while the message is on its way
  const WsFrame f = agent->Next();
  EXPECT_TRUE(f.What == WsFrame::Kind::Close || f.What == WsFrame::Kind::Broken) << f.Data;
  EXPECT_TRUE(awaitStatus(hub, hub.H().Cashier(), R"("connected":false)"));
}

TEST(PrintAgentEndpoint, AnAgentThatSendsNothingIsDroppedAfterThePongWait) {
  PosHub hub(PosSetup{.Bridge = true, .PongWait = std::chrono::milliseconds(100)});
  hub.Start();
  auto agent = connectAgent(hub, hub.H().Cashier());
  ASSERT_TRUE(agent);
  // The agent reads nothing, so it answers no ping: the hub gives up on it.
  EXPECT_TRUE(awaitStatus(hub, hub.H().Cashier(), R"("connected":false)"));
}

TEST(PrintAgentEndpoint, ARevokedDeviceIsClosedAtTheNextPing) {
  PosHub hub(PosSetup{.Bridge = true, .PingInterval = std::chrono::milliseconds(50)});
  hub.Start();
  EngineHarness& h = hub.H();
  auto agent = connectAgent(hub, h.Cashier());
  ASSERT_TRUE(agent);
  hub.RevokeUser(h.Cashier().UserID);
  EXPECT_TRUE(agent->Next().IsClose(1008, "HUB_TOKEN_INVALID"));
}

}  // namespace
}  // namespace hub::lanapi
