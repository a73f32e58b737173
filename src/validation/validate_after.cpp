// The bounds of every record an operation carries in its after-state. Nothing stored or pushed may exceed what
// the terminals, the database and the cloud rely on, so these run on every operation before it is committed.

#include <array>
#include <cstdint>
#include <string_view>

#include "domain/ops.hpp"
#include "validation/bounds.hpp"
#include "validation/validator.hpp"

namespace hub::validation {
namespace {

// Counts of the after-state's lists: one command touches at most a source, a target and a merged check.
constexpr std::int64_t kMaxAfterChecks = 3;
constexpr std::int64_t kMaxAfterShifts = 1;
constexpr std::int64_t kMaxAfterDayClosures = 1;
constexpr std::int64_t kMaxAfterSoldOut = 1;
constexpr std::int64_t kMaxAfterStockLevels = 500;
constexpr std::int64_t kMaxAfterStockMovements = 500;

// Check and line bounds.
constexpr std::int64_t kMaxLines = 500;
constexpr std::int64_t kMaxPayments = 100;
// Counts the lines one payment may name, while the cap above counts the payments of one check.
constexpr std::int64_t kMaxAllocationItems = 100;

constexpr std::int64_t kMaxTableName = 12;
constexpr std::int64_t kMaxAreaName = 40;
constexpr std::int64_t kMaxWaiterName = 120;
constexpr std::int64_t kMaxVoidReason = 120;
constexpr std::int64_t kMaxLineName = 160;
constexpr std::int64_t kMaxCategory = 120;
constexpr std::int64_t kMaxOptionName = 60;

// Shift, day and stock bounds.
constexpr std::int64_t kMaxCashMovements = 500;
constexpr std::int64_t kMaxSummaryPayments = 64;
constexpr std::int64_t kMaxSummaryVat = 4;
constexpr std::int64_t kMaxSummaryOrderTypes = 2;
// At 100 kuruş to the lira this is ten billion lira, a number that needs the 64-bit type.
constexpr std::int64_t kMaxDifference = 1'000'000'000'000;  // kuruş, either sign

// enumOf accepts just what these two lists hold. A status or kind added to the domain has to be
// added here too, or an operation carrying it is refused.
constexpr std::array<std::string_view, 2> kShiftStatuses = {domain::kShiftOpen, domain::kShiftClosed};
constexpr std::array<std::string_view, 5> kStockKinds = {
    domain::kStockIn, domain::kStockOut, domain::kStockWaste, domain::kStockCount, domain::kStockConsumption};

// The void or complimentary mark of a line, and the void of a payment: the same three fields.
template <class Mark>
void mark(validator& v, const Path& path, const Mark& m) {
  // Works on any type with At, ByUserID and Reason. A further field of one of those types stays
  // unchecked until its caller bounds it.
  v.instant(path / "at", m.At);
  v.ref(path / "byUserId", m.ByUserID);
  v.reason(path / "reason", m.Reason);
}

// An absent difference passes. A present one may be below zero, so the range is symmetric:
// -1'000'000'000'000 passes and -1'000'000'000'001 gets an issue.
void optDifference(validator& v, const Path& path, const std::optional<std::int64_t>& kurus) {
  if (kurus) v.intRange(path, *kurus, -kMaxDifference, kMaxDifference);
}

// An absent sum passes. Sums over a shift or a day go through agg, whereas the amounts of a single
// check, line or payment go through money and its variants; keep a new field on the matching side.
void optAgg(validator& v, const Path& path, const std::optional<std::int64_t>& kurus) {
  if (kurus) v.agg(path, *kurus);
}

}  // namespace

// Walks the six lists in a fixed order, adding issues as it goes. The first issue of an operation
// names the refusal's field and at most 20 travel with it, so moving a block changes what the
// caller is told. Empty lists pass, since their minimum is 0.
void validator::after(const Path& path, const domain::OpAfter& state) {
  {
    Path list = path / "checks";
    // The count is checked before the elements, so an overlong list is reported ahead of faults
    // inside it. The loop does not stop at the maximum: with four checks the list gets its issue
    // and the fourth check is still examined.
    arrayLen(list, state.Checks.size(), 0, kMaxAfterChecks);
    for (std::size_t i = 0; i < state.Checks.size(); ++i) check(list[i], state.Checks[i]);
  }
  {
    Path list = path / "shifts";
    arrayLen(list, state.Shifts.size(), 0, kMaxAfterShifts);
    for (std::size_t i = 0; i < state.Shifts.size(); ++i) shift(list[i], state.Shifts[i]);
  }
  {
    Path list = path / "dayClosures";
    arrayLen(list, state.DayClosures.size(), 0, kMaxAfterDayClosures);
    for (std::size_t i = 0; i < state.DayClosures.size(); ++i) dayClosure(list[i], state.DayClosures[i]);
  }
  {
    Path list = path / "soldOut";
    arrayLen(list, state.SoldOut.size(), 0, kMaxAfterSoldOut);
    for (std::size_t i = 0; i < state.SoldOut.size(); ++i) {
      const domain::SoldOut& s = state.SoldOut[i];
      Path el = list[i];
      ref(el / "productId", s.ProductID);
      instant(el / "at", s.At);
      ref(el / "byUserId", s.ByUserID);
    }
  }
  {
    Path list = path / "stockLevels";
    arrayLen(list, state.StockLevels.size(), 0, kMaxAfterStockLevels);
    for (std::size_t i = 0; i < state.StockLevels.size(); ++i) stockLevel(list[i], state.StockLevels[i]);
  }
  {
    Path list = path / "stockMovements";
    arrayLen(list, state.StockMovements.size(), 0, kMaxAfterStockMovements);
    for (std::size_t i = 0; i < state.StockMovements.size(); ++i) stockMovement(list[i], state.StockMovements[i]);
  }
}

// Bounds a check field by field and goes down into its lines, discount, payments, split and
// totals. Agreement between fields, such as the status against closedAt, is not looked at here.
void validator::check(const Path& path, const domain::Check& c) {
  uuid(path / "id", c.ID);
  // Ids of restaurants, users and products go through ref; ids of hubs, checks, lines, tables,
  // payments, shifts and stock items go through uuid. A new id field has to follow its group.
  ref(path / "restaurantId", c.RestaurantID);
  uuid(path / "hubId", c.HubID);
  // Epoch, number and version start at 1, so a record whose counter was left at 0 gets an issue.
  // They have no upper bound here.
  intMin(path / "hubEpoch", c.HubEpoch, 1);
  intMin(path / "number", c.Number, 1);
  date(path / "businessDate", c.BusinessDate);
  enumOf(path / "orderType", c.OrderType, domain::kOrderTypes);
  optUUID(path / "tableId", c.TableID);
  optStrMax(path / "tableName", c.TableName, kMaxTableName);
  optStrMax(path / "areaName", c.AreaName, kMaxAreaName);
  // The minimum of 0 lets a label through that is present but empty. Its maximum of 40 comes from
  // bounds.hpp, so raising it there moves the payload's limit and this one together.
  optTrimmed(path / "label", c.Label, 0, kMaxLabel);
  // A check without guests is allowed: 0 passes, 99 passes, 100 gets an issue.
  intRange(path / "guestCount", c.GuestCount, 0, kMaxGuests);
  optRef(path / "waiterUserId", c.WaiterUserID);
  optStrMax(path / "waiterName", c.WaiterName, kMaxWaiterName);
  enumOf(path / "status", c.Status, domain::kCheckStatuses);
  optTrimmed(path / "note", c.Note, 0, kMaxCheckNote);
  instant(path / "openedAt", c.OpenedAt);
  ref(path / "openedByUserId", c.OpenedByUserID);
  optInstant(path / "closedAt", c.ClosedAt);
  optRef(path / "closedByUserId", c.ClosedByUserID);
  optInstant(path / "billRequestedAt", c.BillRequestedAt);
  {
    Path lines = path / "lines";
    arrayLen(lines, c.Lines.size(), 0, kMaxLines);
    for (std::size_t i = 0; i < c.Lines.size(); ++i) line(lines[i], c.Lines[i]);
  }
  if (c.Discount) discount(path / "discount", *c.Discount);
  {
    Path payments = path / "payments";
    arrayLen(payments, c.Payments.size(), 0, kMaxPayments);
    for (std::size_t i = 0; i < c.Payments.size(); ++i) payment(payments[i], c.Payments[i]);
  }
  if (c.EqualSplit) {
    Path split = path / "equalSplit";
    uuid(split / "id", c.EqualSplit->ID);
    // A split needs at least two parts, so 1 is refused, while paidParts starts at 0 for a split
    // nobody has paid towards yet. Both end at 20.
    intRange(split / "parts", c.EqualSplit->Parts, kMinSplitParts, kMaxSplitParts);
    intRange(split / "paidParts", c.EqualSplit->PaidParts, 0, kMaxSplitParts);
  }
  optUUID(path / "mergedIntoCheckId", c.MergedIntoCheckID);
  optStrMax(path / "voidReason", c.VoidReason, kMaxVoidReason);
  optRef(path / "voidedByUserId", c.VoidedByUserID);
  {
    const domain::CheckTotals& t = c.Totals;
    Path totals = path / "totals";
    // The totals are bounded one by one, not recomputed from the lines and payments.
    money(totals / "grossKurus", t.GrossKurus);
    money(totals / "complimentaryKurus", t.ComplimentaryKurus);
    money(totals / "lineDiscountKurus", t.LineDiscountKurus);
    money(totals / "checkDiscountKurus", t.CheckDiscountKurus);
    money(totals / "voidKurus", t.VoidKurus);
    money(totals / "totalKurus", t.TotalKurus);
    money(totals / "paidKurus", t.PaidKurus);
    money(totals / "balanceKurus", t.BalanceKurus);
    money(totals / "changeKurus", t.ChangeKurus);
    // One group per VAT rate, so the count bounds itself; each group is validated.
    Path vatList = totals / "vat";
    for (std::size_t i = 0; i < t.Vat.size(); ++i) {
      const domain::VatGroup& g = t.Vat[i];
      Path el = vatList[i];
      vat(el / "ratePercent", g.RatePercent);
      money(el / "amountKurus", g.AmountKurus);
      money(el / "vatKurus", g.VatKurus);
      money(el / "baseKurus", g.BaseKurus);
    }
  }
  intMin(path / "version", c.Version, 1);
  instant(path / "updatedAt", c.UpdatedAt);
}

// Bounds one line of a check: what was ordered, its way through the kitchen, its marks and its
// amounts. The kitchen instants are optional and checked singly, so their order in time is not
// compared.
void validator::line(const Path& path, const domain::CheckLine& l) {
  uuid(path / "id", l.ID);
  ref(path / "productId", l.ProductID);
  // A line must have a name of at least one character, but its category may be empty.
  strRange(path / "name", l.Name, 1, kMaxLineName);
  strMax(path / "category", l.Category, kMaxCategory);
  money(path / "unitBasePriceKurus", l.UnitBasePriceKurus);
  {
    Path options = path / "options";
    arrayLen(options, l.Options.size(), 0, kMaxLineOptions);
    for (std::size_t i = 0; i < l.Options.size(); ++i) {
      const domain::LineOption& o = l.Options[i];
      Path el = options[i];
      uuid(el / "optionId", o.OptionID);
      uuid(el / "groupId", o.GroupID);
      strMax(el / "groupName", o.GroupName, kMaxOptionName);
      strMax(el / "name", o.Name, kMaxOptionName);
      money(el / "priceDeltaKurus", o.PriceDeltaKurus);
    }
  }
  money(path / "unitPriceKurus", l.UnitPriceKurus);
  intRange(path / "quantity", l.Quantity, 1, kMaxQuantity);
  vat(path / "vatRatePercent", l.VatRatePercent);
  optUUID(path / "stationId", l.StationID);
  intRange(path / "course", l.Course, kMinCourse, kMaxCourse);
  optTrimmed(path / "note", l.Note, 0, kMaxLineNote);
  enumOf(path / "sendState", l.SendState, domain::kSendStates);
  // A line without a kitchen status passes; the test also keeps an empty optional from being
  // dereferenced.
  if (l.KitchenStatus) enumOf(path / "kitchenStatus", *l.KitchenStatus, domain::kKitchenStatuses);
  optUUID(path / "fireBatchId", l.FireBatchID);
  optInstant(path / "firedAt", l.FiredAt);
  optInstant(path / "preparingAt", l.PreparingAt);
  optInstant(path / "readyAt", l.ReadyAt);
  optInstant(path / "servedAt", l.ServedAt);
  if (l.Void) mark(*this, path / "void", *l.Void);  // wasFired is the hub's own mark: nothing to bound
  if (l.Complimentary) mark(*this, path / "complimentary", *l.Complimentary);
  if (l.Discount) discount(path / "discount", *l.Discount);
  // Starts at 0, unlike quantity, because a line may have nothing paid yet. It shares quantity's
  // fixed maximum of 999 and is not compared with the line's own quantity.
  intRange(path / "paidQuantity", l.PaidQuantity, 0, kMaxQuantity);
  instant(path / "addedAt", l.AddedAt);
  ref(path / "addedByUserId", l.AddedByUserID);
  // The device id is mandatory: an empty one falls below the minimum of 1, and 65 characters
  // exceed the maximum of 64.
  strRange(path / "addedDeviceId", l.AddedDeviceID, 1, kMaxDeviceID);
  money(path / "grossKurus", l.GrossKurus);
  money(path / "lineDiscountKurus", l.LineDiscountKurus);
  money(path / "checkDiscountShareKurus", l.CheckDiscountShareKurus);
  money(path / "netKurus", l.NetKurus);
}

// Serves both a whole check's discount and a single line's; the caller's path tells them apart in
// the issues.
void validator::discount(const Path& path, const domain::Discount& d) {
  enumOf(path / "kind", d.Kind, domain::kDiscountKinds);
  // This range suits an amount in kuruş and is applied to percentages as well, which get their
  // tighter limit below. A percentage of 0 gets one issue, here; one above both kMaxMoney and
  // kMaxPercent gets two, the second on the discount itself rather than on its value.
  intRange(path / "value", d.Value, 1, kMaxMoney);
  reason(path / "reason", d.Reason);
  ref(path / "appliedByUserId", d.AppliedByUserID);
  instant(path / "appliedAt", d.AppliedAt);
  // Any kind but an amount is read as a percentage, so a malformed kind is bounded as one too.
  if (d.Kind != domain::kDiscountAmount && d.Value > kMaxPercent) add(path, std::string(kPercentOver100));
}

// Bounds one payment of a check. The voucher brand, the account, the tendered amount and the shift
// are optional whatever the method is; which of them a method calls for is not decided here.
void validator::payment(const Path& path, const domain::Payment& p) {
  uuid(path / "id", p.ID);
  enumOf(path / "method", p.Method, domain::kPaymentMethods);
  optStrMax(path / "mealVoucherBrand", p.MealVoucherBrand, kMaxMealVoucherBrand);
  optUUID(path / "accountId", p.AccountID);
  optStrMax(path / "accountName", p.AccountName, kMaxAccountName);
  posMoney(path / "amountKurus", p.AmountKurus);
  optMoney(path / "tenderedKurus", p.TenderedKurus);
  money(path / "changeKurus", p.ChangeKurus);
  // The Stored form demands the split id of an equal payment, which the hub has filled in by now.
  // The Input form would refuse that same id.
  allocation(path / "allocation", p.Allocation, AllocationForm::Stored);
  optUUID(path / "shiftId", p.ShiftID);
  instant(path / "createdAt", p.CreatedAt);
  ref(path / "createdByUserId", p.CreatedByUserID);
  strRange(path / "deviceId", p.DeviceID, 1, kMaxDeviceID);
  if (p.Void) mark(*this, path / "void", *p.Void);
}

// An allocation names only the fields of its kind; `items` counts as named when the key was there, even with
// an empty list.
void validator::allocation(const Path& path, const domain::PaymentAllocation& a, AllocationForm form) {
  if (a.Kind == domain::kAllocFull || a.Kind == domain::kAllocAmount) {
    // Zero parts and an empty split id count as not named. Stray fields share one issue on the
    // allocation: a full payment with 2 parts and a split id gets one, not two.
    if (a.Parts != 0 || !a.SplitID.empty() || a.Items) add(path, std::string(kFieldNotAllowed));
  } else if (a.Kind == domain::kAllocEqual) {
    intRange(path / "parts", a.Parts, kMinSplitParts, kMaxSplitParts);
    // The split id of a new payment is the check's, filled in by the hub; a terminal does not send it.
    if (form == AllocationForm::Stored) uuid(path / "splitId", a.SplitID);
    // An item list is out of place in either form, a split id just in the Input form. With 4 parts
    // and a split id, a stored allocation passes this test and an incoming one gets the issue.
    if (a.Items || (form == AllocationForm::Input && !a.SplitID.empty())) {
      add(path, std::string(kFieldNotAllowed));
    }
  } else if (a.Kind == domain::kAllocItems) {
    Path items = path / "items";
    // A missing list counts as length 0, so the minimum of 1 reports it just like an empty one. It
    // also keeps the loop below from dereferencing an absent list.
    const std::size_t n = a.Items ? a.Items->size() : 0;
    arrayLen(items, n, 1, kMaxAllocationItems);
    for (std::size_t i = 0; i < n; ++i) {
      Path el = items[i];
      uuid(el / "lineId", (*a.Items)[i].LineID);
      // Bounds the number alone; whether the line has that many units is not checked here.
      intRange(el / "quantity", (*a.Items)[i].Quantity, 1, kMaxQuantity);
    }
    if (a.Parts != 0 || !a.SplitID.empty()) add(path, std::string(kFieldNotAllowed));
  } else {
    // Without a known kind there is no telling which fields belong, so the kind gets the issue and
    // the other fields are not examined.
    add(path / "kind", std::string(kBadAllocationKind));
  }
}

// Bounds a shift, open or closed, with its cash movements. The closing fields are optional because
// an open shift has none yet, and the status is not compared with them.
void validator::shift(const Path& path, const domain::Shift& s) {
  uuid(path / "id", s.ID);
  ref(path / "restaurantId", s.RestaurantID);
  uuid(path / "hubId", s.HubID);
  intMin(path / "hubEpoch", s.HubEpoch, 1);
  date(path / "businessDate", s.BusinessDate);
  enumOf(path / "status", s.Status, kShiftStatuses);
  instant(path / "openedAt", s.OpenedAt);
  ref(path / "openedByUserId", s.OpenedByUserID);
  money(path / "openingCashKurus", s.OpeningCashKurus);
  {
    Path movements = path / "movements";
    arrayLen(movements, s.Movements.size(), 0, kMaxCashMovements);
    for (std::size_t i = 0; i < s.Movements.size(); ++i) {
      const domain::CashMovement& m = s.Movements[i];
      Path el = movements[i];
      uuid(el / "id", m.ID);
      enumOf(el / "kind", m.Kind, kCashKinds);
      posMoney(el / "amountKurus", m.AmountKurus);
      reason(el / "reason", m.Reason);
      instant(el / "at", m.At);
      ref(el / "byUserId", m.ByUserID);
    }
  }
  optInstant(path / "closedAt", s.ClosedAt);
  optRef(path / "closedByUserId", s.ClosedByUserID);
  // Counted and expected cash are held to the bound for sums, not to the one the opening cash gets
  // above.
  optAgg(*this, path / "countedCashKurus", s.CountedCashKurus);
  optAgg(*this, path / "expectedCashKurus", s.ExpectedCashKurus);
  // The difference needs the signed range, since the count may be off in either direction.
  optDifference(*this, path / "differenceKurus", s.DifferenceKurus);
  optTrimmed(path / "note", s.Note, 0, kMaxShiftNote);
  intMin(path / "version", s.Version, 1);
  instant(path / "updatedAt", s.UpdatedAt);
}

// Bounds the record of a closed day and hands the figures to summary. Both carry a business date;
// the two are checked separately and not compared.
void validator::dayClosure(const Path& path, const domain::DayClosure& d) {
  uuid(path / "id", d.ID);
  ref(path / "restaurantId", d.RestaurantID);
  uuid(path / "hubId", d.HubID);
  date(path / "businessDate", d.BusinessDate);
  instant(path / "closedAt", d.ClosedAt);
  ref(path / "closedByUserId", d.ClosedByUserID);
  summary(path / "summary", d.Summary);
  // A closure without a fiscal Z total passes.
  optMoney(path / "fiscalZTotalKurus", d.FiscalZTotalKurus);
  intMin(path / "version", d.Version, 1);
}

// Bounds a day's figures. Amounts go through agg and tallies through count, because they add up
// many checks. As with a check's totals, nothing is recomputed, so the rows are not added up
// against totalKurus.
void validator::summary(const Path& path, const domain::DaySummary& s) {
  date(path / "businessDate", s.BusinessDate);
  count(path / "checkCount", s.CheckCount);
  count(path / "voidedCheckCount", s.VoidedCheckCount);
  count(path / "guestCount", s.GuestCount);
  agg(path / "grossKurus", s.GrossKurus);
  agg(path / "complimentaryKurus", s.ComplimentaryKurus);
  agg(path / "lineDiscountKurus", s.LineDiscountKurus);
  agg(path / "checkDiscountKurus", s.CheckDiscountKurus);
  agg(path / "voidKurus", s.VoidKurus);
  agg(path / "voidedChecksKurus", s.VoidedChecksKurus);
  agg(path / "totalKurus", s.TotalKurus);
  {
    Path list = path / "byPayment";
    arrayLen(list, s.ByPayment.size(), 0, kMaxSummaryPayments);
    for (std::size_t i = 0; i < s.ByPayment.size(); ++i) {
      const domain::PaymentSummary& p = s.ByPayment[i];
      Path el = list[i];
      enumOf(el / "method", p.Method, domain::kPaymentMethods);
      optStrMax(el / "mealVoucherBrand", p.MealVoucherBrand, kMaxMealVoucherBrand);
      count(el / "count", p.Count);
      agg(el / "amountKurus", p.AmountKurus);
    }
  }
  {
    Path list = path / "vat";
    // Unlike a check's VAT list, this one has a cap: a fifth group gets an issue on the list. The
    // group amounts are day sums, hence agg where a check's groups use money.
    arrayLen(list, s.Vat.size(), 0, kMaxSummaryVat);
    for (std::size_t i = 0; i < s.Vat.size(); ++i) {
      const domain::VatGroup& g = s.Vat[i];
      Path el = list[i];
      vat(el / "ratePercent", g.RatePercent);
      agg(el / "amountKurus", g.AmountKurus);
      agg(el / "vatKurus", g.VatKurus);
      agg(el / "baseKurus", g.BaseKurus);
    }
  }
  {
    Path list = path / "byOrderType";
    arrayLen(list, s.ByOrderType.size(), 0, kMaxSummaryOrderTypes);
    for (std::size_t i = 0; i < s.ByOrderType.size(); ++i) {
      const domain::OrderTypeSummary& o = s.ByOrderType[i];
      Path el = list[i];
      enumOf(el / "orderType", o.OrderType, domain::kOrderTypes);
      count(el / "checkCount", o.CheckCount);
      agg(el / "totalKurus", o.TotalKurus);
    }
  }
  agg(path / "fiscalIssuedKurus", s.FiscalIssuedKurus);
  agg(path / "notFiscalKurus", s.NotFiscalKurus);
  {
    const domain::DayCash& c = s.Cash;
    Path cash = path / "cash";
    agg(cash / "openingKurus", c.OpeningKurus);
    agg(cash / "cashSalesKurus", c.CashSalesKurus);
    agg(cash / "payInKurus", c.PayInKurus);
    agg(cash / "payOutKurus", c.PayOutKurus);
    agg(cash / "expectedKurus", c.ExpectedKurus);
    // Counted cash and the difference may be absent, as when no count was made; the five figures
    // above are checked unconditionally.
    optAgg(*this, cash / "countedKurus", c.CountedKurus);
    optDifference(*this, cash / "differenceKurus", c.DifferenceKurus);
  }
}

// Bounds the current level of one stock item. The start, last count and last movement may be
// absent, for an item that has not had them yet, but updatedAt is required.
void validator::stockLevel(const Path& path, const domain::StockLevel& s) {
  uuid(path / "stockItemId", s.StockItemID);
  stockMilli(path / "levelMilli", s.LevelMilli);
  optInstant(path / "startedAt", s.StartedAt);
  optInstant(path / "lastCountAt", s.LastCountAt);
  optInstant(path / "lastMovementAt", s.LastMovementAt);
  intMin(path / "hubEpoch", s.HubEpoch, 1);
  intMin(path / "version", s.Version, 1);
  instant(path / "updatedAt", s.UpdatedAt);
}

void validator::stockMovement(const Path& path, const domain::StockMovement& m) {
  uuid(path / "id", m.ID);
  uuid(path / "stockItemId", m.StockItemID);
  enumOf(path / "kind", m.Kind, kStockKinds);
  // 0 is allowed: a count may find nothing left. A recorded movement's payload refuses 0 for the other kinds.
  intRange(path / "quantityMilli", m.QuantityMilli, 0, kMaxStockMilli);
  // The change and the resulting level use the check for stock levels, not the quantity's range,
  // which begins at 0. The three numbers are not compared with each other.
  stockMilli(path / "deltaMilli", m.DeltaMilli);
  stockMilli(path / "levelAfterMilli", m.LevelAfterMilli);
  optMoney(path / "unitCostKurus", m.UnitCostKurus);
  optTrimmed(path / "note", m.Note, 0, kMaxStockNote);
  // Both links are optional for any kind of movement; that a consumption names its check is not
  // demanded here.
  optUUID(path / "checkId", m.CheckID);
  optUUID(path / "consumptionId", m.ConsumptionID);
  instant(path / "at", m.At);
  ref(path / "byUserId", m.ByUserID);
}

}  // namespace hub::validation
