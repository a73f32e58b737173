/*
 * Turns stored checks and shifts into a one-day summary, a sales report over a date range, a
 * best-seller list and the cash a shift should hold. The day summary is built by streaming: checks
 * go one by one into a builder that keeps running sums, and finishing it consumes the builder and
 * folds in the shifts. The sales report needs its checks together, because it sorts pointers to
 * them and its working rows hold views into their texts until the result is filled. Amounts come
 * from the figures already stored on checks, lines and payments, and money sums stop at the int64
 * limits instead of wrapping.
 */
#include "posmath/report.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace hub::posmath {
namespace {

using domain::Check;

// The order here is the rank kindRank returns, so it decides how adjustments with the same time
// are listed; moving an entry reorders reports.
constexpr std::array<std::string_view, 5> kAdjustmentKinds = {
    domain::kAdjustmentVoid, domain::kAdjustmentComplimentary, domain::kAdjustmentDiscount,
    domain::kAdjustmentPaymentVoid, domain::kAdjustmentCheckVoid};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// sum += v, pinned at the int64 limits (see the header for why saturation and not a wrap or a failure).
void add(int64_t& sum, int64_t v) {
  // An addition overflows only when both operands have the same sign, so the sign of v alone tells
  // which limit was passed. The builtin has by then stored the wrapped value in sum, and the
  // assignment replaces it.
  if (__builtin_add_overflow(sum, v, &sum)) sum = v > 0 ? kMax : kMin;
}

// a - b, pinned like add. It is not written as add(a, -b) because negating kMin would itself
// overflow: sub(0, kMin) gives kMax here.
int64_t sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The one test for a payment that still stands; the shift cash, the day summary and the sales
// report share it, so they agree on which payments to leave out.
bool counts(const domain::Payment& p) { return !p.Void.has_value(); }

// No table, no id and an id missing from the table all give no name, and the caller decides
// whether something else can stand in.
std::optional<std::string> nameOf(const StaffNames* names, const std::optional<std::string>& userID) {
  if (names == nullptr || !userID) return std::nullopt;
  auto it = names->find(*userID);
  if (it == names->end()) return std::nullopt;
  return it->second;
}

// ---- sales report working rows ----

struct ProductRow {
  domain::SalesProduct row;
  std::string_view newest;  // id of the line whose name and category the row shows
};

// One row per waiter id, with the checks that name no waiter gathered in a row of their own. Its
// views point into the caller's checks.
struct WaiterRow {
  std::optional<std::string_view> userID;
  int64_t checks = 0;
  int64_t net = 0;
  std::optional<std::string_view> fallback;  // the waiter name stored on the checks
};

struct Adjustment {
  domain::SalesAdjustment a;
  std::string_view ref;  // line or payment id; empty for check-level rows; only orders equal rows
};

}  // namespace

// Position in the fixed method list. An unknown method gets the list's size, one past the last
// slot: it ranks after the known ones, and SalesReport uses that value to leave it out.
int methodRank(std::string_view method) {
  for (size_t i = 0; i < domain::kPaymentMethods.size(); ++i) {
    if (domain::kPaymentMethods[i] == method) return static_cast<int>(i);
  }
  return static_cast<int>(domain::kPaymentMethods.size());
}

int kindRank(std::string_view kind) {
  for (size_t i = 0; i < kAdjustmentKinds.size(); ++i) {
    if (kAdjustmentKinds[i] == kind) return static_cast<int>(i);
  }
  return static_cast<int>(kAdjustmentKinds.size());
}

// Skips merged checks only: a standing cash payment on an open or voided check still counts,
// whatever the check's business date. Change is not subtracted, since PaymentOutcome derives it as
// tendered minus amount, which leaves the amount free of it.
int64_t CashPaymentsForShift(std::span<const Check> checks, std::string_view shiftID) {
  int64_t sum = 0;
  for (const Check& c : checks) {
    if (c.Status == domain::kCheckMerged) continue;
    for (const auto& p : c.Payments) {
      if (p.Method == domain::kPayCash && counts(p) && p.ShiftID && *p.ShiftID == shiftID) add(sum, p.AmountKurus);
    }
  }
  return sum;
}

// Opening cash plus cash sales plus pay-ins minus pay-outs: 10000 + 25000 + 2000 - 5000 = 32000. A
// movement of another kind changes nothing.
int64_t ShiftExpectedCash(const domain::Shift& shift, int64_t cashSalesKurus) {
  int64_t expected = shift.OpeningCashKurus;
  add(expected, cashSalesKurus);
  for (const auto& m : shift.Movements) {
    if (m.Kind == domain::kCashPayIn) add(expected, m.AmountKurus);
    if (m.Kind == domain::kCashPayOut) expected = sub(expected, m.AmountKurus);
  }
  return expected;
}

domain::DaySummary DaySummary(std::string_view businessDate, std::span<const Check> checks,
                              std::span<const domain::Shift> shifts) {
  DaySummaryBuilder b(businessDate, shifts);
  for (const Check& c : checks) b.Add(c);
  return std::move(b).Finish();
}

// cash_ runs parallel to shifts_: entry i collects the cash sales of shift i, and Finish reads it
// back by the same index.
DaySummaryBuilder::DaySummaryBuilder(std::string_view businessDate, std::span<const domain::Shift> shifts)
    : shifts_(shifts),
      cash_(shifts.size(), 0),
      dineIn_{std::string(domain::kOrderDineIn)},
      takeaway_{std::string(domain::kOrderTakeaway)} {
  s_.BusinessDate = std::string(businessDate);
}

void DaySummaryBuilder::Add(const Check& c) {
  // Cash sales look at every given check: a payment taken in a shift of this date may sit on a check of
  // another date. Each shift's sum takes the checks in the order they come, as CashPaymentsForShift does.
  if (c.Status != domain::kCheckMerged) {
    for (std::size_t i = 0; i < shifts_.size(); ++i) {
      // A shift of another date keeps its 0 in cash_, so the indexes stay aligned.
      if (shifts_[i].BusinessDate != s_.BusinessDate) continue;
      for (const auto& p : c.Payments) {
        // The same conditions as in CashPaymentsForShift; changing one alone would make the day's
        // expected cash differ from the shift's own.
        if (p.Method == domain::kPayCash && counts(p) && p.ShiftID && *p.ShiftID == shifts_[i].ID)
          add(cash_[i], p.AmountKurus);
      }
    }
  }

  // From here on only checks of this date matter; the cash above had to be taken before this
  // return.
  if (c.BusinessDate != s_.BusinessDate) return;
  const domain::CheckTotals& t = c.Totals;
  // A voided check adds to its own two figures and to nothing below, though its standing cash
  // payments were already taken above.
  if (c.Status == domain::kCheckVoided) {
    ++s_.VoidedCheckCount;
    add(s_.VoidedChecksKurus, t.TotalKurus);
    return;
  }
  if (c.Status != domain::kCheckClosed) return;

  ++s_.CheckCount;
  add(s_.GuestCount, c.GuestCount);
  add(s_.GrossKurus, t.GrossKurus);
  add(s_.ComplimentaryKurus, t.ComplimentaryKurus);
  add(s_.LineDiscountKurus, t.LineDiscountKurus);
  add(s_.CheckDiscountKurus, t.CheckDiscountKurus);
  add(s_.VoidKurus, t.VoidKurus);
  add(s_.TotalKurus, t.TotalKurus);

  // The day's VAT is the sum of what the checks show, never recomputed over the day.
  for (const auto& g : t.Vat) {
    // One row per rate, made at the first check that shows it. Summing matters because of
    // rounding: two checks of 105 at 10 % hold 10 of VAT each, so the day shows 20, while
    // recomputing over 210 would give 19.
    auto [it, made] = vat_.try_emplace(g.RatePercent);
    if (made) it->second.RatePercent = g.RatePercent;
    add(it->second.AmountKurus, g.AmountKurus);
    add(it->second.VatKurus, g.VatKurus);
    add(it->second.BaseKurus, g.BaseKurus);
  }

  // Only the two known order types are listed; any other still counts in every total above.
  domain::OrderTypeSummary* ot = c.OrderType == domain::kOrderDineIn     ? &dineIn_
                                 : c.OrderType == domain::kOrderTakeaway ? &takeaway_
                                                                         : nullptr;
  if (ot != nullptr) {
    ++ot->CheckCount;
    add(ot->TotalKurus, t.TotalKurus);
  }

  for (const auto& p : c.Payments) {
    if (!counts(p)) continue;
    // The rank leads the key. Unknown methods share one rank, so the method text keeps them apart,
    // and the brand splits meal vouchers into separate rows.
    auto [it, made] = payments_.try_emplace(PaymentKey{methodRank(p.Method), p.Method, p.MealVoucherBrand});
    if (made) {
      it->second.Method = p.Method;
      it->second.MealVoucherBrand = p.MealVoucherBrand;
    }
    ++it->second.Count;
    add(it->second.AmountKurus, p.AmountKurus);
    if (p.FiscalReceiptIssued) add(s_.FiscalIssuedKurus, p.AmountKurus);
  }
}

// Callable only on an rvalue, because the rows are moved out and the builder is spent afterwards.
// The date moves out with s_, so the shift loop must compare against s.
domain::DaySummary DaySummaryBuilder::Finish() && {
  domain::DaySummary s = std::move(s_);
  s.ByPayment.reserve(payments_.size());
  for (auto& [key, row] : payments_) s.ByPayment.push_back(std::move(row));
  s.Vat.reserve(vat_.size());
  for (auto& [rate, g] : vat_) s.Vat.push_back(g);
  if (dineIn_.CheckCount > 0) s.ByOrderType.push_back(std::move(dineIn_));
  if (takeaway_.CheckCount > 0) s.ByOrderType.push_back(std::move(takeaway_));
  // What closed checks total beyond their payments with a fiscal receipt: 10000 in total with 7000
  // receipted leaves 3000.
  s.NotFiscalKurus = sub(s.TotalKurus, s.FiscalIssuedKurus);

  domain::DayCash& cash = s.Cash;
  bool closedSeen = false;
  int64_t counted = 0, difference = 0;
  for (std::size_t i = 0; i < shifts_.size(); ++i) {
    const domain::Shift& sh = shifts_[i];
    if (sh.BusinessDate != s.BusinessDate) continue;
    const int64_t sales = cash_[i];
    const int64_t expected = ShiftExpectedCash(sh, sales);
    add(cash.OpeningKurus, sh.OpeningCashKurus);
    add(cash.CashSalesKurus, sales);
    for (const auto& m : sh.Movements) {
      if (m.Kind == domain::kCashPayIn) add(cash.PayInKurus, m.AmountKurus);
      if (m.Kind == domain::kCashPayOut) add(cash.PayOutKurus, m.AmountKurus);
    }
    add(cash.ExpectedKurus, expected);  // open shifts count here too
    if (sh.Status != domain::kShiftClosed) continue;
    closedSeen = true;
    if (sh.CountedCashKurus) add(counted, *sh.CountedCashKurus);
    // The difference stored on the shift wins; without one it is counted minus expected, so 31500
    // counted against 32000 gives -500. A closed shift with neither figure adds nothing.
    if (sh.DifferenceKurus) {
      add(difference, *sh.DifferenceKurus);
    } else if (sh.CountedCashKurus) {
      add(difference, sub(*sh.CountedCashKurus, expected));
    }
  }
  // Set only once a closed shift was seen, so a day whose shifts are all open does not report a
  // count of 0.
  if (closedSeen) {
    cash.CountedKurus = counted;
    cash.DifferenceKurus = difference;
  }
  return s;
}

// Reads the two hour digits at positions 11 and 12 of a text shaped like YYYY-MM-DDTHH, adds a
// fixed 3 hours and wraps at midnight: 22 becomes 25 % 24 = 1. A short text or a non-digit gives
// 0. The result lies in 0 to 23, so it can index the 24 hour rows directly.
int ReportHour(std::string_view instant) {
  if (instant.size() < 13 || !isDigit(instant[11]) || !isDigit(instant[12])) return 0;
  return (10 * (instant[11] - '0') + (instant[12] - '0') + 3) % 24;
}

domain::SalesReport SalesReport(std::string_view from, std::string_view to, std::span<const Check> checks,
                                const StaffNames* names) {
  std::vector<const Check*> kept;
  for (const Check& c : checks) {
    // Both ends are included. Dates compare as plain text, which follows the calendar only while
    // they are fixed-width with the year first.
    if (c.BusinessDate < from || c.BusinessDate > to || c.Status == domain::kCheckMerged) continue;
    kept.push_back(&c);
  }
  // Sorting by id makes the result independent of the order the checks arrive in; the fallback
  // waiter name and the order of equal adjustments depend on it.
  std::stable_sort(kept.begin(), kept.end(), [](const Check* a, const Check* b) { return a->ID < b->ID; });

  domain::SalesReport r;
  r.From = std::string(from);
  r.To = std::string(to);
  r.Hours.resize(24);
  for (int h = 0; h < 24; ++h) r.Hours[static_cast<size_t>(h)].Hour = h;

  std::vector<ProductRow> products;
  // Maps to an index, not a pointer, because the products vector moves its rows as it grows. The
  // keys are views into the checks, which stay put.
  std::unordered_map<std::string_view, size_t> productAt;
  std::vector<domain::SalesCategory> categories;
  std::unordered_map<std::string_view, size_t> categoryAt;
  std::map<std::optional<std::string_view>, WaiterRow> waiters;
  std::vector<Adjustment> adjustments;
  std::array<domain::SalesPayment, domain::kPaymentMethods.size()> payments;
  for (size_t i = 0; i < payments.size(); ++i) payments[i].Method = std::string(domain::kPaymentMethods[i]);

  for (const Check* cp : kept) {
    const Check& c = *cp;
    const domain::CheckTotals& t = c.Totals;

    // Starts a row with the check's own fields and returns a reference into the vector. The next
    // call may reallocate it, so a caller must finish one row before starting another.
    auto adjust = [&](std::string_view kind, std::string_view ref) -> domain::SalesAdjustment& {
      Adjustment& adj = adjustments.emplace_back();
      adj.ref = ref;
      adj.a.Kind = std::string(kind);
      adj.a.CheckID = c.ID;
      adj.a.CheckNumber = c.Number;
      adj.a.BusinessDate = c.BusinessDate;
      adj.a.TableName = c.TableName;
      adj.a.Label = c.Label;
      return adj.a;
    };
    auto paymentVoids = [&] {
      for (const auto& p : c.Payments) {
        if (!p.Void) continue;
        auto& a = adjust(domain::kAdjustmentPaymentVoid, p.ID);
        a.At = p.Void->At;
        a.ByUserID = p.Void->ByUserID;
        a.Reason = p.Void->Reason;
        a.AmountKurus = p.AmountKurus;
        a.Method = p.Method;
      }
    };

    // An open check gives only its count and total; voids and discounts on it are not listed while
    // it is open.
    if (c.Status == domain::kCheckOpen) {
      ++r.OpenChecks.Count;
      add(r.OpenChecks.TotalKurus, t.TotalKurus);
      continue;
    }
    if (c.Status == domain::kCheckVoided) {
      ++r.Totals.VoidedChecks;
      add(r.Totals.VoidedChecksKurus, t.TotalKurus);
      // The time of this row is the check's last update.
      auto& a = adjust(domain::kAdjustmentCheckVoid, {});
      a.At = c.UpdatedAt;
      a.ByUserID = c.VoidedByUserID;
      a.Reason = c.VoidReason;
      a.AmountKurus = t.TotalKurus;
      paymentVoids();
      continue;
    }
    if (c.Status != domain::kCheckClosed) continue;

    ++r.Totals.Checks;
    add(r.Totals.Guests, c.GuestCount);
    add(r.Totals.GrossKurus, t.GrossKurus);
    add(r.Totals.DiscountKurus, t.LineDiscountKurus);
    add(r.Totals.DiscountKurus, t.CheckDiscountKurus);
    add(r.Totals.ComplimentaryKurus, t.ComplimentaryKurus);
    add(r.Totals.VoidKurus, t.VoidKurus);
    add(r.Totals.NetKurus, t.TotalKurus);

    // Hours add up over the whole range, so 14:00 on two days shares one row. Without a closing
    // time the last update decides.
    domain::SalesHour& hour = r.Hours[static_cast<size_t>(ReportHour(c.ClosedAt ? *c.ClosedAt : c.UpdatedAt))];
    ++hour.Checks;
    add(hour.NetKurus, t.TotalKurus);

    std::optional<std::string_view> waiterID;
    if (c.WaiterUserID) waiterID = *c.WaiterUserID;
    WaiterRow& w = waiters[waiterID];
    w.userID = waiterID;
    ++w.checks;
    add(w.net, t.TotalKurus);
    // Checks come in id order, so the name on the waiter's last check that has one remains.
    if (c.WaiterName) w.fallback = *c.WaiterName;

    for (const auto& l : c.Lines) {
      // A voided line appears only as an adjustment with its gross amount; the continue keeps it
      // out of products and categories.
      if (l.Void) {
        auto& a = adjust(domain::kAdjustmentVoid, l.ID);
        a.At = l.Void->At;
        a.ByUserID = l.Void->ByUserID;
        a.Reason = l.Void->Reason;
        a.LineName = l.Name;
        a.Quantity = l.Quantity;
        a.AmountKurus = l.GrossKurus;
        continue;
      }

      // products.size() is the index the new row will get, so the row must be appended before
      // anything else is added to products.
      auto [pit, newProduct] = productAt.try_emplace(l.ProductID, products.size());
      if (newProduct) {
        ProductRow& row = products.emplace_back();
        row.row.ProductID = l.ProductID;
        row.row.Name = l.Name;
        row.row.Category = l.Category;
        row.newest = l.ID;
      }
      ProductRow& p = products[pit->second];
      add(p.row.Quantity, l.Quantity);
      add(p.row.GrossKurus, l.GrossKurus);
      // ComputeCheck leaves a complimentary line's net at 0, so such a line raises quantity and
      // gross here but not net.
      add(p.row.NetKurus, l.NetKurus);
      // The row shows the name and category of the line with the greatest id, whatever the check order.
      if (!newProduct && l.ID >= p.newest) {
        p.newest = l.ID;
        p.row.Name = l.Name;
        p.row.Category = l.Category;
      }

      auto [cit, newCategory] = categoryAt.try_emplace(l.Category, categories.size());
      if (newCategory) categories.emplace_back().Category = l.Category;
      domain::SalesCategory& cat = categories[cit->second];
      add(cat.Quantity, l.Quantity);
      add(cat.NetKurus, l.NetKurus);

      if (l.Complimentary) {
        auto& a = adjust(domain::kAdjustmentComplimentary, l.ID);
        a.At = l.Complimentary->At;
        a.ByUserID = l.Complimentary->ByUserID;
        a.Reason = l.Complimentary->Reason;
        a.LineName = l.Name;
        a.Quantity = l.Quantity;
        a.AmountKurus = l.GrossKurus;
      } else if (l.Discount && l.LineDiscountKurus > 0) {
        // The amount is the kuruş actually taken off, not the discount's value: 10 % on 5000 lists
        // 500. A discount that took nothing gives no row.
        auto& a = adjust(domain::kAdjustmentDiscount, l.ID);
        a.At = l.Discount->AppliedAt;
        a.ByUserID = l.Discount->AppliedByUserID;
        a.Reason = l.Discount->Reason;
        a.LineName = l.Name;
        a.Quantity = l.Quantity;
        a.AmountKurus = l.LineDiscountKurus;
      }
    }

    if (c.Discount && t.CheckDiscountKurus > 0) {
      // One row for the whole check, not one per line share; the empty ref places it before line
      // discounts of the same check and time.
      auto& a = adjust(domain::kAdjustmentDiscount, {});
      a.At = c.Discount->AppliedAt;
      a.ByUserID = c.Discount->AppliedByUserID;
      a.Reason = c.Discount->Reason;
      a.AmountKurus = t.CheckDiscountKurus;
    }

    for (const auto& p : c.Payments) {
      if (!counts(p)) continue;
      const size_t rank = static_cast<size_t>(methodRank(p.Method));
      if (rank >= payments.size()) continue;  // methods outside the fixed list are not listed
      ++payments[rank].Count;
      add(payments[rank].AmountKurus, p.AmountKurus);
    }
    paymentVoids();
  }

  // Products, categories and waiters are unique by their key, so these orders are total.
  r.Products.reserve(products.size());
  for (auto& p : products) r.Products.push_back(std::move(p.row));
  std::sort(r.Products.begin(), r.Products.end(), [](const domain::SalesProduct& a, const domain::SalesProduct& b) {
    if (a.NetKurus != b.NetKurus) return a.NetKurus > b.NetKurus;
    if (a.Quantity != b.Quantity) return a.Quantity > b.Quantity;
    return a.ProductID < b.ProductID;
  });

  r.Categories = std::move(categories);
  std::sort(r.Categories.begin(), r.Categories.end(),
            [](const domain::SalesCategory& a, const domain::SalesCategory& b) {
              if (a.NetKurus != b.NetKurus) return a.NetKurus > b.NetKurus;
              if (a.Quantity != b.Quantity) return a.Quantity > b.Quantity;
              return a.Category < b.Category;
            });

  std::vector<WaiterRow> ws;
  ws.reserve(waiters.size());
  for (auto& [key, w] : waiters) ws.push_back(w);
  std::sort(ws.begin(), ws.end(), [](const WaiterRow& a, const WaiterRow& b) {
    if (a.net != b.net) return a.net > b.net;
    if (a.checks != b.checks) return a.checks > b.checks;
    // An empty optional compares as smallest, so without this step the row for no waiter would
    // come first among equals; here it comes last.
    if (a.userID.has_value() != b.userID.has_value()) return a.userID.has_value();
    return a.userID < b.userID;
  });
  r.Waiters.reserve(ws.size());
  for (const WaiterRow& w : ws) {
    domain::SalesWaiter& out = r.Waiters.emplace_back();
    if (w.userID) out.UserID = std::string(*w.userID);
    out.Name = nameOf(names, out.UserID);
    // The staff table's name wins; the name stored on the checks serves only when the table has
    // none.
    if (!out.Name && w.fallback) out.Name = std::string(*w.fallback);
    out.Checks = w.checks;
    out.NetKurus = w.net;
  }

  // Stable: adjustments equal in every key keep the order in which the checks produced them.
  std::stable_sort(adjustments.begin(), adjustments.end(), [](const Adjustment& x, const Adjustment& y) {
    if (x.a.At != y.a.At) return x.a.At < y.a.At;
    const int kx = kindRank(x.a.Kind), ky = kindRank(y.a.Kind);
    if (kx != ky) return kx < ky;
    if (x.a.CheckID != y.a.CheckID) return x.a.CheckID < y.a.CheckID;
    return x.ref < y.ref;
  });
  // Cut after sorting, so the latest adjustments are the ones dropped. The totals were summed from
  // the checks and stay complete.
  if (adjustments.size() > kMaxReportAdjustments) {
    adjustments.resize(kMaxReportAdjustments);
    r.AdjustmentsTruncated = true;
  }
  r.Adjustments.reserve(adjustments.size());
  for (auto& adj : adjustments) {
    adj.a.ByName = nameOf(names, adj.a.ByUserID);
    r.Adjustments.push_back(std::move(adj.a));
  }

  for (auto& p : payments) {
    if (p.Count > 0) r.Payments.push_back(std::move(p));
  }
  return r;
}

// Ranks by quantity, where the report ranks by net, so it sorts a copy. With quantities A 3, C 7,
// B 7 and a limit of 2 it returns B, then C.
std::vector<domain::TopProduct> TopProducts(const domain::SalesReport& report, int64_t limit) {
  std::vector<domain::TopProduct> items;
  if (limit <= 0) return items;
  items.reserve(report.Products.size());
  for (const auto& p : report.Products) items.push_back({p.ProductID, p.Quantity});
  std::stable_sort(items.begin(), items.end(), [](const domain::TopProduct& a, const domain::TopProduct& b) {
    if (a.Quantity != b.Quantity) return a.Quantity > b.Quantity;
    return a.ProductID < b.ProductID;
  });
  // limit is positive here, so the cast to unsigned keeps its value; a limit beyond the list
  // returns the whole list.
  if (static_cast<uint64_t>(limit) < items.size()) items.resize(static_cast<size_t>(limit));
  return items;
}

}  // namespace hub::posmath
