/*
 * Pins how one business day is summed up from its checks and cash shifts. Small builders make the
 * records with just the fields a test cares about, DaySummary turns them into one result, and a
 * text dump of it is printed when a comparison fails. Two paths run side by side: sales totals
 * come from the closed checks of the date, while drawer cash starts from the shifts of the date
 * and follows each payment's shift ID, whatever the date of its check. The shift cash functions
 * and the method order are also tested alone.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "posmath/report.hpp"

namespace hub::posmath {
namespace {

using domain::Check;
using domain::Shift;

constexpr std::string_view kDate = "2024-03-01";
// For records that must stay out of the day's sums, save for cash paid into one of the day's
// shifts.
constexpr std::string_view kOtherDate = "2024-02-29";

// A payment in short form. The constructor lets a test write just the leading values in braces, so
// {"CARD", 4200} is a payment with no shift, no fiscal receipt, no void and no brand.
struct Pay {
  Pay(std::string method, int64_t amount, std::optional<std::string> shift = {}, bool fiscal = false,
      bool voided = false, std::optional<std::string> brand = {})
      : method(std::move(method)), amount(amount), shift(std::move(shift)), fiscal(fiscal), voided(voided),
        brand(std::move(brand)) {}
  std::string method;
  int64_t amount;
  std::optional<std::string> shift;
  bool fiscal;
  bool voided;
  std::optional<std::string> brand;
};

// The ID is made of method and amount, so two payments equal in both share it.
domain::Payment MakePayment(const Pay& p) {
  domain::Payment out;
  out.ID = "pay-" + p.method + "-" + std::to_string(p.amount);
  out.Method = p.method;
  out.AmountKurus = p.amount;
  out.ShiftID = p.shift;
  out.FiscalReceiptIssued = p.fiscal;
  out.MealVoucherBrand = p.brand;
  // An engaged Void is the mark of a voided payment; otherwise it stays absent.
  if (p.voided) out.Void = domain::PaymentVoid{"2024-03-01T10:00:00.000Z", "u1", "yanlış"};
  return out;
}

// Gross and total both start as the given total, with no VAT rows. The payments need not add up to
// it, and several tests use that freedom, such as the open check of 9999 with 1000 paid.
Check MakeCheck(std::string id, std::string_view date, std::string_view status, int64_t total,
                std::vector<Pay> pays = {}) {
  Check c;
  c.ID = std::move(id);
  c.BusinessDate = std::string(date);
  c.Status = std::string(status);
  c.OrderType = std::string(domain::kOrderDineIn);
  c.Totals.GrossKurus = total;
  c.Totals.TotalKurus = total;
  for (const Pay& p : pays) c.Payments.push_back(MakePayment(p));
  return c;
}

struct Move {
  std::string kind;
  int64_t amount;
};

// The counted cash and the stored difference stay unset, so a test of a counted drawer fills them
// in itself.
Shift MakeShift(std::string id, std::string_view date, std::string_view status, int64_t opening,
                std::vector<Move> moves = {}) {
  Shift s;
  s.ID = std::move(id);
  s.BusinessDate = std::string(date);
  s.Status = std::string(status);
  s.OpeningCashKurus = opening;
  for (const Move& m : moves) {
    // The reference holds until the next emplace_back, which may move the elements, so each pass
    // takes a new one.
    domain::CashMovement& cm = s.Movements.emplace_back();
    cm.Kind = m.kind;
    cm.AmountKurus = m.amount;
  }
  return s;
}

// Keeps an absent count apart from a count of 0, which mean different things for a drawer.
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }

std::string Dump(const domain::DaySummary& s) {
  std::string out = fmt::format(
      "date {} checks {} voided {} guests {} gross {} compl {} lineDisc {} checkDisc {} void {} voidedChecks {} "
      "total {} fiscal {} notFiscal {}\n",
      s.BusinessDate, s.CheckCount, s.VoidedCheckCount, s.GuestCount, s.GrossKurus, s.ComplimentaryKurus,
      s.LineDiscountKurus, s.CheckDiscountKurus, s.VoidKurus, s.VoidedChecksKurus, s.TotalKurus,
      s.FiscalIssuedKurus, s.NotFiscalKurus);
  for (const auto& p : s.ByPayment) {
    out += fmt::format("  pay {} brand {} count {} amount {}\n", p.Method, p.MealVoucherBrand.value_or("null"),
                       p.Count, p.AmountKurus);
  }
  for (const auto& g : s.Vat) {
    out += fmt::format("  vat {}% amount {} vat {} base {}\n", g.RatePercent, g.AmountKurus, g.VatKurus,
                       g.BaseKurus);
  }
  for (const auto& o : s.ByOrderType) out += fmt::format("  {} checks {} total {}\n", o.OrderType, o.CheckCount, o.TotalKurus);
  const auto& c = s.Cash;
  out += fmt::format("  cash opening {} sales {} in {} out {} expected {} counted {} difference {}\n",
                     c.OpeningKurus, c.CashSalesKurus, c.PayInKurus, c.PayOutKurus, c.ExpectedKurus,
                     Opt(c.CountedKurus), Opt(c.DifferenceKurus));
  return out;
}

// The streamed part runs only when the comparison fails. A call passed as an argument is then made
// a second time, so it must give the same result again for the dump to be true.
#define EXPECT_SUMMARY(got, want) EXPECT_EQ(got, want) << "got:\n" << Dump(got) << "want:\n" << Dump(want)

TEST(DaySummary, EmptyDayHasZerosAndNoCount) {
  domain::DaySummary want;
  want.BusinessDate = std::string(kDate);
  const auto got = DaySummary(kDate, {}, {});
  EXPECT_SUMMARY(got, want);
  // With no closed shift there is no count, which must read as absent and not as 0.
  EXPECT_FALSE(got.Cash.CountedKurus.has_value());
  EXPECT_FALSE(got.Cash.DifferenceKurus.has_value());
}

// One day with every kind of check and shift the summary distinguishes.
TEST(DaySummary, SumsTheClosedChecksAndTheDrawersOfTheDate) {
  std::vector<Check> checks;

  // The voided 999 has a shift and a fiscal receipt, so it would show in the payment row, the
  // drawer and the fiscal sum if it were not skipped.
  Check c1 = MakeCheck("c1", kDate, domain::kCheckClosed, 10200,
                       {{"CASH", 6000, "s1", true}, {"CARD", 4200}, {"CASH", 999, "s1", true, true}});
  c1.GuestCount = 2;
  // The parts agree: 12000 − 1000 − 500 − 300 = 10200, and the VAT amounts 8000 + 2200 give the
  // same.
  c1.Totals = {.GrossKurus = 12000, .ComplimentaryKurus = 1000, .LineDiscountKurus = 500,
               .CheckDiscountKurus = 300, .VoidKurus = 700, .TotalKurus = 10200,
               .Vat = {{10, 8000, 727, 7273}, {20, 2200, 367, 1833}}};
  checks.push_back(c1);

  Check c2 = MakeCheck("c2", kDate, domain::kCheckClosed, 5000,
                       {{"CASH", 3000, "s2", true}, {"MEAL_VOUCHER", 2000, std::nullopt, true, false, "Sodexo"}});
  c2.OrderType = std::string(domain::kOrderTakeaway);
  c2.GuestCount = 1;
  c2.Totals.Vat = {{10, 5000, 455, 4545}};
  checks.push_back(c2);

  // An order type outside the two listed ones counts in every total but gets no row.
  Check c3 = MakeCheck("c3", kDate, domain::kCheckClosed, 1500, {{"CASH", 1500}});
  // This check's cash names no shift either, so it reaches the CASH row but no drawer.
  c3.OrderType = "DELIVERY";
  c3.Totals.Vat = {{1, 1500, 15, 1485}};
  checks.push_back(c3);

  // A voided check adds to VoidedCheckCount and VoidedChecksKurus, not to the sales totals.
  checks.push_back(MakeCheck("c4", kDate, domain::kCheckVoided, 4000));
  // Open and merged checks add nothing to the sums; the open one's cash is still in its drawer.
  checks.push_back(MakeCheck("c5", kDate, domain::kCheckOpen, 9999, {{"CASH", 1000, "s3"}}));
  // If merged checks were not skipped, this 5555 would land in s1's drawer.
  checks.push_back(MakeCheck("c6", kDate, domain::kCheckMerged, 5555, {{"CASH", 5555, "s1"}}));
  // A check of the day before, paid in cash into today's first shift.
  checks.push_back(MakeCheck("c7", kOtherDate, domain::kCheckClosed, 2500, {{"CASH", 2500, "s1"}}));

  std::vector<Shift> shifts;
  // ADJUST is neither PAY_IN nor PAY_OUT, so its 12345 changes no sum.
  Shift s1 = MakeShift("s1", kDate, domain::kShiftClosed, 10000, {{"PAY_IN", 2000}, {"PAY_OUT", 500}, {"ADJUST", 12345}});
  s1.CountedCashKurus = 19950;  // no stored difference: computed against this summary's expected cash
  shifts.push_back(s1);
  Shift s2 = MakeShift("s2", kDate, domain::kShiftClosed, 5000);
  // Against the expected 8000 this count would give +1000, so the result shows whether the stored
  // −100 was used.
  s2.CountedCashKurus = 9000;
  s2.DifferenceKurus = -100;  // a stored difference is taken as it is
  shifts.push_back(s2);
  shifts.push_back(MakeShift("s3", kDate, domain::kShiftOpen, 1000, {{"PAY_OUT", 300}}));
  // A shift of another date adds nothing, even though it is closed and counted.
  Shift s4 = MakeShift("s4", kOtherDate, domain::kShiftClosed, 7777);
  s4.CountedCashKurus = 7777;
  shifts.push_back(s4);

  domain::DaySummary want;
  want.BusinessDate = std::string(kDate);
  want.CheckCount = 3;
  want.VoidedCheckCount = 1;
  want.GuestCount = 3;
  // 12000 + 5000 + 1500 from c1, c2 and c3.
  want.GrossKurus = 18500;
  want.ComplimentaryKurus = 1000;
  want.LineDiscountKurus = 500;
  want.CheckDiscountKurus = 300;
  want.VoidKurus = 700;
  want.VoidedChecksKurus = 4000;
  want.TotalKurus = 16700;
  // CASH is 6000 + 3000 + 1500 = 10500. The 2500 of c7 is not in it because that check belongs to
  // the day before, though the drawer sum below includes it.
  want.ByPayment = {{"CASH", std::nullopt, 3, 10500}, {"CARD", std::nullopt, 1, 4200}, {"MEAL_VOUCHER", "Sodexo", 1, 2000}};
  // The 10 % row joins c1 and c2: 8000 + 5000, 727 + 455 and 7273 + 4545. Rows come out by rising
  // rate, so 1 % is first although c3 was added last.
  want.Vat = {{1, 1500, 15, 1485}, {10, 13000, 1182, 11818}, {20, 2200, 367, 1833}};
  want.ByOrderType = {{"DINE_IN", 1, 10200}, {"TAKEAWAY", 1, 5000}};
  want.FiscalIssuedKurus = 11000;  // the voided fiscal cash payment is not in it
  // The card's 4200 and c3's 1500; with the fiscal 11000 they make up the total of 16700.
  want.NotFiscalKurus = 5700;
  // s1: sales 6000 + 2500 = 8500, expected 10000 + 8500 + 2000 − 500 = 20000, difference −50.
  // s2: sales 3000, expected 8000. s3 (open): sales 1000, expected 1700.
  want.Cash = {.OpeningKurus = 16000, .CashSalesKurus = 12500, .PayInKurus = 2000, .PayOutKurus = 800,
               .ExpectedKurus = 29700, .CountedKurus = 28950, .DifferenceKurus = -150};

  // CountedKurus covers s1 and s2, 19950 + 9000, while ExpectedKurus also includes the open s3.
  // The difference is therefore the sum over the closed shifts, −50 − 100 = −150, and not counted
  // minus expected, which would be −750.
  EXPECT_SUMMARY(DaySummary(kDate, checks, shifts), want);
}

TEST(DaySummary, OpenShiftOnlyLeavesCountAndDifferenceAbsent) {
  std::vector<Check> checks = {MakeCheck("c1", kDate, domain::kCheckClosed, 700, {{"CASH", 700, "s1"}})};
  std::vector<Shift> shifts = {MakeShift("s1", kDate, domain::kShiftOpen, 500, {{"PAY_IN", 50}, {"PAY_OUT", 20}})};
  // The drawer is still open: 500 + 700 + 50 − 20 = 1230 is expected, but nothing has been counted
  // yet.
  const domain::DayCash want{.OpeningKurus = 500, .CashSalesKurus = 700, .PayInKurus = 50, .PayOutKurus = 20,
                             .ExpectedKurus = 1230, .CountedKurus = std::nullopt, .DifferenceKurus = std::nullopt};
  const auto got = DaySummary(kDate, checks, shifts).Cash;
  EXPECT_EQ(got, want) << "expected " << got.ExpectedKurus << " counted " << Opt(got.CountedKurus)
                       << " difference " << Opt(got.DifferenceKurus);
}

TEST(DaySummary, ClosedShiftWithoutCountGivesZeroCountAndDifference) {
  std::vector<Shift> shifts = {MakeShift("s1", kDate, domain::kShiftClosed, 500)};
  // A closed shift without a count gives 0 for both values instead of leaving them absent, and the
  // difference is 0 too, not 0 − 500.
  const auto got = DaySummary(kDate, {}, shifts).Cash;
  EXPECT_EQ(Opt(got.CountedKurus), "0");
  EXPECT_EQ(Opt(got.DifferenceKurus), "0");
  EXPECT_EQ(got.ExpectedKurus, 500);
}

// Payments are grouped by method and brand: CASH 1200 and 800 make one row of 2000 with a count of
// 2. Within a method the row without a brand comes first, then the brands by text, so the order of
// the input does not matter.
TEST(DaySummary, OrdersPaymentRowsByMethodThenBrand) {
  struct Case {
    const char* name;
    std::vector<Pay> pays;
    std::vector<domain::PaymentSummary> want;
  };
  const Case cases[] = {
      {"worked example",
       {{"CARD", 500}, {"CASH", 1200}, {"MEAL_VOUCHER", 300, {}, false, false, "B"}, {"MEAL_VOUCHER", 100},
        {"MEAL_VOUCHER", 200, {}, false, false, "A"}, {"CASH", 800}},
       {{"CASH", std::nullopt, 2, 2000}, {"CARD", std::nullopt, 1, 500}, {"MEAL_VOUCHER", std::nullopt, 1, 100},
        {"MEAL_VOUCHER", "A", 1, 200}, {"MEAL_VOUCHER", "B", 1, 300}}},
      {"fixed order, then unknown methods by text",
       {{"ZED", 1}, {"ON_ACCOUNT", 2}, {"TRANSFER", 3}, {"ALPHA", 4}, {"OTHER", 5}, {"CARD", 6}},
       {{"CARD", std::nullopt, 1, 6}, {"OTHER", std::nullopt, 1, 5}, {"TRANSFER", std::nullopt, 1, 3},
        {"ON_ACCOUNT", std::nullopt, 1, 2}, {"ALPHA", std::nullopt, 1, 4}, {"ZED", std::nullopt, 1, 1}}},
      {"an empty brand is a brand of its own",
       {{"MEAL_VOUCHER", 10, {}, false, false, ""}, {"MEAL_VOUCHER", 20}},
       {{"MEAL_VOUCHER", std::nullopt, 1, 20}, {"MEAL_VOUCHER", "", 1, 10}}},
      {"voided payments make no row",
       {{"CARD", 10, {}, true, true}, {"CASH", 20}},
       {{"CASH", std::nullopt, 1, 20}}},
  };
  for (const auto& c : cases) {
    std::vector<Check> checks = {MakeCheck("c", kDate, domain::kCheckClosed, 0, c.pays)};
    const auto got = DaySummary(kDate, checks, {});
    EXPECT_EQ(got.ByPayment, c.want) << c.name << ":\n" << Dump(got);
    // Only the last case has a fiscal payment, and that one is voided, so the sum is 0 throughout.
    EXPECT_EQ(got.FiscalIssuedKurus, 0) << c.name;
  }
}

// (kMax − 5) + 10 lies past the int64 range; the sums must stop at the limit, since a wrapped
// total would turn negative.
TEST(DaySummary, SaturatesInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<Check> checks = {
      MakeCheck("c1", kDate, domain::kCheckClosed, kMax - 5, {{"CASH", kMax - 5, "s1", true}}),
      MakeCheck("c2", kDate, domain::kCheckClosed, 10, {{"CASH", 10, "s1", true}}),
  };
  std::vector<Shift> shifts = {MakeShift("s1", kDate, domain::kShiftOpen, 0, {{"PAY_OUT", kMax}, {"PAY_OUT", kMax}, {"PAY_OUT", kMax}})};
  const auto got = DaySummary(kDate, checks, shifts);
  EXPECT_EQ(got.TotalKurus, kMax) << Dump(got);
  EXPECT_EQ(got.FiscalIssuedKurus, kMax) << Dump(got);
  EXPECT_EQ(got.NotFiscalKurus, 0) << Dump(got);
  EXPECT_EQ(got.Cash.CashSalesKurus, kMax) << Dump(got);
  EXPECT_EQ(got.Cash.PayOutKurus, kMax) << Dump(got);
  // kMax sales − 3 × kMax paid out: 0, then −kMax, then pinned at the lower limit.
  EXPECT_EQ(got.Cash.ExpectedKurus, kMin) << Dump(got);
  // The lower limit holds for a single shift as well: kMin − 1 stays kMin.
  EXPECT_EQ(ShiftExpectedCash(MakeShift("s", kDate, "OPEN", kMin, {{"PAY_OUT", 1}}), 0), kMin);
}

TEST(CashPaymentsForShift, CountsNonVoidedCashOfTheShiftOnUnmergedChecks) {
  struct Case {
    const char* name;
    std::string_view status;
    Pay pay;
    int64_t want;
  };
  const Case cases[] = {
      {"cash of the shift", domain::kCheckClosed, {"CASH", 100, "s1"}, 100},
      {"open check", domain::kCheckOpen, {"CASH", 100, "s1"}, 100},
      {"voided check", domain::kCheckVoided, {"CASH", 100, "s1"}, 100},
      {"merged check", domain::kCheckMerged, {"CASH", 100, "s1"}, 0},
      {"voided payment", domain::kCheckClosed, {"CASH", 100, "s1", false, true}, 0},
      {"card", domain::kCheckClosed, {"CARD", 100, "s1"}, 0},
      {"another shift", domain::kCheckClosed, {"CASH", 100, "s2"}, 0},
      {"no shift", domain::kCheckClosed, {"CASH", 100}, 0},
  };
  for (const auto& c : cases) {
    // The other date shows that the check's business date plays no part.
    std::vector<Check> checks = {MakeCheck("c", kOtherDate, c.status, 0, {c.pay}),
                                 MakeCheck("d", kDate, domain::kCheckClosed, 0, {{"CASH", 7, "s1"}})};
    // The second check adds 7 in each case, so the sum is 107 or 7. This shows that a skipped
    // payment or check does not end the scan.
    EXPECT_EQ(CashPaymentsForShift(checks, "s1"), c.want + 7) << c.name;
  }
}

// 10000 + 5000 + 2000 − 3000 + 1 = 14001. Kinds are compared exactly, so "pay_in" and the empty
// kind are ignored.
TEST(ShiftExpectedCash, AddsPayInsAndTakesPayOuts) {
  Shift s = MakeShift("s", kDate, "CLOSED", 10000,
                      {{"PAY_IN", 2000}, {"PAY_OUT", 3000}, {"PAY_IN", 1}, {"pay_in", 500}, {"", 700}});
  EXPECT_EQ(ShiftExpectedCash(s, 5000), 14001);
  EXPECT_EQ(ShiftExpectedCash(MakeShift("s", kDate, "OPEN", 0), 0), 0);
}

// Unknown methods share rank 6, after the known ones, and the match is case-sensitive. Equal ranks
// cannot order ALPHA and ZED in the rows above, so their text has to.
TEST(MethodRank, FollowsTheFixedOrder) {
  const std::pair<std::string_view, int> cases[] = {
      {"CASH", 0},  {"CARD", 1},       {"MEAL_VOUCHER", 2}, {"OTHER", 3},
      {"TRANSFER", 4}, {"ON_ACCOUNT", 5}, {"cash", 6},         {"", 6},
  };
  for (const auto& [method, rank] : cases) EXPECT_EQ(methodRank(method), rank) << method;
}

}  // namespace
}  // namespace hub::posmath
