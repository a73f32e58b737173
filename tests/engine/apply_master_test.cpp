// Applying master data: stored through the commit that keeps the log's bookkeeping, automatic sold-out
// changes as operations of the hub, NO_MASTER_DATA made READY, "master-updated" after the operations.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::Queued;
using hub::testing::SampleMaster;
namespace sample = hub::testing::sample;

// The recipe and the counted level must name the same stock item, or the hub could not link the
// empty stock to ayran.
constexpr std::string_view kYogurt = "77777777-0000-4000-8000-000000000001";

// The sample master data with ayran made from yoğurt, an item that sells out automatically.
domain::MasterData WithRecipe(std::string version) {
  domain::MasterData m = SampleMaster();
  m.MasterVersion = std::move(version);
  // Ayran needs 200 of an item with AutoSoldOut set, so a level of zero cannot cover one portion.
  // No critical level is given, so the mark in these tests does not depend on one.
  m.Config.StockItems = {domain::StockItem{.ID = std::string(kYogurt),
                                           .Name = "Yoğurt",
                                           .Unit = "kg",
                                           .CriticalLevelMilli = std::nullopt,
                                           .AutoSoldOut = true,
                                           .Active = true,
                                           .SortOrder = 1}};
  m.Config.Recipes = {
      domain::Recipe{.ProductID = std::string(sample::kAyran), .Components = {{std::string(kYogurt), 200}}}};
  return m;
}

// A hub claimed with the yoğurt level counted at zero, master data not yet applied.
void ClaimWithEmptyYogurt(EngineHarness& h) {
  // The level itself is left at its default. StartedAt is set, so the item counts as started, and
  // the snapshot goes in with the claim, before any recipe exists that could act on it.
  domain::StateSnapshot snap;
  domain::StockLevel l;
  l.StockItemID.assign(kYogurt);
  l.StartedAt = l.LastCountAt = "2026-03-09T08:00:00.000Z";
  l.HubEpoch = 1;
  l.Version = 3;
  l.UpdatedAt = "2026-03-09T08:00:00.000Z";
  snap.StockLevels = {l};
  ASSERT_OK(h.E().ClaimIdentity(EngineHarness::SampleIdentity(), snap));
}

// Joins type and operation, as in "op PRODUCT_SOLD_OUT_SET"; an event without an operation gives
// its bare type, with no blank behind it. One comparison then checks count, order and kind of the
// events.
std::vector<std::string> TypesAndOps(const std::vector<std::shared_ptr<const domain::Event>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e->Type + (e->OpType.empty() ? "" : " " + e->OpType));
  return out;
}

TEST(ApplyMaster, AnUpdateWithoutOperationsGivesTheNextCommandTheNextSeq) {
  EngineHarness h;  // claimed (seq 1) and READY
  // The queue is emptied once right after subscribing, so that later reads hold only what applying
  // the master data causes.
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  (void)Queued(**sub);
  domain::MasterData m = SampleMaster();
  m.MasterVersion = "m-2";
  m.Restaurant.Name = "Yeni Ad";
  // The hour makes a time taken now differ from that of the claim, so the lastCreatedAt check
  // below would notice if applying master data stamped the log.
  h.Clock().Advance(std::chrono::hours(1));
  ASSERT_OK(h.E().ApplyMaster(m));
  ASSERT_OK(h.E().ApplyMaster(m));  // the same version again: stored and announced again

  const auto events = Queued(**sub);
  ASSERT_EQ(TypesAndOps(events), (std::vector<std::string>{"master-updated", "master-updated"}));
  // The cursor is epoch and seq: it still points at the claim, since an update without operations
  // uses up no number.
  EXPECT_EQ(events[0]->Cursor, (domain::Cursor{1, 1}));
  EXPECT_EQ(events[0]->MasterVersion, "m-2");
  EXPECT_EQ(events[0]->PendingOps, 1);
  // These queries read the database, so they show what was stored; the check on Master() after
  // them shows that the copy in memory changed as well.
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'lastSeq'"), "1");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'lastCreatedAt'"), "2026-03-10T09:00:00.000Z");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'masterVersion'"), "m-2");
  EXPECT_EQ(h.QueryText("SELECT json_extract(json, '$.name') FROM master WHERE kind = 'restaurant'"),
            "Yeni Ad");
  EXPECT_EQ(h.E().Master()->Restaurant.Name, "Yeni Ad");

  // The claim holds seq 1, so the first command must get 2: a repeated number would clash and a
  // skipped one would leave a gap.
  const std::string id = h.OpenCheck(h.Waiter());
  EXPECT_EQ(
      h.QueryInt(fmt::format("SELECT seq FROM ops WHERE json_extract(json, '$.payload.checkId') = '{}'", id)),
      2);
  // After reopening, the counter can only come from the database, so seq 3 shows that the stored
  // bookkeeping went on correctly.
  h.Reopen();
  EXPECT_EQ(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", fmt::format(R"({{"checkId":"{}"}})", id))->Seq, 3);
  EXPECT_EQ(h.E().Master()->MasterVersion, "m-2");
}

TEST(ApplyMaster, AutomaticMarksBecomeOperationsOfTheHub) {
  EngineHarness h(EngineHarness::Setup{.Ready = false});
  ClaimWithEmptyYogurt(h);
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  (void)Queued(**sub);
  ASSERT_OK(h.E().ApplyMaster(WithRecipe("m-1")));
  EXPECT_EQ(h.E().Identity().State, domain::kHubReady);

  auto events = Queued(**sub);
  ASSERT_EQ(TypesAndOps(events), (std::vector<std::string>{"op PRODUCT_SOLD_OUT_SET", "master-updated"}));
  // The sold-out operation took seq 2, and the announcement carries that cursor because it follows
  // the operation.
  EXPECT_EQ(events[1]->Cursor, (domain::Cursor{1, 2}));
  auto text = h.QueryText("SELECT json FROM ops WHERE seq = 2");
  domain::Op op;
  ASSERT_TRUE(text && json::DecodeLenient(*text, op));
  EXPECT_EQ(op.ActorUserID, "hub");
  EXPECT_EQ(op.DeviceID, "hub");
  // No device sent a command for this operation, so there is no command id to record; actor and
  // device are both "hub".
  EXPECT_EQ(op.CommandID, std::nullopt);
  EXPECT_EQ(op.Payload.Bytes, fmt::format(R"({{"productId":"{}","soldOut":true}})", sample::kAyran));
  EXPECT_EQ(op.BusinessDate, "2026-03-10");
  EXPECT_TRUE(Probe::Snapshot(h.E()).SoldOut.at(std::string(sample::kAyran)).IsAutomatic());
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM sold_out"), 1);

  // The recipe removed: the automatic mark is released.
  domain::MasterData without = WithRecipe("m-2");
  // Yoğurt is still at zero, but without a recipe nothing ties ayran to it. The release is an
  // operation of its own, and the entry stays in the map with SoldOut false. LastSeq 3 counts the
  // claim, the mark and the release.
  without.Config.Recipes.clear();
  ASSERT_OK(h.E().ApplyMaster(without));
  events = Queued(**sub);
  ASSERT_EQ(TypesAndOps(events), (std::vector<std::string>{"op PRODUCT_SOLD_OUT_SET", "master-updated"}));
  EXPECT_FALSE(Probe::Snapshot(h.E()).SoldOut.at(std::string(sample::kAyran)).SoldOut);
  EXPECT_EQ(Probe::Snapshot(h.E()).LastSeq, 3);
}

TEST(ApplyMaster, ASupersededHubStoresButMakesNoOperations) {
  EngineHarness h(EngineHarness::Setup{.Ready = false});
  ClaimWithEmptyYogurt(h);
  h.E().SetSuperseded(true);
  ASSERT_OK(h.E().ApplyMaster(WithRecipe("m-1")));
  // The two states differ on purpose: the snapshot holds READY, while Identity() reports
  // SUPERSEDED over it. LastSeq stays at the claim's 1 although the same data gives a sold-out
  // operation on an active hub.
  const State s = Probe::Snapshot(h.E());
  EXPECT_EQ(s.Ident.State, domain::kHubReady);
  EXPECT_EQ(h.E().Identity().State, domain::kHubSuperseded);
  EXPECT_EQ(s.LastSeq, 1);
  EXPECT_TRUE(s.SoldOut.empty());
}

// Without a claim there is no identity to make READY, so applying succeeds but writes neither an
// operation nor a state row.
TEST(ApplyMaster, AnUnclaimedHubStaysUnregistered) {
  EngineHarness h(EngineHarness::Setup{.Ready = false});
  ASSERT_OK(h.E().ApplyMaster(SampleMaster()));
  EXPECT_EQ(h.E().Identity().State, domain::kHubUnregistered);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'state'"), std::nullopt);
}

TEST(ApplyMaster, AFailedStoreKeepsThePreviousData) {
  EngineHarness h(EngineHarness::Setup{.Ready = false});
  ClaimWithEmptyYogurt(h);
  // The trigger makes SQLite refuse each insert into master, so the store fails partway through an
  // update that would also have added a sold-out operation.
  h.RunSQL("CREATE TRIGGER refuse BEFORE INSERT ON master BEGIN SELECT RAISE(ABORT, 'disk dolu'); END;");
  EXPECT_THAT(h.E().ApplyMaster(WithRecipe("m-1")), ErrorIs("HUB_STORAGE_ERROR"));
  // Memory and log must both look as before the call: no master data, no mark, and only the claim
  // among the operations. A leftover operation would mean the log and the master data were not
  // stored as one.
  const State s = Probe::Snapshot(h.E());
  EXPECT_EQ(s.Master, nullptr);
  EXPECT_EQ(s.Ident.State, domain::kHubNoMasterData);
  EXPECT_TRUE(s.SoldOut.empty());
  EXPECT_EQ(s.LastSeq, 1);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 1);
}

}  // namespace
}  // namespace hub::engine
