// The read models: one check, the history reads, the day summary, a terminal's bootstrap, the kitchen
// tickets with their time windows, and the sync information.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::SampleMaster;
namespace sample = hub::testing::sample;

// The result is fixed when called: it counts back from the harness clock at that moment and cuts
// to whole milliseconds. With the clock at 09:00:00.000, 60s gives 08:59:00.000, and advancing the
// clock later does not change a string already made.
std::string At(EngineHarness& h, clock::Duration ago) {
  return domain::FormatInstant(std::chrono::floor<std::chrono::milliseconds>(h.Clock().Now() - ago));
}

// A line fired to a station in a batch, with a kitchen status.
domain::CheckLine Fired(std::string_view station, std::string_view batch, std::string_view status,
                        std::string firedAt, int64_t course = 1) {
  domain::CheckLine l;
  l.ID = ids::NewV7();
  l.ProductID = std::string(sample::kKofte);
  l.Name = "Izgara köfte";
  l.Quantity = 2;
  l.Course = course;
  l.SendState = std::string(domain::kSendFired);
  l.StationID = std::string(station);
  l.FireBatchID = std::string(batch);
  l.KitchenStatus = std::string(status);
  l.FiredAt = std::move(firedAt);
  l.Options = {domain::LineOption{
      .OptionID = "o", .GroupID = "g", .GroupName = "Pişirme", .Name = "Orta", .PriceDeltaKurus = 0}};
  return l;
}

// Checks made here share number, business date, table and update time, and differ in id, status
// and lines. ClosedAt, RestaurantID and HubID stay unset, so a test that needs one fills it in
// itself.
domain::Check Live(std::string_view status, std::vector<domain::CheckLine> lines) {
  domain::Check c;
  c.ID = ids::NewV7();
  c.Number = 4;
  c.BusinessDate = "2026-03-10";
  c.OrderType = "DINE_IN";
  c.TableName = "Masa 1";
  c.Status = std::string(status);
  c.Lines = std::move(lines);
  c.UpdatedAt = "2026-03-10T08:00:00.000Z";  // recent enough for retention to keep it stored
  return c;
}

// Puts checks straight into the engine's live state; the open business day is the 10th. They are stored too,
// where the record of a closed one is read from.
void Hold(EngineHarness& h, const std::vector<domain::Check>& checks) {
  h.StoreChecks(checks);
  Probe::WithState(h.E(), [&](State& s) {
    s.OpenBusinessDate = "2026-03-10";
    // Each check is copied into a shared, constant one: a later change to the test's own copy does
    // not reach the engine, so a check has to be complete before this call.
    for (const domain::Check& c : checks)
      s.Checks.insert_or_assign(c.ID, LiveCheck(std::make_shared<const domain::Check>(c)));
  });
}

std::vector<std::string> IDs(const std::vector<domain::KitchenTicket>& tickets) {
  std::vector<std::string> out;
  for (const auto& t : tickets) out.push_back(t.ID);
  return out;
}

// The same call has to find a check held in memory and one that is only in the database; an id
// known to neither is a 404.
TEST(Reads, OneCheckLiveOrStored) {
  EngineHarness h;
  auto missing = h.E().Check(ids::NewV7());
  ASSERT_THAT(missing, ErrorIs("CHECK_NOT_FOUND"));
  EXPECT_EQ(domain::AsError(missing.error())->Status, 404);

  const std::string open = h.OpenCheck(h.Waiter());
  EXPECT_EQ(h.E().Check(open)->ID, open);
  // A check closed on an earlier day lives only in the database.
  domain::Check old = Live("CLOSED", {});
  old.BusinessDate = "2026-03-01";
  old.RestaurantID = std::string(sample::kRestaurant);
  old.HubID = std::string(sample::kHub);
  old.UpdatedAt = "2026-03-01T20:00:00.000Z";  // recent enough for retention to keep it
  h.StoreChecks({old});
  auto stored = h.E().Check(old.ID);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->BusinessDate, "2026-03-01");
  ASSERT_OK(h.E().ChecksByDate("2026-03-01"));
  EXPECT_EQ(h.E().ChecksByDate("2026-03-01")->size(), 1u);
  EXPECT_EQ(h.E().ChecksByDate("2026-03-10")->at(0).ID, open);
  EXPECT_EQ(h.E().ListChecks(domain::CheckQuery{})->size(), 2u);
  EXPECT_TRUE(h.E().ListShifts("2026-03-10")->empty());
  EXPECT_TRUE(h.E().DayClosures("", "")->empty());
  EXPECT_EQ(h.E().CurrentShift().value(), std::nullopt);
}

// "2026-3-1" names a real day, but its month and day lack their leading zeros, so it is refused,
// with the issue tied to its field.
TEST(Reads, DaySummaryWantsADate) {
  EngineHarness h;
  auto r = h.E().DaySummary("2026-3-1");
  ASSERT_THAT(r, ErrorIs("COMMAND_INVALID"));
  EXPECT_EQ(domain::AsError(r.error())->Issues.at(0).Path, "businessDate");
  EXPECT_EQ(domain::AsError(r.error())->Issues.at(0).Message, "Tarih YYYY-AA-GG biçiminde olmalı.");
  auto ok = h.E().DaySummary("2026-03-10");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->BusinessDate, "2026-03-10");
}

TEST(Bootstrap, NeedsAClaimedHubWithMasterData) {
  EngineHarness fresh(EngineHarness::Setup{.Ready = false});
  EXPECT_THAT(fresh.E().Bootstrap(fresh.Waiter()), ErrorIs("HUB_NOT_READY"));
  ASSERT_OK(fresh.E().ApplyMaster(SampleMaster()));
  EXPECT_THAT(fresh.E().Bootstrap(fresh.Waiter()), ErrorIs("HUB_NOT_READY")) << "master data but no hub id";

  EngineHarness h;
  // Being superseded does not stop a terminal from loading: the mark changes the reported state,
  // as the SyncInfo test shows, but Bootstrap still answers.
  h.E().SetSuperseded(true);
  EXPECT_OK(h.E().Bootstrap(h.Waiter()));
}

TEST(Bootstrap, ThePicture) {
  domain::MasterData m = SampleMaster();
  m.Staff[4].Status = "ERASED";
  m.Staff[5].Status = "INACTIVE";
  EngineHarness h(EngineHarness::Setup{.Master = m});
  // The check called second is opened first. The renumbering below turns the pair round, so a list
  // in opening order would put the wrong one in front.
  const std::string second = h.OpenCheck(h.Waiter());
  const std::string first = h.OpenCheck(h.Waiter());
  Probe::WithState(h.E(), [&](State& s) {
    // Numbers decide the order, not ids; a released mark is not listed.
    auto renumber = [&](const std::string& id, int64_t n) {
      // The live check is shared and constant, so the number is changed on a clone, which then
      // replaces the old entry under the same id.
      domain::Check c = s.Checks.at(id).Snapshot()->Clone();
      c.Number = n;
      s.Checks.insert_or_assign(id, LiveCheck(std::make_shared<const domain::Check>(std::move(c))));
    };
    renumber(second, 2);
    renumber(first, 1);
    s.SoldOut.insert_or_assign(
        "b", domain::SoldOut{.ProductID = "b", .SoldOut = true, .At = "t", .ByUserID = "u"});
    s.SoldOut.insert_or_assign(
        "a", domain::SoldOut{.ProductID = "a", .SoldOut = true, .At = "t", .ByUserID = "u"});
    s.SoldOut.insert_or_assign(
        "c", domain::SoldOut{.ProductID = "c", .SoldOut = false, .At = "t", .ByUserID = "u"});
  });
  h.E().SetCloudState(true);
  auto b = h.E().Bootstrap(h.Waiter());
  ASSERT_OK(b);
  // Each opened check adds one operation to the one a new harness starts with: 1 + 2 = 3 here, 1 +
  // 1 = 2 in the SyncInfo test. What was written straight into the state above adds none.
  EXPECT_EQ(b->Cursor, (domain::Cursor{1, 3}));
  EXPECT_EQ(b->ServerTime, "2026-03-10T09:00:00.000Z");
  EXPECT_EQ(b->Hub.HubID, sample::kHub);
  EXPECT_EQ(b->Hub.RestaurantName, "Deneme Lokantası");
  EXPECT_EQ(b->OpenBusinessDate, "2026-03-10");
  EXPECT_EQ(b->Me.UserID, h.Waiter().UserID);
  EXPECT_EQ(b->MasterVersion, "m-1");
  EXPECT_EQ(b->Products.size(), 4u) << "inactive products too";
  EXPECT_EQ(b->Staff.size(), 5u) << "only ACTIVE staff";
  for (const auto& st : b->Staff) EXPECT_NE(st.UserID, m.Staff[4].UserID);
  ASSERT_EQ(b->SoldOut.size(), 2u);
  EXPECT_EQ(b->SoldOut[0].ProductID, "a");
  ASSERT_EQ(b->OpenChecks.size(), 2u);
  EXPECT_EQ(b->OpenChecks[0].ID, first);
  EXPECT_EQ(b->OpenShift, std::nullopt);
  EXPECT_TRUE(b->KitchenChecks.empty());
  EXPECT_EQ(b->Sync.PendingOps, 3);
  EXPECT_TRUE(b->Sync.CloudOnline);
  EXPECT_FALSE(b->Sync.DayEndOverdue);
  const std::string text = json::Write(*b);
  // Empty lists have to appear in the JSON as []; a key left out or written as null fails here.
  for (const char* key : {R"("stockLevels":[])", R"("kitchenChecks":[])", R"("occupancy":[])"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  // From 09:00 on the 10th to 09:00 on the 12th with the day still open: the flag that was false
  // above turns true by time alone, without a command.
  h.Clock().Advance(48h);
  EXPECT_TRUE(h.E().Bootstrap(h.Waiter())->Sync.DayEndOverdue) << "an open day of the 10th on the 12th";
}

TEST(Kitchen, Permissions) {
  EngineHarness h;
  EXPECT_THAT(h.E().Kitchen(h.Cashier(), ""), ErrorIs("POS_PERMISSION_REQUIRED"));
  EXPECT_THAT(h.E().Kitchen(h.Kitchen(), sample::kStationBar), ErrorIs("POS_PERMISSION_REQUIRED"));
  // One batch id for lines of two stations in one check: the manager gets two tickets, the kitchen
  // user only the kitchen's.
  const std::string batch = ids::NewV7();
  Hold(h, {Live("OPEN", {Fired(sample::kStationKitchen, batch, "QUEUED", At(h, 60s)),
                         Fired(sample::kStationBar, batch, "QUEUED", At(h, 60s))})});
  auto mine = h.E().Kitchen(h.Kitchen(), "");
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 1u) << "a kitchen user's own stations only";
  EXPECT_EQ(mine->at(0).StationID, sample::kStationKitchen);
  EXPECT_EQ(h.E().Kitchen(h.Manager(), "")->size(), 2u) << "one batch to two stations: two tickets";
  EXPECT_EQ(h.E().Kitchen(h.Manager(), sample::kStationBar)->size(), 1u);
}

// A ready line's ticket goes somewhere between 899 and 901 seconds after ReadyAt, a closed check's
// between 3599 and 3601 seconds after ClosedAt. Seven checks of one line each go in, and two
// tickets come out.
TEST(Kitchen, TheTimeWindows) {
  EngineHarness h;
  const std::string k(sample::kStationKitchen);
  const domain::Check ready899 = Live("OPEN", {[&] {
                                        auto l = Fired(k, "b1", "READY", At(h, 1000s));
                                        // Fired 1000 s ago yet still shown: the age of a ready
                                        // line is counted from ReadyAt, not from the firing.
                                        l.ReadyAt = At(h, 899s);
                                        return l;
                                      }()});
  const domain::Check ready901 = Live("OPEN", {[&] {
                                        auto l = Fired(k, "b1", "READY", At(h, 1000s));
                                        l.ReadyAt = At(h, 901s);
                                        return l;
                                      }()});
  const domain::Check served = Live("OPEN", {Fired(k, "b1", "SERVED", At(h, 10s))});
  // Fired 4000 s ago, longer than the limit for closed checks, so only counting from ClosedAt lets
  // this one through.
  domain::Check closed3599 = Live("CLOSED", {Fired(k, "b1", "PREPARING", At(h, 4000s))});
  closed3599.ClosedAt = At(h, 3599s);
  domain::Check closed3601 = Live("CLOSED", {Fired(k, "b1", "PREPARING", At(h, 4000s))});
  closed3601.ClosedAt = At(h, 3601s);
  // Fired 10 s ago and still queued, so neither time window hides this check or the next one; the
  // void of the check, or of its only line, does.
  const domain::Check voided = Live("VOIDED", {Fired(k, "b1", "QUEUED", At(h, 10s))});
  domain::Check voidedLine = Live("OPEN", {Fired(k, "b1", "QUEUED", At(h, 10s))});
  voidedLine.Lines[0].Void = domain::LineVoid{};
  Hold(h, {ready899, ready901, served, closed3599, closed3601, voided, voidedLine});

  auto tickets = h.E().Kitchen(h.Manager(), "");
  ASSERT_OK(tickets);
  // The checks share batch "b1" and one station, so these ids differ by check id alone. The closed
  // one, fired 4000 s ago, comes before the ready one, fired 1000 s ago.
  std::vector<std::string> want = {domain::KitchenTicketID(closed3599.ID, "b1", k),
                                   domain::KitchenTicketID(ready899.ID, "b1", k)};
  EXPECT_EQ(IDs(*tickets), want) << "by firing time";
}

TEST(Kitchen, OneTicketPerBatchAndStation) {
  EngineHarness h;
  const std::string k(sample::kStationKitchen);
  domain::CheckLine voidedLine = Fired(k, "b2", "QUEUED", At(h, 50s), 1);
  voidedLine.Void = domain::LineVoid{};
  // The lines of the two batches are mixed and b1's earlier line stands last, so the grouping has
  // to go by batch and not by neighbouring lines.
  const domain::Check c =
      Live("OPEN", {Fired(k, "b1", "QUEUED", At(h, 100s), 2), Fired(k, "b2", "QUEUED", At(h, 60s), 3),
                    voidedLine, Fired(k, "b1", "READY", At(h, 120s), 1)});
  Hold(h, {c});
  auto tickets = h.E().Kitchen(h.Manager(), k);
  ASSERT_OK(tickets);
  ASSERT_EQ(tickets->size(), 2u);
  const domain::KitchenTicket& b1 = tickets->at(0);
  EXPECT_EQ(b1.ID, domain::KitchenTicketID(c.ID, "b1", k)) << "the earlier firing first";
  // b1's lines were fired 120 s and 100 s ago, with courses 1 and 2. The ticket takes the earliest
  // firing, not that of the line standing first, and course 1, which is both that line's and the
  // lowest.
  EXPECT_EQ(b1.FiredAt, At(h, 120s));
  EXPECT_EQ(b1.Course, 1);
  EXPECT_EQ(b1.Lines.size(), 2u);
  EXPECT_EQ(b1.Lines[0].Options, std::vector<std::string>{"Orta"});
  EXPECT_EQ(b1.TableName, "Masa 1");
  const domain::KitchenTicket& b2 = tickets->at(1);
  ASSERT_EQ(b2.Lines.size(), 2u);
  EXPECT_TRUE(b2.Lines[1].Voided) << "a voided line still shows inside a shown ticket";
}

TEST(SyncInfo, TheBookkeeping) {
  EngineHarness h;
  h.OpenCheck(h.Waiter());
  // This is -1.5 ms, which becomes -1 when the fraction is dropped; rounding down would give -2.
  h.Adjustable().SetOffset(-1500us);
  domain::SyncInfo info = h.E().SyncInfo();
  EXPECT_EQ(info.Cursor, (domain::Cursor{1, 2}));
  EXPECT_EQ(info.PendingOps, 2);
  EXPECT_EQ(info.OpenCheckCount, 1);
  EXPECT_EQ(info.OpenBusinessDate, "2026-03-10");
  EXPECT_EQ(info.State, domain::kHubReady);
  EXPECT_EQ(info.MasterVersion, "m-1");
  EXPECT_EQ(info.Clock.OffsetMs, -1) << "cut toward zero";
  EXPECT_EQ(h.E().ClockStatus().OffsetMs, -1);

  // Superseded takes the place of ready, and the need to reclaim then shows as unregistered,
  // although the test never takes the superseded mark back.
  h.E().SetSuperseded(true);
  EXPECT_EQ(h.E().SyncInfo().State, domain::kHubSuperseded);
  ASSERT_OK(h.E().SetNeedsReclaim());
  EXPECT_EQ(h.E().SyncInfo().State, domain::kHubUnregistered);
}

}  // namespace
}  // namespace hub::engine
