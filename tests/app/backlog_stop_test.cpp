// The stop of the built program while its push catches up a backlog of 200,000 operations and event streams
// replay the log's end beside it: every wait of the stop ends within its bound (the drain, then the requests
// and the loops, each of which logs when it runs out), and the write-ahead log is folded into the database
// file when the program ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"
#include "hubtest/ws_client.hpp"

namespace hub::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr int64_t kBacklog = 200'000;
constexpr int kReplayers = 16;  // four times the read-only connections
constexpr int64_t kReplayBack = 4000;  // within the 5,000 operations a stream may replay
constexpr int kPushesFirst = 5;        // the push is under way before the stop

const std::string kBuiltHub = HUB_PROGRAM;
const std::map<std::string, std::string> kTestModeOn{{"VELISTO_PIRSOL_TEST", "1"}};

// kBacklog operations in the log of a READY hub, none of them pushed yet.
void seedBacklog(const std::string& db) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h,
                               "INSERT INTO ops (seq,op_id,type,created_at,json,pushed) "
                               "VALUES (?,?,'CHECK_OPENED','2026-12-15T09:00:00.000Z',?,0)",
                               -1, &st, nullptr),
            SQLITE_OK);
  for (int64_t seq = 1; seq <= kBacklog; ++seq) {
    const std::string id = fmt::format("0190f1a2-0000-7000-8000-{:012d}", seq);
    const std::string json = fmt::format(
        R"({{"opId":"{}","type":"CHECK_OPENED","schemaVersion":1,"restaurantId":"{}","hubId":"{}",)"
        R"("hubEpoch":1,"seq":{},"commandId":null,"createdAt":"2026-12-15T09:00:00.000Z",)"
        R"("actorUserId":"{}","deviceId":"{}","businessDate":"2026-12-15","payload":{{}},"after":{{}}}})",
        id, testing::kRestaurant, testing::kHub, seq, testing::kOwner, testing::kDevice);
    sqlite3_bind_int64(st, 1, seq);
    sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, json.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO meta (key,value) VALUES ('lastSeq','200000') "
                         "ON CONFLICT(key) DO UPDATE SET value=excluded.value; COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
}

TEST(BacklogStop, TheStopKeepsItsBoundsAndFoldsTheLogWhileThePushCatchesUp) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  const std::string dir = tmp.file("veri");
  std::filesystem::create_directories(dir);
  const std::string db = dir + "/rir-odazazedov.db";
  const std::string token = auth::NewToken().value();
  testing::SeedReadyHub(db, token);
  const std::string secret = auth::NewToken().value();
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    const std::string sql = "INSERT INTO meta (key,value) VALUES ('hubSecret','" + secret + "')";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }
  ASSERT_EQ(cloud.Register(secret, "kurulum-test", testing::kHub).Epoch, 1);
  ASSERT_NO_FATAL_FAILURE(seedBacklog(db));

  testing::HubProcess hub(
      kBuiltHub, {"run", "--data-dir", dir, "--port", "0", "--cloud-url", cloud.BaseURL()}, kTestModeOn);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  // Streams that replay the log's end again and again, so that reads of the log never pause beside the push.
  std::atomic<int64_t> replays{0};
  std::vector<std::jthread> replayers;
  for (int i = 0; i < kReplayers; ++i) {
    replayers.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        auto ws =
            testing::WsClient::Connect(*port, fmt::format("/hub/v1/events?token={}&device={}&after=1.{}",
                                                          token, testing::kDevice, kBacklog - kReplayBack));
        if (!ws) return;  // the hub has stopped listening
        ++replays;
        for (;;) {
          const testing::WsFrame f = (*ws)->Next(testing::kProgramEventLimit);
          if (f.What != testing::WsFrame::Kind::Text ||
              f.Data.find(fmt::format(R"("seq":{})", kBacklog)) != std::string::npos)
            break;
        }
      }
    });
  }
  ASSERT_TRUE(cloud.WaitForRequests("/pos/hub/push", kPushesFirst, testing::kProgramEventLimit))
      << hub.Stderr();

  hub.Signal(SIGTERM);
  ASSERT_TRUE(hub.Wait(testing::kProgramEventLimit)) << "the stop's waits are bounded";
  for (auto& r : replayers) r.request_stop();
  replayers.clear();
  EXPECT_GT(replays.load(), 0) << "no stream replayed beside the push: the stop met no reads";
  EXPECT_LT(static_cast<int64_t>(cloud.Log(testing::kHub).size()), kBacklog)
      << "the push had caught up before the stop: it met no backlog";
  const std::string lines = testing::ReadAll(dir + "/logs/rir-odazazedov.log");
  EXPECT_THAT(lines, Not(HasSubstr("kapanış: "))) << "a wait of the stop ran out";
  EXPECT_THAT(lines, HasSubstr("INFO ana bilgisayar durdu\n"));
  std::error_code ec;
  const auto logSize = std::filesystem::file_size(db + "-wal", ec);
  EXPECT_TRUE(ec || logSize == 0) << "the write-ahead log was left beside the file: " << logSize << " bytes";
}

}  // namespace
}  // namespace hub::app
