// The whole service running its five tasks against the fake cloud and the real engine, on the test's clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sync_fixture.hpp"

namespace hub::testing {
namespace {

// Each seq is taken from its JSON value's text and converted to a 64-bit integer. A body that does
// not parse gives an empty list, which the caller then records as a batch of size 0.
std::vector<int64_t> PushedSeqs(const CloudRequest& r) {
  std::vector<int64_t> out;
  auto v = json::Parse(r.Body);
  if (!v) return out;
  for (const json::Value& op : v->Find("ops")->items) out.push_back(std::stoll(op.Find("seq")->text));
  return out;
}

// Looks for exactly d among the recorded waits of all the loops, so a wait of the same length from
// another loop would satisfy it too.
bool Waited(const ManualWait& w, std::chrono::nanoseconds d) {
  return Eventually([&] {
    const auto all = w.Durations();
    return std::find(all.begin(), all.end(), d) != all.end();
  });
}

TEST_F(SyncTest, OperationsMadeWhileTheCloudIsDownArriveInBatchesOnceItIsBack) {
  auto& s = Make();
  ASSERT_EQ(s.VerifyCursor({}), sync::VerifyOutcome::Passed);
  // Sending these first makes the 450 operations below the whole backlog, so the first seq of that
  // backlog is start + 1.
  ASSERT_EQ(s.PushOnce({}), sync::PushOutcome::More);  // what claiming and the master data wrote
  const int64_t start = h.E().SyncInfo().Cursor.Seq;
  // Times = 0 repeats the answer until ClearScripts, so the outage lasts as long as the test
  // wants; a script without Times answers once.
  cloud.Script("/pos/hub/cursor", {.Status = 503, .Times = 0});
  cloud.Script("/pos/hub/push", {.Status = 503, .Times = 0});
  MakeOps(450);
  ASSERT_EQ(h.E().SyncInfo().PendingOps, 450);

  Start();
  ASSERT_TRUE(Waited(waits, 1s)) << "no back-off after the unreachable cursor";
  // Requests up to here belong to the set-up or the outage; only later ones count towards the
  // batches.
  const std::size_t before = cloud.Requests("/pos/hub/push").size();
  cloud.ClearScripts();
  // The scripts are gone before the clock moves, so the retry that ends the 1 s back-off meets a
  // working cloud.
  h.Clock().Advance(1s);
  ASSERT_TRUE(Eventually([&] { return h.E().SyncInfo().PendingOps == 0; })) << log->Text();
  // The 5 s wait shows that the push loop went idle after the last batch, before Stop is called.
  ASSERT_TRUE(Waited(waits, 5s));
  Stop();

  const auto pushes = cloud.Requests("/pos/hub/push");
  std::vector<std::size_t> sizes;
  std::vector<int64_t> seqs;
  for (std::size_t i = before; i < pushes.size(); ++i) {
    const auto got = PushedSeqs(pushes[i]);
    sizes.push_back(got.size());
    seqs.insert(seqs.end(), got.begin(), got.end());
  }
  // 450 operations fill two batches of 200 and leave 50, sent in that order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  // Every seq must follow the one before it: with start at 7 the list runs 8, 9, 10 and so on to
  // 457. An operation skipped or sent twice breaks the run.
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], start + 1 + static_cast<int64_t>(i));
  EXPECT_EQ(cloud.Log(hub.ID), HubLog());
  EXPECT_EQ(s.Status().PendingOps, 0);
}

// The clock never moves in this test: the new operation itself has to end the idle wait, and
// TriggerNow the ten-minute one.
TEST_F(SyncTest, NewOperationsWakeTheIdleLoopAndATriggerClearsTheBlock) {
  Make();
  Start();
  ASSERT_TRUE(Settled());
  cloud.Script("/pos/hub/push", {.Status = 403, .Body = R"({"code":"HUB_DISABLED"})"});
  MakeOps(1);
  ASSERT_TRUE(Waited(waits, 10min)) << "the block's wait never began";
  EXPECT_EQ(syncer->Status().PushBlocked->Code, "HUB_DISABLED");
  // A refused push drops nothing; the operation stays pending and goes out after the trigger.
  EXPECT_EQ(h.E().SyncInfo().PendingOps, 1);
  syncer->TriggerNow();
  ASSERT_TRUE(Eventually([&] { return h.E().SyncInfo().PendingOps == 0; }));
  EXPECT_FALSE(syncer->Status().PushBlocked);
  EXPECT_TRUE(log->Contains("INFO bulut senkronu yeniden çalışıyor"));
}

// No MakeOps is needed, because claiming and the master data already left operations to push.
TEST_F(SyncTest, FourConflictsInARowAreThreeImmediateRetriesAndThenOneBackOff) {
  Make();
  cloud.Script("/pos/hub/push", {.Status = 409, .Body = R"({"code":"POS_OP_CONFLICT"})", .Times = 4});
  Start();
  ASSERT_TRUE(Waited(waits, 1s));
  EXPECT_EQ(cloud.Requests("/pos/hub/push").size(), 4u);
  // The turns run cursor, push, cursor, push: one check at the start and one after each of the
  // first three conflicts make four. The fourth conflict waits before its check.
  EXPECT_EQ(cloud.Requests("/pos/hub/cursor").size(), 4u) << "each conflict checks the cursor again";
  std::vector<std::chrono::nanoseconds> pushWaits;  // the heartbeat and pull loops wait 30 s and 60 s
  for (auto d : waits.Durations())
    if (d != 30s && d != 60s) pushWaits.push_back(d);
  EXPECT_EQ(pushWaits, (std::vector<std::chrono::nanoseconds>{1s}))
      << "a wait came before the fourth conflict";
  h.Clock().Advance(1s);
  ASSERT_TRUE(Eventually([&] { return h.E().SyncInfo().PendingOps == 0; }));
  EXPECT_EQ(cloud.Log(hub.ID), HubLog());
}

TEST_F(SyncTest, TriggerNowSendsTheHeartbeatAtOnce) {
  Make();
  Start();
  ASSERT_TRUE(Settled());
  // Counted once the loops have settled, so a heartbeat from the start-up cannot pass for the
  // triggered one; with the clock standing still, the interval cannot send one either.
  const std::size_t beats = cloud.Requests("/pos/hub/heartbeat").size();
  syncer->TriggerNow();
  EXPECT_TRUE(cloud.WaitForRequests("/pos/hub/heartbeat", beats + 1));
}

TEST_F(SyncTest, ACloudAheadOfTheHubEndsInTheReclaim) {
  Make();
  // Seq 9000 lies far past the end of the hub's short log, which makes the cloud the one ahead.
  cloud.Script("/pos/hub/cursor", {.Status = 200, .Body = R"({"lastSeq":9000,"lastOpId":"baska-kopya"})"});
  Start();
  ASSERT_TRUE(Eventually([&] { return h.E().Identity().State == "UNREGISTERED"; }));
  ASSERT_TRUE(Waited(waits, 5s)) << "the loop does not wait as unregistered";
  EXPECT_EQ(syncer->Status().PushBlocked->Code, "HUB_RECLAIM_REQUIRED");
  // The cursor check comes before the first push, so a hub whose log does not match sends nothing.
  EXPECT_TRUE(cloud.Requests("/pos/hub/push").empty());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files.push_back(e.path().filename().string());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("orphaned-ops-")) << files[0];
  Stop();
  h.Reopen();
  EXPECT_EQ(h.E().Identity().State, "UNREGISTERED") << "the mark survives a restart";
}

// An export that cannot be written is tried again after the back-off, not after the ten minutes of a block
// the cloud asked for; once it is written the hub is marked.
TEST_F(SyncTest, AReclaimWhoseExportFailsIsTriedAgainAfterTheBackOff) {
  const std::string dataDir = dir.file("veri");
  // A plain file at the folder's path makes the export fail, since no file can be created beneath
  // it.
  std::ofstream(dataDir) << "bir dosya, klasör değil";
  sync::Options o = Defaults();
  o.DataDir = dataDir;
  syncer = std::make_unique<sync::Syncer>(std::move(o));
  cloud.Script("/pos/hub/cursor",
               {.Status = 200, .Body = R"({"lastSeq":9000,"lastOpId":"baska-kopya"})", .Times = 0});
  // Each failed export writes this line once, so the count is the number of attempts so far.
  const auto failures = [&] {
    return std::ranges::count_if(log->Lines(), [](const std::string& l) {
      return l.find("dışa aktarma yeniden denenecek") != std::string::npos;
    });
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return failures() == 1; })) << log->Text();
  ASSERT_TRUE(Waited(waits, 1s)) << "the push loop backs off";
  EXPECT_EQ(syncer->Status().PushBlocked->Code, "HUB_RECLAIM_EXPORT_FAILED");
  // Two seconds end the 1 s back-off but come nowhere near a block's ten minutes, so a second
  // failure proves which wait was used.
  h.Clock().Advance(2s);
  ASSERT_TRUE(Eventually([&] { return failures() == 2; })) << log->Text();
  EXPECT_EQ(h.E().Identity().State, "READY");
  // The clock moves only once the loop waits again: a wait begun after the move would count from there.
  ASSERT_TRUE(Waited(waits, 2s)) << "the push loop backs off again";

  // The path must be free before the clock moves, or the next attempt would fail as well.
  std::filesystem::remove(dataDir);
  h.Clock().Advance(5s);
  // The mark goes first, then the push's block: the test waits for both.
  ASSERT_TRUE(Eventually([&] {
    // One copy of the status serves both the presence test and the code, so the two cannot come
    // from different moments.
    const auto blocked = syncer->Status().PushBlocked;
    return h.E().Identity().State == "UNREGISTERED" && blocked && blocked->Code == "HUB_RECLAIM_REQUIRED";
  })) << log->Text();
  EXPECT_TRUE(cloud.Requests("/pos/hub/push").empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataDir), std::filesystem::directory_iterator()), 1);
}

TEST_F(SyncTest, ASupersededAnswerMakesCommandsRefuse) {
  cloud.SetHubStatus("SUPERSEDED");
  Make();
  Start();
  // The command must wait for this state; sent earlier, it would race the task that receives the
  // cloud's answer.
  ASSERT_TRUE(Eventually([&] { return h.E().Identity().State == "SUPERSEDED"; }));
  EXPECT_THAT(
      h.Exec(
          h.Waiter(), "CHECK_OPENED",
          R"({"checkId":"0190a000-0000-7000-8000-000000000002","orderType":"TAKEAWAY","tableId":null,"guestCount":1})"),
      ErrorIs("HUB_SUPERSEDED"));
  EXPECT_EQ(syncer->Status().HubStatus, "SUPERSEDED");
}

TEST_F(SyncTest, AMasterChangeArrivesWithTheNextHeartbeatBeforeThePullInterval) {
  Make();
  Start();
  ASSERT_TRUE(Settled());
  const std::size_t pulls = cloud.Requests("/pos/hub/master").size();
  domain::MasterData next = SampleMaster();
  next.MasterVersion = "m-2";
  cloud.SetMaster(next);
  // At 30 s the heartbeat is due but the 60 s pull is not, so the one extra master request must
  // come from the heartbeat.
  h.Clock().Advance(30s);
  ASSERT_TRUE(Eventually([&] { return h.E().SyncInfo().MasterVersion == "m-2"; })) << log->Text();
  EXPECT_TRUE(Eventually([&] { return syncer->Status().LastPullAt == "2026-03-10T09:00:30.000Z"; }));
  EXPECT_EQ(cloud.Requests("/pos/hub/master").size(), pulls + 1) << "the pull waited for its interval";
}

TEST_F(SyncTest, TheHubGoesOfflineOnceTheWindowHasPassedSinceTheLastContact) {
  Make({.Sync = {.CloudOnlineWindow = 100ms}});
  Start();
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(h.E().SyncInfo().CloudOnline);
  // One millisecond past the window, yet well short of the 30 s heartbeat, so no new contact can
  // renew it.
  h.Clock().Advance(101ms);
  ASSERT_TRUE(Eventually([&] { return !h.E().SyncInfo().CloudOnline; }));
  // The engine hears of the change before the line is written.
  EXPECT_TRUE(Eventually([&] { return log->Contains("WARN bulut bağlantısı yok"); })) << log->Text();
  // Going offline keeps the time of the last contact.
  EXPECT_TRUE(syncer->Status().LastCloudContactAt);
}

}  // namespace
}  // namespace hub::testing
