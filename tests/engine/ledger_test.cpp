// The sync ledger: the pushed-through mark and the acknowledged pair (the seq and the id of the operation at
// it) are written together, so after a power cut at any step they name one acknowledgement: the mark and the
// pair's seq agree, and the id is the one of the operation at that seq.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "json/json.hpp"
#include "store/test_vfs.hpp"

namespace hub::engine {
namespace {

using hub::store::testing::PowerCut;
using hub::testing::EngineHarness;

constexpr int64_t kOps = 40;
constexpr int kPowerCuts = 30;
// An acknowledgement takes some ten to twenty steps (the marks of the log, the meta rows, one sync); a round
// ends within about thirty of them.
constexpr std::uint64_t kMaxSteps = 400;
constexpr int kAcksWithoutCut = 100'000;  // the power never went: the harness is broken

std::string opIDAt(Engine& e, int64_t seq) {
  auto batch = e.PendingOps(seq - 1, 1, 0);
  if (!batch || batch->Ops.empty()) return "<no operation>";
  auto v = json::Parse(batch->Ops.front().Bytes);
  return v && v->Find("opId") ? v->Find("opId")->text : "<unreadable>";
}

TEST(SyncLedger, AnAcknowledgementStoresTheMarkAndThePairTogether) {
  EngineHarness h;
  for (int i = 0; i < 3; ++i) h.OpenCheck(h.Waiter());
  domain::SyncLedger& ledger = h.E().Ledger();
  EXPECT_EQ(ledger.LastAck().value(), domain::CloudAck{}) << "nothing acknowledged yet";

  ASSERT_OK(ledger.Acknowledge(3, opIDAt(h.E(), 3)));
  EXPECT_EQ(h.E().PushedThrough(), 3);
  EXPECT_EQ(ledger.LastAck().value(), (domain::CloudAck{3, opIDAt(h.E(), 3)}));
  EXPECT_EQ(h.Meta("lastCloudAckSeq"), "3");
  EXPECT_EQ(h.Meta("lastCloudAckOpId"), opIDAt(h.E(), 3));
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops WHERE pushed = 1"), 3);

  // Without a known id the stored one goes rather than stay beside another seq.
  ASSERT_OK(ledger.Acknowledge(2, ""));
  EXPECT_EQ(ledger.LastAck().value(), (domain::CloudAck{2, ""}));
  EXPECT_FALSE(h.Meta("lastCloudAckOpId"));
  // A seq beyond the log is clamped to it, and the id given for it belongs to no stored operation.
  ASSERT_OK(ledger.Acknowledge(99, "baska"));
  const int64_t last = h.E().SyncInfo().Cursor.Seq;
  EXPECT_EQ(h.E().PushedThrough(), last);
  EXPECT_EQ(ledger.LastAck().value(), (domain::CloudAck{last, ""}));

  h.Close();
  ASSERT_OK(h.Open());
  EXPECT_EQ(h.E().Ledger().LastAck().value(), (domain::CloudAck{last, ""})) << "as stored";
}

// A write that fails leaves the mark and the pair as they were, in the database and in memory.
TEST(SyncLedger, AFailedAcknowledgementChangesNothing) {
  EngineHarness h;
  for (int i = 0; i < 3; ++i) h.OpenCheck(h.Waiter());
  ASSERT_OK(h.E().Ledger().Acknowledge(2, opIDAt(h.E(), 2)));
  h.RunSQL(
      "CREATE TRIGGER no_ack BEFORE UPDATE ON meta WHEN NEW.key = 'lastCloudAckOpId' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_FALSE(h.E().Ledger().Acknowledge(3, opIDAt(h.E(), 3)));
  EXPECT_EQ(h.E().PushedThrough(), 2);
  EXPECT_EQ(h.E().Ledger().LastAck().value(), (domain::CloudAck{2, opIDAt(h.E(), 2)}));
  EXPECT_EQ(h.Meta("pushedThroughSeq"), "2");
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops WHERE pushed = 1"), 2);
}

// Many power cuts, each at a random step of a run of acknowledgements, each on what the one before left. An
// acknowledgement waits for no sync of its own: a cut may take it away, back to the last one that a synced
// write after it made durable, but never splits the mark from its pair.
TEST(SyncLedger, AfterAPowerCutTheMarkAndTheAcknowledgedPairAgree) {
  EngineHarness seed(EngineHarness::Setup{.Ready = false});
  testing::SeedOps(seed, kOps);
  // The ids as the log holds them now: an opening prunes acknowledged operations of an earlier day, which is
  // what the pair is kept for.
  std::map<int64_t, std::string> ids;
  for (int64_t seq = 1; seq <= kOps; ++seq) ids[seq] = opIDAt(seed.E(), seq);
  const std::string path = seed.DBPath();
  seed.Close();
  const unsigned seedValue = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seedValue));
  std::mt19937 rng(seedValue);
  PowerCut& power = PowerCut::Get();
  power.Forget();

  domain::CloudAck durable;               // the last one reported before the last synced write that returned
  std::vector<domain::CloudAck> since;    // those begun after that write, the one under way included
  int cuts = 0;
  for (int round = 0; round <= kPowerCuts; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto opened = Engine::Open({.DBPath = path, .VFS = power.Name()});
    ASSERT_OK(opened);
    Engine& e = **opened;
    auto stored = e.Ledger().LastAck();
    ASSERT_OK(stored);
    EXPECT_EQ(e.PushedThrough(), stored->Seq) << "the mark and the pair's seq";
    if (stored->Seq > 0) {
      EXPECT_EQ(stored->OpID, ids[stored->Seq]) << "the id of the pair's own seq";
    }
    EXPECT_TRUE(*stored == durable || std::ranges::find(since, *stored) != since.end())
        << "stored " << stored->Seq << ", made durable " << durable.Seq << ", " << since.size() << " since";
    if (round == kPowerCuts) {
      ASSERT_OK(e.Close());
      break;
    }

    power.Arm(1 + rng() % kMaxSteps);
    durable = *stored;
    since.clear();
    domain::CloudAck reported = *stored;
    for (int n = 0; n < kAcksWithoutCut; ++n) {
      const int64_t seq = 1 + static_cast<int64_t>(rng() % kOps);
      since.push_back(domain::CloudAck{seq, ids[seq]});
      if (!e.Ledger().Acknowledge(seq, since.back().OpID)) break;
      reported = since.back();
      // Now and then a write that waits for the disk, as a command's does, takes the marks before it along.
      if (n % 3 == 2) {
        if (!e.AuthRecords().SetSetupSecret(fmt::format("sir-{}", n))) break;
        durable = reported;
        since.clear();
      }
    }
    if (power.Happened()) ++cuts;
    (void)e.Close();
    opened->reset();
    power.Settle(rng);
  }
  power.Forget();
  EXPECT_EQ(cuts, kPowerCuts) << "every round ended in a cut";
}

// The cloud's acknowledgement and a device's last-seen time are the hub's own bookkeeping: neither waits for a
// sync of the disk, which would hold the commands queued behind it as long again (a mark a power cut takes
// away is moved forward to the cloud's cursor at the next start). A command still waits for its own.
TEST(SyncLedger, TheAcknowledgementAndALastSeenTimeWaitForNoSyncACommandDoes) {
  std::atomic<int> syncs{0};
  EngineHarness h(EngineHarness::Setup{.VFS = store::testing::SyncHookVFS([&](std::string_view synced) {
    if (synced.ends_with("-wal")) ++syncs;
    return true;
  })});
  struct Unhook {
    ~Unhook() { (void)store::testing::SyncHookVFS({}); }
  } unhook;
  const auto syncsOf = [&](const std::function<void()>& step) {
    const int before = syncs.load();
    step();
    return syncs.load() - before;
  };
  h.RunSQL(
      "INSERT INTO devices (id, device_id, user_id, token_hash, device_name, platform, created_at, last_seen_at) "
      "VALUES ('row-1', 'd1', 'u1', 'hash-1', 'Kasa', 'web', '2026-03-01T10:00:00.000Z', "
      "'2026-03-01T10:00:00.000Z')");

  EXPECT_EQ(syncsOf([&] { h.OpenCheck(h.Waiter()); }), 1) << "a command";
  EXPECT_EQ(syncsOf([&] { ASSERT_OK(h.E().Ledger().Acknowledge(h.E().SyncInfo().Cursor.Seq, "")); }), 0)
      << "the acknowledgement";
  EXPECT_EQ(syncsOf([&] { ASSERT_OK(h.E().Devices().Touch("row-1", h.E().Now())); }), 0) << "a last-seen time";
  EXPECT_EQ(syncsOf([&] { h.OpenCheck(h.Waiter()); }), 1) << "the next command";
  EXPECT_EQ(h.E().PushedThrough(), h.E().SyncInfo().Cursor.Seq - 1);
  h.Close();
}

}  // namespace
}  // namespace hub::engine
