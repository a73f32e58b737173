/*
 * Pins the arithmetic of a check: lines, discounts and payments go into ComputeCheck, and per-line
 * results and totals come out in whole kuruş. Fixed examples set the rounding and the limits, and
 * a randomised test then checks that the pieces add up for many other mixes. The amounts pass
 * through stages: gross, line discount, the check discount spread over what is left, then VAT per
 * rate on the net amounts. A change in one stage therefore shows in the later ones.
 */
#include <gtest/gtest.h>

#include <random>

#include "posmath/posmath.hpp"

namespace hub::posmath {
namespace {

// Builds a plain line; tests add options, discounts and flags afterwards. VAT rates are whole
// percents (10 is 10 %), while PERCENT discounts are in hundredths (1250 is 12.5 %).
Line L(std::string id, int64_t base, int64_t qty, int64_t vat) {
  Line l;
  l.ID = std::move(id);
  l.UnitBasePriceKurus = base;
  l.Quantity = qty;
  l.VatRatePercent = vat;
  return l;
}

// The id of the i-th line: "l0", "l1", ….
std::string LineID(std::size_t i) {
  std::string id = "l";
  id += std::to_string(i);
  return id;
}

// Writes the fields in the order of the LineResult initialisers below, so a failure can be
// compared with the wanted row.
std::string Fmt(const LineResult& r) {
  return r.ID + " unit " + std::to_string(r.UnitPriceKurus) + " gross " + std::to_string(r.GrossKurus) +
         " ld " + std::to_string(r.LineDiscountKurus) + " share " + std::to_string(r.CheckDiscountShareKurus) +
         " net " + std::to_string(r.NetKurus);
}

TEST(ComputeCheck, WorkedExample) {
  Line l1 = L("L1", 4500, 2, 10);
  // The option delta raises the unit price before the quantity applies: (4500 + 500) × 2 = 10000.
  l1.OptionDeltasKurus = {500};
  Line l2 = L("L2", 3333, 1, 20);
  // 3333 × 12.5 % = 416.625, rounded to 417, which leaves 2916 for the check discount.
  l2.Discount = Discount{"PERCENT", 1250};
  Line l3 = L("L3", 2000, 1, 10);
  l3.Complimentary = true;
  Line l4 = L("L4", 1500, 1, 10);
  l4.Voided = true;
  // The check discount is shared over 10000 + 2916 = 12916. The exact shares are 774.23 and
  // 225.77; the one kuruş left after rounding down goes to L2, giving 774 and 226. The flag on the
  // second payment keeps its 700 out of PaidKurus.
  auto r = ComputeCheck({l1, l2, l3, l4}, Discount{"AMOUNT", 1000}, {{5000, 5000, false}, {700, 0, true}});
  ASSERT_TRUE(r) << r.error().Text();

  std::vector<LineResult> want = {
      {"L1", 5000, 10000, 0, 774, 9226},
      {"L2", 3333, 3333, 417, 226, 2690},
      {"L3", 2000, 2000, 0, 0, 0},
      {"L4", 1500, 1500, 0, 0, 0},
  };
  ASSERT_EQ(r->Lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r->Lines[i], want[i]) << Fmt(r->Lines[i]);

  const auto& t = r->Totals;
  // Gross keeps the complimentary line but not the voided one: 10000 + 3333 + 2000 = 15333, and
  // L4's 1500 goes to VoidKurus.
  EXPECT_EQ(t.GrossKurus, 15333);
  EXPECT_EQ(t.ComplimentaryKurus, 2000);
  EXPECT_EQ(t.LineDiscountKurus, 417);
  EXPECT_EQ(t.CheckDiscountKurus, 1000);
  EXPECT_EQ(t.VoidKurus, 1500);
  EXPECT_EQ(t.TotalKurus, 11916);
  EXPECT_EQ(t.PaidKurus, 5000);
  EXPECT_EQ(t.BalanceKurus, 6916);
  EXPECT_EQ(t.ChangeKurus, 5000);
  ASSERT_EQ(t.Vat.size(), 2u);
  EXPECT_EQ(t.Vat[0].RatePercent, 10);
  EXPECT_EQ(t.Vat[0].AmountKurus, 9226);
  // VAT is contained in the amount: 9226 × 10 / 110 = 838.7 gives 839, and the base is the rest,
  // 8387, so the two add up to the amount.
  EXPECT_EQ(t.Vat[0].VatKurus, 839);
  EXPECT_EQ(t.Vat[0].BaseKurus, 8387);
  EXPECT_EQ(t.Vat[1].RatePercent, 20);
  EXPECT_EQ(t.Vat[1].AmountKurus, 2690);
  EXPECT_EQ(t.Vat[1].VatKurus, 448);
  EXPECT_EQ(t.Vat[1].BaseKurus, 2242);
}

struct ShareCase {
  const char* name;
  std::vector<int64_t> amounts;
  Discount discount;
  std::vector<int64_t> shares;
};

// Shares are first rounded down, then the missing kuruş go to the largest remainders. For 100 over
// three equal lines each gets 33 and the spare one goes to index 0. For 10 % of 2998, rounded to
// 300, the exact shares are 200.03 and 99.97, so the spare one goes to the second line.
TEST(ComputeCheck, SpreadsTheCheckDiscountByLargestRemainder) {
  const ShareCase cases[] = {
      {"ties go to the lower index", {1000, 1000, 1000}, Discount{"AMOUNT", 100}, {34, 33, 33}},
      {"percent of the subtotal", {1999, 999}, Discount{"PERCENT", 1000}, {200, 100}},
      {"amount capped at the subtotal", {300, 200}, Discount{"AMOUNT", 999999}, {300, 200}},
      {"full percent takes everything", {123, 877}, Discount{"PERCENT", 10000}, {123, 877}},
      {"zero-amount line gets no share", {0, 500, 500}, Discount{"AMOUNT", 3}, {0, 2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Line> lines;
    for (size_t i = 0; i < c.amounts.size(); ++i) lines.push_back(L(LineID(i), c.amounts[i], 1, 10));
    auto r = ComputeCheck(lines, c.discount, {});
    ASSERT_TRUE(r) << c.name;
    for (size_t i = 0; i < c.shares.size(); ++i) {
      EXPECT_EQ(r->Lines[i].CheckDiscountShareKurus, c.shares[i]) << c.name << " line " << i;
    }
  }
}

TEST(ComputeCheck, EdgeCases) {
  auto empty = ComputeCheck({}, std::nullopt, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Totals.TotalKurus, 0);
  EXPECT_TRUE(empty->Totals.Vat.empty());

  Line zero = L("z", 1000, 0, 10);
  // The subtotal is 0, which caps the discount of 50 at 0; the shares must come out as 0 without
  // dividing by that subtotal.
  auto z = ComputeCheck({zero}, Discount{"AMOUNT", 50}, {});
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Lines[0].GrossKurus, 0);
  EXPECT_EQ(z->Lines[0].CheckDiscountShareKurus, 0);
  EXPECT_EQ(z->Totals.CheckDiscountKurus, 0);

  Line big = L("b", 1000, 1, 10);
  // A line discount above the gross is capped at it, so the net is 0 and not −4000.
  big.Discount = Discount{"AMOUNT", 5000};
  auto b = ComputeCheck({big}, std::nullopt, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Lines[0].LineDiscountKurus, 1000);
  EXPECT_TRUE(b->Totals.Vat.empty());  // the rate sums to 0

  Line comp = L("c", 1000, 1, 10);
  comp.Complimentary = true;
  // A complimentary line is already free, so neither its own discount nor the check's finds
  // anything to reduce.
  comp.Discount = Discount{"AMOUNT", 100};
  auto c = ComputeCheck({comp}, Discount{"AMOUNT", 100}, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Lines[0].LineDiscountKurus, 0);
  EXPECT_EQ(c->Totals.CheckDiscountKurus, 0);
  EXPECT_EQ(c->Totals.TotalKurus, 0);

  Line a = L("a", 1000, 1, 10), full = L("f", 1000, 1, 20);
  // A full discount leaves a net of 0 at 20 %, and a rate whose amount is 0 gets no VAT row.
  full.Discount = Discount{"PERCENT", 10000};
  auto two = ComputeCheck({a, full}, std::nullopt, {{2000, 0, false}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Totals.Vat.size(), 1u);
  EXPECT_EQ(two->Totals.Vat[0].RatePercent, 10);
  EXPECT_EQ(two->Totals.BalanceKurus, -1000);  // overpaid: the engine refuses such a check, not the math
}

TEST(ComputeCheck, RefusesValuesBeyondTheLimits) {
  // 1001001 × 999 = 999999999 is still accepted; one kuruş more per unit gives 1000000998, which
  // is refused below.
  Line ok = L("ok", 1001001, 999, 10);
  EXPECT_TRUE(ComputeCheck({ok}, std::nullopt, {}));

  // Holds only for this exact error, so a refusal for another reason fails the test.
  auto refuses = [](std::vector<Line> lines, std::optional<Discount> d, std::vector<PaymentInput> p = {}) {
    auto r = ComputeCheck(lines, d, p);
    return !r && r.error() == Error{"AMOUNT_LIMIT_EXCEEDED"};
  };
  Line over = L("o", 1001002, 999, 10);
  EXPECT_TRUE(refuses({over}, std::nullopt));
  EXPECT_TRUE(refuses({}, Discount{"PERCENT", 10001}));
  EXPECT_TRUE(refuses({}, Discount{"FIXED", 1}));
  // Each line fits alone, but their sum of 1200000000 does not.
  EXPECT_TRUE(refuses({L("a", 600'000'000, 1, 10), L("b", 600'000'000, 1, 10)}, std::nullopt));
  EXPECT_TRUE(refuses({L("q", 1, 1000, 10)}, std::nullopt));
  EXPECT_TRUE(refuses({L("n", 1, -1, 10)}, std::nullopt));
  Line negDelta = L("d", 100, 1, 10);
  negDelta.OptionDeltasKurus = {-1};
  EXPECT_TRUE(refuses({negDelta}, std::nullopt));
  Line voidedBad = L("v", 2'000'000'000, 1, 10);
  // Voiding takes a line out of the totals but not out of the range check.
  voidedBad.Voided = true;
  EXPECT_TRUE(refuses({voidedBad}, std::nullopt));
  Line tooManyOptions = L("t", 1, 1, 10);
  tooManyOptions.OptionDeltasKurus.assign(21, 1);
  EXPECT_TRUE(refuses({tooManyOptions}, std::nullopt));
  // Sums of stored payments never wrap around.
  EXPECT_TRUE(refuses({}, std::nullopt, {{INT64_MAX, 0, false}, {1, 0, false}}));
}

// VAT contained in a price follows one formula for every positive rate, and never overflows on the way.
TEST(ComputeCheck, VatOfAnyPositiveRateFollowsTheFormula) {
  struct Case { int64_t amount, rate, vat; };
  const Case cases[] = {
      {2500, 150, 1500},                          // 2500 × 150 / 250
      {1'000'000'000, 10'000'000'000, 999999990},  // amount × rate passes the int64 range
  };
  for (const auto& c : cases) {
    auto r = ComputeCheck({L("l", c.amount, 1, c.rate)}, std::nullopt, {});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Totals.Vat.size(), 1u) << "rate " << c.rate;
    EXPECT_EQ(r->Totals.Vat[0].VatKurus, c.vat) << "rate " << c.rate;
    EXPECT_EQ(r->Totals.Vat[0].BaseKurus, c.amount - c.vat) << "rate " << c.rate;
  }
}

// Random checks: whatever the lines, the pieces add up to the kuruş.
TEST(ComputeCheck, PropertyAmountsAddUp) {
  // The fixed seed draws the same checks on each run of a build, so a failing round can be
  // repeated.
  std::mt19937_64 rng(20261215);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const int64_t rates[] = {0, 1, 10, 20};
  for (int round = 0; round < 2000; ++round) {
    std::vector<Line> lines;
    const int n = static_cast<int>(pick(0, 30));
    for (int i = 0; i < n; ++i) {
      // The ranges stay inside the limits, at most 30 × 5 × (50000 + 3 × 2000) = 8400000 in gross,
      // so every check drawn must be accepted.
      Line l = L(LineID(i), pick(0, 50000), pick(0, 5), rates[pick(0, 3)]);
      for (int k = pick(0, 3); k > 0; --k) l.OptionDeltasKurus.push_back(pick(0, 2000));
      l.Voided = pick(0, 9) == 0;
      l.Complimentary = pick(0, 9) == 0;
      if (pick(0, 3) == 0) l.Discount = pick(0, 1) ? Discount{"PERCENT", pick(0, 10000)} : Discount{"AMOUNT", pick(0, 30000)};
      lines.push_back(std::move(l));
    }
    std::optional<Discount> cd;
    if (pick(0, 2) == 0) cd = pick(0, 1) ? Discount{"PERCENT", pick(0, 10000)} : Discount{"AMOUNT", pick(0, 200000)};
    // The payment is drawn without regard to the total, so the balance may be negative.
    auto r = ComputeCheck(lines, cd, {{pick(0, 1000), 0, false}});
    ASSERT_TRUE(r);
    const auto& t = r->Totals;
    int64_t shares = 0, nets = 0, vatAmounts = 0, gross = 0, voids = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& lr = r->Lines[i];
      shares += lr.CheckDiscountShareKurus;
      nets += lr.NetKurus;
      EXPECT_GE(lr.NetKurus, 0);
      // A voided line still reports its gross, which belongs to VoidKurus instead of GrossKurus.
      if (lines[i].Voided) voids += lr.GrossKurus; else gross += lr.GrossKurus;
    }
    for (const auto& g : t.Vat) {
      vatAmounts += g.AmountKurus;
      EXPECT_EQ(g.BaseKurus, g.AmountKurus - g.VatKurus);
      EXPECT_GT(g.AmountKurus, 0);
    }
    EXPECT_EQ(t.TotalKurus, t.GrossKurus - t.ComplimentaryKurus - t.LineDiscountKurus - t.CheckDiscountKurus);
    EXPECT_EQ(shares, t.CheckDiscountKurus);
    EXPECT_EQ(nets, t.TotalKurus);
    EXPECT_EQ(vatAmounts, t.TotalKurus);
    EXPECT_EQ(gross, t.GrossKurus);
    EXPECT_EQ(voids, t.VoidKurus);
    EXPECT_EQ(t.BalanceKurus, t.TotalKurus - t.PaidKurus);
    // Strictly rising rates show both the order and that no rate has two rows.
    for (size_t i = 1; i < t.Vat.size(); ++i) EXPECT_LT(t.Vat[i - 1].RatePercent, t.Vat[i].RatePercent);
  }
}

}  // namespace
}  // namespace hub::posmath
