// The promise a restaurant relies on: a command answered 200 survives a SIGKILL at any moment. Sixteen
// clients send commands over HTTP to the running program, which is killed at random moments and started
// again; after each kill the database passes integrity_check, its seqs run 1..N without a gap, every
// answered command's operation is there with its seq, and after the restart each one replays with the same
// seq and op id. Each round's random moment counts from its first answered command, so that a slow start (a
// loaded machine, the sanitizers) never turns a round into a kill before any command.
//
// CI kills it 10 times; HUB_SIGKILL_ROUNDS=100 (or more) runs the long form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "auth/auth.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"
#include "ids/ids.hpp"

namespace hub::app {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr int kMinRunMillis = 20;
constexpr int kMaxRunMillis = 400;
// Only a hung hub takes this long to listen or to answer its first command, never a loaded machine.
constexpr auto kFirstAnswerLimit = 120s;
constexpr auto kExitLimit = 60s;  // for the killed or stopped program to be reaped

struct Answered {
  std::string Body;  // the command as sent
  int64_t Seq = 0;
  std::string OpID;
};

std::string commandBody(const std::string& commandID) {
  return fmt::format(
      R"({{"commandId":"{}","type":"CHECK_OPENED","payload":{{"checkId":"{}","orderType":"TAKEAWAY","tableId":null,"guestCount":1,"label":null,"waiterUserId":null}}}})",
      commandID, ids::NewV7());
}

std::optional<std::pair<int64_t, std::string>> seqAndOp(const std::string& body) {
  static const std::regex re(R"re("seq":(\d+),"opId":"([0-9a-f-]+)")re");
  std::smatch m;
  if (!std::regex_search(body, m, re)) return std::nullopt;
  return std::pair{std::stoll(m[1]), m[2].str()};
}

// The database as the killed hub left it: integrity, the seq run, and the seq of each op id.
struct DBState {
  std::string Integrity;
  int64_t Count = 0, Min = 0, Max = 0;
  std::map<std::string, int64_t> SeqOf;
};

DBState readDB(const std::string& path) {
  DBState s;
  sqlite3* h = nullptr;
  sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);  // read-write: replays the WAL
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  each("PRAGMA integrity_check",
       [&](sqlite3_stmt* st) { s.Integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0)); });
  each("SELECT COUNT(*), COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM ops", [&](sqlite3_stmt* st) {
    s.Count = sqlite3_column_int64(st, 0);
    s.Min = sqlite3_column_int64(st, 1);
    s.Max = sqlite3_column_int64(st, 2);
  });
  each("SELECT op_id, seq FROM ops", [&](sqlite3_stmt* st) {
    s.SeqOf[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
  });
  sqlite3_close(h);
  return s;
}

int rounds() {
  const char* v = std::getenv("HUB_SIGKILL_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 10;
}

TEST(Killed, EveryAnsweredCommandSurvivesSIGKILLUnderLoad) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri");
  std::filesystem::create_directories(dir);
  const std::string token = auth::NewToken().value();
  testing::SeedReadyHub(dir + "/rir-odazazedov.db", token);
  const testing::HeaderList auth{{"Authorization", "Bearer " + token},
                                 {"X-Velisto-Device", std::string(testing::kDevice)},
                                 {"Content-Type", "application/json"}};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Answered> previous;  // answered in the round before, replayed after the restart
  int64_t answered = 0, replayed = 0, lastSeq = 0;
  const int n = rounds();
  for (int round = 0; round <= n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::HubProcess hub(HUB_PROGRAM, {"run", "--data-dir", dir, "--port", "0"},
                            {{"VELISTO_PIRSOL_TEST", "1"}});
    auto port = hub.AwaitListening(kFirstAnswerLimit);
    ASSERT_TRUE(port) << "round " << round << ": " << hub.Stderr();

    // The previous round's answers, replayed: the same seq and op id.
    for (const auto& a : previous) {
      testing::HttpClient c(*port);
      auto r = c.Send("POST", "/hub/v1/commands", auth, a.Body);
      ASSERT_EQ(r.Status, 200) << "round " << round << " replay: " << r.Body;
      auto got = seqAndOp(r.Body);
      ASSERT_TRUE(got) << r.Body;
      EXPECT_EQ(got->first, a.Seq) << a.Body;
      EXPECT_EQ(got->second, a.OpID) << a.Body;
      ++replayed;
    }
    previous.clear();
    if (round == n) {
      hub.Signal(SIGTERM);
      EXPECT_EQ(hub.Wait(kExitLimit), 0);
      break;
    }

    std::mutex mu;
    std::condition_variable answeredOne;
    std::vector<Answered> got;
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, p = *port] {
        std::optional<testing::HttpClient> conn;
        try {
          conn.emplace(p);
        } catch (const std::exception&) {
          return;  // killed before this client connected
        }
        auto& c = *conn;
        while (!killed) {
          const std::string body = commandBody(ids::NewV7());
          auto r = c.Send("POST", "/hub/v1/commands", auth, body);
          if (r.Status == 0) break;  // the hub is gone
          if (r.Status != 200) {
            ADD_FAILURE() << r.Status << " " << r.Body;
            break;
          }
          auto so = seqAndOp(r.Body);
          if (!so) {
            ADD_FAILURE() << r.Body;
            break;
          }
          std::lock_guard l(mu);
          got.push_back({body, so->first, so->second});
          answeredOne.notify_all();
        }
      });
    }
    bool started = false;
    {
      std::unique_lock l(mu);
      started = answeredOne.wait_for(l, kFirstAnswerLimit, [&] { return !got.empty(); });
    }
    if (started) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(kMinRunMillis, kMaxRunMillis)(rng)));
    }
    hub.Signal(SIGKILL);
    auto code = hub.Wait(kExitLimit);
    killed = true;
    for (auto& t : clients) t.join();
    ASSERT_TRUE(started) << "the hub answered no command within " << kFirstAnswerLimit.count()
                         << " s: " << hub.Stderr();
    ASSERT_EQ(code, 128 + SIGKILL);

    DBState db = readDB(dir + "/rir-odazazedov.db");
    ASSERT_EQ(db.Integrity, "ok") << "round " << round;
    EXPECT_EQ(db.Min, db.Count ? 1 : 0) << "round " << round;
    EXPECT_EQ(db.Max, db.Count) << "round " << round << ": seqs run 1..N without a gap";
    EXPECT_GE(db.Max, lastSeq) << "round " << round << ": nothing committed is lost";
    lastSeq = db.Max;
    for (const auto& a : got) {
      auto it = db.SeqOf.find(a.OpID);
      ASSERT_NE(it, db.SeqOf.end()) << "round " << round << ": an answered command is missing: " << a.Body;
      EXPECT_EQ(it->second, a.Seq);
    }
    answered += int64_t(got.size());
    previous = std::move(got);
  }
  std::printf("SIGKILL: %d kills, %lld commands answered 200, %lld replayed, last seq %lld\n", n,
              static_cast<long long>(answered), static_cast<long long>(replayed),
              static_cast<long long>(lastSeq));
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace hub::app
