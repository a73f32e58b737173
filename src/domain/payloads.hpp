/*
 * Defines plain data records for check, kitchen, shift, stock, device and hub operations, together
 * with the mapping of each to JSON. A record has two halves that must agree: the struct gives the
 * member types, and its FieldTable overload gives the key names, their order and whether a key may
 * be left out. Small input structs are nested in the larger records, and PayloadRecord gathers the
 * top-level ones into one variant for WritePayload. The records only carry values: rules between
 * fields, such as which reason or account a command needs, are not checked here.
 */
#pragma once
// The payload record of every operation type: what a terminal's command carries and what the operation log
// stores. Payloads are decoded strictly, so each field's table entry also states how its key is treated:
//   required          plain member, no flag: the key must be present and not null;
//   required or null  std::optional member, no flag: the key must be present, null means absent;
//   optional          std::optional (or OptNull) member with OmitEmpty: the key may be left out, and is left
//                     out when written while the value is absent.
// OptNull members are tri-state: absent leaves a value unchanged, null clears it, a value sets it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/check.hpp"
#include "json/opt_null.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// TableID, Label and WaiterUserID share one C++ type but not one key mode: tableId must be
// present, as null for a check without a table, while the other two keys may be missing. The
// struct alone does not show this; the field table does.
struct CheckOpenedPayload {
  std::string CheckID;
  std::string OrderType;
  std::optional<std::string> TableID;
  // The 0 is only the starting value of a record built in code. A decoded payload has to carry
  // guestCount, so a missing key is not read as 0.
  int64_t GuestCount = 0;
  std::optional<std::string> Label;
  std::optional<std::string> WaiterUserID;
  // The defaulted comparison goes member by member, so a member added later takes part in it
  // without further work, provided its type can be compared.
  bool operator==(const CheckOpenedPayload&) const = default;
};

// A partial update: only the keys that are present change something. For example,
// {"checkId":"c1","note":null} clears the note and leaves the guest count, label and waiter as
// they were.
struct CheckDetailsUpdatedPayload {
  std::string CheckID;
  // A plain optional rather than OptNull, because a guest count can be replaced or left alone but
  // has no cleared state.
  std::optional<int64_t> GuestCount;
  // OptNull takes no template argument and is used for texts here and for a money total in
  // DayClosedPayload, so the member's type does not tell which kind of value it holds.
  json::OptNull Label;
  json::OptNull Note;
  json::OptNull WaiterUserID;
  bool operator==(const CheckDetailsUpdatedPayload&) const = default;
};

// One line to add, used as an element of CheckLinesAddedPayload. LineID arrives with the command,
// so the line's identity is known to the sender before the command is handled.
struct NewLineInput {
  std::string LineID;
  std::string ProductID;
  int64_t Quantity = 0;
  // The key is required even for a product without options; such a line carries an empty list.
  std::vector<std::string> OptionIDs;
  std::optional<std::string> Note;
  std::optional<int64_t> Course;  // course 1 when absent
  bool Hold = false;              // true adds the line "HELD" instead of "UNSENT"
  bool operator==(const NewLineInput&) const = default;
};

struct CheckLinesAddedPayload {
  std::string CheckID;
  std::vector<NewLineInput> Lines;
  bool operator==(const CheckLinesAddedPayload&) const = default;
};

// Edits one line in place, with absent members meaning no change. Quantity and Course can only be
// replaced, while Note can also be cleared, which is why Note alone is an OptNull.
struct CheckLineUpdatedPayload {
  std::string CheckID;
  std::string LineID;
  std::optional<int64_t> Quantity;
  json::OptNull Note;
  std::optional<int64_t> Course;
  // The optional around the vector keeps two cases apart: absent keeps the present options, while
  // an empty list replaces them with none. A plain vector could not tell these two apart.
  std::optional<std::vector<std::string>> OptionIDs;  // when present, the new option choice (may be empty)
  bool operator==(const CheckLineUpdatedPayload&) const = default;
};

struct CheckLinesRemovedPayload {
  std::string CheckID;
  std::vector<std::string> LineIDs;
  bool operator==(const CheckLinesRemovedPayload&) const = default;
};

// An absent LineIDs and an empty list are different values and also compare unequal, so code that
// builds this record must not turn one into the other.
struct CheckLinesFiredPayload {
  std::string CheckID;
  std::optional<std::vector<std::string>> LineIDs;  // absent: the handler picks the lines to fire
  bool operator==(const CheckLinesFiredPayload&) const = default;
};

// Voids some or all units of a line. With 5 units on the line and Quantity 2, the 2 voided units
// go to VoidLineID and 3 stay on LineID.
struct CheckLineVoidedPayload {
  std::string CheckID;
  std::string LineID;
  int64_t Quantity = 0;
  std::string Reason;
  // The key is required in the whole-line case too, although no new line is needed then.
  std::string VoidLineID;  // the new line that takes the voided units when only part of the line is voided
  bool operator==(const CheckLineVoidedPayload&) const = default;
};

// Serves both directions: Complimentary true sets the mark and false takes it away. Reason is
// optional for both at this level, so a rule that demands one has to be applied by the code that
// handles the command.
struct CheckLineComplimentarySetPayload {
  std::string CheckID;
  std::string LineID;
  bool Complimentary = false;
  std::optional<std::string> Reason;
  bool operator==(const CheckLineComplimentarySetPayload&) const = default;
};

// Kind decides the unit of Value, so neither can be read or changed without the other. A Value of
// 1250 is 12.50 percent with "PERCENT" but 12.50 lira with "AMOUNT". Whole numbers keep both forms
// free of floating-point rounding.
struct DiscountInput {
  std::string Kind;   // "PERCENT" or "AMOUNT"
  int64_t Value = 0;  // hundredths of a percent for "PERCENT", kuruş for "AMOUNT"
  std::string Reason;
  bool operator==(const DiscountInput&) const = default;
};

// Discount is required or null, so removal has to be stated: a payload without the discount key
// fails to decode instead of silently removing the discount.
struct CheckLineDiscountSetPayload {
  std::string CheckID;
  std::string LineID;
  std::optional<DiscountInput> Discount;  // null removes the line's discount
  bool operator==(const CheckLineDiscountSetPayload&) const = default;
};

// The check-wide counterpart of CheckLineDiscountSetPayload; the missing LineID is the only
// difference in shape.
struct CheckDiscountSetPayload {
  std::string CheckID;
  std::optional<DiscountInput> Discount;  // null removes the check's discount
  bool operator==(const CheckDiscountSetPayload&) const = default;
};

// Opening data for a check created by a move. It has no check ID of its own because TargetCheckID
// of the enclosing CheckLinesMovedPayload names the new check, and unlike CheckOpenedPayload it
// has no label or waiter.
struct CreateTargetInput {
  std::string OrderType;
  std::optional<std::string> TableID;
  int64_t GuestCount = 0;
  bool operator==(const CreateTargetInput&) const = default;
};

// Moves Quantity units of one line. For example, LineID "a", Quantity 2 and NewLineID "b" makes 2
// units of line "a" into line "b" on the target check. NewLineID is a required key, whether part
// of the line or all of it is moved.
struct MoveLineInput {
  std::string LineID;     // line of the source check
  int64_t Quantity = 0;   // units to move
  std::string NewLineID;  // the line the moved units become on the target
  bool operator==(const MoveLineInput&) const = default;
};

// Covers moving to a check that is already open and moving to a new one. TargetCheckID is needed
// in both cases; the presence of CreateTarget is what tells them apart.
struct CheckLinesMovedPayload {
  std::string CheckID;        // the source check
  std::string TargetCheckID;  // the target check
  std::optional<CreateTargetInput> CreateTarget;  // present when this command opens the target check
  std::vector<MoveLineInput> Lines;
  bool operator==(const CheckLinesMovedPayload&) const = default;
};

// TableID is required or null: null leaves the check without a table, while a payload lacking the
// key is refused, so a forgotten key cannot take a check off its table.
struct CheckTableChangedPayload {
  std::string CheckID;
  std::optional<std::string> TableID;
  bool operator==(const CheckTableChangedPayload&) const = default;
};

// Both members are strings, so the compiler does not notice when source and target are swapped,
// for instance in a positional initializer.
struct CheckMergedPayload {
  std::string CheckID;        // the check merged away
  std::string TargetCheckID;  // the check it is merged into
  bool operator==(const CheckMergedPayload&) const = default;
};

struct CheckBillRequestedPayload {
  std::string CheckID;
  bool Print = false;
  bool operator==(const CheckBillRequestedPayload&) const = default;
};

// The key parts must be present even to clear the split, and then holds null.
struct CheckEqualSplitSetPayload {
  std::string CheckID;
  std::optional<int64_t> Parts;  // null clears the split
  bool operator==(const CheckEqualSplitSetPayload&) const = default;
};

// One flat record for all payment methods. The voucher and account members are optional because
// they do not suit each method, and nothing in this type ties them to the value of Method.
struct CheckPaymentAddedPayload {
  std::string CheckID;
  std::string PaymentID;
  std::string Method;
  std::optional<std::string> MealVoucherBrand;
  std::optional<std::string> AccountID;
  std::optional<std::string> AccountName;
  // Money is counted in whole kuruş, 100 to the lira, so 12550 stands for 125.50 lira.
  int64_t AmountKurus = 0;
  // Kept apart from AmountKurus because the sum handed over can differ from the sum paid. Absent
  // means that no tendered sum was recorded, which is not the same as 0.
  std::optional<int64_t> TenderedKurus;
  bool FiscalReceiptIssued = false;
  // A nested record whose type is not declared in this header; it must have its own JSON mapping
  // for this payload to be read and written.
  PaymentAllocation Allocation;
  bool operator==(const CheckPaymentAddedPayload&) const = default;
};

// Refers to a payment by the PaymentID that CheckPaymentAddedPayload carried. There is no amount,
// so this record voids a payment as a whole.
struct CheckPaymentVoidedPayload {
  std::string CheckID;
  std::string PaymentID;
  std::string Reason;
  bool operator==(const CheckPaymentVoidedPayload&) const = default;
};

struct CheckClosedPayload {
  std::string CheckID;
  bool PrintReceipt = false;
  bool operator==(const CheckClosedPayload&) const = default;
};

// Shared by "CHECK_REOPENED" and "CHECK_VOIDED".
struct CheckReasonPayload {
  // Since both operations use this same shape, code that receives the record must look at the
  // operation's type before acting on it.
  std::string CheckID;
  std::string Reason;
  bool operator==(const CheckReasonPayload&) const = default;
};

// One Status applies to all the lines listed; lines that need different statuses need separate
// payloads. The status is a plain string, so decoding into this type does not limit it to known
// values.
struct KitchenStatusSetPayload {
  std::string CheckID;
  std::vector<std::string> LineIDs;
  std::string Status;
  bool operator==(const KitchenStatusSetPayload&) const = default;
};

// Holds the wanted state rather than a toggle, so applying the same payload twice gives the same
// result.
struct ProductSoldOutSetPayload {
  std::string ProductID;
  bool SoldOut = false;
  bool operator==(const ProductSoldOutSetPayload&) const = default;
};

struct ShiftOpenedPayload {
  std::string ShiftID;
  int64_t OpeningCashKurus = 0;
  bool operator==(const ShiftOpenedPayload&) const = default;
};

// Kind tells whether the cash goes in or out. The type does not restrict the sign of AmountKurus
// or the text of Kind.
struct ShiftCashMovementAddedPayload {
  std::string ShiftID;
  std::string MovementID;
  std::string Kind;  // "PAY_IN" or "PAY_OUT"
  int64_t AmountKurus = 0;
  std::string Reason;
  bool operator==(const ShiftCashMovementAddedPayload&) const = default;
};

// Carries only the cash that was counted. The record has no member for an expected sum or a
// difference, so those must come from elsewhere.
struct ShiftClosedPayload {
  std::string ShiftID;
  int64_t CountedCashKurus = 0;
  std::optional<std::string> Note;
  bool operator==(const ShiftClosedPayload&) const = default;
};

struct DayClosedPayload {
  std::string DayClosureID;
  std::string BusinessDate;  // the day to close
  // The only OptNull in this header that does not mean leave, clear or set: absent and null both
  // say that no total was given. The two states are still distinct values of the member.
  json::OptNull FiscalZTotalKurus;  // the fiscal Z-report total; absent or null when not given
  bool operator==(const DayClosedPayload&) const = default;
};

// Kind says how QuantityMilli is to be understood, so the quantity means little without it:
// "COUNT" states a counted stock, while "IN", "OUT" and "WASTE" state a change.
struct StockMovementRecordedPayload {
  std::string MovementID;
  std::string StockItemID;
  std::string Kind;  // "IN", "OUT", "WASTE" or "COUNT"
  int64_t QuantityMilli = 0;
  // Absent means the cost is not known, which must stay distinct from a cost of 0.
  std::optional<int64_t> UnitCostKurus;
  std::optional<std::string> Note;
  bool operator==(const StockMovementRecordedPayload&) const = default;
};

// The hub-internal types below are written by the hub only; every key is required.

struct DevicePairedPayload {
  std::string DeviceID;
  std::string UserID;
  std::string DeviceName;
  std::string Platform;
  bool operator==(const DevicePairedPayload&) const = default;
};

// Same device and user keys as DevicePairedPayload, with a reason in place of the device's name
// and platform.
struct DeviceRevokedPayload {
  std::string DeviceID;
  std::string UserID;
  std::string Reason;
  bool operator==(const DeviceRevokedPayload&) const = default;
};

// PreviousHubID is optional in C++ but its key is required, so a hub without a predecessor writes
// previousHubId as null rather than leaving it out.
struct HubEpochStartedPayload {
  int64_t HubEpoch = 0;
  std::optional<std::string> PreviousHubID;  // the hub that served the restaurant before
  bool RestoredFromCloud = false;            // the claim imported open checks or an open shift
  bool operator==(const HubEpochStartedPayload&) const = default;
};

// Records where an imported check came from: the hub, that hub's epoch and the check's version
// there. ShiftImportedPayload does the same for a shift, with the same three key names.
struct CheckImportedPayload {
  std::string CheckID;
  std::string FromHubID;
  int64_t FromHubEpoch = 0;
  int64_t FromVersion = 0;
  bool operator==(const CheckImportedPayload&) const = default;
};

struct ShiftImportedPayload {
  std::string ShiftID;
  std::string FromHubID;
  int64_t FromHubEpoch = 0;
  int64_t FromVersion = 0;
  bool operator==(const ShiftImportedPayload&) const = default;
};

// One stock item and its consumed quantity, nested in StockConsumedPayload. It has no link to a
// line: the lines are listed once for the whole record.
struct StockConsumedItem {
  std::string StockItemID;
  int64_t QuantityMilli = 0;
  bool operator==(const StockConsumedItem&) const = default;
};

// LineIDs and Items are separate lists, not pairs, so their lengths may differ. Two lines that use
// the same three stock items could, for instance, give 2 line IDs and 3 items.
struct StockConsumedPayload {
  std::string ConsumptionID;
  std::string CheckID;
  std::vector<std::string> LineIDs;  // the lines whose recipes were consumed
  std::vector<StockConsumedItem> Items;
  bool operator==(const StockConsumedPayload&) const = default;
};

// ---- field tables: the JSON keys in their order, with the key mode of each ----

constexpr auto FieldTable(json::Of<CheckOpenedPayload>) {
  // The parameter is only a tag that selects the overload by type, and its template argument lets
  // the function be found in this namespace. The key strings are independent of the C++ member
  // names: a member can be renamed freely, but a changed key no longer matches payloads already
  // stored. The order of the fields is the order in the written text.
  return json::table(
      json::field("checkId", &CheckOpenedPayload::CheckID),
      json::field("orderType", &CheckOpenedPayload::OrderType),
      json::field("tableId", &CheckOpenedPayload::TableID),
      json::field("guestCount", &CheckOpenedPayload::GuestCount),
      json::field("label", &CheckOpenedPayload::Label, json::OmitEmpty),
      json::field("waiterUserId", &CheckOpenedPayload::WaiterUserID, json::OmitEmpty));
}

// All keys but checkId carry OmitEmpty. For the OptNull members this flag is what makes the
// unchanged state expressible, since without it the key would have to be present.
constexpr auto FieldTable(json::Of<CheckDetailsUpdatedPayload>) {
  return json::table(
      json::field("checkId", &CheckDetailsUpdatedPayload::CheckID),
      json::field("guestCount", &CheckDetailsUpdatedPayload::GuestCount, json::OmitEmpty),
      json::field("label", &CheckDetailsUpdatedPayload::Label, json::OmitEmpty),
      json::field("note", &CheckDetailsUpdatedPayload::Note, json::OmitEmpty),
      json::field("waiterUserId", &CheckDetailsUpdatedPayload::WaiterUserID, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<NewLineInput>) {
  return json::table(
      json::field("lineId", &NewLineInput::LineID),
      json::field("productId", &NewLineInput::ProductID),
      json::field("quantity", &NewLineInput::Quantity),
      json::field("optionIds", &NewLineInput::OptionIDs),
      json::field("note", &NewLineInput::Note, json::OmitEmpty),
      json::field("course", &NewLineInput::Course, json::OmitEmpty),
      json::field("hold", &NewLineInput::Hold));
}

constexpr auto FieldTable(json::Of<CheckLinesAddedPayload>) {
  return json::table(
      json::field("checkId", &CheckLinesAddedPayload::CheckID),
      json::field("lines", &CheckLinesAddedPayload::Lines));
}

// checkId and lineId say which line is meant and are required; the other four are the possible
// changes. A payload with only the two IDs still decodes and asks for no change.
constexpr auto FieldTable(json::Of<CheckLineUpdatedPayload>) {
  return json::table(
      json::field("checkId", &CheckLineUpdatedPayload::CheckID),
      json::field("lineId", &CheckLineUpdatedPayload::LineID),
      json::field("quantity", &CheckLineUpdatedPayload::Quantity, json::OmitEmpty),
      json::field("note", &CheckLineUpdatedPayload::Note, json::OmitEmpty),
      json::field("course", &CheckLineUpdatedPayload::Course, json::OmitEmpty),
      json::field("optionIds", &CheckLineUpdatedPayload::OptionIDs, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<CheckLinesRemovedPayload>) {
  return json::table(
      json::field("checkId", &CheckLinesRemovedPayload::CheckID),
      json::field("lineIds", &CheckLinesRemovedPayload::LineIDs));
}

// OmitEmpty concerns the absent optional, which drops the key. An optional that holds an empty
// list has a value, so it is a different case.
constexpr auto FieldTable(json::Of<CheckLinesFiredPayload>) {
  return json::table(
      json::field("checkId", &CheckLinesFiredPayload::CheckID),
      json::field("lineIds", &CheckLinesFiredPayload::LineIDs, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<CheckLineVoidedPayload>) {
  return json::table(
      json::field("checkId", &CheckLineVoidedPayload::CheckID),
      json::field("lineId", &CheckLineVoidedPayload::LineID),
      json::field("quantity", &CheckLineVoidedPayload::Quantity),
      json::field("reason", &CheckLineVoidedPayload::Reason),
      json::field("voidLineId", &CheckLineVoidedPayload::VoidLineID));
}

constexpr auto FieldTable(json::Of<CheckLineComplimentarySetPayload>) {
  return json::table(
      json::field("checkId", &CheckLineComplimentarySetPayload::CheckID),
      json::field("lineId", &CheckLineComplimentarySetPayload::LineID),
      json::field("complimentary", &CheckLineComplimentarySetPayload::Complimentary),
      json::field("reason", &CheckLineComplimentarySetPayload::Reason, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<DiscountInput>) {
  return json::table(
      json::field("kind", &DiscountInput::Kind),
      json::field("value", &DiscountInput::Value),
      json::field("reason", &DiscountInput::Reason));
}

// discount has no OmitEmpty on purpose of its meaning: an absent optional is written as null,
// which is the form that removes the discount. With the flag the key would vanish and that
// instruction would be lost.
constexpr auto FieldTable(json::Of<CheckLineDiscountSetPayload>) {
  return json::table(
      json::field("checkId", &CheckLineDiscountSetPayload::CheckID),
      json::field("lineId", &CheckLineDiscountSetPayload::LineID),
      json::field("discount", &CheckLineDiscountSetPayload::Discount));
}

constexpr auto FieldTable(json::Of<CheckDiscountSetPayload>) {
  return json::table(
      json::field("checkId", &CheckDiscountSetPayload::CheckID),
      json::field("discount", &CheckDiscountSetPayload::Discount));
}

constexpr auto FieldTable(json::Of<CreateTargetInput>) {
  return json::table(
      json::field("orderType", &CreateTargetInput::OrderType),
      json::field("tableId", &CreateTargetInput::TableID),
      json::field("guestCount", &CreateTargetInput::GuestCount));
}

constexpr auto FieldTable(json::Of<MoveLineInput>) {
  return json::table(
      json::field("lineId", &MoveLineInput::LineID),
      json::field("quantity", &MoveLineInput::Quantity),
      json::field("newLineId", &MoveLineInput::NewLineID));
}

// createTarget is left out when the target check already exists. The nested record, when present,
// is mapped by the CreateTargetInput table, and the elements of lines by the MoveLineInput table.
constexpr auto FieldTable(json::Of<CheckLinesMovedPayload>) {
  return json::table(
      json::field("checkId", &CheckLinesMovedPayload::CheckID),
      json::field("targetCheckId", &CheckLinesMovedPayload::TargetCheckID),
      json::field("createTarget", &CheckLinesMovedPayload::CreateTarget, json::OmitEmpty),
      json::field("lines", &CheckLinesMovedPayload::Lines));
}

constexpr auto FieldTable(json::Of<CheckTableChangedPayload>) {
  return json::table(
      json::field("checkId", &CheckTableChangedPayload::CheckID),
      json::field("tableId", &CheckTableChangedPayload::TableID));
}

constexpr auto FieldTable(json::Of<CheckMergedPayload>) {
  return json::table(
      json::field("checkId", &CheckMergedPayload::CheckID),
      json::field("targetCheckId", &CheckMergedPayload::TargetCheckID));
}

constexpr auto FieldTable(json::Of<CheckBillRequestedPayload>) {
  return json::table(
      json::field("checkId", &CheckBillRequestedPayload::CheckID),
      json::field("print", &CheckBillRequestedPayload::Print));
}

// parts stays unflagged so that clearing the split is written as an explicit null.
constexpr auto FieldTable(json::Of<CheckEqualSplitSetPayload>) {
  return json::table(
      json::field("checkId", &CheckEqualSplitSetPayload::CheckID),
      json::field("parts", &CheckEqualSplitSetPayload::Parts));
}

// The four flagged keys match the four optional members, so a payment that uses none of them is
// written with only the six required keys.
constexpr auto FieldTable(json::Of<CheckPaymentAddedPayload>) {
  return json::table(
      json::field("checkId", &CheckPaymentAddedPayload::CheckID),
      json::field("paymentId", &CheckPaymentAddedPayload::PaymentID),
      json::field("method", &CheckPaymentAddedPayload::Method),
      json::field("mealVoucherBrand", &CheckPaymentAddedPayload::MealVoucherBrand, json::OmitEmpty),
      json::field("accountId", &CheckPaymentAddedPayload::AccountID, json::OmitEmpty),
      json::field("accountName", &CheckPaymentAddedPayload::AccountName, json::OmitEmpty),
      json::field("amountKurus", &CheckPaymentAddedPayload::AmountKurus),
      json::field("tenderedKurus", &CheckPaymentAddedPayload::TenderedKurus, json::OmitEmpty),
      json::field("fiscalReceiptIssued", &CheckPaymentAddedPayload::FiscalReceiptIssued),
      json::field("allocation", &CheckPaymentAddedPayload::Allocation));
}

constexpr auto FieldTable(json::Of<CheckPaymentVoidedPayload>) {
  return json::table(
      json::field("checkId", &CheckPaymentVoidedPayload::CheckID),
      json::field("paymentId", &CheckPaymentVoidedPayload::PaymentID),
      json::field("reason", &CheckPaymentVoidedPayload::Reason));
}

constexpr auto FieldTable(json::Of<CheckClosedPayload>) {
  return json::table(
      json::field("checkId", &CheckClosedPayload::CheckID),
      json::field("printReceipt", &CheckClosedPayload::PrintReceipt));
}

constexpr auto FieldTable(json::Of<CheckReasonPayload>) {
  return json::table(
      json::field("checkId", &CheckReasonPayload::CheckID),
      json::field("reason", &CheckReasonPayload::Reason));
}

constexpr auto FieldTable(json::Of<KitchenStatusSetPayload>) {
  return json::table(
      json::field("checkId", &KitchenStatusSetPayload::CheckID),
      json::field("lineIds", &KitchenStatusSetPayload::LineIDs),
      json::field("status", &KitchenStatusSetPayload::Status));
}

constexpr auto FieldTable(json::Of<ProductSoldOutSetPayload>) {
  return json::table(
      json::field("productId", &ProductSoldOutSetPayload::ProductID),
      json::field("soldOut", &ProductSoldOutSetPayload::SoldOut));
}

constexpr auto FieldTable(json::Of<ShiftOpenedPayload>) {
  return json::table(
      json::field("shiftId", &ShiftOpenedPayload::ShiftID),
      json::field("openingCashKurus", &ShiftOpenedPayload::OpeningCashKurus));
}

constexpr auto FieldTable(json::Of<ShiftCashMovementAddedPayload>) {
  return json::table(
      json::field("shiftId", &ShiftCashMovementAddedPayload::ShiftID),
      json::field("movementId", &ShiftCashMovementAddedPayload::MovementID),
      json::field("kind", &ShiftCashMovementAddedPayload::Kind),
      json::field("amountKurus", &ShiftCashMovementAddedPayload::AmountKurus),
      json::field("reason", &ShiftCashMovementAddedPayload::Reason));
}

constexpr auto FieldTable(json::Of<ShiftClosedPayload>) {
  return json::table(
      json::field("shiftId", &ShiftClosedPayload::ShiftID),
      json::field("countedCashKurus", &ShiftClosedPayload::CountedCashKurus),
      json::field("note", &ShiftClosedPayload::Note, json::OmitEmpty));
}

// With OmitEmpty, a record whose total was never set is written without fiscalZTotalKurus.
constexpr auto FieldTable(json::Of<DayClosedPayload>) {
  return json::table(
      json::field("dayClosureId", &DayClosedPayload::DayClosureID),
      json::field("businessDate", &DayClosedPayload::BusinessDate),
      json::field("fiscalZTotalKurus", &DayClosedPayload::FiscalZTotalKurus, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<StockMovementRecordedPayload>) {
  return json::table(
      json::field("movementId", &StockMovementRecordedPayload::MovementID),
      json::field("stockItemId", &StockMovementRecordedPayload::StockItemID),
      json::field("kind", &StockMovementRecordedPayload::Kind),
      json::field("quantityMilli", &StockMovementRecordedPayload::QuantityMilli),
      json::field("unitCostKurus", &StockMovementRecordedPayload::UnitCostKurus, json::OmitEmpty),
      json::field("note", &StockMovementRecordedPayload::Note, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<DevicePairedPayload>) {
  return json::table(
      json::field("deviceId", &DevicePairedPayload::DeviceID),
      json::field("userId", &DevicePairedPayload::UserID),
      json::field("deviceName", &DevicePairedPayload::DeviceName),
      json::field("platform", &DevicePairedPayload::Platform));
}

constexpr auto FieldTable(json::Of<DeviceRevokedPayload>) {
  return json::table(
      json::field("deviceId", &DeviceRevokedPayload::DeviceID),
      json::field("userId", &DeviceRevokedPayload::UserID),
      json::field("reason", &DeviceRevokedPayload::Reason));
}

// previousHubId must not get OmitEmpty: the hub-internal records promise that their keys are all
// present, and null already says that there was no earlier hub.
constexpr auto FieldTable(json::Of<HubEpochStartedPayload>) {
  return json::table(
      json::field("hubEpoch", &HubEpochStartedPayload::HubEpoch),
      json::field("previousHubId", &HubEpochStartedPayload::PreviousHubID),
      json::field("restoredFromCloud", &HubEpochStartedPayload::RestoredFromCloud));
}

constexpr auto FieldTable(json::Of<CheckImportedPayload>) {
  return json::table(
      json::field("checkId", &CheckImportedPayload::CheckID),
      json::field("fromHubId", &CheckImportedPayload::FromHubID),
      json::field("fromHubEpoch", &CheckImportedPayload::FromHubEpoch),
      json::field("fromVersion", &CheckImportedPayload::FromVersion));
}

constexpr auto FieldTable(json::Of<ShiftImportedPayload>) {
  return json::table(
      json::field("shiftId", &ShiftImportedPayload::ShiftID),
      json::field("fromHubId", &ShiftImportedPayload::FromHubID),
      json::field("fromHubEpoch", &ShiftImportedPayload::FromHubEpoch),
      json::field("fromVersion", &ShiftImportedPayload::FromVersion));
}

constexpr auto FieldTable(json::Of<StockConsumedItem>) {
  return json::table(
      json::field("stockItemId", &StockConsumedItem::StockItemID),
      json::field("quantityMilli", &StockConsumedItem::QuantityMilli));
}

// The elements of items are written through the StockConsumedItem table, so a change there also
// changes the text of this record.
constexpr auto FieldTable(json::Of<StockConsumedPayload>) {
  return json::table(
      json::field("consumptionId", &StockConsumedPayload::ConsumptionID),
      json::field("checkId", &StockConsumedPayload::CheckID),
      json::field("lineIds", &StockConsumedPayload::LineIDs),
      json::field("items", &StockConsumedPayload::Items));
}

// Any payload record. The operation's type says which; "CHECK_REOPENED" and "CHECK_VOIDED" share one
// alternative, so the type cannot be recovered from the alternative alone.
using PayloadRecord = std::variant<
    CheckOpenedPayload, CheckDetailsUpdatedPayload, CheckLinesAddedPayload, CheckLineUpdatedPayload,
    CheckLinesRemovedPayload, CheckLinesFiredPayload, CheckLineVoidedPayload, CheckLineComplimentarySetPayload,
    CheckLineDiscountSetPayload, CheckDiscountSetPayload, CheckLinesMovedPayload, CheckTableChangedPayload,
    CheckMergedPayload, CheckBillRequestedPayload, CheckEqualSplitSetPayload, CheckPaymentAddedPayload,
    CheckPaymentVoidedPayload, CheckClosedPayload, CheckReasonPayload, KitchenStatusSetPayload,
    ProductSoldOutSetPayload, ShiftOpenedPayload, ShiftCashMovementAddedPayload, ShiftClosedPayload,
    DayClosedPayload, DevicePairedPayload, DeviceRevokedPayload, HubEpochStartedPayload, CheckImportedPayload,
    ShiftImportedPayload, StockMovementRecordedPayload, StockConsumedPayload>;

// The JSON text of a payload record, keys in the record's order.
std::string WritePayload(const PayloadRecord& payload);

}  // namespace hub::domain

// This list covers the types that have a field table above, the nested inputs included, and not
// only the alternatives of PayloadRecord. It stands outside the namespace, hence the full names,
// and after the tables, because a function with a deduced return type cannot be used before its
// definition.
HUB_JSON_EXTERN(hub::domain::CheckOpenedPayload);
HUB_JSON_EXTERN(hub::domain::CheckDetailsUpdatedPayload);
HUB_JSON_EXTERN(hub::domain::NewLineInput);
HUB_JSON_EXTERN(hub::domain::CheckLinesAddedPayload);
HUB_JSON_EXTERN(hub::domain::CheckLineUpdatedPayload);
HUB_JSON_EXTERN(hub::domain::CheckLinesRemovedPayload);
HUB_JSON_EXTERN(hub::domain::CheckLinesFiredPayload);
HUB_JSON_EXTERN(hub::domain::CheckLineVoidedPayload);
HUB_JSON_EXTERN(hub::domain::CheckLineComplimentarySetPayload);
HUB_JSON_EXTERN(hub::domain::DiscountInput);
HUB_JSON_EXTERN(hub::domain::CheckLineDiscountSetPayload);
HUB_JSON_EXTERN(hub::domain::CheckDiscountSetPayload);
HUB_JSON_EXTERN(hub::domain::CreateTargetInput);
HUB_JSON_EXTERN(hub::domain::MoveLineInput);
HUB_JSON_EXTERN(hub::domain::CheckLinesMovedPayload);
HUB_JSON_EXTERN(hub::domain::CheckTableChangedPayload);
HUB_JSON_EXTERN(hub::domain::CheckMergedPayload);
HUB_JSON_EXTERN(hub::domain::CheckBillRequestedPayload);
HUB_JSON_EXTERN(hub::domain::CheckEqualSplitSetPayload);
HUB_JSON_EXTERN(hub::domain::CheckPaymentAddedPayload);
HUB_JSON_EXTERN(hub::domain::CheckPaymentVoidedPayload);
HUB_JSON_EXTERN(hub::domain::CheckClosedPayload);
HUB_JSON_EXTERN(hub::domain::CheckReasonPayload);
HUB_JSON_EXTERN(hub::domain::KitchenStatusSetPayload);
HUB_JSON_EXTERN(hub::domain::ProductSoldOutSetPayload);
HUB_JSON_EXTERN(hub::domain::ShiftOpenedPayload);
HUB_JSON_EXTERN(hub::domain::ShiftCashMovementAddedPayload);
HUB_JSON_EXTERN(hub::domain::ShiftClosedPayload);
HUB_JSON_EXTERN(hub::domain::DayClosedPayload);
HUB_JSON_EXTERN(hub::domain::StockMovementRecordedPayload);
HUB_JSON_EXTERN(hub::domain::DevicePairedPayload);
HUB_JSON_EXTERN(hub::domain::DeviceRevokedPayload);
HUB_JSON_EXTERN(hub::domain::HubEpochStartedPayload);
HUB_JSON_EXTERN(hub::domain::CheckImportedPayload);
HUB_JSON_EXTERN(hub::domain::ShiftImportedPayload);
HUB_JSON_EXTERN(hub::domain::StockConsumedItem);
HUB_JSON_EXTERN(hub::domain::StockConsumedPayload);
