// Crash safety of the push: a child process runs the real engine and the sync service, making commands while
// the service pushes them to the fake cloud in this process; the parent kills it with SIGKILL at random
// moments. After every kill the cloud's log must be a prefix of the hub's log, operation for operation (none
// lost, none sent twice under another id), the hub's acknowledged mark never beyond what the cloud holds, and
// no reclaim; at the end a service in this process brings the two logs level.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "engine/engine.hpp"
#include "hubtest/pipe_records.hpp"
#include "ids/ids.hpp"
#include "store/db.hpp"
#include "sync_fixture.hpp"

namespace hub::testing {
namespace {

constexpr int kRounds = 20;
constexpr int kMinRunMillis = 5;
constexpr int kMaxRunMillis = 200;
constexpr int kUpdatesPerCheck = 20;
constexpr auto kFirstPushLimit = 120s;  // only a hung child takes this long to its first push

const domain::Actor& Waiter() {
  static const domain::Actor a =
      MakeActor(domain::kRoleWaiter, "f0000000-0000-4000-8000-000000000004", "Ayşe");
  return a;
}

struct Hub {
  std::unique_ptr<engine::Engine> Engine;
  std::shared_ptr<clock::ManualClock> Clock;
  std::unique_ptr<cloud::Client> Client;
  std::unique_ptr<sync::ClientCloud> Port;
  std::unique_ptr<sync::Syncer> Syncer;
};

// The engine on the file and a service pushing to the cloud with short real waits.
base::Result<Hub> OpenHub(const std::string& path, const std::string& dataDir, clock::Time at,
                          const std::string& baseURL, const std::string& hubID) {
  Hub hub;
  hub.Clock = std::make_shared<clock::ManualClock>(at);
  engine::Options eo;
  eo.DBPath = path;
  eo.Clock = clock::NewAdjustable(hub.Clock);
  hub.Engine = TRY(engine::Engine::Open(std::move(eo)));
  hub.Client = TRY(cloud::Client::New(
      {.BaseURL = baseURL, .Credentials = [hubID] {
         return base::Result<cloud::HubCredentials>(cloud::HubCredentials{hubID, std::string(kSyncSecret)});
       }}));
  hub.Port = std::make_unique<sync::ClientCloud>(*hub.Client);
  hub.Syncer = std::make_unique<sync::Syncer>(sync::Options{
      .Engine = hub.Engine.get(),
      .Ledger = &hub.Engine->Ledger(),
      .Cloud = hub.Port.get(),
      .Sync = {.HeartbeatInterval = 50ms, .CloudOnlineWindow = 1s, .PushInterval = 2ms, .PullInterval = 1s},
      .DataDir = dataDir,
      .Addresses = [] { return std::vector<domain::LanAddress>{}; },
      .HostName = [] { return std::optional<std::string>{}; },
      .MaxOps = 5});
  return hub;
}

[[noreturn]] void commandAndSyncForever(const std::string& path, const std::string& dataDir, clock::Time at,
                                        const std::string& baseURL, const std::string& hubID) {
  auto opened = OpenHub(path, dataDir, at, baseURL, hubID);
  if (!opened) _exit(2);
  Hub& hub = *opened;
  std::jthread run([&](std::stop_token stop) { hub.Syncer->Run(stop); });
  std::string check;
  for (int n = 0;; ++n) {
    hub.Clock->Advance(1ms);
    domain::Command c{.CommandID = ids::NewV7()};
    if (n % kUpdatesPerCheck == 0) {
      check = ids::NewV7();
      c.Type = "CHECK_OPENED";
      c.Payload = json::RawJSON(
          fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check));
    } else {
      c.Type = "CHECK_DETAILS_UPDATED";
      c.Payload = json::RawJSON(fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, n % 9 + 1));
    }
    if (!hub.Engine->Execute(domain::Context{}, Waiter(), c)) _exit(3);
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string> StoredOps(const std::string& path) {
  std::vector<std::string> out;
  auto db = store::OpenCopy(path);
  EXPECT_TRUE(db);
  if (!db) return out;
  EXPECT_EQ(db->QueryText("PRAGMA integrity_check").value_or(std::nullopt).value_or("failed"), "ok");
  auto rows = db->Prepare("SELECT json FROM ops ORDER BY seq");
  EXPECT_TRUE(rows);
  while (rows && rows->Step().value_or(false)) out.push_back(std::string(rows->Text(0)));
  return out;
}

std::optional<std::string> StoredMeta(const std::string& path, std::string_view key) {
  auto db = store::OpenCopy(path);
  if (!db) return std::nullopt;
  return db->QueryText("SELECT value FROM meta WHERE key=?", key).value_or(std::nullopt);
}

void ExpectNoReclaim(const std::string& path, const std::string& dataDir) {
  EXPECT_NE(StoredMeta(path, "state"), "UNREGISTERED");
  EXPECT_FALSE(StoredMeta(path, "restoreNeedsReclaim"));
  for (const auto& e : std::filesystem::directory_iterator(dataDir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orphaned-ops-")) << e.path();
  }
}

TEST(SyncCrash, CloudAndHubLogsAgreeAfterEverySigkill) {
  FakeCloud cloud;
  const CloudHub cloudHub = cloud.Register(kSyncSecret);
  cloud.SetMaster(SampleMaster());
  EngineHarness h;
  h.Close();
  const std::string path = h.DBPath();
  const std::string dataDir = std::filesystem::path(path).parent_path().string();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const clock::Time at = EngineHarness::DefaultStart() + round * 1h;
    const std::size_t pushesBefore = cloud.Requests("/pos/hub/push").size();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) commandAndSyncForever(path, dataDir, at, cloud.BaseURL(), cloudHub.ID);
    // The random moment counts from the round's first push, so a slow start does not end the round early.
    const bool pushed = cloud.WaitForRequests("/pos/hub/push", pushesBefore + 1, kFirstPushLimit);
    if (pushed)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(kMinRunMillis + rng() % (kMaxRunMillis - kMinRunMillis)));
    ASSERT_TRUE(hub::testing::KillChild(pid));
    ASSERT_TRUE(pushed) << "the child pushed nothing within " << kFirstPushLimit.count() << " s";

    const std::vector<std::string> hubLog = StoredOps(path);
    const std::vector<std::string> cloudLog = cloud.Log(cloudHub.ID);
    ASSERT_LE(cloudLog.size(), hubLog.size()) << "the cloud holds operations the hub lost";
    for (std::size_t i = 0; i < cloudLog.size(); ++i) ASSERT_EQ(cloudLog[i], hubLog[i]) << "seq " << i + 1;
    EXPECT_LE(std::stoll(StoredMeta(path, "pushedThroughSeq").value_or("0")),
              static_cast<int64_t>(cloudLog.size()))
        << "the hub marked operations the cloud does not hold";
    ExpectNoReclaim(path, dataDir);
  }

  // A last service, in this process, brings the logs level.
  auto opened =
      OpenHub(path, dataDir, EngineHarness::DefaultStart() + kRounds * 1h, cloud.BaseURL(), cloudHub.ID);
  ASSERT_OK(opened);
  {
    std::jthread run([&](std::stop_token stop) { opened->Syncer->Run(stop); });
    EXPECT_TRUE(Eventually([&] { return opened->Engine->SyncInfo().PendingOps == 0; }));
  }
  EXPECT_EQ(opened->Engine->Identity().State, "READY");
  ASSERT_OK(opened->Engine->Close());
  EXPECT_EQ(cloud.Log(cloudHub.ID), StoredOps(path));
  EXPECT_GE(cloud.Log(cloudHub.ID).size(), static_cast<std::size_t>(kRounds))
      << "the children made almost nothing";
  ExpectNoReclaim(path, dataDir);
}

}  // namespace
}  // namespace hub::testing
