// The print agent's whole road through the built program, as an agent uses it: the refusals of its socket,
// the hello frame, a kitchen ticket that arrives as a job frame and is acknowledged, the status that shows the
// connection, and on a hosted hub a ticket held while no agent is there and released when one connects.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth.hpp"
#include "domain/instant.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"
#include "hubtest/ws_client.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::app::print_agent_road {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace sample = testing::sample;

const std::string kProgram = HUB_PROGRAM;
const std::map<std::string, std::string> kTestEnv{{"VELISTO_PIRSOL_TEST", "1"}};
constexpr auto kEventCap = 20s;  // how long a test waits for what the hub does on its own threads

constexpr std::string_view kOwnerUser = "f0000000-0000-4000-8000-000000000001";
constexpr std::string_view kWaiterUser = "f0000000-0000-4000-8000-000000000004";
constexpr std::string_view kOwnerDevice = "0190f1a2-0000-7000-8000-0000000000a1";
constexpr std::string_view kWaiterDevice = "0190f1a2-0000-7000-8000-0000000000a2";
constexpr std::string_view kHello = R"({"type":"hello","protocol":1,"ackTimeoutMs":30000})";

// A paired device of the sample restaurant and its token.
struct Paired {
  std::string Token, DeviceID;
  testing::HeaderList Headers() const {
    return {{"Authorization", "Bearer " + Token}, {"X-Velisto-Device", DeviceID}};
  }
  std::string Query() const { return "token=" + Token + "&device=" + DeviceID; }
};

// A READY hub of the sample restaurant with an owner's and a waiter's device, written before the first start;
// extra meta values go into the same transaction.
struct SeededHub {
  Paired Owner, Waiter;
};
SeededHub seedHub(const std::string& path, std::string_view hubID,
                  const std::map<std::string, std::string>& extraMeta = {}) {
  testing::SeedReady(path, hubID, testing::SampleMaster());
  SeededHub out{{auth::NewToken().value(), std::string(kOwnerDevice)},
                {auth::NewToken().value(), std::string(kWaiterDevice)}};
  const std::string now = domain::FormatInstant(std::chrono::system_clock::now());
  auto device = [&](std::string id, std::string_view user, const Paired& p) {
    domain::Device d;
    d.ID = std::move(id);
    d.DeviceID = p.DeviceID;
    d.UserID = std::string(user);
    d.TokenHash = auth::HashToken(p.Token);
    d.DeviceName = "Cihaz";
    d.Platform = "web";
    d.CreatedAt = now;
    d.LastSeenAt = now;
    return d;
  };
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto tx = (*db)->Begin();
  bool ok = tx && tx->InsertDevice(device("row-owner", kOwnerUser, out.Owner)) &&
            tx->InsertDevice(device("row-waiter", kWaiterUser, out.Waiter));
  for (const auto& [key, value] : extraMeta) ok = ok && tx->SetMeta(key, value);
  if (!ok || !tx->Commit()) throw std::runtime_error("seed of the devices failed");
  (void)(*db)->Close();
  return out;
}

json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return json::Value{};
  return std::move(*v);
}

// A boolean member; none when it is missing or not a boolean.
std::optional<bool> flagAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  if (m == nullptr || m->type != json::Value::Type::Bool) return std::nullopt;
  return m->boolean;
}

std::string textAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m == nullptr ? std::string("<none>") : m->IsNull() ? std::string("null") : m->text;
}

// Asks until the answer's body satisfies the check; the last body when the cap passed first.
std::optional<std::string> awaitBody(testing::HttpClient& http, std::string_view target,
                                     const testing::HeaderList& headers,
                                     const std::function<bool(const std::string&)>& check,
                                     std::string* last = nullptr) {
  const auto until = std::chrono::steady_clock::now() + kEventCap;
  for (;;) {
    auto a = http.Send("GET", target, headers);
    if (last) *last = a.Body;
    if (a.Status == 200 && check(a.Body)) return a.Body;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// Opens a takeaway check with a köfte and fires it: one kitchen ticket for the kitchen printer.
void fireKitchenTicket(testing::HttpClient& http, const Paired& by) {
  const std::string check = "0190f1a2-2222-7000-8000-000000000001";
  auto send = [&](std::string_view commandID, std::string_view type, const std::string& payload) {
    auto a = http.Send("POST", "/hub/v1/commands", by.Headers(),
                       fmt::format(R"({{"commandId":"{}","type":"{}","payload":{}}})", commandID, type, payload));
    ASSERT_EQ(a.Status, 200) << type << ": " << a.Body;
  };
  send("0190f1a2-1111-7000-8000-000000000001", "CHECK_OPENED",
       fmt::format(R"({{"checkId":"{}","orderType":"TAKEAWAY","tableId":null,"guestCount":1,"label":null,)"
                   R"("waiterUserId":null}})",
                   check));
  send("0190f1a2-1111-7000-8000-000000000002", "CHECK_LINES_ADDED",
       testing::EngineHarness::LinesJSON(check, {{sample::kKofte, 1, {sample::kOptionMedium}}}));
  send("0190f1a2-1111-7000-8000-000000000003", "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", check));
}

// The socket's refusals, by a permitted and an unpermitted device, before any agent connects.
void expectRefusals(testing::HttpClient& http, const SeededHub& hub) {
  auto none = http.Send("GET", "/hub/v1/print-agent");
  EXPECT_EQ(none.Status, 401) << none.Body;
  EXPECT_THAT(none.Body, HasSubstr(R"("code":"HUB_TOKEN_INVALID")"));
  auto waiter = http.Send("GET", "/hub/v1/print-agent?" + hub.Waiter.Query());
  EXPECT_EQ(waiter.Status, 403) << waiter.Body;
  EXPECT_THAT(waiter.Body, HasSubstr(R"("code":"POS_PERMISSION_REQUIRED")"));
  auto plain = http.Send("GET", "/hub/v1/print-agent", hub.Owner.Headers());
  EXPECT_EQ(plain.Status, 400) << plain.Body;
  EXPECT_THAT(plain.Body, HasSubstr(R"("code":"COMMAND_INVALID")"));
  EXPECT_THAT(plain.Body, HasSubstr("WebSocket bağlantısı bekleniyor."));
}

// Reads the job frame of the kitchen ticket, checks it and acknowledges it as printed; its job id.
std::string takeKitchenJob(testing::WsClient& agent) {
  auto f = agent.Next(kEventCap);
  EXPECT_EQ(f.What, testing::WsFrame::Kind::Text) << f.Error << " " << f.Code << " " << f.Reason;
  const json::Value job = parsed(f.Data);
  EXPECT_EQ(textAt(job, "type"), "job") << f.Data;
  EXPECT_EQ(textAt(job, "kind"), "KITCHEN") << f.Data;
  EXPECT_EQ(textAt(job, "attempt"), "1") << f.Data;
  EXPECT_THAT(f.Data, HasSubstr(fmt::format(
                          R"("printer":{{"id":"{}","name":"Mutfak yazıcısı","connection":{{"kind":"NETWORK",)"
                          R"("host":"127.0.0.1","port":9100}}}})",
                          sample::kPrinterKitchen)));
  EXPECT_GT(textAt(job, "data").size(), 100u) << "the rendered ticket, in Base64";
  const std::string id = textAt(job, "jobId");
  EXPECT_TRUE(agent.Send(fmt::format(R"({{"type":"ack","jobId":"{}","attempt":1,"started":true,"error":null}})",
                                     id)));
  return id;
}

// The agent's road on a running hub; hosted: the ticket is fired before the agent connects.
void agentRoad(uint16_t port, const SeededHub& hub, bool hosted) {
  testing::HttpClient http(port);
  expectRefusals(http, hub);
  auto before = http.Send("GET", "/hub/v1/print-agent/status", hub.Owner.Headers());
  EXPECT_EQ(before.Status, 200) << before.Body;
  EXPECT_EQ(before.Body, fmt::format(R"({{"available":true,"wanted":true,"hosted":{},"connected":false,)"
                                     R"("thisDevice":false,"connectedAt":null,"lastJobAt":null,"printers":0,)"
                                     R"("heldJobs":0}})"
                                     "\n",
                                     hosted));

  if (hosted) {
    fireKitchenTicket(http, hub.Owner);
    std::string last;
    EXPECT_TRUE(awaitBody(
        http, "/hub/v1/print-agent/status", hub.Owner.Headers(),
        [](const std::string& b) { return b.find(R"("heldJobs":1)") != std::string::npos; }, &last))
        << "the ticket is held while no agent is there: " << last;
    auto jobs = http.Send("GET", "/hub/v1/print-jobs", hub.Owner.Headers());
    EXPECT_THAT(jobs.Body, HasSubstr(R"("status":"PENDING")")) << jobs.Body;
    EXPECT_THAT(jobs.Body, HasSubstr(R"("lastError":"Yazıcı köprüsü bağlı değil.")")) << jobs.Body;
  }

  auto agent = testing::WsClient::Connect(port, "/hub/v1/print-agent?" + hub.Owner.Query());
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)->Next(kEventCap).Data, kHello);
  if (!hosted) fireKitchenTicket(http, hub.Owner);
  const std::string jobID = takeKitchenJob(**agent);

  std::string last;
  EXPECT_TRUE(awaitBody(
      http, "/hub/v1/print-jobs", hub.Owner.Headers(),
      [&](const std::string& b) {
        return b.find(fmt::format(R"("id":"{}")", jobID)) != std::string::npos &&
               b.find(R"("status":"DONE")") != std::string::npos;
      },
      &last))
      << "the acknowledged ticket is done: " << last;
  auto status = http.Send("GET", "/hub/v1/print-agent/status", hub.Owner.Headers());
  const json::Value st = parsed(status.Body);
  EXPECT_EQ(flagAt(st, "connected"), true) << status.Body;
  EXPECT_EQ(flagAt(st, "thisDevice"), true) << status.Body;
  EXPECT_NE(textAt(st, "connectedAt"), "null") << status.Body;
  EXPECT_NE(textAt(st, "lastJobAt"), "null") << status.Body;
  EXPECT_EQ(textAt(st, "heldJobs"), "0") << status.Body;
  EXPECT_EQ(flagAt(st, "hosted"), hosted) << status.Body;
  (*agent)->Close();  // an agent's socket counts as a request in progress at the stop
}

// A data folder whose settings want a print agent, with a seeded hub.
SeededHub seedAgentFolder(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/rir-odazazedov.json") << R"({"printAgent": true})";
  return seedHub(dir + "/rir-odazazedov.db", sample::kHub);
}

// A LAN hub started on such a folder.
struct LanHub {
  explicit LanHub(const std::map<std::string, std::string>& env = kTestEnv)
      : hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, env) {}

  // Connects the owner's print agent and event stream, and reads the hello of each.
  void connectBoth() {
    auto a = testing::WsClient::Connect(*port, "/hub/v1/print-agent?" + seeded.Owner.Query());
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)->Next(kEventCap).Data, kHello);
    auto e = testing::WsClient::Connect(*port, "/hub/v1/events?" + seeded.Owner.Query());
    ASSERT_TRUE(e) << e.error();
    EXPECT_THAT((*e)->Next(kEventCap).Data, HasSubstr(R"("type":"hello")"));
    agent = std::move(*a);
    events = std::move(*e);
  }

  testing::TempDir tmp;
  const std::string dir = tmp.file("veri");
  const SeededHub seeded = seedAgentFolder(dir);
  testing::HubProcess hub;
  const std::optional<uint16_t> port = hub.AwaitListening();
  std::unique_ptr<testing::WsClient> agent, events;
};

TEST(ProgramPrintAgent, ALanHubThatWantsAnAgentPrintsAKitchenTicketThroughIt) {
  LanHub h;
  ASSERT_TRUE(h.port) << h.hub.Stderr();

  agentRoad(*h.port, h.seeded, false);
  h.hub.Signal(SIGTERM);
  EXPECT_EQ(h.hub.Wait(25s), 0) << h.hub.Stderr();
}

// A socket that has closed is no request in progress: the agent's and an event stream's, each closed with
// 1000 before the stop, leave nothing for the stop to wait for.
TEST(ProgramPrintAgent, AnAgentThatHasLeftDoesNotHoldUpTheStop) {
  LanHub h;
  ASSERT_TRUE(h.port) << h.hub.Stderr();
  ASSERT_NO_FATAL_FAILURE(h.connectBoth());

  h.agent->Close();
  h.events->Close();
  testing::HttpClient http(*h.port);
  std::string last;
  EXPECT_TRUE(awaitBody(
      http, "/hub/v1/print-agent/status", h.seeded.Owner.Headers(),
      [](const std::string& b) { return b.find(R"("connected":false)") != std::string::npos; }, &last))
      << "the hub saw the agent leave: " << last;

  h.hub.Signal(SIGINT);
  EXPECT_EQ(h.hub.Wait(testing::kProgramEventLimit), 0) << h.hub.Stderr();
  EXPECT_THAT(h.hub.Stderr(), HasSubstr("INFO ana bilgisayar durdu\n"));
  EXPECT_THAT(h.hub.Stderr(), Not(HasSubstr("kapanış: bazı istekler hâlâ sürüyor")))
      << "the closed sockets still counted as requests in progress";
}

// The device is authenticated again every 20 ms, so rechecks fall in the second after the stop has closed the
// engine and before it closes the connections: a device the stop met is still paired, and hearing 1008 would
// make it pair again. The agent's socket ends as the stop ends it (cut with the transport), the event stream
// as the engine's close ends it (1000), and the closed engine is no failure to log.
TEST(ProgramPrintAgent, AStopThatMeetsTheRecheckTellsNoDeviceToPairAgain) {
  auto env = kTestEnv;
  env.emplace("VELISTO_PIRSOL_PING_INTERVAL_MS", "20");
  LanHub h(env);
  ASSERT_TRUE(h.port) << h.hub.Stderr();
  ASSERT_NO_FATAL_FAILURE(h.connectBoth());

  // Both read on as their devices do, so that a close frame is answered and seen.
  auto end = [](testing::WsClient& ws) {
    return std::async(std::launch::async, [&ws] {
      testing::WsFrame f;
      do f = ws.Next(testing::kProgramEventLimit);
      while (f.What == testing::WsFrame::Kind::Text);
      return f;
    });
  };
  auto agentEnded = end(*h.agent), streamEnded = end(*h.events);
  h.hub.Signal(SIGINT);
  const testing::WsFrame agentEnd = agentEnded.get(), streamEnd = streamEnded.get();
  EXPECT_EQ(agentEnd.What, testing::WsFrame::Kind::Broken)
      << "the agent's end: " << int(agentEnd.What) << " " << agentEnd.Code << " " << agentEnd.Reason;
  EXPECT_TRUE(streamEnd.IsClose(1000, ""))
      << "the stream's end: " << int(streamEnd.What) << " " << streamEnd.Code << " " << streamEnd.Reason;
  EXPECT_EQ(h.hub.Wait(testing::kProgramEventLimit), 0) << h.hub.Stderr();
  EXPECT_THAT(h.hub.Stderr(), HasSubstr("INFO ana bilgisayar durdu\n"));
  EXPECT_THAT(h.hub.Stderr(), Not(HasSubstr("ERROR"))) << "the engine the stop closed is no failure";
}

TEST(ProgramPrintAgent, AHostedHubHoldsAKitchenTicketUntilAnAgentConnects) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  cloud.SetMaster(testing::SampleMaster());
  const std::string secret = "bulut-sirri-0123456789";
  const testing::CloudHub registered = cloud.Register(secret);
  const std::string dir = tmp.file("bulut");
  std::filesystem::create_directories(dir);
  const SeededHub seeded = seedHub(dir + "/rir-odazazedov.db", registered.ID,
                                   {{"hubSecret", secret}, {"hubEpoch", std::to_string(registered.Epoch)}});
  testing::HubProcess hub(kProgram,
                          {"run", "--hosted", "--data-dir", dir, "--port", "0", "--public-url",
                           "https://salon.example/s/1", "--cloud-url", cloud.BaseURL()},
                          kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();

  agentRoad(*port, seeded, true);
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(25s), 0) << hub.Stderr();
}

}  // namespace
}  // namespace hub::app::print_agent_road
