// The end of Run while a background loop is stuck where the stop does not reach it: the loop is left behind,
// and until it ends nothing it uses is freed and the data folder stays locked, so no second hub can start
// beside what the first still writes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "cloud/transport.hpp"
#include "hubtest/gate.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"
#include "service/lock.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::app {
namespace {

using namespace std::chrono_literals;
using hub::testing::Gate;

constexpr auto kEventCap = 20s;

// A cloud whose master pull does not answer until the test lets it, whatever the caller's stop says; every
// other call finds it unreachable at once.
class StuckPull final : public cloud::Transport {
 public:
  cloud::TransportResult RoundTrip(const domain::Context&, const cloud::HTTPRequest& r, std::size_t) override {
    if (r.URL.find("/pos/hub/master") != std::string::npos) {
      entered.CountDown();
      release.Wait();
    }
    return std::unexpected(cloud::TransportFailure{cloud::TransportFailure::Stage::Send, "bağlantı yok"});
  }
  void CloseIdle() override {}

  Gate entered, release;
};

// A READY hub with a cloud credential, so that its sync loop starts at once.
void seedClaimedHub(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/rir-odazazedov.db";
  testing::SeedReady(path, testing::kHub, testing::OwnerRestaurant());
  auto db = store::DB::Open(path);
  ASSERT_TRUE(db) << db.error().text();
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx && tx->SetMeta("hubSecret", "gizli-0123456789") && tx->Commit());
  ASSERT_TRUE((*db)->Close());
}

bool locked(const std::string& dir) {
  auto lock = service::AcquireLock(dir);
  return !lock && lock.error().is(service::ErrAlreadyRunning);
}

TEST(Shutdown, ALoopLeftBehindKeepsTheDataFolderLockedUntilItEnds) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri");
  seedClaimedHub(dir);
  auto cloud = std::make_shared<StuckPull>();
  std::stop_source stop;
  std::optional<base::Result<void>> result;
  std::thread run([&] {
    result = app::Run(stop.get_token(),
                      RunOptions{.DataDir = dir,
                            .Port = 0,
                            .CloudURL = "http://127.0.0.1:9/v1",
                            .Getenv = [](std::string_view) { return std::string(); },
                            .Drain = 1s,
                            .InflightWait = 1s,
                            .LoopWait = 100ms,
                            .CloudTransport = cloud});
  });
  ASSERT_TRUE(cloud->entered.WaitFor(kEventCap)) << "the sync loop never pulled";
  const int before = LoopsLeftBehind();
  stop.request_stop();
  run.join();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().text() : "no result");
  EXPECT_GT(LoopsLeftBehind(), before) << "the stuck sync loop outlived its wait";
  EXPECT_TRUE(locked(dir)) << "a loop of the stopped hub still runs: the folder must stay locked";

  // The loop goes on with what it holds: the engine (closed by now), the cloud client, the authentication
  // service after a pull; then it ends and lets the lock go.
  cloud->release.CountDown();
  const auto until = std::chrono::steady_clock::now() + kEventCap;
  while (locked(dir) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(locked(dir)) << "the lock goes with the last loop";
  const std::string log = testing::ReadAll(dir + "/logs/rir-odazazedov.log");
  EXPECT_THAT(log, ::testing::HasSubstr("WARN kapanış: arka plan döngüleri zamanında durmadı\n"));
  EXPECT_THAT(log, ::testing::HasSubstr("INFO ana bilgisayar durdu\n"));
}

}  // namespace
}  // namespace hub::app
