// The hub claim: the new epoch's log from seq 1, what is imported from the cloud's snapshot, what survives
// the wipe of an earlier identity, and the identity put back on every failure.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/identity.hpp"
#include "domain/ops.hpp"
#include "engine/hub_records.hpp"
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
namespace sample = hub::testing::sample;

// Claims a hub identity on a test engine and checks the outcome in the stored ops and meta rows,
// in the engine's memory and in the events queued for subscribers. Snapshot rows are built as the
// old hub left them at epoch 2 and claimed by the new hub at epoch 3, so a value carried over can
// be told from one stamped by the claim. Both hub ids must be well-formed UUIDs, because the claim
// refuses others.
constexpr std::string_view kOldHub = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr std::string_view kNewHub = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr std::string_view kClaimer = "f0000000-0000-4000-8000-000000000001";

// Leaves the engine unregistered, with an empty hub id and epoch 0. A default harness is already
// READY and would refuse a claim until it is marked as needing a reclaim.
EngineHarness::Setup Fresh() {
  return EngineHarness::Setup{.Ready = false};
}

// State holds a value the claim must not adopt: the engine works out its own state from whether it
// has master data. The default epoch 3 is one above the epoch 2 of the snapshot rows.
domain::HubIdentity Identity(std::string_view hub = kNewHub, int64_t epoch = 3) {
  domain::HubIdentity id;
  id.HubID = std::string(hub);
  id.RestaurantID.assign(sample::kRestaurant);
  id.Epoch = epoch;
  id.State = "IGNORED";
  id.InstallID = "ignored too";
  return id;
}

// Only a FIRED line gets a station, kitchen status, batch and fire time; UNSENT and HELD lines
// stay without them. With quantity 1 and no options, gross and net both equal the unit price.
domain::CheckLine Line(std::string_view sendState) {
  domain::CheckLine l;
  l.ID = ids::NewV7();
  l.ProductID = std::string(sample::kAyran);
  l.Name = "Ayran";
  l.Category = "İçecek";
  l.UnitBasePriceKurus = sample::kAyranPrice;
  l.UnitPriceKurus = sample::kAyranPrice;
  l.Quantity = 1;
  l.VatRatePercent = 20;
  l.Course = 1;
  l.SendState = std::string(sendState);
  l.AddedAt = "2026-03-09T18:00:00.000Z";
  l.AddedByUserID.assign(kClaimer);
  l.AddedDeviceID = "d1";
  l.GrossKurus = l.NetKurus = sample::kAyranPrice;
  if (sendState == domain::kSendFired) {
    l.StationID = std::string(sample::kStationBar);
    l.KitchenStatus = std::string(domain::kKitchenQueued);
    l.FireBatchID = ids::NewV7();
    l.FiredAt = "2026-03-09T18:01:00.000Z";
  }
  return l;
}

// Version 7 and epoch 2 are the starting point for the import's assertions: the claim must raise
// the version to 8 and restamp hub and epoch. Any status other than open also gets a closing time,
// to keep the record consistent.
domain::Check SnapshotCheck(std::string_view status, std::string_view date, int64_t number,
                            std::string_view fromHub = kOldHub) {
  domain::Check c;
  c.ID = ids::NewV7();
  c.RestaurantID.assign(sample::kRestaurant);
  c.HubID = std::string(fromHub);
  c.HubEpoch = 2;
  c.Number = number;
  c.BusinessDate = std::string(date);
  c.OrderType = "DINE_IN";
  c.GuestCount = 2;
  c.Status = std::string(status);
  c.OpenedAt = "2026-03-09T18:00:00.000Z";
  c.OpenedByUserID.assign(kClaimer);
  c.Version = 7;
  c.UpdatedAt = c.OpenedAt;
  if (status != domain::kCheckOpen) c.ClosedAt = "2026-03-09T19:00:00.000Z";
  return c;
}

// Version 4 here is what makes the imported shift's expected version 5.
domain::Shift SnapshotShift(std::string_view date) {
  domain::Shift sh;
  sh.ID = ids::NewV7();
  sh.RestaurantID = std::string(sample::kRestaurant);
  sh.HubID = std::string(kOldHub);
  sh.HubEpoch = 2;
  sh.BusinessDate = std::string(date);
  sh.Status = std::string(domain::kShiftOpen);
  sh.OpenedAt = "2026-03-09T08:00:00.000Z";
  sh.OpenedByUserID = std::string(kClaimer);
  sh.OpeningCashKurus = 50000;
  sh.Version = 4;
  sh.UpdatedAt = sh.OpenedAt;
  return sh;
}

// The default version and epoch of 1 are the lowest values these tests show being accepted, so a
// caller can spoil one field at a time and know which one caused the rejection.
domain::StockLevel Level(std::string_view item, int64_t milli, int64_t version = 1, int64_t epoch = 1) {
  domain::StockLevel l;
  l.StockItemID = std::string(item);
  l.LevelMilli = milli;
  l.HubEpoch = epoch;
  l.Version = version;
  l.UpdatedAt = "2026-03-09T08:00:00.000Z";
  return l;
}

// Walks seq 1 to the row count, so it relies on a log without gaps that starts at 1. A missing or
// unreadable row fails the expectation but still adds an empty op, which keeps the op of seq n at
// index n - 1.
std::vector<domain::Op> StoredOps(EngineHarness& h) {
  std::vector<domain::Op> out;
  const int64_t n = h.QueryInt("SELECT COUNT(*) FROM ops");
  for (int64_t seq = 1; seq <= n; ++seq) {
    auto text = h.QueryText(fmt::format("SELECT json FROM ops WHERE seq = {}", seq));
    domain::Op op;
    EXPECT_TRUE(text && json::DecodeLenient(*text, op)) << "seq " << seq;
    out.push_back(std::move(op));
  }
  return out;
}

// The four identities each break one rule, yet the issue is reported under hubId every time, even
// for a bad epoch or an empty restaurant. They share one engine, so a refusal that left something
// behind would also disturb the cases after it.
TEST(Claim, ABadIdentityIsRefusedBeforeAnythingChanges) {
  EngineHarness h(Fresh());
  domain::HubIdentity zero = Identity(kNewHub, 0), negative = Identity(kNewHub, -1),
                      noRestaurant = Identity(), notUUID = Identity("hub-1");
  noRestaurant.RestaurantID.clear();
  for (const domain::HubIdentity& id : {zero, negative, noRestaurant, notUUID}) {
    SCOPED_TRACE(json::Write(id));
    auto r = h.E().ClaimIdentity(id, std::nullopt);
    ASSERT_THAT(r, ErrorIs("COMMAND_INVALID"));
    const domain::Error* e = domain::AsError(r.error());
    ASSERT_EQ(e->Issues.size(), 1u);
    EXPECT_EQ(e->Issues[0].Path, "hubId");
    EXPECT_EQ(e->Issues[0].Message, "Ana bilgisayar kimliği geçersiz.");
    EXPECT_EQ(e->Message, domain::LookupCode("COMMAND_INVALID").Message);
  }
  EXPECT_EQ(h.E().Identity().State, domain::kHubUnregistered);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 0);
}

TEST(Claim, WithoutSnapshotTheLogStartsWithTheEpoch) {
  EngineHarness h(Fresh());
  // Subscribed before the claim and drained at once, so that what is queued later can only come
  // from the claim.
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  (void)Queued(**sub);
  domain::HubIdentity id = Identity();
  // Given explicitly because there is no snapshot to take it from. It belongs in the payload of
  // the first op and is then dropped from the identity in memory.
  id.PreviousHubID = std::string(kOldHub);
  ASSERT_OK(h.E().ClaimIdentity(id, std::nullopt));

  const auto ops = StoredOps(h);
  ASSERT_EQ(ops.size(), 1u);
  const domain::Op& op = ops[0];
  EXPECT_EQ(op.Seq, 1);
  EXPECT_EQ(op.Type, domain::kOpHubEpochStarted);
  EXPECT_EQ(op.HubID, kNewHub);
  EXPECT_EQ(op.HubEpoch, 3);
  EXPECT_EQ(op.DeviceID, "hub");
  EXPECT_EQ(op.ActorUserID, std::nullopt);
  EXPECT_EQ(op.CommandID, std::nullopt);
  EXPECT_EQ(op.CreatedAt, "2026-03-10T09:00:00.000Z");
  EXPECT_EQ(op.BusinessDate, "2026-03-10") << "the default business day";
  EXPECT_EQ(op.Payload.Bytes,
            fmt::format(R"({{"hubEpoch":3,"previousHubId":"{}","restoredFromCloud":false}})", kOldHub));

  const domain::HubIdentity now = h.E().Identity();
  EXPECT_EQ(now.HubID, kNewHub);
  EXPECT_EQ(now.Epoch, 3);
  EXPECT_EQ(now.State, domain::kHubNoMasterData);
  EXPECT_TRUE(now.PreviousHubID.empty()) << "not kept in memory";
  // These rows must exist straight after the claim, whatever their value; the two whose value
  // matters here are compared below.
  for (const char* key : {"pushedThroughSeq", "superseded", "lastSeq", "state", "hubEpoch"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(h.QueryText(fmt::format("SELECT value FROM meta WHERE key = '{}'", key)));
  }
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'lastSeq'"), "1");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'state'"), domain::kHubNoMasterData);
  // The epoch op itself still has to be pushed to the cloud, so a new log begins with one pending
  // op.
  EXPECT_EQ(h.E().SyncInfo().PendingOps, 1);

  const auto events = Queued(**sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->OpType, domain::kOpHubEpochStarted);
  EXPECT_EQ(events[0]->Cursor, (domain::Cursor{3, 1}));
  // A terminal of the old epoch is told so.
  auto old = h.E().Subscribe(domain::Cursor{2, 40});
  ASSERT_OK(old);
  // The cursor's seq 40 lies far beyond the new log's seq 1, but the differing epoch is the reason
  // given. It is carried by the second queued event.
  EXPECT_EQ(Queued(**old).at(1)->Reason, domain::kSnapshotEpochChanged);
}

TEST(Claim, ASnapshotIsImported) {
  EngineHarness h(Fresh());
  domain::StateSnapshot snap;
  // Number 15 is above the snapshot's counter of 12 for that day, so the import has to raise the
  // counter to 15. The second check's number 3 is below its day's 20 and must leave that counter
  // alone.
  domain::Check first = SnapshotCheck("OPEN", "2024-03-04", 15);
  first.Lines = {Line("FIRED"), Line("UNSENT"), Line("HELD")};
  // Comes from a third hub, so the test can tell which check supplies the previous hub id when the
  // identity names none.
  const domain::Check second = SnapshotCheck("OPEN", "2024-03-05", 3, "0c0c0c0c-0000-4000-8000-00000000000c");
  const domain::Check closed = SnapshotCheck("CLOSED", "2024-03-04", 9);
  // The closed check is put first to show that it is skipped and takes no op: the first import op
  // must belong to the check after it.
  snap.OpenChecks = {closed, first, second};
  snap.OpenShift = SnapshotShift("2024-03-05");
  snap.OpenBusinessDate = "2024-03-05";
  snap.LastClosedBusinessDate = "2024-03-04";
  snap.LastCheckNumbers = {{"2024-03-04", 12}, {"2024-03-05", 20}};
  // An entry that is not sold out is imported as well, so two entries are expected in the state.
  snap.SoldOut = {{.ProductID = std::string(sample::kKofte), .SoldOut = true, .At = "x", .ByUserID = "u"},
                  {.ProductID = std::string(sample::kCorba), .SoldOut = false, .At = "y", .ByUserID = "u"}};
  const std::string item = ids::NewV7();
  // In order: an id that is no UUID, version 0, epoch 0, and a level one above the limit of 10^15,
  // all dropped. The level of exactly 10^15 is kept, and the valid 7 after it is a duplicate of
  // the same item, so it loses.
  snap.StockLevels = {Level("not-a-uuid", 5),
                      Level(item, 0, 0),
                      Level(item, 5, 1, 0),
                      Level(item, 1'000'000'000'000'001),
                      Level(item, 1'000'000'000'000'000),
                      Level(item, 7)};
  domain::HubIdentity id = Identity();
  id.ClaimedByUserID = std::string(kClaimer);
  ASSERT_OK(h.E().ClaimIdentity(id, snap));

  const auto ops = StoredOps(h);
  // One op for the epoch, two for the open checks and one for the shift. Sold-out entries and
  // stock levels enter the state without an op of their own.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].Payload.Bytes,
            fmt::format(R"({{"hubEpoch":3,"previousHubId":"{}","restoredFromCloud":true}})", kOldHub))
      << "the hub of the first imported check";
  // Holds although the identity names a claimer: the epoch op has no actor, while the import op
  // below carries the claimer.
  EXPECT_EQ(ops[0].ActorUserID, std::nullopt);
  const std::vector<std::string> types = {ops[1].Type, ops[2].Type, ops[3].Type};
  EXPECT_EQ(types, (std::vector<std::string>{"CHECK_IMPORTED", "CHECK_IMPORTED", "SHIFT_IMPORTED"}));
  EXPECT_EQ(ops[1].ActorUserID, kClaimer);
  // The op takes the check's own business day, not the day of the claim.
  EXPECT_EQ(ops[1].BusinessDate, "2024-03-04");
  // The payload records the origin as it was, epoch 2 and version 7, while the check inside the op
  // already shows the new hub, epoch 3 and version 8.
  EXPECT_EQ(ops[1].Payload.Bytes,
            fmt::format(R"({{"checkId":"{}","fromHubId":"{}","fromHubEpoch":2,"fromVersion":7}})", first.ID,
                        kOldHub));
  const domain::Check& imported = ops[1].After.Checks.at(0);
  EXPECT_EQ(imported.HubID, kNewHub);
  EXPECT_EQ(imported.HubEpoch, 3);
  EXPECT_EQ(imported.Version, 8);
  EXPECT_EQ(imported.UpdatedAt, "2026-03-10T09:00:00.000Z");
  EXPECT_EQ(imported.Number, 15);
  EXPECT_EQ(ops[3].After.Shifts.at(0).Version, 5);

  const State s = Probe::Snapshot(h.E());
  EXPECT_EQ(s.LastSeq, 4);
  EXPECT_EQ(s.PendingOps(), 4);
  EXPECT_EQ(s.OpenBusinessDate, "2024-03-05") << "the day after the last closed one";
  EXPECT_EQ(s.LastClosedBusinessDate, "2024-03-04");
  EXPECT_EQ(s.Counters.at("2024-03-04"), 15) << "raised by the imported check";
  EXPECT_EQ(s.Counters.at("2024-03-05"), 20);
  EXPECT_EQ(s.Checks.size(), 2u) << "the closed check is ignored";
  ASSERT_TRUE(s.Shift);
  EXPECT_EQ(s.Shift->ID, snap.OpenShift->ID);
  EXPECT_EQ(s.Settled.Size(), 1u);
  EXPECT_EQ(s.Settled.Find(first.Lines[0].ID), first.ID) << "only the fired line is settled";
  EXPECT_EQ(s.SoldOut.size(), 2u);
  ASSERT_EQ(s.StockLevels.size(), 1u);
  EXPECT_EQ(s.StockLevels.at(item).LevelMilli, 1'000'000'000'000'000) << "the first acceptable level wins";

  h.Reopen();  // everything above is stored
  // State read back after reopening comes from the database, so a match shows that counters and
  // settled lines were not merely set in memory.
  const State again = Probe::Snapshot(h.E());
  EXPECT_EQ(again.Checks.size(), 2u);
  EXPECT_EQ(again.Counters, s.Counters);
  EXPECT_EQ(again.Settled, s.Settled);
  EXPECT_EQ(again.StockLevels.size(), 1u);
  EXPECT_EQ(again.OpenBusinessDate, "2024-03-05");
  EXPECT_EQ(again.LastSeq, 4);
}

TEST(Claim, ImportedStockLevelsFillTheStartTime) {
  const std::string a = ids::NewV7(), b = ids::NewV7(), c = ids::NewV7(), d = ids::NewV7();
  // The first level has both a count and a later movement, which shows that the count takes
  // precedence. The third has a movement but a level of 0, so nothing marks it as started.
  domain::StockLevel counted = Level(a, 5), moved = Level(b, 5), empty = Level(c, 0), started = Level(d, 5);
  counted.LastCountAt = "2026-03-01T00:00:00.000Z";
  counted.LastMovementAt = moved.LastMovementAt = empty.LastMovementAt = "2026-03-02T00:00:00.000Z";
  started.StartedAt = "2026-02-01T00:00:00.000Z";
  const auto kept = ImportedStockLevels({counted, moved, empty, started});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].StartedAt, "2026-03-01T00:00:00.000Z") << "the last count";
  EXPECT_EQ(kept[1].StartedAt, "2026-03-02T00:00:00.000Z") << "a positive level's last movement";
  EXPECT_EQ(kept[2].StartedAt, std::nullopt) << "a zero level stays unstarted";
  EXPECT_EQ(kept[3].StartedAt, "2026-02-01T00:00:00.000Z");
}

// The open check and the cloudUrl row are planted beforehand: the check must disappear with the
// old log, while the setting must survive the wipe.
TEST(Claim, AClaimedHubRefusesAndAHubAwaitingReclaimIsWiped) {
  EngineHarness h;  // READY
  const std::string check = h.OpenCheck(h.Waiter());
  h.RunSQL("INSERT INTO meta(key, value) VALUES ('cloudUrl', 'https://bulut.example')");
  auto r = h.E().ClaimIdentity(Identity(), std::nullopt);
  ASSERT_THAT(r, ErrorIs("HUB_NOT_READY"));
  EXPECT_EQ(domain::AsError(r.error())->Message, "Ana bilgisayar zaten kurulu.");

  // Marking the hub as needing a reclaim is what lets the same claim through that was refused just
  // above. A successful claim removes the mark again.
  ASSERT_OK(h.E().SetNeedsReclaim());
  ASSERT_OK(h.E().ClaimIdentity(Identity(), std::nullopt));
  EXPECT_EQ(h.E().Identity().State, domain::kHubReady) << "the same restaurant keeps its master data";
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 1) << "the old log is gone";
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM checks"), 0);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM master"), 4);
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'cloudUrl'"), "https://bulut.example");
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'restoreNeedsReclaim'"), std::nullopt);
  EXPECT_THAT(h.E().Check(check), ErrorIs("CHECK_NOT_FOUND"));
  EXPECT_TRUE(Probe::Snapshot(h.E()).Counters.empty()) << "the old epoch's counters are gone";
  auto next = h.OpenCheck(h.Waiter());
  // A counter surviving from the old epoch would give this check a number above 1.
  EXPECT_EQ(h.LiveCheck(next).Number, 1);
}

TEST(Claim, AnotherRestaurantLosesTheMasterData) {
  EngineHarness h;
  ASSERT_OK(h.E().SetNeedsReclaim());
  domain::HubIdentity other = Identity();
  // Not a UUID, and still accepted: the restaurant id only has to differ here, unlike the hub id,
  // whose form is checked.
  other.RestaurantID = "baska-restoran";
  ASSERT_OK(h.E().ClaimIdentity(other, std::nullopt));
  EXPECT_EQ(h.E().Identity().State, domain::kHubNoMasterData);
  EXPECT_EQ(h.E().Master(), nullptr);
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM master"), 0);
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'masterVersion'"), std::nullopt);
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", "{}"), ErrorIs("HUB_NOT_READY"));

  // Applying master data is the step that takes a claimed hub to READY, both in memory and in the
  // stored state. Until then commands are refused, as just shown.
  ASSERT_OK(h.E().ApplyMaster(hub::testing::SampleMaster()));
  EXPECT_EQ(h.E().Identity().State, domain::kHubReady);
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'state'"), domain::kHubReady);
}

TEST(Claim, AFailedWriteLeavesTheHubAsItWas) {
  EngineHarness h(Fresh());
  // Makes the insert of the epoch op fail inside the claim, so the meta rows must be rolled back
  // with it and the identity in memory restored.
  h.RunSQL("CREATE TRIGGER refuse BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk dolu'); END;");
  auto r = h.E().ClaimIdentity(Identity(), std::nullopt);
  EXPECT_THAT(r, ErrorIs("HUB_STORAGE_ERROR"));
  // The log line keeps SQLite's own message, next to the storage error code the caller receives.
  EXPECT_TRUE(h.Log().Contains("ERROR claim: disk dolu")) << h.Log().Text();
  const domain::HubIdentity id = h.E().Identity();
  EXPECT_TRUE(id.HubID.empty());
  EXPECT_EQ(id.Epoch, 0);
  EXPECT_EQ(id.State, domain::kHubUnregistered);
  EXPECT_EQ(h.QueryText("SELECT value FROM meta WHERE key = 'hubId'"), std::nullopt);
  EXPECT_EQ(Probe::Snapshot(h.E()).LastSeq, 0);

  // With the cause removed the same claim must succeed. A half-claimed hub would refuse it as
  // already set up.
  h.RunSQL("DROP TRIGGER refuse");
  ASSERT_OK(h.E().ClaimIdentity(Identity(), std::nullopt));  // the writer was handed back
}

}  // namespace
}  // namespace hub::engine
