/*
 * Checks the JSON of shifts, day summaries and day closures against exact literals, and that a
 * cloned shift is independent of its source. ClosedShift() and kClosedShiftJSON are a pair, used
 * by both the writing test and the clone test, so a change to one needs the same change in the
 * other. Sparse records are decoded from short texts and normalized before writing, while full
 * ones are built in code, written and read back into a fresh record.
 */
#include "domain/shift.hpp"

#include <gtest/gtest.h>

#include <string>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

// A shift with every optional field filled, so that its text holds no null. The difference is
// counted less expected cash, 80000 - 81000 = -1000, and is negative when cash is short. Opening
// cash and movements give 50000 + 10000 - 2500 = 57500; the other 23500 of the expected amount has
// no field in this record.
Shift ClosedShift() {
  Shift s;
  s.ID = "k0000000-0000-4000-8000-000000000001";
  s.RestaurantID = "rest-1";
  s.HubID = "h0000000-0000-4000-8000-000000000001";
  s.HubEpoch = 2;
  s.BusinessDate = "2024-03-01";
  s.Status = std::string(kShiftClosed);
  s.OpenedAt = "2024-03-01T08:00:00.000Z";
  s.OpenedByUserID = "u-cashier";
  s.OpeningCashKurus = 50000;
  // Amounts are positive in both directions; the kind alone tells money paid in from money paid
  // out.
  s.Movements = {CashMovement{"m1", std::string(kCashPayIn), 10000, "Bozuk para", "2024-03-01T09:00:00.000Z",
                              "u-cashier"},
                 CashMovement{"m2", std::string(kCashPayOut), 2500, "Ekmek", "2024-03-01T10:00:00.000Z",
                              "u-manager"}};
  s.ClosedAt = "2024-03-01T22:00:00.000Z";
  s.ClosedByUserID = "u-manager";
  s.CountedCashKurus = 80000;
  s.ExpectedCashKurus = 81000;
  s.DifferenceKurus = -1000;
  s.Note = "eksik";
  s.Version = 5;
  s.UpdatedAt = "2024-03-01T22:00:00.000Z";
  return s;
}

constexpr std::string_view kClosedShiftJSON =
    R"({"id":"k0000000-0000-4000-8000-000000000001","restaurantId":"rest-1",)"
    R"("hubId":"h0000000-0000-4000-8000-000000000001","hubEpoch":2,"businessDate":"2024-03-01",)"
    R"("status":"CLOSED","openedAt":"2024-03-01T08:00:00.000Z","openedByUserId":"u-cashier",)"
    R"("openingCashKurus":50000,"movements":[)"
    R"({"id":"m1","kind":"PAY_IN","amountKurus":10000,"reason":"Bozuk para","at":"2024-03-01T09:00:00.000Z",)"
    R"("byUserId":"u-cashier"},)"
    R"({"id":"m2","kind":"PAY_OUT","amountKurus":2500,"reason":"Ekmek","at":"2024-03-01T10:00:00.000Z",)"
    R"("byUserId":"u-manager"}],)"
    R"("closedAt":"2024-03-01T22:00:00.000Z","closedByUserId":"u-manager","countedCashKurus":80000,)"
    R"("expectedCashKurus":81000,"differenceKurus":-1000,"note":"eksik","version":5,)"
    R"("updatedAt":"2024-03-01T22:00:00.000Z"})";

TEST(ShiftJSON, ClosedShiftHasItsExactBytesAndReadsBack) {
  Shift s = ClosedShift();
  std::string got = json::Write(s);
  EXPECT_EQ(got, kClosedShiftJSON);
  Shift back;
  ASSERT_OK(json::DecodeLenient(got, back));
  EXPECT_EQ(back, s) << json::Write(back);
}

// Fields that exist only after closing are written as null, while unset plain fields appear as ""
// or 0. Normalize() runs between reading and writing, so the test covers the two together and does
// not show what decoding alone leaves in Movements.
TEST(ShiftJSON, OpenShiftWritesNullsAndNullMovementsComeBackEmpty) {
  Shift s;
  ASSERT_OK(json::DecodeLenient(R"({"id":"k1","status":"OPEN","movements":null})", s));
  s.Normalize();
  EXPECT_EQ(json::Write(s),
            R"({"id":"k1","restaurantId":"","hubId":"","hubEpoch":0,"businessDate":"","status":"OPEN",)"
            R"("openedAt":"","openedByUserId":"","openingCashKurus":0,"movements":[],"closedAt":null,)"
            R"("closedByUserId":null,"countedCashKurus":null,"expectedCashKurus":null,"differenceKurus":null,)"
            R"("note":null,"version":0,"updatedAt":""})");
}

TEST(ShiftClone, SharesNothingWithTheSource) {
  const Shift source = ClosedShift();
  Shift copy = source.Clone();
  // Equality comes first, because a clone that came back empty would also leave the source
  // untouched and pass the last check.
  EXPECT_EQ(copy, source);
  // The copy is changed in each way that could reach shared storage: a list that grows, an element
  // altered in place, an optional cleared and an optional overwritten. Comparing the source with
  // the literal, not with another clone, keeps the check independent of Clone().
  copy.Movements.push_back(CashMovement{"m3", std::string(kCashPayIn), 1, "x", "2024-03-01T23:00:00.000Z", "u"});
  copy.Movements[0].AmountKurus = 1;
  copy.Note.reset();
  copy.CountedCashKurus = 0;
  EXPECT_EQ(json::Write(source), kClosedShiftJSON);
}

// The text gives cash only an opening amount, so the other sums fall back to 0. countedKurus and
// differenceKurus stay null, which keeps a drawer nobody has counted apart from one counted at
// zero.
TEST(DaySummaryJSON, DayWithoutSalesHasEmptyListsAndNoCount) {
  DaySummary d;
  ASSERT_OK(json::DecodeLenient(
      R"({"businessDate":"2024-03-01","byPayment":null,"vat":null,"byOrderType":null,"cash":{"openingKurus":0}})",
      d));
  d.Normalize();
  EXPECT_EQ(json::Write(d),
            R"({"businessDate":"2024-03-01","checkCount":0,"voidedCheckCount":0,"guestCount":0,"grossKurus":0,)"
            R"("complimentaryKurus":0,"lineDiscountKurus":0,"checkDiscountKurus":0,"voidKurus":0,)"
            R"("voidedChecksKurus":0,"totalKurus":0,"byPayment":[],"vat":[],"byOrderType":[],)"
            R"("fiscalIssuedKurus":0,"notFiscalKurus":0,"cash":{"openingKurus":0,"cashSalesKurus":0,)"
            R"("payInKurus":0,"payOutKurus":0,"expectedKurus":0,"countedKurus":null,"differenceKurus":null}})");
}

TEST(DayClosureJSON, FullClosureHasItsExactBytesAndReadsBack) {
  DayClosure c;
  c.ID = "z0000000-0000-4000-8000-000000000001";
  c.RestaurantID = "rest-1";
  c.HubID = "h0000000-0000-4000-8000-000000000001";
  c.BusinessDate = "2024-03-01";
  c.ClosedAt = "2024-03-02T01:00:00.000Z";
  c.ClosedByUserID = "u-manager";
  // A reference into the closure, so the lines below fill c.Summary in place; a copy would leave
  // the written summary empty.
  DaySummary& s = c.Summary;
  s.BusinessDate = "2024-03-01";
  s.CheckCount = 2;
  s.VoidedCheckCount = 1;
  s.GuestCount = 5;
  // Total is gross less the four deductions: 100000 - 1000 - 2000 - 3000 - 4000 = 90000. The 5000
  // of voided checks is not part of it. Payments, the order type row and the fiscal and non-fiscal
  // amounts each add up to the same 90000.
  s.GrossKurus = 100000;
  s.ComplimentaryKurus = 1000;
  s.LineDiscountKurus = 2000;
  s.CheckDiscountKurus = 3000;
  s.VoidKurus = 4000;
  s.VoidedChecksKurus = 5000;
  s.TotalKurus = 90000;
  s.ByPayment = {PaymentSummary{"CASH", std::nullopt, 1, 40000},
                 PaymentSummary{"MEAL_VOUCHER", "Sodexo", 1, 50000}};
  // The tax is contained in the amount: 90000 * 10 / 110 = 8181.8, rounded to 8182, which leaves a
  // base of 81818. Tax and base must add up to 90000 again.
  s.Vat = {VatGroup{10, 90000, 8182, 81818}};
  s.ByOrderType = {OrderTypeSummary{"DINE_IN", 2, 90000}};
  s.FiscalIssuedKurus = 40000;
  s.NotFiscalKurus = 50000;
  // In field order: opening, cash sales, paid in, paid out, expected, counted, difference.
  // Expected is 50000 + 40000 + 10000 - 2500 = 97500, and 97000 counted gives -500.
  s.Cash = DayCash{50000, 40000, 10000, 2500, 97500, 97000, -500};
  c.FiscalZTotalKurus = 40000;
  c.Version = 1;

  std::string got = json::Write(c);
  EXPECT_EQ(got,
            R"({"id":"z0000000-0000-4000-8000-000000000001","restaurantId":"rest-1",)"
            R"("hubId":"h0000000-0000-4000-8000-000000000001","businessDate":"2024-03-01",)"
            R"("closedAt":"2024-03-02T01:00:00.000Z","closedByUserId":"u-manager",)"
            R"("summary":{"businessDate":"2024-03-01","checkCount":2,"voidedCheckCount":1,"guestCount":5,)"
            R"("grossKurus":100000,"complimentaryKurus":1000,"lineDiscountKurus":2000,"checkDiscountKurus":3000,)"
            R"("voidKurus":4000,"voidedChecksKurus":5000,"totalKurus":90000,"byPayment":[)"
            R"({"method":"CASH","mealVoucherBrand":null,"count":1,"amountKurus":40000},)"
            R"({"method":"MEAL_VOUCHER","mealVoucherBrand":"Sodexo","count":1,"amountKurus":50000}],)"
            R"("vat":[{"ratePercent":10,"amountKurus":90000,"vatKurus":8182,"baseKurus":81818}],)"
            R"("byOrderType":[{"orderType":"DINE_IN","checkCount":2,"totalKurus":90000}],)"
            R"("fiscalIssuedKurus":40000,"notFiscalKurus":50000,"cash":{"openingKurus":50000,)"
            R"("cashSalesKurus":40000,"payInKurus":10000,"payOutKurus":2500,"expectedKurus":97500,)"
            R"("countedKurus":97000,"differenceKurus":-500}},"fiscalZTotalKurus":40000,"version":1})");
  DayClosure back;
  ASSERT_OK(json::DecodeLenient(got, back));
  EXPECT_EQ(back, c) << json::Write(back);
}

}  // namespace
}  // namespace hub::domain
