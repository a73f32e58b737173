// The sync bookkeeping (pending and acknowledged operations, reachability, supersession, reclaim), the clock
// (the cloud's correction, a user's confirmation), the pruning bound before the first server time, and the
// daily maintenance at 05:10 hub time, all on the adjustable clock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "engine/hub_records.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/instants.hpp"
#include "hubtest/matchers.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::Queued;
namespace sample = hub::testing::sample;

using hub::testing::At;

// Reduces the events to their type names in queue order, so one comparison shows which events came
// and that no others did.
std::vector<std::string> Types(const std::vector<std::shared_ptr<const domain::Event>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e->Type);
  return out;
}

// A hub with ten operations: the claim's, a check and eight line additions.
class Sync : public ::testing::Test {
 protected:
  // Each AddLines call is one command and stores one operation, so the fixed numbers in the tests
  // below (10 operations, last seq 10) depend on the loop count. The queue is drained after
  // subscribing, so a test sees only the events it causes itself.
  void SetUp() override {
    const std::string id = h.OpenCheck(h.Waiter());
    for (int i = 0; i < 8; ++i) h.AddLines(h.Waiter(), id, {{sample::kAyran, 1}});
    auto s = h.E().Subscribe(std::nullopt);
    ASSERT_OK(s);
    sub = *s;
    (void)Queued(*sub);
  }
  // Counts the flags in the ops table. The tests compare it with PushedThrough and SyncInfo, so
  // the stored rows and the engine's own figures must agree.
  int64_t Pushed() { return h.QueryInt("SELECT COUNT(*) FROM ops WHERE pushed = 1"); }
  // A key without a row comes back as std::nullopt, which differs from a stored empty value.
  std::optional<std::string> Meta(std::string_view key) {
    return h.QueryText(fmt::format("SELECT value FROM meta WHERE key = '{}'", key));
  }

  // Test mode is needed for ResetPushedForTest, which is refused without it.
  EngineHarness h{EngineHarness::Setup{.TestMode = true}};
  // Declared after the harness, so it is destroyed before the engine that feeds it.
  std::shared_ptr<domain::Subscription> sub;
};

// The first argument is the seq to start after and the second the largest count, with 0 for no
// limit. From seq 3 with a count of 4 the batch is seqs 4 to 7, hence LastSeq 7. The third is a
// limit that a single operation may exceed: otherwise an operation larger than the limit would
// block the queue for good.
TEST_F(Sync, PendingOpsHandsOutTheStoredTexts) {
  auto all = h.E().PendingOps(0, 0, 0);
  ASSERT_OK(all);
  ASSERT_EQ(all->Ops.size(), 10u);
  EXPECT_EQ(all->LastSeq, 10);
  for (int64_t seq = 1; seq <= 10; ++seq) {
    EXPECT_EQ(all->Ops[seq - 1].Bytes, h.QueryText(fmt::format("SELECT json FROM ops WHERE seq = {}", seq)))
        << "byte for byte, seq " << seq;
  }
  auto some = h.E().PendingOps(3, 4, 0);
  EXPECT_EQ(some->Ops.size(), 4u);
  EXPECT_EQ(some->LastSeq, 7);
  auto tight = h.E().PendingOps(0, 0, 1);
  EXPECT_EQ(tight->Ops.size(), 1u) << "the first operation always goes";
  // With nothing left, LastSeq is still the 10 that was passed in, so a caller can use it as its
  // next starting point without falling back to 0.
  auto none = h.E().PendingOps(10, 0, 0);
  EXPECT_TRUE(none->Ops.empty());
  EXPECT_EQ(none->LastSeq, 10);
}

// AckPushed sets the mark to the given seq, held within 0 and the last seq: 99 becomes 10 and -5
// becomes 0. Moving back is allowed and makes the operations after the mark pending again.
TEST_F(Sync, AcknowledgementsMoveForwardAndBack) {
  ASSERT_OK(h.E().AckPushed(99));
  EXPECT_EQ(h.E().PushedThrough(), 10) << "clamped to the last seq";
  EXPECT_EQ(Pushed(), 10);
  EXPECT_EQ(Meta("lastPushAt"), "2026-03-10T09:00:00.000Z");
  auto events = Queued(*sub);
  ASSERT_EQ(Types(events), std::vector<std::string>{"sync"});
  EXPECT_EQ(events[0]->PendingOps, 0);

  // The clock moves so that a rewritten push time can be told from the first one.
  h.Clock().Advance(1min);
  ASSERT_OK(h.E().AckPushed(10));
  EXPECT_EQ(Meta("lastPushAt"), "2026-03-10T09:01:00.000Z") << "the same seq records the push time";
  EXPECT_TRUE(Queued(*sub).empty()) << "and publishes nothing";

  // Going from 10 back to 7 clears the pushed flag of seqs 8, 9 and 10, which gives the three
  // pending operations.
  ASSERT_OK(h.E().AckPushed(7));  // the cloud's cursor is behind
  EXPECT_EQ(h.E().SyncInfo().PendingOps, 3);
  EXPECT_EQ(Pushed(), 7);
  EXPECT_EQ(Queued(*sub).at(0)->PendingOps, 3);

  ASSERT_OK(h.E().AckPushed(-5));
  EXPECT_EQ(Pushed(), 0);
  EXPECT_EQ(Meta("pushedThroughSeq"), "0");
  // Both the mark and the push time must come back from the store, as the reopened engine has
  // nothing else to read them from.
  h.Reopen();
  EXPECT_EQ(h.E().PushedThrough(), 0);
  EXPECT_EQ(Probe::Snapshot(h.E()).LastPushAt, "2026-03-10T09:01:00.000Z");
}

TEST_F(Sync, ResetForTestsOnlyInTestMode) {
  ASSERT_OK(h.E().ResetPushedForTest(4));
  EXPECT_EQ(h.E().PushedThrough(), 4);
  EXPECT_EQ(Meta("lastPushAt"), std::nullopt) << "no push time";
  // The default setup has no test mode, so even a reset to 0 is refused.
  EngineHarness plain;
  EXPECT_THAT(plain.E().ResetPushedForTest(0), ErrorIs("TEST_MODE_REQUIRED"));
}

TEST_F(Sync, ReachabilityAndSupersession) {
  h.E().SetCloudState(true);
  // The repeated call changes nothing, so the two calls together publish one event.
  h.E().SetCloudState(true);
  auto events = Queued(*sub);
  ASSERT_EQ(Types(events), std::vector<std::string>{"sync"});
  EXPECT_TRUE(events[0]->CloudOnline);
  EXPECT_EQ(events[0]->Cursor, (domain::Cursor{1, 10}));

  // Supersession also takes the hub offline: the cloud state was true just before, yet the event
  // carries false. Its cursor stays at seq 10, because the takeover is not an operation.
  h.E().SetSuperseded(true);
  EXPECT_EQ(Meta("superseded"), "1");
  events = Queued(*sub);
  ASSERT_EQ(Types(events), std::vector<std::string>{"superseded"});
  EXPECT_FALSE(events[0]->CloudOnline);
  EXPECT_EQ(events[0]->Cursor, (domain::Cursor{1, 10}));
  // The payload lacks every field of a check, yet the answer is HUB_SUPERSEDED: the hub's state is
  // judged ahead of the payload.
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", "{}"), ErrorIs("HUB_SUPERSEDED"));
  h.E().SetSuperseded(false);
  EXPECT_EQ(Meta("superseded"), "0");
  EXPECT_TRUE(Queued(*sub).empty());
}

// The mark lives in memory and in the meta table together: a hub that only remembered it in memory would
// forget at its next start that another hub has taken over.
TEST_F(Sync, ASupersessionThatCannotBeStoredChangesNothing) {
  // The trigger stops only the row with the key 'superseded'. Other writes to meta still pass, so
  // the command further down can be stored while the mark cannot.
  h.RunSQL(
      "CREATE TRIGGER keep_mark BEFORE INSERT ON meta WHEN NEW.key = 'superseded' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  h.E().SetSuperseded(true);
  EXPECT_EQ(h.E().Identity().State, "READY");
  EXPECT_TRUE(Queued(*sub).empty()) << "no takeover to report";
  EXPECT_TRUE(h.Log().Contains("ERROR superseded meta: disk full")) << h.Log().Text();
  EXPECT_TRUE(h.Exec(h.Waiter(), "CHECK_OPENED",
                     R"({"checkId":"0190a000-0000-7000-8000-000000000009","orderType":"TAKEAWAY",)"
                     R"("tableId":null,"guestCount":1})"))
      << "the hub goes on as before";
  EXPECT_EQ(Types(Queued(*sub)), std::vector<std::string>{"op"});

  h.RunSQL("DROP TRIGGER keep_mark");
  h.E().SetSuperseded(true);
  EXPECT_EQ(h.E().Identity().State, "SUPERSEDED");
  EXPECT_EQ(Types(Queued(*sub)), std::vector<std::string>{"superseded"});
  // The row exists by now, and the trigger still fires because the mark is written with an INSERT,
  // also when it replaces a value. A plain UPDATE would slip past this trigger and the test would
  // no longer force the failure.
  h.RunSQL(
      "CREATE TRIGGER keep_mark BEFORE INSERT ON meta WHEN NEW.key = 'superseded' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  h.E().SetSuperseded(false);
  EXPECT_EQ(h.E().Identity().State, "SUPERSEDED") << "cleared only with the stored mark";
  h.Reopen();
  EXPECT_EQ(h.E().Identity().State, "SUPERSEDED");
}

// The need for a reclaim is stored, so a restart does not make the hub ready again. It shows only
// in the state: the hub id is kept and no event goes out.
TEST_F(Sync, AHubThatNeedsReclaimStaysUnregistered) {
  ASSERT_OK(h.E().SetNeedsReclaim());
  EXPECT_EQ(h.E().Identity().State, domain::kHubUnregistered);
  EXPECT_EQ(Meta("restoreNeedsReclaim"), "1");
  EXPECT_TRUE(Queued(*sub).empty());
  h.Reopen();
  EXPECT_EQ(h.E().Identity().State, domain::kHubUnregistered);
  EXPECT_EQ(h.E().Identity().HubID, sample::kHub) << "the identity stays until a new claim";
}

// The correction applies only when the difference is more than 120 s in either direction: 120 s
// gives an offset of 0, 121 s gives 121 s. The cases share one harness, so the last one also shows
// that an offset of -121 s is dropped once the server is within the limit again.
TEST(Clock, TheServerTimeCorrectsBeyondTwoMinutes) {
  EngineHarness h;
  const clock::Time local = h.Clock().Now();
  const struct {
    clock::Duration server, offset;
  } cases[] = {{119s, 0s}, {120s, 0s}, {121s, 121s}, {-121s, -121s}, {-120s, 0s}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server.count());
    // The server time is built from the uncorrected local time taken at the start, so the offset
    // of one case does not add to the next.
    h.E().ApplyServerTime(std::chrono::time_point_cast<domain::Instant::duration>(local + tc.server));
    EXPECT_EQ(h.Adjustable().Offset(), tc.offset);
    EXPECT_EQ(h.E().Now(), std::chrono::time_point_cast<domain::Instant::duration>(local + tc.offset));
  }
  // The last case is 120 s behind 09:00, which is 08:58. The server time is stored even when it
  // leads to no correction.
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'lastServerTime'"), "2026-03-10T08:58:00.000Z");
}

TEST(Clock, ASuspectClockIsClearedByTheServerOrAManager) {
  // 2025: suspect at opening.
  EngineHarness h(EngineHarness::Setup{.Start = At("2025-07-01T09:00:00.000Z")});
  ASSERT_TRUE(h.E().ClockStatus().Suspect);
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  (void)Queued(**sub);
  EXPECT_THAT(h.E().ConfirmClock(h.Waiter()), ErrorIs("POS_PERMISSION_REQUIRED"));
  EXPECT_TRUE(h.E().ClockStatus().Suspect);
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED",
                     fmt::format(R"({{"checkId":"{}","orderType":"TAKEAWAY",)"
                                 R"("tableId":null,"guestCount":1}})",
                                 "01890a5d-ac96-774b-bcce-b302099a8057")),
              ErrorIs("HUB_CLOCK_SUSPECT"));

  // The confirmation changes no time. It clears the suspicion and its reason, stores when it was
  // given and publishes one sync event.
  ASSERT_OK(h.E().ConfirmClock(h.Owner()));
  EXPECT_FALSE(h.E().ClockStatus().Suspect);
  EXPECT_EQ(h.E().ClockStatus().Reason, "");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'clockConfirmedAt'"), "2025-07-01T09:00:00.000Z");
  auto events = Queued(**sub);
  ASSERT_EQ(Types(events), std::vector<std::string>{"sync"});
  EXPECT_FALSE(events[0]->ClockSuspect);

  ASSERT_OK(h.E().ConfirmClock(h.Owner()));
  h.E().ApplyServerTime(std::chrono::time_point_cast<domain::Instant::duration>(h.Clock().Now()));
  EXPECT_TRUE(Queued(**sub).empty()) << "nothing was suspect any more";

  // A second hub is needed because the first is already confirmed. Here the server time alone
  // clears the suspicion, without a user.
  EngineHarness again(EngineHarness::Setup{.Start = At("2025-07-01T09:00:00.000Z")});
  auto s2 = again.E().Subscribe(std::nullopt);
  ASSERT_OK(s2);
  (void)Queued(**s2);
  again.E().ApplyServerTime(
      std::chrono::time_point_cast<domain::Instant::duration>(At("2026-03-10T09:00:00.000Z")));
  EXPECT_FALSE(again.E().ClockStatus().Suspect);
  const auto ev = Queued(**s2);
  ASSERT_EQ(Types(ev), std::vector<std::string>{"sync"});
  EXPECT_FALSE(ev[0]->ClockSuspect);
}

// Pruning must not trust a computer clock that runs ahead, or it would delete records that are
// still young. It is skipped while the clock is suspect, then bounded by the last server time plus
// the time elapsed, and uses the present time only after a new server time.
TEST(Clock, PruningReachesNoFurtherThanTheLastServerTimeUntilAHeartbeat) {
  EngineHarness h;
  h.OpenCheck(h.Waiter());
  h.OpenCheck(h.Waiter());
  // One command 31 days older than the last known cloud time, one as old as it.
  h.RunSQL(
      "UPDATE commands SET created_at = '2026-02-07T09:00:00.000Z' WHERE rowid = (SELECT MIN(rowid) FROM "
      "commands)");
  h.Close();
  h.RunSQL("INSERT INTO meta(key, value) VALUES ('lastServerTime', '2026-03-10T09:00:00.000Z')");
  h.Clock().Advance(std::chrono::days(60));  // the computer's clock runs two months ahead
  ASSERT_OK(h.Open());
  ASSERT_TRUE(h.E().ClockStatus().Suspect) << "more than 7 days after the server time";
  EXPECT_TRUE(h.Log().Contains("prune: bilgisayarın saati şüpheli; eski kayıtlar silinmedi"))
      << h.Log().Text();
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM commands"), 2);

  // The confirmation lets pruning run but does not lift the bound. The cut-off is measured from
  // 2026-03-10 09:10: the command of 7 February is 31 days old and goes, the other was made ten
  // minutes before and stays.
  ASSERT_OK(h.E().ConfirmClock(h.Owner()));
  h.Clock().Advance(10min);
  auto bounded = h.E().Prune();
  ASSERT_OK(bounded);
  EXPECT_EQ(bounded->Commands, 1) << "measured from the server time plus ten minutes";
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM commands"), 1);

  // The server now agrees with the advanced clock, 9 May, so the remaining command is 60 days old
  // and goes too.
  h.E().ApplyServerTime(std::chrono::time_point_cast<domain::Instant::duration>(h.Clock().Now()));
  auto plain = h.E().Prune();
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Commands, 1) << "after a heartbeat, measured from now";
}

// Istanbul is three hours ahead of UTC, so 05:10 there is 02:10 UTC. The result is strictly later
// than the given time, so a run that starts at exactly 05:10:00 is not scheduled again for the
// same moment.
TEST(Maintenance, TheNextRunIsAt0510HubTime) {
  const clock::Zone zone = clock::Istanbul();
  const struct {
    const char* now;
    const char* next;
  } cases[] = {
      {"2026-03-10T02:09:59.000Z", "2026-03-10T02:10:00.000Z"},  // 05:09:59 in Istanbul: a second later
      {"2026-03-10T02:10:00.000Z", "2026-03-11T02:10:00.000Z"},  // 05:10:00.000: the next day
      {"2026-03-10T21:30:00.000Z", "2026-03-11T02:10:00.000Z"},  // 00:30 the next local day
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.now);
    EXPECT_EQ(NextMaintenance(At(tc.now), zone), At(tc.next));
  }
}

}  // namespace
}  // namespace hub::engine
