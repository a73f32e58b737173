// Cash shifts and the day closure, through Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "check_steps.hpp"
#include "domain/errors.hpp"
#include "domain/print_job.hpp"
#include "engine/business_day.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "posmath/report.hpp"
#include "seed.hpp"
#include "store/db.hpp"

namespace hub::engine {
namespace {

using checktest::ExpectIssue;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
namespace sample = hub::testing::sample;

using hub::testing::ErrorOf;

// A payload that won't decode is recorded as a test failure but doesn't stop the test, because a
// function that returns a value can't use the ASSERT macros. The caller then compares whatever was
// decoded so far.
domain::PrintPayload PayloadOf(const domain::PrintJob& job) {
  domain::PrintPayload p;
  EXPECT_OK(json::DecodeLenient(job.Payload, p));
  return p;
}

// Each helper sends one command and hands back the raw result, so the same helper serves accepted
// and refused commands. The helpers act as the cashier, except CloseDay, which acts as the
// manager; tests that need another actor call h.Exec directly.
class Shifts : public checktest::CheckTest {
 protected:
  base::Result<domain::CommandResult> Open(std::string_view id, int64_t opening) {
    return h.Exec(h.Cashier(), "SHIFT_OPENED",
                  fmt::format(R"({{"shiftId":"{}","openingCashKurus":{}}})", id, opening));
  }
  // The default movement id is evaluated anew on each call, so movements only clash when a test
  // passes the same id twice. An empty id means the fixture's own shift. Without options no
  // expected version is sent, which this command accepts.
  base::Result<domain::CommandResult> Move(std::string_view kind, int64_t amount,
                                           testing::CommandOptions o = {},
                                           std::string movementID = ids::NewV7(), std::string_view id = "") {
    return h.Exec(
        h.Cashier(), "SHIFT_CASH_MOVEMENT_ADDED",
        fmt::format(
            R"({{"shiftId":"{}","movementId":"{}","kind":"{}","amountKurus":{},"reason":"Bozuk para"}})",
            id.empty() ? shift : id, movementID, kind, amount),
        std::move(o));
  }
  // The version has no default because closing requires one; std::nullopt is there to test its
  // absence.
  base::Result<domain::CommandResult> Close(int64_t counted, std::optional<int64_t> version,
                                            std::string_view note = "", std::string_view id = "") {
    return h.Exec(h.Cashier(), "SHIFT_CLOSED",
                  fmt::format(R"({{"shiftId":"{}","countedCashKurus":{},"note":"{}"}})",
                              id.empty() ? shift : id, counted, note),
                  {.ExpectedVersion = version});
  }
  // The fiscal text is pasted in as raw JSON right after the date, so it must start with a comma.
  // This lets a test tell a missing member from a null one and from zero.
  base::Result<domain::CommandResult> CloseDay(std::string_view date, std::string_view fiscal = "") {
    return h.Exec(
        h.Manager(), "DAY_CLOSED",
        fmt::format(R"({{"dayClosureId":"{}","businessDate":"{}"{}}})", ids::NewV7(), date, fiscal));
  }
  // Created anew for each test, as GoogleTest builds a fresh fixture every time. The shift exists
  // in the engine only once a test passes this id to Open; a shift opened under another id has to
  // be named to Move and Close.
  std::string shift = ids::NewV7();
};

// Opening 100; cash payments of the shift 120 and 130 and a voided one of 40; a pay-in of 50 and a pay-out of
// 30: the drawer should hold 370. Counting 365 leaves a difference of −5; the day closure shows the same.
TEST_F(Shifts, TheWorkedExampleFromOpeningToDayClosure) {
  // Amounts are in kuruş, so the 100 of the example is 10000 here.
  auto opened = Open(shift, 10000);
  ASSERT_OK(opened);
  const domain::Shift& s = opened->After.Shifts.at(0);
  EXPECT_EQ(s.ID, shift);
  EXPECT_EQ(s.Status, "OPEN");
  EXPECT_EQ(s.BusinessDate, "2026-03-10");
  EXPECT_EQ(s.OpeningCashKurus, 10000);
  EXPECT_EQ(s.OpenedByUserID, h.Cashier().UserID);
  EXPECT_EQ(s.HubID, sample::kHub);
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(Probe::Snapshot(h.E()).OpenBusinessDate, "2026-03-10") << "opening a shift opens the day";
  ASSERT_EQ(h.Sink().Jobs().size(), 1u);
  EXPECT_EQ(h.Sink().Jobs()[0].Kind, "DRAWER");

  // A closed check of the day, paid 320 in all: cash 120 + 130 in this shift, a cash 40 voided, card 70.
  const std::string check = h.OpenCheck(h.Waiter());
  Add(check, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  FireAll(check);
  // The id is chosen up front so that the void command below can name this payment.
  const std::string voided = ids::NewV7();
  ASSERT_OK(Pay(check, "CASH", 12000));
  ASSERT_OK(Pay(check, "CASH", 4000, R"({"kind":"AMOUNT"})", "", voided));
  ASSERT_OK(Pay(check, "CASH", 13000));
  Ok(h.Owner(), "CHECK_PAYMENT_VOIDED",
     checktest::Payload(check, fmt::format(R"("paymentId":"{}","reason":"Hata")", voided)), At(check));
  // With the 4000 voided, 12000 + 13000 is paid and exactly 7000 of the 32000 total remains for
  // the card.
  ASSERT_OK(Pay(check, "CARD", 7000));
  Ok(h.Owner(), "CHECK_CLOSED", checktest::Payload(check, R"("printReceipt":false)"), At(check));
  for (const domain::Payment& p : h.LiveCheck(check).Payments) {
    EXPECT_EQ(p.ShiftID, shift) << "taken in the open shift";
  }

  ASSERT_OK(Move("PAY_IN", 5000));
  // The shift was version 1 when opened and 2 after the pay-in; the payments in between did not
  // raise it. This pay-out makes it 3, the refused one below changes nothing, and closing at 3
  // gives 4.
  ASSERT_OK(Move("PAY_OUT", 3000, {.ExpectedVersion = 2}));
  // One kuruş over the expected cash: 10000 + 25000 + 5000 − 3000 = 37000. The card payment and
  // the voided cash don't count.
  EXPECT_THAT(Move("PAY_OUT", 37001), ErrorIs("PAY_OUT_EXCEEDS_CASH"));
  // Counted right before closing, so that the check below sees only what the closing itself
  // prints.
  std::size_t jobs = h.Sink().Jobs().size();
  auto closed = Close(36500, 3, "  kasa sayıldı ");
  ASSERT_OK(closed);
  const domain::Shift& cs = closed->After.Shifts.at(0);
  EXPECT_EQ(cs.Status, "CLOSED");
  EXPECT_EQ(cs.ExpectedCashKurus, 37000);
  EXPECT_EQ(cs.CountedCashKurus, 36500);
  // Counted minus expected, 36500 − 37000, so a shortage is negative.
  EXPECT_EQ(cs.DifferenceKurus, -500);
  EXPECT_EQ(cs.Note, "kasa sayıldı");
  EXPECT_EQ(cs.ClosedByUserID, h.Cashier().UserID);
  EXPECT_EQ(cs.Version, 4);
  EXPECT_FALSE(Probe::Snapshot(h.E()).Shift);
  ASSERT_EQ(h.Sink().Jobs().size(), jobs + 1) << "a shift report, no drawer";
  EXPECT_EQ(h.Sink().Jobs().back().Kind, "SHIFT");
  EXPECT_EQ(PayloadOf(h.Sink().Jobs().back()).Shift, cs) << "the report shows the shift as stored";

  jobs = h.Sink().Jobs().size();
  auto day = CloseDay("2026-03-10", R"(,"fiscalZTotalKurus":32000)");
  ASSERT_OK(day);
  const domain::DayClosure& d = day->After.DayClosures.at(0);
  EXPECT_EQ(d.BusinessDate, "2026-03-10");
  EXPECT_EQ(d.ClosedByUserID, h.Manager().UserID);
  EXPECT_EQ(d.FiscalZTotalKurus, 32000);
  EXPECT_EQ(d.Version, 1);
  const domain::DaySummary& sum = d.Summary;
  EXPECT_EQ(sum.CheckCount, 1);
  EXPECT_EQ(sum.TotalKurus, 32000);
  ASSERT_EQ(sum.ByPayment.size(), 2u);
  // The voided 4000 is left out of both the count and the amount; otherwise this would read 3 and
  // 29000.
  EXPECT_EQ(sum.ByPayment[0], (domain::PaymentSummary{.Method = "CASH", .Count = 2, .AmountKurus = 25000}));
  EXPECT_EQ(sum.ByPayment[1], (domain::PaymentSummary{.Method = "CARD", .Count = 1, .AmountKurus = 7000}));
  EXPECT_EQ(sum.Cash, (domain::DayCash{.OpeningKurus = 10000,
                                       .CashSalesKurus = 25000,
                                       .PayInKurus = 5000,
                                       .PayOutKurus = 3000,
                                       .ExpectedKurus = 37000,
                                       .CountedKurus = 36500,
                                       .DifferenceKurus = -500}));
  ASSERT_EQ(h.Sink().Jobs().size(), jobs + 1);
  const domain::PrintPayload report = PayloadOf(h.Sink().Jobs().back());
  EXPECT_EQ(h.Sink().Jobs().back().Kind, "DAY");
  EXPECT_EQ(report.DayClosure, d);
  EXPECT_EQ(report.Summary, sum);

  const State st = Probe::Snapshot(h.E());
  EXPECT_FALSE(st.OpenBusinessDate);
  EXPECT_EQ(st.LastClosedBusinessDate, "2026-03-10");
  EXPECT_TRUE(st.Checks.empty()) << "the closed day's checks leave the live state";

  // The stored summary is the day summary report over the stored checks and shifts, to the kuruş.
  h.Close();
  {
    // The engine is closed before the test opens the same database, and this handle is closed
    // before the engine opens again. The values compared here live in the command results, so they
    // outlast the engine.
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto checks = (*db)->ChecksByDate("2026-03-10");
    auto shifts = (*db)->ShiftsByDate("2026-03-10");
    ASSERT_OK(checks);
    ASSERT_OK(shifts);
    // Recomputed from the stored rows alone, so a check or shift stored differently from what the
    // closure summed up would show here.
    EXPECT_EQ(posmath::DaySummary("2026-03-10", *checks, *shifts), sum);
    auto closures = (*db)->DayClosures("2026-03-10", "2026-03-10");
    ASSERT_OK(closures);
    ASSERT_EQ(closures->size(), 1u);
    EXPECT_EQ(closures->at(0), d);
    ASSERT_OK((*db)->Close());
  }
  ASSERT_OK(h.Open());
  EXPECT_EQ(Probe::Snapshot(h.E()).LastClosedBusinessDate, "2026-03-10");
  // No step of this test moves the clock, yet the shift gets the next date, because the 10th is
  // already closed. The last closed date has to survive the reopening for this to work.
  auto next = Open(ids::NewV7(), 0);
  ASSERT_OK(next);
  EXPECT_EQ(next->After.Shifts.at(0).BusinessDate, "2026-03-11") << "a closed date never opens again";
}

TEST_F(Shifts, CashMovements) {
  ASSERT_OK(Open(shift, 10000));
  // A pay-out may empty the drawer; after this the expected cash is 0, so even 1 kuruş is refused.
  EXPECT_OK(Move("PAY_OUT", 10000));  // exactly the expected cash
  EXPECT_THAT(Move("PAY_OUT", 1), ErrorIs("PAY_OUT_EXCEEDS_CASH"));
  const std::string movement = ids::NewV7();
  ASSERT_OK(Move("PAY_IN", 700, {}, movement));
  // Even an identical repeat of the movement is refused once its id is taken.
  ExpectIssue(Move("PAY_IN", 700, {}, movement), "payload.movementId",
              "Bu hareket kimliği zaten kullanılıyor.");
  // Opening, the pay-out and the pay-in brought the shift to version 3, since refused movements
  // don't count. The error carries the current shift so that the caller can see that version.
  auto stale = Move("PAY_IN", 700, {.ExpectedVersion = 1});
  ASSERT_THAT(stale, ErrorIs("SHIFT_VERSION_CONFLICT"));
  EXPECT_EQ(ErrorOf(stale)->Message, "Dava başka bir cihazda değişti. Güncel hâli yüklendi.");
  EXPECT_EQ(ErrorOf(stale)->Shift->Version, 3);
  const domain::Shift s = Probe::Snapshot(h.E()).Shift.value();
  // Only the two accepted movements are stored; the refused ones leave no trace.
  ASSERT_EQ(s.Movements.size(), 2u);
  EXPECT_EQ(s.Movements[1], (domain::CashMovement{.ID = movement,
                                                  .Kind = "PAY_IN",
                                                  .AmountKurus = 700,
                                                  .Reason = "Bozuk para",
                                                  .At = "2026-03-10T09:00:00.000Z",
                                                  .ByUserID = h.Cashier().UserID}));
}

TEST_F(Shifts, MovementLimitAndCashBelowZero) {
  ASSERT_OK(Open(shift, 0));
  // A copy to edit, which keeps the version of the open shift.
  domain::Shift s = Probe::Snapshot(h.E()).Shift.value();
  // Stored as a pay-out of a payment later voided would leave it: the drawer is expected to be short.
  for (int i = 0; i < 500; ++i) {
    s.Movements.push_back(domain::CashMovement{.ID = ids::NewV7(),
                                               .Kind = "PAY_IN",
                                               .AmountKurus = 1,
                                               .Reason = "r",
                                               .At = s.OpenedAt,
                                               .ByUserID = "u"});
  }
  // Turns the first of the 500 pay-ins into a pay-out larger than all the others together. Execute
  // would refuse such a pay-out, so the shift is written straight to the store.
  s.Movements[0].Kind = "PAY_OUT";
  s.Movements[0].AmountKurus = 1000;
  checktest::WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertShift(s)); });
  // The shift already holds 500 movements, so the next one is refused whatever its kind or amount.
  EXPECT_THAT(Move("PAY_IN", 1), ErrorIs("SHIFT_MOVEMENT_LIMIT"));
  // The version matches, so the refusal comes from the negative expected cash of −501.
  EXPECT_THAT(Close(0, s.Version), ErrorIs("CASH_BELOW_ZERO"));  // 499 − 1000
}

TEST_F(Shifts, Refusals) {
  EXPECT_THAT(
      h.Exec(h.Waiter(), "SHIFT_OPENED", fmt::format(R"({{"shiftId":"{}","openingCashKurus":0}})", shift)),
      ErrorIs("POS_PERMISSION_REQUIRED"));
  // The waiter's refused opening stored nothing: the id is still unknown here, and the cashier can
  // use it below.
  auto unknown = Move("PAY_IN", 100);
  ASSERT_THAT(unknown, ErrorIs("SHIFT_NOT_FOUND"));
  EXPECT_EQ(ErrorOf(unknown)->Message, "Dava bulunamadı.");
  EXPECT_EQ(ErrorOf(unknown)->Status, 404);

  ASSERT_OK(Open(shift, 0));
  EXPECT_THAT(Open(ids::NewV7(), 0), ErrorIs("SHIFT_ALREADY_OPEN"));
  ExpectIssue(Close(0, std::nullopt), "expectedVersion", "Sürüm gerekli.");
  EXPECT_THAT(Close(0, 7), ErrorIs("SHIFT_VERSION_CONFLICT"));
  auto closed = Close(0, 1, "   ");
  ASSERT_OK(closed);
  EXPECT_EQ(closed->After.Shifts.at(0).Note, std::nullopt) << "an empty note is none";

  // Version 2 is the current one after closing, so the second refusal is due to the closed shift
  // and not to a stale version.
  for (auto r : {Move("PAY_IN", 100), Close(0, 2)}) {
    ASSERT_THAT(r, ErrorIs("SHIFT_CLOSED"));
    EXPECT_EQ(ErrorOf(r)->Message, "Dava kapalı.");
  }
  // No shift is open any more, so it is the reused id that is refused.
  ExpectIssue(Open(shift, 0), "payload.shiftId", "Bu kasa kimliği zaten kullanılıyor.");
}

TEST_F(Shifts, NoDayOpensOnASuspectClock) {
  // The last operation lies ahead of the computer's clock: suspect at the next opening.
  h.SetMeta("lastCreatedAt", "2026-03-11T09:00:00.000Z");
  // The clock is judged when the engine opens, so the stored time must be set before this.
  h.Reopen();
  ASSERT_TRUE(h.E().ClockStatus().Suspect);
  EXPECT_THAT(Open(shift, 0), ErrorIs("HUB_CLOCK_SUSPECT"));
  EXPECT_FALSE(Probe::Snapshot(h.E()).OpenBusinessDate);
}

TEST_F(Shifts, DayClosureRefusals) {
  EXPECT_THAT(CloseDay("2026-03-10"), ErrorIs("BUSINESS_DAY_CLOSED")) << "no day open";
  ASSERT_OK(Open(shift, 0));
  const std::string check = h.OpenCheck(h.Waiter());
  // The check and the shift are both open in every case, so the codes also pin the order of the
  // tests: permission, then date, then open checks, with the open shift last.
  const struct {
    const char* name;
    const domain::Actor& actor;
    std::string_view date;
    std::string_view code;
  } cases[] = {
      {"no permission", h.Cashier(), "2026-03-10", "POS_PERMISSION_REQUIRED"},
      {"another date", h.Manager(), "2026-03-09", "BUSINESS_DAY_CLOSED"},
      {"open checks before the open shift", h.Manager(), "2026-03-10", "DAY_HAS_OPEN_CHECKS"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sent without CloseDay, which would always act as the manager.
    EXPECT_THAT(h.Exec(tc.actor, "DAY_CLOSED",
                       fmt::format(R"({{"dayClosureId":"{}","businessDate":"{}"}})", ids::NewV7(), tc.date)),
                ErrorIs(tc.code));
  }
  // Removes the first obstacle, so that the open shift behind it comes to light.
  Ok(h.Manager(), "CHECK_VOIDED", checktest::Payload(check, R"("reason":"Müşteri gitti")"), At(check));
  EXPECT_THAT(CloseDay("2026-03-10"), ErrorIs("DAY_HAS_OPEN_SHIFT"));
  ASSERT_OK(Close(0, 1));

  // Nothing else blocks the closure now, so only this stored row for the same date can cause the
  // refusal.
  domain::DayClosure stored{
      .ID = ids::NewV7(), .BusinessDate = "2026-03-10", .ClosedAt = "2026-03-10T08:00:00.000Z", .Version = 1};
  checktest::WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.InsertDayClosure(stored)); });
  EXPECT_THAT(CloseDay("2026-03-10"), ErrorIs("BUSINESS_DAY_CLOSED")) << "a closure already stored";
}

TEST_F(Shifts, FiscalTotalOfTheDayClosure) {
  // A missing member and null both store no total, while 0 is kept as a real total.
  const struct {
    std::string_view member;
    std::optional<int64_t> stored;
  } cases[] = {
      {"", std::nullopt}, {R"(,"fiscalZTotalKurus":null)", std::nullopt}, {R"(,"fiscalZTotalKurus":0)", 0}};
  // Follows the engine's business date: each closure pushes the next shift a day on, so the three
  // rounds run on the 10th, 11th and 12th.
  std::string date = "2026-03-10";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.member);
    auto opened = Open(ids::NewV7(), 0);
    ASSERT_OK(opened);
    const domain::Shift& s = opened->After.Shifts.at(0);
    EXPECT_EQ(s.BusinessDate, date);
    // This shift was opened under its own new id, so the fixture's default would not find it.
    ASSERT_OK(Close(0, 1, "", s.ID));
    auto day = CloseDay(date, tc.member);
    ASSERT_OK(day);
    EXPECT_EQ(day->After.DayClosures.at(0).FiscalZTotalKurus, tc.stored);
    date = AddDays(date, 1);
  }
}

}  // namespace
}  // namespace hub::engine
