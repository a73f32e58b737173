// Payments on a check and its equal split. The amounts are the payment arithmetic's; finalize recomputes
// paid, balance and change afterwards.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"
#include "ids/ids.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgPaymentIDUsed = "Bu ödeme kimliği zaten kullanılıyor.";
constexpr std::string_view kMsgMethodOff = "Bu ödeme türü kapalı.";
constexpr std::string_view kMsgChooseAccount = "Cari hesap seçin.";
constexpr std::string_view kMsgPaymentVoided = "Bu ödeme zaten iptal edildi.";

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// A cash payment or its void shows the open shift, unchanged, in the command's after-state.
void showShift(Work& w) {
  // Dereferences the committed shift without a test, so a shift must be open here: paymentAdded
  // calls this only under `cash && shift`, paymentVoided only after its SHIFT_CLOSED check.
  w.Shift = w.S.Shift->Clone();
  w.ShiftChanged = false;
}

// The sender's amount must equal the hub's own figure to the kuruş: 4999 against a due 5000 fails
// just as 5001 does.
base::Result<void> mismatch(int64_t amount, int64_t due) {
  if (amount != due) return base::Fail(domain::NewError("PAYMENT_AMOUNT_MISMATCH"));
  return {};
}

// The allocation of the new payment, checking the amount against it; the check's split and paid units follow.
base::Result<domain::PaymentAllocation> allocate(domain::Check& c, const domain::CheckPaymentAddedPayload& p,
                                                 int64_t balance) {
  const domain::PaymentAllocation& in = p.Allocation;
  domain::PaymentAllocation out;
  out.Kind = in.Kind;
  if (in.Kind == domain::kAllocFull) {
    TRY(mismatch(p.AmountKurus, balance));
  } else if (in.Kind == domain::kAllocEqual) {
    // The check's split when it has these parts, else a new one in its place.
    domain::EqualSplit split =
        c.EqualSplit && c.EqualSplit->Parts == in.Parts
            ? *c.EqualSplit
            : domain::EqualSplit{.ID = ids::NewV7(), .Parts = in.Parts, .PaidParts = 0};
    // The share is priced on a local copy of the split, so a wrong amount fails before the check's
    // own split is replaced.
    TRY(mismatch(p.AmountKurus, TRY(math(posmath::EqualSplitAmount(split, balance)))));
    c.EqualSplit = TRY(math(posmath::EqualSplitNext(split, posmath::kSplitPay, in.Parts, split.ID, "")));
    out.Parts = in.Parts;
    // paymentVoided hands this id back to the split arithmetic; it tells a payment of the present
    // split from one made before equalSplitSet put a new split in its place.
    out.SplitID = split.ID;
  } else if (in.Kind == domain::kAllocItems) {
    const std::vector<domain::ItemAllocation> items =
        in.Items.value_or(std::vector<domain::ItemAllocation>{});
    // Holds views into the strings of `items`, which must stay alive and unmodified while the set
    // is in use.
    std::set<std::string_view> seen;
    std::vector<posmath::ItemsItem> picked;
    for (const domain::ItemAllocation& item : items) {
      if (!seen.insert(item.LineID).second)
        return base::Fail(invalid("payload.allocation.items", std::string(kMsgSameLineTwice)));
      const int i = c.LineByID(item.LineID);
      if (i < 0) return base::Fail(domain::NewError("LINE_NOT_FOUND"));
      picked.push_back(posmath::ItemsItem{.LineIndex = i, .Quantity = item.Quantity});
    }
    // Every line of the check goes in, voided ones too and in the same order, because LineIndex in
    // `picked` is a position in c.Lines. Skipping a line here would price the wrong ones.
    std::vector<posmath::ItemsLine> lines;
    lines.reserve(c.Lines.size());
    for (const domain::CheckLine& l : c.Lines) {
      lines.push_back(posmath::ItemsLine{.NetKurus = l.NetKurus,
                                         .Quantity = l.Quantity,
                                         .PaidQuantity = l.PaidQuantity,
                                         .Voided = l.Void.has_value()});
    }
    TRY(mismatch(p.AmountKurus, TRY(math(posmath::ItemsPaymentAmount(balance, lines, picked)))));
    // Units are marked paid only once the amount has matched. A line of 3 with 1 paid and 2 picked
    // ends at 3 paid; from the first paid unit on, linesMoved refuses to move the line.
    for (const posmath::ItemsItem& item : picked)
      c.Lines[static_cast<std::size_t>(item.LineIndex)].PaidQuantity += item.Quantity;
    // Kept with the payment because its void subtracts exactly these quantities again.
    out.Items = items;
  }
  return out;
}

}  // namespace

base::Result<void> equalSplitSet(Work& w, const domain::CheckEqualSplitSetPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSPayment, p.CheckID, true));
  // Always a new split with a new id; payments of an earlier split keep its id.
  c->EqualSplit =
      TRY(math(posmath::EqualSplitNext(c->EqualSplit, posmath::kSplitSet, p.Parts, ids::NewV7(), "")));
  w.touch(*c);
  return {};
}

// Checks the request's method fields first, then lets the arithmetic judge the amount, and only
// then has allocate change the split or the paid units. The totals are not adjusted here.
base::Result<void> paymentAdded(Work& w, const domain::CheckPaymentAddedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSPayment, p.CheckID, true));
  if (c->PaymentByID(p.PaymentID) >= 0)
    return base::Fail(invalid("payload.paymentId", std::string(kMsgPaymentIDUsed)));
  if (!contains(w.Settings.PaymentMethods, p.Method))
    return base::Fail(invalid("payload.method", std::string(kMsgMethodOff)));
  const bool voucher = p.Method == domain::kPayMealVoucher;
  // True means refusal. A meal voucher needs a brand that is enabled in the settings; any other
  // method must carry no brand, so cash sent with one fails as well.
  if (voucher ? !p.MealVoucherBrand || !contains(w.Settings.MealVoucherBrands, *p.MealVoucherBrand)
              : p.MealVoucherBrand.has_value()) {
    return base::Fail(domain::NewError("MEAL_VOUCHER_BRAND_INVALID"));
  }
  const bool onAccount = p.Method == domain::kPayOnAccount;
  if (onAccount && (!p.AccountID || !p.AccountName))
    return base::Fail(invalid("payload.accountId", std::string(kMsgChooseAccount)));

  // The balance as the check's last command left it; the shift as committed before this command.
  const int64_t balance = c->Totals.BalanceKurus;
  const std::optional<domain::Shift>& shift = w.S.Shift;
  // Runs before allocate, so a payment refused here has not yet touched the check's split or its
  // lines.
  const int64_t change = TRY(
      math(posmath::PaymentOutcome(balance, p.Method, p.AmountKurus, p.TenderedKurus, shift.has_value())));
  domain::PaymentAllocation allocation = TRY(allocate(*c, p, balance));

  const bool cash = p.Method == domain::kPayCash;
  // Account fields sent with another method, or a tendered sum sent without cash, are dropped
  // rather than refused. The shift id is stored for every method while a shift is open, though
  // only a cash void compares it.
  domain::Payment pay{.ID = p.PaymentID,
                      .Method = p.Method,
                      .MealVoucherBrand = voucher ? p.MealVoucherBrand : std::nullopt,
                      .AccountID = onAccount ? p.AccountID : std::nullopt,
                      .AccountName = onAccount ? p.AccountName : std::nullopt,
                      .AmountKurus = p.AmountKurus,
                      .TenderedKurus = cash ? p.TenderedKurus : std::nullopt,
                      .ChangeKurus = change,
                      .FiscalReceiptIssued = p.FiscalReceiptIssued,
                      .Allocation = std::move(allocation),
                      .ShiftID = shift ? std::optional<std::string>(shift->ID) : std::nullopt,
                      .CreatedAt = w.NowS,
                      .CreatedByUserID = w.A.UserID,
                      .DeviceID = w.A.DeviceID,
                      .Void = std::nullopt};
  // Voided payments count towards the limit too.
  if (c->Payments.size() >= kMaxPayments) return base::Fail(domain::NewError("CHECK_PAYMENT_LIMIT"));
  c->Payments.push_back(std::move(pay));
  if (cash && shift) {
    showShift(w);
    w.drawerKick();  // only cash opens the drawer; nothing is printed here
  }
  w.touch(*c);
  return {};
}

// The payment stays in the list and is only marked void. What allocate did to the split or to the
// lines is undone here.
base::Result<void> paymentVoided(Work& w, const domain::CheckPaymentVoidedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSVoid, p.CheckID, true));
  const int i = c->PaymentByID(p.PaymentID);
  if (i < 0) return base::Fail(domain::NewError("PAYMENT_NOT_FOUND"));
  domain::Payment& pay = c->Payments[static_cast<std::size_t>(i)];
  // A second void would give the units back twice: with 3 paid and a payment for 2, the first
  // leaves 1 and another would leave 0.
  if (pay.Void) return base::Fail(invalid("payload.paymentId", std::string(kMsgPaymentVoided)));
  if (pay.Method == domain::kPayCash) {
    // Cash goes back only from the drawer that took it, and never below an empty drawer.
    const std::optional<domain::Shift>& shift = w.S.Shift;
    // Cash taken while no shift was open has no shift id and so cannot be voided here. Other
    // methods skip this block and need no open shift.
    if (!shift || !pay.ShiftID || *pay.ShiftID != shift->ID)
      return base::Fail(domain::NewError("SHIFT_CLOSED"));
    // An exactly empty drawer is allowed: with 5000 expected, voiding 5000 passes and 5001 fails.
    if (expectedCash(w, *shift) - pay.AmountKurus < 0) return base::Fail(domain::NewError("CASH_BELOW_ZERO"));
    showShift(w);
  }
  if (pay.Allocation.Kind == domain::kAllocEqual) {
    c->EqualSplit = TRY(math(posmath::EqualSplitNext(c->EqualSplit, posmath::kSplitVoid, std::nullopt, "",
                                                     pay.Allocation.SplitID)));
  } else if (pay.Allocation.Kind == domain::kAllocItems && pay.Allocation.Items) {
    // Lines removed or moved away in between are skipped.
    for (const domain::ItemAllocation& item : *pay.Allocation.Items) {
      // After a merge the lines and payments sit together on the target, where line ids were kept
      // unique, so the lookup still finds the right line.
      const int l = c->LineByID(item.LineID);
      if (l < 0) continue;
      int64_t& paid = c->Lines[static_cast<std::size_t>(l)].PaidQuantity;
      // Stops at zero: 1 paid unit less an allocation of 2 gives 0, not -1.
      paid = std::max<int64_t>(0, paid - item.Quantity);
    }
  }
  // Set last, after the steps that can fail, so a refused void never leaves the payment marked.
  pay.Void = domain::PaymentVoid{.At = w.NowS, .ByUserID = w.A.UserID, .Reason = p.Reason};
  w.touch(*c);
  return {};
}

}  // namespace hub::engine
