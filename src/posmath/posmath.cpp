#include "posmath/posmath.hpp"

#include <algorithm>
#include <map>

#include "base/int128.hpp"

namespace hub::posmath {
namespace {

constexpr std::string_view kAmountLimit = "AMOUNT_LIMIT_EXCEEDED";

std::unexpected<Error> fail(std::string_view code) { return std::unexpected(Error{std::string(code)}); }

bool inMoneyRange(int64_t v) { return v >= 0 && v <= kMaxAmountKurus; }

bool validDiscount(const Discount& d) {
  if (d.Kind == domain::kDiscountAmount) return inMoneyRange(d.Value);
  if (d.Kind == domain::kDiscountPercent) return d.Value >= 0 && d.Value <= kMaxPercent;
  return false;
}

// The amount a (valid) discount takes off base; base is at most 10^9, so base × 10^4 cannot overflow.
int64_t discountOf(const std::optional<Discount>& d, int64_t base) {
  if (!d) return 0;
  if (d->Kind == domain::kDiscountPercent) return RoundHalfUp(base * d->Value, kMaxPercent);
  return std::min(d->Value, base);
}

// Sums that are not bounded by the per-value limits (payments read back from storage, for instance) are
// added with an overflow check: a wrapped total would be a wrong bill, so it is refused instead.
bool addChecked(int64_t& sum, int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

struct Remainder {
  size_t i;   // index of the line in the input
  int64_t r;  // (discount × amount) mod subtotal
};

}  // namespace

Result<MathResult> ComputeCheck(const std::vector<Line>& lines, const std::optional<Discount>& checkDiscount,
                                const std::vector<PaymentInput>& payments) {
  if (checkDiscount && !validDiscount(*checkDiscount)) return fail(kAmountLimit);

  MathResult out;
  out.Lines.resize(lines.size());
  domain::CheckTotals& t = out.Totals;
  std::vector<int64_t> eligible(lines.size(), -1);  // -1: takes no part in the check discount
  int64_t subtotal = 0;

  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.Quantity < 0 || !inMoneyRange(l.UnitBasePriceKurus) || l.OptionDeltasKurus.size() > kMaxOptions ||
        (l.Discount && !validDiscount(*l.Discount))) {
      return fail(kAmountLimit);
    }
    int64_t unit = l.UnitBasePriceKurus;
    for (int64_t delta : l.OptionDeltasKurus) {
      if (!inMoneyRange(delta)) return fail(kAmountLimit);
      unit += delta;  // at most 21 × 10^9
    }
    if (unit > kMaxAmountKurus || l.Quantity > kMaxQuantity) return fail(kAmountLimit);
    const int64_t gross = unit * l.Quantity;
    if (gross > kMaxAmountKurus) return fail(kAmountLimit);

    LineResult& r = out.Lines[i];
    r.ID = l.ID;
    r.UnitPriceKurus = unit;
    r.GrossKurus = gross;
    if (l.Voided) {
      if (!addChecked(t.VoidKurus, gross)) return fail(kAmountLimit);
      continue;
    }
    if (!addChecked(t.GrossKurus, gross)) return fail(kAmountLimit);
    if (l.Complimentary) {
      if (!addChecked(t.ComplimentaryKurus, gross)) return fail(kAmountLimit);
      continue;
    }
    r.LineDiscountKurus = discountOf(l.Discount, gross);
    if (!addChecked(t.LineDiscountKurus, r.LineDiscountKurus)) return fail(kAmountLimit);
    eligible[i] = gross - r.LineDiscountKurus;
    if (!addChecked(subtotal, eligible[i])) return fail(kAmountLimit);
  }
  if (subtotal > kMaxAmountKurus) return fail(kAmountLimit);

  const int64_t discount = discountOf(checkDiscount, subtotal);
  t.CheckDiscountKurus = discount;

  if (discount > 0 && subtotal > 0) {
    // Largest remainder: floor shares first, then one kuruş each to the largest remainders, ties to the
    // lower index. discount and amounts are at most 10^9, so discount × amount stays below 10^18.
    std::vector<Remainder> rems;
    int64_t given = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (eligible[i] <= 0) continue;
      const int64_t product = discount * eligible[i];
      out.Lines[i].CheckDiscountShareKurus = product / subtotal;
      given += product / subtotal;
      rems.push_back({i, product % subtotal});
    }
    std::stable_sort(rems.begin(), rems.end(), [](const Remainder& a, const Remainder& b) { return a.r > b.r; });
    for (int64_t left = discount - given, k = 0; left > 0; --left, ++k) {
      out.Lines[rems[static_cast<size_t>(k)].i].CheckDiscountShareKurus += 1;
    }
  }

  std::map<int64_t, int64_t> netByRate;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (eligible[i] < 0) continue;
    LineResult& r = out.Lines[i];
    r.NetKurus = eligible[i] - r.CheckDiscountShareKurus;
    t.TotalKurus += r.NetKurus;  // bounded by the subtotal
    netByRate[lines[i].VatRatePercent] += r.NetKurus;
  }
  for (const auto& [rate, amount] : netByRate) {
    if (amount <= 0) continue;
    domain::VatGroup g;
    g.RatePercent = rate;
    g.AmountKurus = amount;
    // VAT contained in the price: amount × rate / (100 + rate), half up. Validated rates are small, but the
    // rate comes from stored data, so the product is formed in 128 bits; the result is at most the amount.
    if (rate > 0) {
      const base::Int128 n = base::Int128(amount) * rate, d = base::Int128(rate) + 100;
      g.VatKurus = static_cast<int64_t>((2 * n + d) / (2 * d));
    }
    g.BaseKurus = amount - g.VatKurus;
    t.Vat.push_back(std::move(g));
  }

  for (const PaymentInput& p : payments) {
    if (p.Voided) continue;
    if (!addChecked(t.PaidKurus, p.AmountKurus) || !addChecked(t.ChangeKurus, p.ChangeKurus)) {
      return fail(kAmountLimit);
    }
  }
  if (__builtin_sub_overflow(t.TotalKurus, t.PaidKurus, &t.BalanceKurus)) return fail(kAmountLimit);
  return out;
}

MathInput MathInputOf(const domain::Check& check) {
  MathInput in;
  in.Lines.reserve(check.Lines.size());
  for (const auto& cl : check.Lines) {
    Line l;
    l.ID = cl.ID;
    l.UnitBasePriceKurus = cl.UnitBasePriceKurus;
    l.OptionDeltasKurus.reserve(cl.Options.size());
    for (const auto& o : cl.Options) l.OptionDeltasKurus.push_back(o.PriceDeltaKurus);
    l.Quantity = cl.Quantity;
    l.VatRatePercent = cl.VatRatePercent;
    l.Voided = cl.Void.has_value();
    l.Complimentary = cl.Complimentary.has_value();
    if (cl.Discount) l.Discount = Discount{cl.Discount->Kind, cl.Discount->Value};
    in.Lines.push_back(std::move(l));
  }
  if (check.Discount) in.Discount = Discount{check.Discount->Kind, check.Discount->Value};
  in.Payments.reserve(check.Payments.size());
  for (const auto& p : check.Payments) {
    in.Payments.push_back({p.AmountKurus, p.ChangeKurus, p.Void.has_value()});
  }
  return in;
}

Result<void> Apply(domain::Check& check) {
  MathInput in = MathInputOf(check);
  auto r = ComputeCheck(in.Lines, in.Discount, in.Payments);
  if (!r) return std::unexpected(r.error());
  for (size_t i = 0; i < check.Lines.size(); ++i) {
    auto& l = check.Lines[i];
    const auto& lr = r->Lines[i];
    l.UnitPriceKurus = lr.UnitPriceKurus;
    l.GrossKurus = lr.GrossKurus;
    l.LineDiscountKurus = lr.LineDiscountKurus;
    l.CheckDiscountShareKurus = lr.CheckDiscountShareKurus;
    l.NetKurus = lr.NetKurus;
  }
  check.Totals = std::move(r->Totals);
  return {};
}

// ---- payments ----

Result<int64_t> ItemSplitAmount(int64_t net, int64_t quantity, int64_t paidQuantity, int64_t count) {
  if (count <= 0 || quantity <= 0 || paidQuantity < 0 || count > quantity - paidQuantity) {
    return fail("ITEM_QUANTITY_EXCEEDS");
  }
  const int64_t unit = net / quantity;
  const int64_t extra = net % quantity;  // the first `extra` units carry one kuruş more
  int64_t amount = 0;
  if (__builtin_mul_overflow(count, unit, &amount)) return fail(kAmountLimit);
  amount += std::max<int64_t>(0, std::min(paidQuantity + count, extra) - paidQuantity);
  return amount;
}

Result<int64_t> ItemsPaymentAmount(int64_t balance, const std::vector<ItemsLine>& lines,
                                   const std::vector<ItemsItem>& items) {
  std::vector<int64_t> taken(lines.size(), 0);  // units of each line taken by this payment so far
  int64_t sum = 0;
  for (const ItemsItem& item : items) {
    if (item.LineIndex < 0 || static_cast<size_t>(item.LineIndex) >= lines.size()) {
      return fail("ITEM_QUANTITY_EXCEEDS");
    }
    const size_t i = static_cast<size_t>(item.LineIndex);
    const ItemsLine& l = lines[i];
    if (l.Voided) return fail("ITEM_QUANTITY_EXCEEDS");
    auto amount = ItemSplitAmount(l.NetKurus, l.Quantity, l.PaidQuantity + taken[i], item.Quantity);
    if (!amount) return amount;
    taken[i] += item.Quantity;
    if (!addChecked(sum, *amount)) return fail(kAmountLimit);
  }
  bool paysEverything = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].Voided && lines[i].PaidQuantity + taken[i] != lines[i].Quantity) paysEverything = false;
  }
  if (paysEverything) return balance;
  return std::min(sum, balance);
}

Result<int64_t> EqualSplitAmount(const domain::EqualSplit& split, int64_t balance) {
  // In 128 bits: stored part counts are not trusted to keep Parts − PaidParts or balance + unpaid in range.
  // The quotient is never further from 0 than the balance, so it fits back into 64 bits.
  const base::Int128 unpaid = base::Int128(split.Parts) - split.PaidParts;
  if (unpaid <= 0) return fail("EQUAL_SPLIT_COMPLETE");
  return static_cast<int64_t>((balance + unpaid - 1) / unpaid);
}

Result<std::optional<domain::EqualSplit>> EqualSplitNext(const std::optional<domain::EqualSplit>& current,
                                                         std::string_view action,
                                                         std::optional<int64_t> parts,
                                                         const std::string& newID,
                                                         const std::string& voidedSplitID) {
  using Split = domain::EqualSplit;
  auto fresh = [&] {
    Split s;
    s.ID = newID;
    s.Parts = *parts;
    s.PaidParts = 0;
    return s;
  };
  if (action == kSplitSet) {
    if (!parts) return std::optional<Split>();
    return std::optional<Split>(fresh());
  }
  if (action == kSplitPay) {
    if (!parts) return fail("COMMAND_INVALID");
    Split s = (current && current->Parts == *parts) ? *current : fresh();
    if (s.PaidParts >= s.Parts) return fail("EQUAL_SPLIT_COMPLETE");  // no unpaid part; cannot wrap
    s.PaidParts += 1;
    return std::optional<Split>(std::move(s));
  }
  if (action == kSplitVoid) {
    if (!current) return std::optional<Split>();
    Split s = *current;
    if (s.ID == voidedSplitID && s.PaidParts > 0) s.PaidParts -= 1;
    return std::optional<Split>(std::move(s));
  }
  return fail("COMMAND_INVALID");
}

Result<int64_t> PaymentOutcome(int64_t balance, std::string_view method, int64_t amount,
                               std::optional<int64_t> tendered, bool shiftOpen) {
  if (amount <= 0 || amount > balance) return fail("PAYMENT_EXCEEDS_BALANCE");
  if (method == domain::kPayCash) {
    if (!shiftOpen) return fail("SHIFT_REQUIRED");
    if (!tendered) return int64_t{0};
    if (*tendered < amount) return fail("TENDERED_BELOW_AMOUNT");
    return *tendered - amount;
  }
  if (tendered) return fail("CARD_TENDER_NOT_ALLOWED");
  return int64_t{0};
}

}  // namespace hub::posmath
