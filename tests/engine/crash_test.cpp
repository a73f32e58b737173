// Crash safety of the engine: a child process executes commands in a loop on a real database file and reports
// each acknowledged result (command id, seq, op id) on a pipe only after Execute returned; the parent kills
// it with SIGKILL at random moments. After every kill the engine opens again and must replay every
// acknowledged command with its seq and op id, give the next command a seq above every stored one, hold live
// checks equal to the last stored after-state of each, and leave a file that SQLite finds sound.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "domain/ops.hpp"
#include "engine/engine.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/pipe_records.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::MakeActor;
namespace sample = hub::testing::sample;

constexpr int kRounds = 24;
constexpr int kMinRunMillis = 20;
constexpr int kMaxRunMillis = 250;
constexpr std::size_t kLinesPerCheck = 30;  // then the child opens another check

// One acknowledged command, as the child reports it: small enough for one atomic pipe write.
struct Ack {
  char CommandID[36];
  char OpID[36];
  int64_t Seq;
};
static_assert(sizeof(Ack) <= PIPE_BUF);

const domain::Actor& Waiter() {
  static const domain::Actor a =
      MakeActor(domain::kRoleWaiter, "f0000000-0000-4000-8000-000000000004", "Ayşe");
  return a;
}
const domain::Actor& Manager() {
  static const domain::Actor a =
      MakeActor(domain::kRoleManager, "f0000000-0000-4000-8000-000000000002", "Murat");
  return a;
}
const domain::Actor& ActorOf(std::string_view userID) {
  return userID == Waiter().UserID ? Waiter() : Manager();
}

base::Result<std::unique_ptr<Engine>> OpenEngine(const std::string& path, clock::Time at,
                                                 std::shared_ptr<clock::ManualClock>* manual = nullptr) {
  auto m = std::make_shared<clock::ManualClock>(at);
  if (manual) *manual = m;
  Options o;
  o.DBPath = path;
  o.Clock = clock::NewAdjustable(m);
  return Engine::Open(std::move(o));
}

// The child: commands until it is killed. Payloads are sent in the form the log stores them, so the parent
// can send each again from the log.
[[noreturn]] void commandForever(const std::string& path, clock::Time start, unsigned seed, int reportFd) {
  std::shared_ptr<clock::ManualClock> manual;
  auto opened = OpenEngine(path, start, &manual);
  if (!opened) _exit(2);
  Engine& e = **opened;
  std::mt19937 rng(seed);
  std::map<std::string, std::size_t> lines;  // the open checks and their line counts
  for (const auto& [id, c] : Probe::Snapshot(e).Checks) {
    if (c.IsOpen()) lines[id] = c.Snapshot()->Lines.size();
  }

  for (int n = 0;; ++n) {
    manual->Advance(1ms);
    const domain::Actor& actor = rng() % 4 == 0 ? Manager() : Waiter();
    domain::Command c;
    c.CommandID = ids::NewV7();
    std::string check;
    if (!lines.empty()) {
      auto it = lines.begin();
      std::advance(it, static_cast<long>(rng() % lines.size()));
      check = it->first;
    }
    const unsigned pick = rng() % 10;
    if (check.empty() || pick == 0 || lines[check] >= kLinesPerCheck) {
      check = ids::NewV7();
      c.Type = "CHECK_OPENED";
      c.Payload = json::RawJSON(fmt::format(
          R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":{}}})", check, rng() % 9));
    } else if (pick < 6) {
      const std::size_t count = 1 + rng() % 3;
      std::string items;
      for (std::size_t i = 0; i < count; ++i) {
        const bool kofte = rng() % 2 == 0;
        items +=
            fmt::format(R"({}{{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[{}],"course":1,)"
                        R"("hold":false}})",
                        i ? "," : "", ids::NewV7(), kofte ? sample::kKofte : sample::kAyran, 1 + rng() % 4,
                        kofte ? fmt::format("\"{}\"", sample::kOptionMedium) : "");
      }
      c.Type = "CHECK_LINES_ADDED";
      c.Payload = json::RawJSON(fmt::format(R"({{"checkId":"{}","lines":[{}]}})", check, items));
      lines[check] += count;
    } else {
      c.Type = "CHECK_DETAILS_UPDATED";
      c.Payload = json::RawJSON(
          fmt::format(R"({{"checkId":"{}","guestCount":{},"label":"Grup {}"}})", check, rng() % 9, n));
    }
    auto r = e.Execute(domain::Context{}, actor, c);
    if (!r) _exit(3);
    lines.try_emplace(check, 0);
    Ack ack{};
    std::memcpy(ack.CommandID, c.CommandID.data(), sizeof ack.CommandID);
    std::memcpy(ack.OpID, r->OpID.data(), sizeof ack.OpID);
    ack.Seq = r->Seq;
    if (write(reportFd, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) _exit(4);
  }
}

// The acknowledged command, sent again as the log stores it, is answered with its seq and op id.
void replayed(Engine& e, store::Connection& db, const Ack& a) {
  const std::string commandID(a.CommandID, sizeof a.CommandID);
  auto user = db.QueryText("SELECT user_id FROM commands WHERE command_id=?", commandID);
  auto op = db.QueryText("SELECT json FROM ops WHERE seq=?", a.Seq);
  ASSERT_OK(user);
  ASSERT_TRUE(*user) << "acknowledged command " << commandID << " is missing";
  ASSERT_OK(op);
  ASSERT_TRUE(*op) << "acknowledged seq " << a.Seq << " is missing";
  domain::Op stored;
  ASSERT_OK(json::DecodeLenient(**op, stored));
  ASSERT_EQ(stored.CommandID, commandID);
  domain::Command again{.CommandID = commandID, .Type = stored.Type, .Payload = stored.Payload};
  auto r = e.Execute(domain::Context{}, ActorOf(**user), again);
  ASSERT_OK(r);
  EXPECT_EQ(r->Seq, a.Seq);
  EXPECT_EQ(r->OpID, std::string(a.OpID, sizeof a.OpID));
}

TEST(EngineCrash, AcknowledgedCommandsSurviveSigkill) {
  EngineHarness h;
  h.Close();
  const std::string path = h.DBPath();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<Ack> acked;
  std::map<std::string, std::string> lastAfter;  // check id → its JSON in the newest operation naming it
  int64_t verifiedThrough = 0;                   // operations already folded into lastAfter
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const clock::Time start = EngineHarness::DefaultStart() + round * 1h;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      commandForever(path, start, seed + static_cast<unsigned>(round), fds[1]);
    }
    close(fds[1]);
    // The random moment counts from the first acknowledgement, so a slow start (a loaded machine, the
    // sanitizers) does not turn the round into a kill before any command.
    hub::testing::ReportingChild<Ack> child(pid, fds[0]);
    if (!child.AwaitFirst()) {
      ASSERT_TRUE(child.Kill());  // fails with its status when the child ended on its own
      FAIL() << "the child acknowledged nothing within " << hub::testing::kFirstRecordLimit.count() << " s";
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(kMinRunMillis + rng() % (kMaxRunMillis - kMinRunMillis)));
    ASSERT_TRUE(child.Kill());
    const std::vector<Ack>& got = child.Records();
    acked.insert(acked.end(), got.begin(), got.end());

    auto opened = OpenEngine(path, start + 30min);
    ASSERT_OK(opened);
    Engine& e = **opened;
    auto db = store::OpenCopy(path);
    ASSERT_OK(db);
    EXPECT_EQ(db->QueryText("PRAGMA integrity_check").value_or("failed"), "ok");
    const int64_t maxSeq = db->QueryInt64("SELECT MAX(seq) FROM ops").value_or(-1);
    EXPECT_EQ(db->QueryInt64("SELECT COUNT(*) FROM ops").value_or(-1), maxSeq) << "the log has a gap";

    // Every command acknowledged so far is stored under its seq and op id; those of this round, sent again as
    // the log holds them, are answered from their stored results (the earlier ones were after their own
    // round, and all are again at the end).
    for (const Ack& a : acked) {
      auto op = db->QueryText("SELECT op_id FROM ops WHERE seq=?", a.Seq);
      ASSERT_OK(op);
      ASSERT_EQ(op->value_or("missing"), std::string(a.OpID, sizeof a.OpID)) << "acknowledged seq " << a.Seq;
    }
    for (const Ack& a : got) replayed(e, *db, a);
    if (HasFatalFailure()) return;

    // The live checks are the last stored after-state of each.
    auto rows = db->Prepare("SELECT seq, json FROM ops WHERE seq > ? ORDER BY seq");
    ASSERT_OK(rows);
    ASSERT_OK(rows->Bind(1, verifiedThrough));
    while (rows->Step().value_or(false)) {
      domain::Op op;
      ASSERT_OK(json::DecodeLenient(rows->Text(1), op));
      for (const domain::Check& c : op.After.Checks) lastAfter[c.ID] = json::Write(c);
      verifiedThrough = rows->Int64(0);
    }
    std::vector<std::string> expectedIDs;
    for (const auto& [id, after] : lastAfter) {
      expectedIDs.push_back(id);
      auto live = e.Check(id);
      ASSERT_OK(live);
      EXPECT_EQ(json::Write(*live), after) << "check " << id;
    }
    EXPECT_EQ(Probe::LiveCheckIDs(e), expectedIDs);

    // The next command gets the next seq.
    if (!lastAfter.empty()) {
      auto next = e.Execute(domain::Context{}, Waiter(),
                            EngineHarness::MakeCommand("CHECK_DETAILS_UPDATED",
                                                       fmt::format(R"({{"checkId":"{}","guestCount":1}})",
                                                                   lastAfter.begin()->first)));
      ASSERT_OK(next);
      EXPECT_EQ(next->Seq, maxSeq + 1);
    }
    if (round == kRounds - 1) {
      for (const Ack& a : acked) replayed(e, *db, a);
    }
    ASSERT_OK(e.Close());
  }
  EXPECT_GE(acked.size(), static_cast<std::size_t>(kRounds)) << "the children acknowledged almost nothing";
}

}  // namespace
}  // namespace hub::engine
