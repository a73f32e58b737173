// The rules of every operation payload. They run on a command's payload before its handler (where only the
// format issues refuse it) and again on the finished operation (where every issue does), and do not depend on
// whether the operation came from a terminal or from the hub.

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "domain/device.hpp"
#include "validation/bounds.hpp"
#include "validation/validator.hpp"

namespace hub::validation {
namespace {

// The array length is tested against this bound, but the lines of an overlong list are still
// checked one by one.
constexpr std::int64_t kMaxNewLines = 50;  // lines added, removed or moved by one command
// Bounds a list that may be absent or empty; the two limits below go with lists that need at least
// one entry.
constexpr std::int64_t kMaxFiredLines = 500;
constexpr std::int64_t kMaxKitchenLines = 100;
constexpr std::int64_t kMaxConsumed = 500;
// A counted total gets its own ceiling here instead of going through validator::money, which stops
// at kMaxMoney.
constexpr std::int64_t kMaxCountedCash = 1'000'000'000'000;
constexpr std::int64_t kMaxDeviceName = 60;
// Ceiling of a recorded movement only; the items of a consumption are held to
// validator::kMaxStockMilli.
constexpr std::int64_t kMaxRecordedMilli = 1'000'000'000'000;

// enumOf accepts exactly what is listed, so a new platform is refused until it is added here, and
// the array size has to grow with it.
constexpr std::array<std::string_view, 5> kPlatforms = {domain::kPlatformWindows, domain::kPlatformMacOS,
                                                        domain::kPlatformAndroid, domain::kPlatformIOS,
                                                        domain::kPlatformWeb};
constexpr std::array<std::string_view, 4> kRevokeReasons = {domain::kRevokeLogout, domain::kRevokeRevoked,
                                                            domain::kRevokeUserInactive, domain::kRevokeIdle};
// A consumption is the hub's own movement, never recorded by a terminal.
constexpr std::array<std::string_view, 4> kRecordedStockKinds = {domain::kStockIn, domain::kStockOut,
                                                                 domain::kStockWaste, domain::kStockCount};

// An absent value passes; a present one gets the full range, so an update carrying quantity 0 is
// refused by a range that starts at 1.
void optIntRange(validator& v, const Path& path, const std::optional<std::int64_t>& n, std::int64_t min,
                 std::int64_t max) {
  if (n) v.intRange(path, *n, min, max);
}

// The text of a JSON string held raw, without allocating when it has no escapes (nearly always); escaped
// texts are decoded into scratch.
bool rawString(const json::OptNull& value, std::string& scratch, std::string_view& text) {
  // text will view either these raw bytes or scratch, so the caller must keep both value and
  // scratch alive and unchanged while it uses text.
  const std::string_view raw = value.Raw();
  // A JSON string has at least its two quotes; numbers, objects and literals start with another
  // character and are left for the caller to report. The shortest accepted value is a bare pair of
  // quotes, which gives an empty text.
  if (raw.size() < 2 || raw.front() != '"') return false;
  if (raw.find('\\') == std::string_view::npos) {
    // Drops the two quotes: a raw "ab" has 4 bytes, so 2 are taken from position 1. The closing
    // quote is assumed from the value being well-formed JSON.
    text = raw.substr(1, raw.size() - 2);
    return true;
  }
  auto [s, ok] = value.String();
  if (!ok) return false;
  // s ends with this function, so its bytes move into scratch before text is pointed at them; a
  // view of s itself would dangle.
  scratch = std::move(s);
  text = scratch;
  return true;
}

// ---- the rules of each payload record ----

struct Rules {
  // One overload per payload record, picked by std::visit in validator::payload; a record type
  // that no overload accepts stops the build. The overloads are const yet can add issues, because
  // they write through this reference. Rules owns neither member, so it must not outlive the
  // validator or the path.
  validator& v;
  const Path& p;

  void operator()(const domain::CheckOpenedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.enumOf(p / "orderType", x.OrderType, domain::kOrderTypes);
    v.optUUID(p / "tableId", x.TableID);
    v.intRange(p / "guestCount", x.GuestCount, 0, kMaxGuests);
    // The minimum of 0 lets a label of blanks pass, since it trims to length 0; only the maximum
    // can be broken.
    v.optTrimmed(p / "label", x.Label, 0, kMaxLabel);
    v.optRef(p / "waiterUserId", x.WaiterUserID);
  }

  // Only the check id is required. Label, note and waiter tell a missing key from an explicit
  // null, and both pass.
  void operator()(const domain::CheckDetailsUpdatedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    optIntRange(v, p / "guestCount", x.GuestCount, 0, kMaxGuests);
    v.optNullTrimmed(p / "label", x.Label, kMaxLabel);
    v.optNullTrimmed(p / "note", x.Note, kMaxCheckNote);
    // A user id is taken as it is, not trimmed.
    if (x.WaiterUserID.IsSet() && !x.WaiterUserID.IsNull()) {
      Path waiter = p / "waiterUserId";
      std::string scratch;
      std::string_view text;
      if (rawString(x.WaiterUserID, scratch, text)) {
        // The minimum of 1 refuses an empty id, but two blanks count as length 2 and pass, since
        // nothing is trimmed.
        v.strRange(waiter, text, 1, validator::kMaxRef);
      } else {
        v.add(waiter, std::string(validator::kMustBeText));
      }
    }
  }

  void operator()(const domain::CheckLinesAddedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    // Kept in a named variable because each element path points back to its parent; a temporary
    // would be gone before the loop uses it. With p as payload, an element's field reads
    // payload.lines.2.lineId.
    Path lines = p / "lines";
    v.arrayLen(lines, x.Lines.size(), 1, kMaxNewLines);
    for (std::size_t i = 0; i < x.Lines.size(); ++i) {
      const domain::NewLineInput& l = x.Lines[i];
      Path el = lines[i];
      v.uuid(el / "lineId", l.LineID);
      v.ref(el / "productId", l.ProductID);
      v.intRange(el / "quantity", l.Quantity, 1, kMaxQuantity);
      v.uuidList(el / "optionIds", l.OptionIDs, 0, kMaxLineOptions);
      v.optTrimmed(el / "note", l.Note, 0, kMaxLineNote);
      optIntRange(v, el / "course", l.Course, kMinCourse, kMaxCourse);
    }
  }

  void operator()(const domain::CheckLineUpdatedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "lineId", x.LineID);
    optIntRange(v, p / "quantity", x.Quantity, 1, kMaxQuantity);
    v.optNullTrimmed(p / "note", x.Note, kMaxLineNote);
    optIntRange(v, p / "course", x.Course, kMinCourse, kMaxCourse);
    // Absent options skip the check, and a present but empty list passes as well, the minimum
    // being 0.
    if (x.OptionIDs) v.uuidList(p / "optionIds", *x.OptionIDs, 0, kMaxLineOptions);
  }

  void operator()(const domain::CheckLinesRemovedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuidList(p / "lineIds", x.LineIDs, 1, kMaxNewLines);
  }

  void operator()(const domain::CheckLinesFiredPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    if (x.LineIDs) v.uuidList(p / "lineIds", *x.LineIDs, 0, kMaxFiredLines);
  }

  void operator()(const domain::CheckLineVoidedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "lineId", x.LineID);
    v.intRange(p / "quantity", x.Quantity, 1, kMaxQuantity);
    v.reason(p / "reason", x.Reason);
    v.uuid(p / "voidLineId", x.VoidLineID);
  }

  void operator()(const domain::CheckLineComplimentarySetPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "lineId", x.LineID);
    // The reason is optional here, but once present it must meet the same length rule as a
    // required one.
    if (x.Reason) v.reason(p / "reason", *x.Reason);
  }

  void operator()(const domain::CheckLineDiscountSetPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "lineId", x.LineID);
    if (x.Discount) v.discountInput(p / "discount", *x.Discount);
  }

  void operator()(const domain::CheckDiscountSetPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    if (x.Discount) v.discountInput(p / "discount", *x.Discount);
  }

  void operator()(const domain::CheckLinesMovedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "targetCheckId", x.TargetCheckID);
    // Without createTarget only the target's id is checked; with it, the new check's fields follow
    // the same rules as those of an opened check.
    if (x.CreateTarget) {
      Path target = p / "createTarget";
      v.enumOf(target / "orderType", x.CreateTarget->OrderType, domain::kOrderTypes);
      v.optUUID(target / "tableId", x.CreateTarget->TableID);
      v.intRange(target / "guestCount", x.CreateTarget->GuestCount, 0, kMaxGuests);
    }
    Path lines = p / "lines";
    v.arrayLen(lines, x.Lines.size(), 1, kMaxNewLines);
    for (std::size_t i = 0; i < x.Lines.size(); ++i) {
      const domain::MoveLineInput& l = x.Lines[i];
      Path el = lines[i];
      v.uuid(el / "lineId", l.LineID);
      v.intRange(el / "quantity", l.Quantity, 1, kMaxQuantity);
      v.uuid(el / "newLineId", l.NewLineID);
    }
  }

  void operator()(const domain::CheckTableChangedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.optUUID(p / "tableId", x.TableID);
  }

  void operator()(const domain::CheckMergedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "targetCheckId", x.TargetCheckID);
  }

  void operator()(const domain::CheckBillRequestedPayload& x) const { v.uuid(p / "checkId", x.CheckID); }

  void operator()(const domain::CheckEqualSplitSetPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    optIntRange(v, p / "parts", x.Parts, kMinSplitParts, kMaxSplitParts);
  }

  void operator()(const domain::CheckPaymentAddedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "paymentId", x.PaymentID);
    v.enumOf(p / "method", x.Method, domain::kPaymentMethods);
    v.optStrMax(p / "mealVoucherBrand", x.MealVoucherBrand, kMaxMealVoucherBrand);
    v.optUUID(p / "accountId", x.AccountID);
    // The minimum of 1 applies after trimming, so a name of blanks is refused here, while an
    // absent name is left to paymentAccount.
    v.optTrimmed(p / "accountName", x.AccountName, 1, kMaxAccountName);
    v.posMoney(p / "amountKurus", x.AmountKurus);
    v.optMoney(p / "tenderedKurus", x.TenderedKurus);
    v.allocation(p / "allocation", x.Allocation, AllocationForm::Input);
    // Takes p itself, since it appends accountId and accountName on its own. It weighs fields
    // against the method, so one field can gather an issue above and another from this call.
    v.paymentAccount(p, x);
  }

  void operator()(const domain::CheckPaymentVoidedPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuid(p / "paymentId", x.PaymentID);
    v.reason(p / "reason", x.Reason);
  }

  void operator()(const domain::CheckClosedPayload& x) const { v.uuid(p / "checkId", x.CheckID); }

  void operator()(const domain::CheckReasonPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.reason(p / "reason", x.Reason);
  }

  void operator()(const domain::KitchenStatusSetPayload& x) const {
    v.uuid(p / "checkId", x.CheckID);
    v.uuidList(p / "lineIds", x.LineIDs, 1, kMaxKitchenLines);
    v.enumOf(p / "status", x.Status, domain::kKitchenStatuses);
  }

  void operator()(const domain::ProductSoldOutSetPayload& x) const { v.ref(p / "productId", x.ProductID); }

  void operator()(const domain::ShiftOpenedPayload& x) const {
    v.uuid(p / "shiftId", x.ShiftID);
    v.money(p / "openingCashKurus", x.OpeningCashKurus);
  }

  void operator()(const domain::ShiftCashMovementAddedPayload& x) const {
    v.uuid(p / "shiftId", x.ShiftID);
    v.uuid(p / "movementId", x.MovementID);
    v.enumOf(p / "kind", x.Kind, kCashKinds);
    v.posMoney(p / "amountKurus", x.AmountKurus);
    v.reason(p / "reason", x.Reason);
  }

  void operator()(const domain::ShiftClosedPayload& x) const {
    v.uuid(p / "shiftId", x.ShiftID);
    v.intRange(p / "countedCashKurus", x.CountedCashKurus, 0, kMaxCountedCash);
    v.optTrimmed(p / "note", x.Note, 0, kMaxShiftNote);
  }

  void operator()(const domain::DayClosedPayload& x) const {
    v.uuid(p / "dayClosureId", x.DayClosureID);
    v.date(p / "businessDate", x.BusinessDate);
    // A missing key and an explicit null both mean there is no total to check.
    if (x.FiscalZTotalKurus.IsSet() && !x.FiscalZTotalKurus.IsNull()) {
      Path total = p / "fiscalZTotalKurus";
      // A whole number within 64 bits; a text, a fraction or an exponent is not one.
      if (auto [kurus, ok] = x.FiscalZTotalKurus.Int64(); ok) {
        v.money(total, kurus);
      } else {
        v.add(total, std::string(validator::kMustBeWholeNumber));
      }
    }
  }

  void operator()(const domain::DevicePairedPayload& x) const {
    v.uuid(p / "deviceId", x.DeviceID);
    v.ref(p / "userId", x.UserID);
    v.trimmed(p / "deviceName", x.DeviceName, 1, kMaxDeviceName);
    v.enumOf(p / "platform", x.Platform, kPlatforms);
  }

  void operator()(const domain::DeviceRevokedPayload& x) const {
    v.uuid(p / "deviceId", x.DeviceID);
    v.ref(p / "userId", x.UserID);
    v.enumOf(p / "reason", x.Reason, kRevokeReasons);
  }

  void operator()(const domain::HubEpochStartedPayload& x) const {
    v.intMin(p / "hubEpoch", x.HubEpoch, 1);
    v.optUUID(p / "previousHubId", x.PreviousHubID);
  }

  // Shared by the two imports, which differ in the key and value of their own id; the record type
  // must offer FromHubID, FromHubEpoch and FromVersion. Epoch and version start at 1 and get no
  // upper bound.
  template <class Imported>
  void imported(const Imported& x, std::string_view idKey, const std::string& id) const {
    v.uuid(p / idKey, id);
    v.uuid(p / "fromHubId", x.FromHubID);
    v.intMin(p / "fromHubEpoch", x.FromHubEpoch, 1);
    v.intMin(p / "fromVersion", x.FromVersion, 1);
  }
  void operator()(const domain::CheckImportedPayload& x) const { imported(x, "checkId", x.CheckID); }
  void operator()(const domain::ShiftImportedPayload& x) const { imported(x, "shiftId", x.ShiftID); }

  void operator()(const domain::StockMovementRecordedPayload& x) const {
    v.uuid(p / "movementId", x.MovementID);
    v.uuid(p / "stockItemId", x.StockItemID);
    v.enumOf(p / "kind", x.Kind, kRecordedStockKinds);
    // Both this path and unitCost are kept, because the rules that depend on the kind report on
    // them again further down.
    Path quantity = p / "quantityMilli";
    // Zero has to pass this range for the sake of a count; the other kinds are caught below. A
    // waste of -5 therefore gets two issues on quantityMilli, a count of -5 only one.
    v.intRange(quantity, x.QuantityMilli, 0, kMaxRecordedMilli);
    Path unitCost = p / "unitCostKurus";
    v.optMoney(unitCost, x.UnitCostKurus);
    v.optTrimmed(p / "note", x.Note, 0, kMaxStockNote);
    // Only a count may find nothing; only an intake has a price.
    if (x.Kind != domain::kStockCount && x.QuantityMilli <= 0)
      v.add(quantity, std::string(validator::kQuantityNotPositive));
    // Presence is what matters, so even a unit cost of 0 is refused on anything but an intake.
    if (x.Kind != domain::kStockIn && x.UnitCostKurus)
      v.add(unitCost, std::string(validator::kUnitCostOnlyOnIntake));
  }

  void operator()(const domain::StockConsumedPayload& x) const {
    v.uuid(p / "consumptionId", x.ConsumptionID);
    v.uuid(p / "checkId", x.CheckID);
    v.uuidList(p / "lineIds", x.LineIDs, 1, kMaxConsumed);
    Path items = p / "items";
    v.arrayLen(items, x.Items.size(), 1, kMaxConsumed);
    for (std::size_t i = 0; i < x.Items.size(); ++i) {
      Path el = items[i];
      v.uuid(el / "stockItemId", x.Items[i].StockItemID);
      // Unlike a recorded count, a consumed quantity may not be 0.
      v.intRange(el / "quantityMilli", x.Items[i].QuantityMilli, 1, validator::kMaxStockMilli);
    }
  }
};

}  // namespace

void validator::payload(const Path& path, const domain::PayloadRecord& record) {
  // A variant left without a value by an assignment that threw would make std::visit throw
  // std::bad_variant_access; it becomes an issue instead.
  if (record.valueless_by_exception()) {
    add(path, std::string(kUnknownPayload));
    return;
  }
  std::visit(Rules{*this, path}, record);
}

// A bad length does not stop the element checks: with a maximum of 50 and 51 ids of which the
// third is malformed, two issues come out, one on the list and one on index 2.
void validator::uuidList(const Path& path, const std::vector<std::string>& ids, std::int64_t min,
                         std::int64_t max) {
  arrayLen(path, ids.size(), min, max);
  for (std::size_t i = 0; i < ids.size(); ++i) uuid(path[i], ids[i]);
}

void validator::discountInput(const Path& path, const domain::DiscountInput& d) {
  enumOf(path / "kind", d.Kind, domain::kDiscountKinds);
  // The range common to both readings of the value, as an amount or as a percentage; the tighter
  // bound for percentages comes last.
  intRange(path / "value", d.Value, 1, kMaxMoney);
  reason(path / "reason", d.Reason);
  // Every kind other than a fixed amount is held to kMaxPercent, so an unknown kind with a large
  // value gets this issue besides the one for its kind. It goes through add, so it is not marked
  // as a limit.
  if (d.Kind != domain::kDiscountAmount && d.Value > kMaxPercent) add(path, std::string(kPercentOver100));
}

// Unset and null pass; anything else must be a JSON string, measured after trimming and with no
// minimum. The number 5 yields kMustBeText.
void validator::optNullTrimmed(const Path& path, const json::OptNull& value, std::int64_t max) {
  if (!value.IsSet() || value.IsNull()) return;
  std::string scratch;
  std::string_view text;
  if (rawString(value, scratch, text)) {
    trimmed(path, text, 0, max);
  } else {
    add(path, std::string(kMustBeText));
  }
}

// Ties the account fields to the method: paying on account needs both, another method forbids
// both. Each missing or surplus field gets its own issue, so an on-account payment with neither
// gets two.
void validator::paymentAccount(const Path& path, const domain::CheckPaymentAddedPayload& p) {
  if (p.Method == domain::kPayOnAccount) {
    // Tests presence only; the caller has already checked the form of an id or name that was
    // given.
    if (!p.AccountID) add(path / "accountId", std::string(kAccountRequired));
    if (!p.AccountName) add(path / "accountName", std::string(kAccountNameRequired));
    return;
  }
  // An unknown method also ends up here and counts as not being on account.
  if (p.AccountID) add(path / "accountId", std::string(kAccountOnlyOnAccount));
  if (p.AccountName) add(path / "accountName", std::string(kAccountOnlyOnAccount));
}

}  // namespace hub::validation
