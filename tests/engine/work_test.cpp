// The unit of work and the business day: check numbers, the rule that opens a day, the limits and stamps of
// finalize, print jobs, the after-state and the normalisation of payloads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "domain/ops.hpp"
#include "domain/payloads.hpp"
#include "engine/work.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::MakeActor;
using hub::testing::SampleMaster;
namespace sample = hub::testing::sample;

// The extra text is placed right before the closing brace, so it has to begin with a comma, as in
// ,"label":"x".
std::string OpenJSON(const std::string& id, std::string_view extra = "") {
  return fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":1{}}})", id,
                     extra);
}

// Closes the open business day the way a day closure leaves the meta table, then reopens.
void CloseDayInStore(EngineHarness& h, std::string_view day) {
  // Without an open date the next command that needs a day has to open one, and the last closed
  // date is the lower bound for it. The reopen makes the engine load both from the store.
  h.DeleteMeta("openBusinessDate");
  h.SetMeta("lastClosedBusinessDate", day);
  h.Reopen();
}

// The payload is empty because the tests with Probe::WithWork call the methods of Work directly.
// The command only stands for the one the unit works for.
domain::Command Cmd(std::string_view type = "CHECK_OPENED") {
  return EngineHarness::MakeCommand(type, "{}");
}

// Check numbers count up within one business date and go on over a restart: 1, 2, then 3 after the
// reopen. On 2026-03-11 they begin at 1 again.
TEST(BusinessDayOfCommands, NumbersStartAtOneOnEveryDate) {
  EngineHarness h;
  EXPECT_EQ(h.LiveCheck(h.OpenCheck(h.Waiter())).Number, 1);
  EXPECT_EQ(h.LiveCheck(h.OpenCheck(h.Waiter())).Number, 2);
  h.Reopen();
  const domain::Check third = h.LiveCheck(h.OpenCheck(h.Waiter()));
  EXPECT_EQ(third.Number, 3) << "the counter is stored";
  EXPECT_EQ(third.BusinessDate, "2026-03-10");

  CloseDayInStore(h, "2026-03-10");
  h.Clock().Advance(24h);
  const domain::Check next = h.LiveCheck(h.OpenCheck(h.Waiter()));
  EXPECT_EQ(next.BusinessDate, "2026-03-11");
  EXPECT_EQ(next.Number, 1);
}

// The new day is the clock's date, but at least the day after the last closed one. On 10 March
// with that date closed it is 11 March; 72 hours later it is 13 March, and the days between are
// left out.
TEST(BusinessDayOfCommands, AClosedDateNeverOpensAgain) {
  EngineHarness h;
  CloseDayInStore(h, "2026-03-10");  // closed early, before the next day's start hour
  EXPECT_EQ(h.LiveCheck(h.OpenCheck(h.Waiter())).BusinessDate, "2026-03-11");

  EngineHarness later;
  CloseDayInStore(later, "2026-03-10");
  later.Clock().Advance(72h);
  EXPECT_EQ(later.LiveCheck(later.OpenCheck(later.Waiter())).BusinessDate, "2026-03-13");
  EXPECT_EQ(later.QueryText("SELECT value FROM meta WHERE key='openBusinessDate'"), "2026-03-13");
}

// A suspect clock stops only the opening of a new day, because that is where the date is taken
// from the clock. Work on a day that is already open takes the date from that day.
TEST(BusinessDayOfCommands, NoNewDayOnASuspectClock) {
  EngineHarness h;
  const std::string id = h.OpenCheck(h.Waiter());
  // The last operation lies ahead of the computer's clock: suspect at the next opening.
  h.SetMeta("lastCreatedAt", "2026-03-11T09:00:00.000Z");
  h.Reopen();
  ASSERT_TRUE(h.E().ClockStatus().Suspect);
  // Commands on the open day are not affected, a new check on it included.
  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(id, {{sample::kAyran, 1}})));
  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_OPENED", OpenJSON(ids::NewV7())));

  CloseDayInStore(h, "2026-03-10");
  // The reopen in CloseDayInStore judges the clock anew, so this confirms that the refusal below
  // still has the clock as its reason.
  ASSERT_TRUE(h.E().ClockStatus().Suspect);
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_OPENED", OpenJSON(ids::NewV7())), ErrorIs("HUB_CLOCK_SUSPECT"));
  // The refused command must leave no day open, not even in memory.
  EXPECT_FALSE(Probe::Snapshot(h.E()).OpenBusinessDate);
}

// Ten commands of 50 lines fill the check to exactly 500, which is still accepted. The next single
// line is refused, and the count afterwards shows that nothing of it was kept.
TEST(UnitOfWork, LineLimitOfACheck) {
  EngineHarness h;
  const std::string id = h.OpenCheck(h.Waiter());
  for (int i = 0; i < 10; ++i) {
    h.AddLines(h.Waiter(), id, std::vector<hub::testing::LineSpec>(50, {sample::kAyran, 1}));
  }
  EXPECT_EQ(h.LiveCheck(id).Lines.size(), 500u);
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_LINES_ADDED", EngineHarness::LinesJSON(id, {{sample::kAyran, 1}})),
              ErrorIs("CHECK_LINE_LIMIT"));
  EXPECT_EQ(h.LiveCheck(id).Lines.size(), 500u);
}

// A check of the sample hub on the open day, with n lines of one kuruş each and m payments of one kuruş.
domain::Check BigCheck(const State& s, std::size_t lines, std::size_t payments) {
  // At one kuruş each, the number of lines is the total and the number of payments the amount
  // paid. The totals are left unset, as finalize has to work them out. The caller keeps payments
  // at or below lines, unless it wants a refusal.
  domain::Check c;
  c.ID = ids::NewV7();
  c.RestaurantID = s.Ident.RestaurantID;
  c.HubID = s.Ident.HubID;
  c.HubEpoch = s.Ident.Epoch;
  c.Number = 1;
  c.BusinessDate = "2026-03-10";
  c.OrderType = "DINE_IN";
  c.Status = "OPEN";
  c.OpenedAt = "2026-03-10T09:00:00.000Z";
  c.OpenedByUserID = "u";
  // A starting version other than 0 or 1 makes the raise by finalize easy to see: 4 becomes 5.
  c.Version = 4;
  for (std::size_t i = 0; i < lines; ++i) {
    c.Lines.push_back({.ID = ids::NewV7(),
                       .ProductID = "p",
                       .Name = "Çay",
                       .UnitBasePriceKurus = 1,
                       .Quantity = 1,
                       .VatRatePercent = 10,
                       .Course = 1,
                       .SendState = "FIRED"});
  }
  for (std::size_t i = 0; i < payments; ++i) {
    domain::Payment p;
    p.ID = ids::NewV7();
    p.Method = "CARD";
    p.AmountKurus = 1;
    p.Allocation.Kind = "AMOUNT";
    c.Payments.push_back(p);
  }
  return c;
}

// Finalize of a unit holding one check, and that check afterwards.
struct Finalized {
  base::Result<void> R;
  // A copy, because the unit and its checks end with the probe call.
  domain::Check C;
};
// Puts a BigCheck into a unit of work, lets the caller alter it, and runs finalize. The change
// comes before finalize, so limits and totals are worked out from the altered lines.
template <class Change>
Finalized FinalizeOne(EngineHarness& h, std::size_t lines, std::size_t payments, Change change) {
  return Probe::WithWork(h.E(), h.Waiter(), Cmd(), [&](Work& w, const State& s) {
    // The check goes straight into the unit's map instead of through loadCheck, so it needs no row
    // in the store. The key "x" is not its id. The reference stays in use until the copy at the
    // end.
    domain::Check& c = w.ByID.emplace("x", BigCheck(s, lines, payments)).first->second;
    change(c);
    // Touched twice on purpose: a command may change the same check in several steps, and its
    // version must still rise by one.
    w.touch(c);
    w.touch(c);
    auto r = w.finalize();
    return Finalized{std::move(r), c};
  });
}

TEST(UnitOfWork, FinalizeLimits) {
  EngineHarness h;
  auto none = [](domain::Check&) {};
  {
    // Both counts at their limits at once: 500 lines and 100 payments pass, with a total of 500
    // kuruş and 100 paid.
    auto f = FinalizeOne(h, 500, 100, none);
    ASSERT_OK(f.R);
    EXPECT_EQ(f.C.Version, 5) << "touched twice, raised once";
    EXPECT_EQ(f.C.UpdatedAt, "2026-03-10T09:00:00.000Z");
    EXPECT_EQ(f.C.Totals.TotalKurus, 500);
    EXPECT_EQ(f.C.Totals.PaidKurus, 100);
  }
  EXPECT_THAT(FinalizeOne(h, 501, 0, none).R, ErrorIs("CHECK_LINE_LIMIT"));
  // 101 payments also exceed the total of 1 kuruş, but the answer names the number of payments, so
  // the counts are judged before the totals. Two payments on one line stay within the count and
  // reach the check on the total.
  EXPECT_THAT(FinalizeOne(h, 1, 101, none).R, ErrorIs("CHECK_PAYMENT_LIMIT"));
  EXPECT_THAT(FinalizeOne(h, 1, 2, none).R, ErrorIs("CHECK_TOTAL_BELOW_PAID"));

  // The limit of 1,000,000,000 kuruş is inclusive and holds at several stages. Base plus options
  // times quantity must keep to it: 999,999,000 + 1,000 passes and 1,001 fails, 500,000,000 twice
  // passes. The base price is also judged alone: 1,000,000,001 - 1 is within the limit and still
  // refused.
  const struct {
    const char* name;
    int64_t base, delta, quantity;
    bool ok;
  } amounts[] = {
      {"a billion once", 1'000'000'000, 0, 1, true},
      {"a billion twice", 1'000'000'000, 0, 2, false},
      {"base over", 1'000'000'001, -1, 1, false},
      {"with options at the limit", 999'999'000, 1000, 1, true},
      {"with options over", 999'999'000, 1001, 1, false},
      {"half a billion twice", 500'000'000, 0, 2, true},
  };
  for (const auto& tc : amounts) {
    SCOPED_TRACE(tc.name);
    auto f = FinalizeOne(h, 1, 0, [&](domain::Check& c) {
      c.Lines[0].UnitBasePriceKurus = tc.base;
      c.Lines[0].Options.push_back(domain::LineOption{.OptionID = ids::NewV7(), .PriceDeltaKurus = tc.delta});
      c.Lines[0].Quantity = tc.quantity;
    });
    if (tc.ok) {
      EXPECT_OK(f.R);
    } else {
      EXPECT_THAT(f.R, ErrorIs("AMOUNT_LIMIT_EXCEEDED"));
    }
  }
}

// A check can carry the id and epoch of another hub. The first command that changes it puts this
// hub's id and epoch on it, while its business date stays.
TEST(UnitOfWork, AnImportedCheckTakesThisHubOnItsFirstChange) {
  EngineHarness h;
  // The engine is closed while the row is written through a separate connection, so that it finds
  // the check when it loads its state on opening.
  h.Close();
  domain::Check imported;
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    imported.ID = ids::NewV7();
    imported.RestaurantID = std::string(sample::kRestaurant);
    imported.HubID = "0e9d8c7b-6a59-4483-9211-00ffeeddccbb";  // an earlier hub
    imported.HubEpoch = 7;
    imported.Number = 4;
    imported.BusinessDate = "2026-03-09";
    imported.OrderType = "DINE_IN";
    imported.Status = "OPEN";
    imported.OpenedAt = "2026-03-09T18:00:00.000Z";
    imported.OpenedByUserID = h.Waiter().UserID;
    imported.WaiterUserID = h.Waiter().UserID;
    imported.Version = 9;
    imported.UpdatedAt = imported.OpenedAt;
    ASSERT_OK(tx->UpsertCheck(imported));
    // The transaction and then the database are released at the end of this block, before the
    // harness opens the same file.
    ASSERT_OK(tx->Commit());
  }
  ASSERT_OK(h.Open());
  // The payload names only the check and no field to change, yet the command counts as a change:
  // the version goes from 9 to 10.
  auto r = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", fmt::format(R"({{"checkId":"{}"}})", imported.ID));
  ASSERT_OK(r);
  const domain::Check& c = r->After.Checks.at(0);
  EXPECT_EQ(c.HubID, sample::kHub);
  // The epoch goes from 7 to 1: it is replaced by this hub's value, not kept at the higher of the
  // two.
  EXPECT_EQ(c.HubEpoch, 1);
  EXPECT_EQ(c.Version, 10);
  EXPECT_EQ(c.BusinessDate, "2026-03-09") << "a command works on its check's day";
  // Seq 1 is the claim's operation, so the first command of a fresh hub is stored as seq 2.
  auto op = h.QueryText("SELECT json_extract(json,'$.businessDate') FROM ops WHERE seq=2");
  EXPECT_EQ(op, "2026-03-09");
}

TEST(UnitOfWork, StoredPayloadsAreNormalised) {
  EngineHarness h;
  const std::string id = ids::NewV7();
  // A label of spaces ends in two forms: the stored operation keeps the trimmed empty text, while
  // the check has no label at all.
  auto opened = h.Exec(h.Waiter(), "CHECK_OPENED", OpenJSON(id, R"(,"label":"   ")"));
  ASSERT_OK(opened);
  EXPECT_EQ(opened->After.Checks[0].Label, std::nullopt);
  EXPECT_EQ(h.QueryText("SELECT json_extract(json,'$.payload.label') FROM ops WHERE seq=2"), "")
      << "stored as an empty label";

  const std::string line = ids::NewV7();
  // The note begins with a space and a no-break space, written as a JSON escape, and both are
  // trimmed. The course is left out here and comes back as 1 in the stored payload.
  ASSERT_OK(h.Exec(h.Waiter(), "CHECK_LINES_ADDED",
                   fmt::format(R"({{"checkId":"{}","lines":[{{"lineId":"{}","productId":"{}","quantity":1,)"
                               R"("optionIds":[],"note":" \u00a0acısız ","hold":false}}]}})",
                               id, line, sample::kAyran)));
  auto payload = h.QueryText("SELECT json_extract(json,'$.payload.lines[0]') FROM ops WHERE seq=3");
  // Compared as text, so the order of the keys counts as well: the filled-in course stands between
  // note and hold.
  EXPECT_EQ(payload, fmt::format(R"({{"lineId":"{}","productId":"{}","quantity":1,"optionIds":[],)"
                                 R"("note":"acısız","course":1,"hold":false}})",
                                 line, sample::kAyran));
}

// NormalizePayload works in place on the record. It trims free text such as labels, notes and
// reasons, and leaves ids as they came, so an id with stray spaces is not quietly turned into
// another one.
TEST(UnitOfWork, NormalisationTable) {
  using namespace domain;
  PayloadRecord details = CheckDetailsUpdatedPayload{.CheckID = " x ",
                                                     .Label = json::OptNullOf(" a "),
                                                     .Note = json::OptNull("null"),
                                                     .WaiterUserID = json::OptNullOf(" u ")};
  NormalizePayload(details);
  const auto& d = std::get<CheckDetailsUpdatedPayload>(details);
  EXPECT_EQ(d.CheckID, " x ") << "ids are not trimmed";
  // Raw gives the JSON text, so a string is compared with its quotes. A null stays null and does
  // not become an empty string, as the note on the next line shows.
  EXPECT_EQ(d.Label.Raw(), "\"a\"");
  EXPECT_TRUE(d.Note.IsNull());
  EXPECT_EQ(d.WaiterUserID.Raw(), "\" u \"") << "the waiter id is left as sent";

  // U+3000, the ideographic space, and the tab are trimmed like ordinary spaces, while the Turkish
  // letters inside stay untouched.
  PayloadRecord reason = CheckReasonPayload{.CheckID = "c", .Reason = "\u3000yanlış\t"};
  NormalizePayload(reason);
  EXPECT_EQ(std::get<CheckReasonPayload>(reason).Reason, "yanlış");

  PayloadRecord discount =
      CheckDiscountSetPayload{.CheckID = "c", .Discount = DiscountInput{.Reason = " müdavim "}};
  NormalizePayload(discount);
  EXPECT_EQ(std::get<CheckDiscountSetPayload>(discount).Discount->Reason, "müdavim");

  PayloadRecord comp = CheckLineComplimentarySetPayload{.CheckID = "c", .Reason = std::nullopt};
  NormalizePayload(comp);
  EXPECT_EQ(std::get<CheckLineComplimentarySetPayload>(comp).Reason, std::nullopt) << "absent stays absent";

  PayloadRecord shift = ShiftClosedPayload{.ShiftID = "s", .Note = "  "};
  NormalizePayload(shift);
  EXPECT_EQ(std::get<ShiftClosedPayload>(shift).Note, "") << "present and empty";

  PayloadRecord movement = ShiftCashMovementAddedPayload{.Reason = " bozuk para "};
  NormalizePayload(movement);
  EXPECT_EQ(std::get<ShiftCashMovementAddedPayload>(movement).Reason, "bozuk para");

  // This payload carries no free text, so the record passes through unchanged.
  PayloadRecord fired = CheckLinesFiredPayload{.CheckID = " c "};
  NormalizePayload(fired);
  EXPECT_EQ(std::get<CheckLinesFiredPayload>(fired).CheckID, " c ");
}

// The name on a check comes first from the staff list, then from the actor. An empty actor name is
// stored as no name, not as an empty text.
TEST(UnitOfWork, WaiterNameOfTheActorOutsideTheStaffList) {
  EngineHarness h;
  const domain::Actor newcomer =
      MakeActor(domain::kRoleWaiter, "f0000000-0000-4000-8000-0000000000aa", "Yeni Garson");
  const domain::Actor nameless = MakeActor(domain::kRoleWaiter, "f0000000-0000-4000-8000-0000000000bb", "");
  EXPECT_EQ(h.LiveCheck(h.OpenCheck(newcomer)).WaiterName, "Yeni Garson");
  EXPECT_EQ(h.LiveCheck(h.OpenCheck(nameless)).WaiterName, std::nullopt);
  EXPECT_EQ(h.LiveCheck(h.OpenCheck(h.Waiter())).WaiterName, "Ayşe Yılmaz") << "the staff list's name";
}

// A drawer job is made only when the receipt printer setting names a known printer that is active
// and has a drawer. Otherwise there is no job and no error: materializeJobs must succeed in every
// case, so a missing drawer does not stop the command.
TEST(UnitOfWork, DrawerJobNeedsAnActiveReceiptPrinterWithADrawer) {
  const struct {
    const char* name;
    void (*change)(domain::MasterData&);
    bool job;
  } cases[] = {
      {"till with drawer", [](domain::MasterData&) {}, true},
      {"no drawer", [](domain::MasterData& m) { m.Config.Printers[0].CashDrawer = false; }, false},
      {"inactive", [](domain::MasterData& m) { m.Config.Printers[0].Active = false; }, false},
      {"no receipt printer", [](domain::MasterData& m) { m.Config.Settings.ReceiptPrinterID.reset(); },
       false},
      {"unknown printer", [](domain::MasterData& m) { m.Config.Settings.ReceiptPrinterID = "yok"; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    domain::MasterData m = SampleMaster();
    // Each case alters its own copy of the sample before the harness takes it over, so the cases
    // do not affect one another. Printers[0] is the till printer that the settings name.
    tc.change(m);
    EngineHarness h(EngineHarness::Setup{.Master = m});
    auto jobs = Probe::WithWork(h.E(), h.Cashier(), Cmd(), [](Work& w, const State&) {
      // drawerKick returns nothing to check, so the jobs are read after materializeJobs has built
      // them.
      w.drawerKick();
      EXPECT_OK(w.materializeJobs());
      return w.Jobs;
    });
    ASSERT_EQ(jobs.size(), tc.job ? 1u : 0u);
    if (!tc.job) continue;
    EXPECT_EQ(jobs[0].Kind, "DRAWER");
    EXPECT_EQ(jobs[0].PrinterID, sample::kPrinterTill);
    EXPECT_EQ(jobs[0].Status, "PENDING");
    // A drawer job belongs to no check, and its payload holds only the kind, the restaurant name
    // and the time.
    EXPECT_EQ(jobs[0].CheckID, std::nullopt);
    EXPECT_EQ(
        jobs[0].Payload,
        R"({"kind":"DRAWER","restaurantName":"Deneme Lokantası","createdAt":"2026-03-10T09:00:00.000Z"})");
  }
}

// The job is added before the check changes, and its payload still shows the result: it is written
// out in finalize, after the version has been raised. Written at once, the ticket would show
// version 1 and the old number of guests.
TEST(UnitOfWork, AJobShowsItsCheckAsTheCommandLeavesIt) {
  EngineHarness h;
  const std::string id = h.OpenCheck(h.Waiter());
  auto jobs = Probe::WithWork(h.E(), h.Waiter(), Cmd(), [&](Work& w, const State&) {
    domain::Check* c = w.loadCheck(id).value();
    const domain::Printer* p = w.stationPrinter(sample::kStationKitchen);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(w.stationPrinter(sample::kStationBar), nullptr) << "a station without a printer";
    // The check is handed over by pointer, so the change of GuestCount after this call still
    // reaches the job.
    w.addJob(*p, "KITCHEN", c->ID, domain::PrintPayload{.StationName = "Mutfak"}, c);
    c->GuestCount = 6;
    w.touch(*c);
    EXPECT_OK(w.finalize());
    return w.Jobs;
  });
  ASSERT_EQ(jobs.size(), 1u);
  domain::PrintPayload payload;
  ASSERT_OK(json::DecodeLenient(jobs[0].Payload, payload));
  ASSERT_TRUE(payload.Check);
  EXPECT_EQ(payload.Check->Version, 2);
  EXPECT_EQ(payload.Check->GuestCount, 6);
  EXPECT_EQ(payload.StationName, "Mutfak");
  EXPECT_EQ(jobs[0].CheckID, id);
  // The unit was finalized but never committed, so the live check keeps version 1.
  EXPECT_EQ(h.LiveCheck(id).Version, 1) << "nothing was committed";
}

// A given version must equal the current one, whether or not it is required. A missing one is
// refused only where it is required, and the issue then names the field passed as the last
// argument, so a command with two checks can tell which version was absent.
TEST(UnitOfWork, VersionChecks) {
  EngineHarness h;
  const std::string id = h.OpenCheck(h.Waiter());
  Probe::WithWork(h.E(), h.Waiter(), Cmd(), [&](Work& w, const State&) {
    const domain::Check& c = *w.loadCheck(id).value();
    EXPECT_OK(w.expectVersion(1, c, true, "expectedVersion"));
    EXPECT_OK(w.expectVersion(std::nullopt, c, false, "expectedVersion"));
    auto missing = w.expectVersion(std::nullopt, c, true, "targetExpectedVersion");
    // A failed ASSERT leaves only this lambda, not the test, so the second part below still runs.
    ASSERT_THAT(missing, ErrorIs("COMMAND_INVALID"));
    EXPECT_EQ(domain::AsError(missing.error())->Issues.at(0).Path, "targetExpectedVersion");
    EXPECT_EQ(domain::AsError(missing.error())->Issues.at(0).Message, "Sürüm gerekli.");
    auto conflict = w.expectVersion(2, c, false, "expectedVersion");
    ASSERT_THAT(conflict, ErrorIs("CHECK_VERSION_CONFLICT"));
    EXPECT_EQ(domain::AsError(conflict.error())->Check, c) << "the conflict carries the current check";
  });
  domain::Command withVersion = Cmd("SHIFT_CLOSED");
  // expectShift takes the version from the command itself, not from an argument. Against 3 a shift
  // at version 2 is a conflict that carries the current shift; raised to 3 it passes.
  withVersion.ExpectedVersion = 3;
  Probe::WithWork(h.E(), h.Cashier(), withVersion, [&](Work& w, const State&) {
    domain::Shift s{.ID = "s1", .Version = 2};
    auto r = w.expectShift(s, true);
    ASSERT_THAT(r, ErrorIs("SHIFT_VERSION_CONFLICT"));
    EXPECT_EQ(domain::AsError(r.error())->Shift->ID, "s1");
    s.Version = 3;
    EXPECT_OK(w.expectShift(s, true));
  });
}

}  // namespace
}  // namespace hub::engine
