// Totals of a full check: the figure every check command's latency is built on. The day summary: what a day
// closure and the day-end read compute over a busy day's checks.
#include <benchmark/benchmark.h>

#include "posmath/posmath.hpp"
#include "posmath/report.hpp"

namespace {

using namespace hub;

// Percent and amount discounts share the one integer Value, and Kind tells which of the two it
// holds.
domain::Discount MakeDiscount(std::string_view kind, int64_t value) {
  domain::Discount d;
  d.Kind = std::string(kind);
  d.Value = value;
  return d;
}

domain::Check BigCheck(int lines) {
  domain::Check c;
  for (int i = 0; i < lines; ++i) {
    domain::CheckLine l;
    l.ID = "line-" + std::to_string(i);
    l.UnitBasePriceKurus = 1000 + 37 * i;
    l.Quantity = 1 + i % 4;
    l.VatRatePercent = (i % 3 == 0) ? 20 : 10;
    for (int k = 0; k < 3; ++k) l.Options.emplace_back().PriceDeltaKurus = 150 + 10 * k;
    if (i % 5 == 0) l.Discount = MakeDiscount(domain::kDiscountPercent, 1250);
    if (i % 17 == 0) l.Complimentary = domain::Complimentary{};
    c.Lines.push_back(std::move(l));
  }
  c.Discount = MakeDiscount(domain::kDiscountAmount, 12345);
  for (int p = 0; p < 10; ++p) c.Payments.emplace_back().AmountKurus = 5000;
  return c;
}

// The check is built once, outside the timed loop. Apply writes the totals into it, so from the
// second iteration on it works on a check that already carries them.
void BM_ApplyCheck(benchmark::State& state) {
  domain::Check c = BigCheck(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = posmath::Apply(c);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(c.Totals.TotalKurus);
  }
  // An item is a whole check, not a line, so the rates for 10 and 500 lines differ by size.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyCheck)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

constexpr const char* kDay = "2024-03-01";

// A closed check of a busy evening: 8 lines over two VAT rates (one complimentary, one voided, one discounted),
// paid half in cash into one of three shifts and half by card or meal voucher.
domain::Check DayCheck(int n) {
  domain::Check c;
  c.ID = "check-" + std::to_string(n);
  c.BusinessDate = kDay;
  c.Status = std::string(domain::kCheckClosed);
  c.OrderType = std::string(n % 4 == 0 ? domain::kOrderTakeaway : domain::kOrderDineIn);
  c.GuestCount = 1 + n % 4;
  for (int i = 0; i < 8; ++i) {
    domain::CheckLine l;
    l.ID = c.ID + "-line-" + std::to_string(i);
    l.UnitBasePriceKurus = 4500 + 250 * ((n + i) % 7);
    l.Quantity = 1 + (n + i) % 3;
    l.VatRatePercent = (i % 4 == 0) ? 20 : 10;
    if (i == 1) l.Options.emplace_back().PriceDeltaKurus = 500;
    // The three exceptions depend on n, so not every check has them: n = 30 gets all three, n = 1
    // none.
    if (i == 2 && n % 3 == 0) l.Complimentary.emplace();
    if (i == 3 && n % 5 == 0) l.Void.emplace();
    if (i == 4 && n % 2 == 0) l.Discount = MakeDiscount(domain::kDiscountPercent, 1000);
    c.Lines.push_back(std::move(l));
  }
  (void)posmath::Apply(c);
  // The payments are split from this total, so the first Apply must come before them; the second
  // then runs with them in place.
  const int64_t total = c.Totals.TotalKurus;
  domain::Payment cash;
  cash.Method = std::string(domain::kPayCash);
  cash.AmountKurus = total / 2;
  // These IDs must match the shifts BM_DaySummary builds, shift-0 to shift-2.
  cash.ShiftID = "shift-" + std::to_string(n % 3);
  cash.FiscalReceiptIssued = true;
  domain::Payment other;
  other.Method = std::string(n % 6 == 0 ? domain::kPayMealVoucher : domain::kPayCard);
  if (n % 6 == 0) other.MealVoucherBrand = (n % 12 == 0) ? "Sodexo" : "Multinet";
  // The remainder, not a second half, so an odd total still adds up: 10001 gives 5000 in cash and
  // 5001 here.
  other.AmountKurus = total - total / 2;
  // Vouchers fall on multiples of 6, which are even, so only card payments go without a receipt.
  other.FiscalReceiptIssued = n % 2 == 0;
  c.Payments = {cash, other};
  (void)posmath::Apply(c);
  return c;
}

void BM_DaySummary(benchmark::State& state) {
  std::vector<domain::Check> checks;
  for (int n = 0; n < state.range(0); ++n) checks.push_back(DayCheck(n));
  std::vector<domain::Shift> shifts;
  for (int s = 0; s < 3; ++s) {
    domain::Shift sh;
    sh.ID = "shift-" + std::to_string(s);
    sh.BusinessDate = kDay;
    sh.Status = std::string(s < 2 ? domain::kShiftClosed : domain::kShiftOpen);
    sh.OpeningCashKurus = 50000;
    for (int m = 0; m < 4; ++m) {
      domain::CashMovement& mv = sh.Movements.emplace_back();
      // Two pay-ins and two pay-outs of 1000 each cancel out within a shift.
      mv.Kind = std::string(m % 2 ? domain::kCashPayOut : domain::kCashPayIn);
      mv.AmountKurus = 1000;
    }
    // The third shift is still open, so it has no counted cash.
    if (s < 2) sh.CountedCashKurus = 1'000'000;
    shifts.push_back(std::move(sh));
  }
  for (auto _ : state) {
    auto summary = posmath::DaySummary(kDay, checks, shifts);
    benchmark::DoNotOptimize(summary);
  }
  // Counts checks, 2000 an iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DaySummary)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
