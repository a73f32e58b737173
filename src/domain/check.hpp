#pragma once
// The check ("adisyon") and everything it holds, the instant text form every record uses, and the small
// operations on checks the rest of the hub relies on.
//
// This JSON form is the only form of a check: the database row, an operation's after-state, command results,
// events, claim snapshots and the LAN API all carry exactly these bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// ---- enumeration texts ----

inline constexpr std::string_view kOrderDineIn = "DINE_IN";
inline constexpr std::string_view kOrderTakeaway = "TAKEAWAY";
inline constexpr std::array<std::string_view, 2> kOrderTypes = {kOrderDineIn, kOrderTakeaway};

inline constexpr std::string_view kCheckOpen = "OPEN";
inline constexpr std::string_view kCheckClosed = "CLOSED";
inline constexpr std::string_view kCheckVoided = "VOIDED";
inline constexpr std::string_view kCheckMerged = "MERGED";
inline constexpr std::array<std::string_view, 4> kCheckStatuses = {kCheckOpen, kCheckClosed, kCheckVoided,
                                                                   kCheckMerged};

inline constexpr std::string_view kSendUnsent = "UNSENT";
inline constexpr std::string_view kSendHeld = "HELD";
inline constexpr std::string_view kSendFired = "FIRED";
inline constexpr std::array<std::string_view, 3> kSendStates = {kSendUnsent, kSendHeld, kSendFired};

inline constexpr std::string_view kKitchenQueued = "QUEUED";
inline constexpr std::string_view kKitchenPreparing = "PREPARING";
inline constexpr std::string_view kKitchenReady = "READY";
inline constexpr std::string_view kKitchenServed = "SERVED";
inline constexpr std::array<std::string_view, 4> kKitchenStatuses = {kKitchenQueued, kKitchenPreparing,
                                                                     kKitchenReady, kKitchenServed};

// Payment methods in the order the day summary and the sales report list them.
inline constexpr std::string_view kPayCash = "CASH";
inline constexpr std::string_view kPayCard = "CARD";
inline constexpr std::string_view kPayMealVoucher = "MEAL_VOUCHER";
inline constexpr std::string_view kPayOther = "OTHER";
inline constexpr std::string_view kPayTransfer = "TRANSFER";
inline constexpr std::string_view kPayOnAccount = "ON_ACCOUNT";
inline constexpr std::array<std::string_view, 6> kPaymentMethods = {kPayCash,  kPayCard,     kPayMealVoucher,
                                                                    kPayOther, kPayTransfer, kPayOnAccount};

inline constexpr std::string_view kAllocFull = "FULL";
inline constexpr std::string_view kAllocAmount = "AMOUNT";
inline constexpr std::string_view kAllocEqual = "EQUAL";
inline constexpr std::string_view kAllocItems = "ITEMS";
inline constexpr std::array<std::string_view, 4> kAllocationKinds = {kAllocFull, kAllocAmount, kAllocEqual,
                                                                     kAllocItems};

inline constexpr std::string_view kDiscountPercent = "PERCENT";
inline constexpr std::string_view kDiscountAmount = "AMOUNT";
inline constexpr std::array<std::string_view, 2> kDiscountKinds = {kDiscountPercent, kDiscountAmount};

inline constexpr std::array<int64_t, 4> kVatRates = {0, 1, 10, 20};

// ---- records ----
// Optional members are std::optional (written as null when absent). Members whose name equals a record type
// name that type with its namespace, so the name keeps one meaning inside the struct.

// One chosen option, copied from the configuration when the line is made.
struct LineOption {
  std::string OptionID;
  std::string GroupID;
  std::string GroupName;
  std::string Name;
  int64_t PriceDeltaKurus = 0;  // added to the unit price

  bool operator==(const LineOption&) const = default;
};

// The void of a fired line.
struct LineVoid {
  std::string At;
  std::string ByUserID;
  std::string Reason;
  bool WasFired = false;  // the hub sets it on every void it makes

  bool operator==(const LineVoid&) const = default;
};

// A line given free.
struct Complimentary {
  std::string At;
  std::string ByUserID;
  std::string Reason;

  bool operator==(const Complimentary&) const = default;
};

// A discount on a line or on the whole check.
struct Discount {
  std::string Kind;   // kDiscountPercent or kDiscountAmount
  int64_t Value = 0;  // PERCENT: hundredths of a percent (10000 is 100 %); AMOUNT: kuruş
  std::string Reason;
  std::string AppliedByUserID;
  std::string AppliedAt;

  bool operator==(const Discount&) const = default;
};

// One ordered product.
struct CheckLine {
  std::string ID;
  std::string ProductID;
  std::string Name;
  std::string Category;
  int64_t UnitBasePriceKurus = 0;
  std::vector<LineOption> Options;
  int64_t UnitPriceKurus = 0;
  int64_t Quantity = 0;
  int64_t VatRatePercent = 0;
  std::optional<std::string> StationID;
  int64_t Course = 0;
  std::optional<std::string> Note;
  std::string SendState;
  std::optional<std::string> KitchenStatus;  // absent until the line is fired
  std::optional<std::string> FireBatchID;
  std::optional<std::string> FiredAt;
  std::optional<std::string> PreparingAt;
  std::optional<std::string> ReadyAt;
  std::optional<std::string> ServedAt;
  std::optional<hub::domain::LineVoid> Void;
  std::optional<hub::domain::Complimentary> Complimentary;
  std::optional<hub::domain::Discount> Discount;
  int64_t PaidQuantity = 0;
  std::string AddedAt;
  std::string AddedByUserID;
  std::string AddedDeviceID;
  int64_t GrossKurus = 0;
  int64_t LineDiscountKurus = 0;
  int64_t CheckDiscountShareKurus = 0;
  int64_t NetKurus = 0;

  // A copy whose options list is always present.
  CheckLine Clone() const;
  bool operator==(const CheckLine&) const = default;
};

struct PaymentVoid {
  std::string At;
  std::string ByUserID;
  std::string Reason;

  bool operator==(const PaymentVoid&) const = default;
};

// Units of one line paid by an ITEMS payment.
struct ItemAllocation {
  std::string LineID;
  int64_t Quantity = 0;

  bool operator==(const ItemAllocation&) const = default;
};

// What a payment pays for.
struct PaymentAllocation {
  std::string Kind;                   // kAlloc…
  int64_t Parts = 0;                  // EQUAL: parts of the split; left out when 0
  std::string SplitID;                // EQUAL: the split's id; left out when empty
  // ITEMS: the units paid. Absent and empty stay apart (only ITEMS may name the key, even with no element);
  // both are left out when written.
  std::optional<std::vector<ItemAllocation>> Items;

  bool operator==(const PaymentAllocation&) const = default;
};

// One payment on a check.
struct Payment {
  std::string ID;
  std::string Method;  // kPay…
  std::optional<std::string> MealVoucherBrand;
  std::optional<std::string> AccountID;    // left out when absent
  std::optional<std::string> AccountName;  // left out when absent
  int64_t AmountKurus = 0;
  std::optional<int64_t> TenderedKurus;  // cash only
  int64_t ChangeKurus = 0;
  bool FiscalReceiptIssued = false;
  PaymentAllocation Allocation;
  std::optional<std::string> ShiftID;  // the shift open when it was taken; absent when none was
  std::string CreatedAt;
  std::string CreatedByUserID;
  std::string DeviceID;
  std::optional<PaymentVoid> Void;

  // A copy with its own optional values, void and allocation items.
  Payment Clone() const;
  bool operator==(const Payment&) const = default;
};

// The balance split into equal parts.
struct EqualSplit {
  std::string ID;
  int64_t Parts = 0;
  int64_t PaidParts = 0;

  bool operator==(const EqualSplit&) const = default;
};

// One VAT rate's share.
struct VatGroup {
  int64_t RatePercent = 0;
  int64_t AmountKurus = 0;  // including VAT
  int64_t VatKurus = 0;     // the VAT inside it
  int64_t BaseKurus = 0;    // without VAT

  bool operator==(const VatGroup&) const = default;
};

// Computed from the lines, the discount and the payments by the check arithmetic.
struct CheckTotals {
  int64_t GrossKurus = 0;
  int64_t ComplimentaryKurus = 0;
  int64_t LineDiscountKurus = 0;
  int64_t CheckDiscountKurus = 0;
  int64_t VoidKurus = 0;
  int64_t TotalKurus = 0;    // what the check asks for
  int64_t PaidKurus = 0;
  int64_t BalanceKurus = 0;  // what remains to pay
  int64_t ChangeKurus = 0;
  std::vector<VatGroup> Vat;

  bool operator==(const CheckTotals&) const = default;
};

// One bill.
struct Check {
  std::string ID;
  std::string RestaurantID;
  std::string HubID;
  int64_t HubEpoch = 0;
  int64_t Number = 0;  // per business date, from 1
  std::string BusinessDate;
  std::string OrderType;  // kOrder…
  std::optional<std::string> TableID;
  std::optional<std::string> TableName;
  std::optional<std::string> AreaName;
  std::optional<std::string> Label;
  int64_t GuestCount = 0;
  std::optional<std::string> WaiterUserID;
  std::optional<std::string> WaiterName;
  std::string Status;  // kCheck…
  std::optional<std::string> Note;
  std::string OpenedAt;
  std::string OpenedByUserID;
  std::optional<std::string> ClosedAt;
  std::optional<std::string> ClosedByUserID;
  std::optional<std::string> BillRequestedAt;
  std::vector<CheckLine> Lines;  // in the order they were added or moved in
  std::optional<hub::domain::Discount> Discount;
  std::vector<Payment> Payments;  // in the order they were taken
  std::optional<hub::domain::EqualSplit> EqualSplit;
  std::optional<std::string> MergedIntoCheckID;
  std::optional<std::string> VoidReason;
  std::optional<std::string> VoidedByUserID;
  CheckTotals Totals;
  int64_t Version = 0;  // the optimistic-concurrency token commands quote as expectedVersion
  std::string UpdatedAt;

  // Makes the lines, every line's options, the payments and the VAT groups present lists. A std::vector has no
  // absent state, so this has nothing to do; it stays so that every place that must normalise says so.
  void Normalize();
  // A deep copy; lines, payments and VAT groups are always present lists in it.
  Check Clone() const;
  // Index of the first line (payment) whose id equals id byte for byte, or -1.
  int LineByID(std::string_view id) const;
  int PaymentByID(std::string_view id) const;

  bool operator==(const Check&) const = default;
};

// The paging cursor of a check: updatedAt, "|", id. Readers split it at the last bar.
std::string CheckPageCursor(const Check& check);

// The parameters of the engine's check list. In memory only.
struct CheckQuery {
  std::string Status;        // empty: any
  std::string BusinessDate;  // empty: any
  int64_t Limit = 0;         // 50 when not positive, at most 200
  std::string Before;        // a check's paging cursor; empty for the first page

  bool operator==(const CheckQuery&) const = default;
};

// ---- JSON form ----

constexpr auto FieldTable(json::Of<LineOption>) {
  return json::table(
      json::field("optionId", &LineOption::OptionID),
      json::field("groupId", &LineOption::GroupID),
      json::field("groupName", &LineOption::GroupName),
      json::field("name", &LineOption::Name),
      json::field("priceDeltaKurus", &LineOption::PriceDeltaKurus));
}

constexpr auto FieldTable(json::Of<LineVoid>) {
  return json::table(
      json::field("at", &LineVoid::At),
      json::field("byUserId", &LineVoid::ByUserID),
      json::field("reason", &LineVoid::Reason),
      json::field("wasFired", &LineVoid::WasFired));
}

constexpr auto FieldTable(json::Of<Complimentary>) {
  return json::table(
      json::field("at", &Complimentary::At),
      json::field("byUserId", &Complimentary::ByUserID),
      json::field("reason", &Complimentary::Reason));
}

constexpr auto FieldTable(json::Of<Discount>) {
  return json::table(
      json::field("kind", &Discount::Kind),
      json::field("value", &Discount::Value),
      json::field("reason", &Discount::Reason),
      json::field("appliedByUserId", &Discount::AppliedByUserID),
      json::field("appliedAt", &Discount::AppliedAt));
}

constexpr auto FieldTable(json::Of<CheckLine>) {
  return json::table(
      json::field("id", &CheckLine::ID),
      json::field("productId", &CheckLine::ProductID),
      json::field("name", &CheckLine::Name),
      json::field("category", &CheckLine::Category),
      json::field("unitBasePriceKurus", &CheckLine::UnitBasePriceKurus),
      json::field("options", &CheckLine::Options),
      json::field("unitPriceKurus", &CheckLine::UnitPriceKurus),
      json::field("quantity", &CheckLine::Quantity),
      json::field("vatRatePercent", &CheckLine::VatRatePercent),
      json::field("stationId", &CheckLine::StationID),
      json::field("course", &CheckLine::Course),
      json::field("note", &CheckLine::Note),
      json::field("sendState", &CheckLine::SendState),
      json::field("kitchenStatus", &CheckLine::KitchenStatus),
      json::field("fireBatchId", &CheckLine::FireBatchID),
      json::field("firedAt", &CheckLine::FiredAt),
      json::field("preparingAt", &CheckLine::PreparingAt),
      json::field("readyAt", &CheckLine::ReadyAt),
      json::field("servedAt", &CheckLine::ServedAt),
      json::field("void", &CheckLine::Void),
      json::field("complimentary", &CheckLine::Complimentary),
      json::field("discount", &CheckLine::Discount),
      json::field("paidQuantity", &CheckLine::PaidQuantity),
      json::field("addedAt", &CheckLine::AddedAt),
      json::field("addedByUserId", &CheckLine::AddedByUserID),
      json::field("addedDeviceId", &CheckLine::AddedDeviceID),
      json::field("grossKurus", &CheckLine::GrossKurus),
      json::field("lineDiscountKurus", &CheckLine::LineDiscountKurus),
      json::field("checkDiscountShareKurus", &CheckLine::CheckDiscountShareKurus),
      json::field("netKurus", &CheckLine::NetKurus));
}

constexpr auto FieldTable(json::Of<PaymentVoid>) {
  return json::table(
      json::field("at", &PaymentVoid::At),
      json::field("byUserId", &PaymentVoid::ByUserID),
      json::field("reason", &PaymentVoid::Reason));
}

constexpr auto FieldTable(json::Of<ItemAllocation>) {
  return json::table(
      json::field("lineId", &ItemAllocation::LineID),
      json::field("quantity", &ItemAllocation::Quantity));
}

constexpr auto FieldTable(json::Of<PaymentAllocation>) {
  return json::table(
      json::field("kind", &PaymentAllocation::Kind),
      json::field("parts", &PaymentAllocation::Parts, json::OmitEmpty),
      json::field("splitId", &PaymentAllocation::SplitID, json::OmitEmpty),
      json::field("items", &PaymentAllocation::Items, json::OptionalList));
}

constexpr auto FieldTable(json::Of<Payment>) {
  return json::table(
      json::field("id", &Payment::ID),
      json::field("method", &Payment::Method),
      json::field("mealVoucherBrand", &Payment::MealVoucherBrand),
      json::field("accountId", &Payment::AccountID, json::OmitEmpty),
      json::field("accountName", &Payment::AccountName, json::OmitEmpty),
      json::field("amountKurus", &Payment::AmountKurus),
      json::field("tenderedKurus", &Payment::TenderedKurus),
      json::field("changeKurus", &Payment::ChangeKurus),
      json::field("fiscalReceiptIssued", &Payment::FiscalReceiptIssued),
      json::field("allocation", &Payment::Allocation),
      json::field("shiftId", &Payment::ShiftID),
      json::field("createdAt", &Payment::CreatedAt),
      json::field("createdByUserId", &Payment::CreatedByUserID),
      json::field("deviceId", &Payment::DeviceID),
      json::field("void", &Payment::Void));
}

constexpr auto FieldTable(json::Of<EqualSplit>) {
  return json::table(
      json::field("id", &EqualSplit::ID),
      json::field("parts", &EqualSplit::Parts),
      json::field("paidParts", &EqualSplit::PaidParts));
}

constexpr auto FieldTable(json::Of<VatGroup>) {
  return json::table(
      json::field("ratePercent", &VatGroup::RatePercent),
      json::field("amountKurus", &VatGroup::AmountKurus),
      json::field("vatKurus", &VatGroup::VatKurus),
      json::field("baseKurus", &VatGroup::BaseKurus));
}

constexpr auto FieldTable(json::Of<CheckTotals>) {
  return json::table(
      json::field("grossKurus", &CheckTotals::GrossKurus),
      json::field("complimentaryKurus", &CheckTotals::ComplimentaryKurus),
      json::field("lineDiscountKurus", &CheckTotals::LineDiscountKurus),
      json::field("checkDiscountKurus", &CheckTotals::CheckDiscountKurus),
      json::field("voidKurus", &CheckTotals::VoidKurus),
      json::field("totalKurus", &CheckTotals::TotalKurus),
      json::field("paidKurus", &CheckTotals::PaidKurus),
      json::field("balanceKurus", &CheckTotals::BalanceKurus),
      json::field("changeKurus", &CheckTotals::ChangeKurus),
      json::field("vat", &CheckTotals::Vat));
}

constexpr auto FieldTable(json::Of<Check>) {
  return json::table(
      json::field("id", &Check::ID),
      json::field("restaurantId", &Check::RestaurantID),
      json::field("hubId", &Check::HubID),
      json::field("hubEpoch", &Check::HubEpoch),
      json::field("number", &Check::Number),
      json::field("businessDate", &Check::BusinessDate),
      json::field("orderType", &Check::OrderType),
      json::field("tableId", &Check::TableID),
      json::field("tableName", &Check::TableName),
      json::field("areaName", &Check::AreaName),
      json::field("label", &Check::Label),
      json::field("guestCount", &Check::GuestCount),
      json::field("waiterUserId", &Check::WaiterUserID),
      json::field("waiterName", &Check::WaiterName),
      json::field("status", &Check::Status),
      json::field("note", &Check::Note),
      json::field("openedAt", &Check::OpenedAt),
      json::field("openedByUserId", &Check::OpenedByUserID),
      json::field("closedAt", &Check::ClosedAt),
      json::field("closedByUserId", &Check::ClosedByUserID),
      json::field("billRequestedAt", &Check::BillRequestedAt),
      json::field("lines", &Check::Lines),
      json::field("discount", &Check::Discount),
      json::field("payments", &Check::Payments),
      json::field("equalSplit", &Check::EqualSplit),
      json::field("mergedIntoCheckId", &Check::MergedIntoCheckID),
      json::field("voidReason", &Check::VoidReason),
      json::field("voidedByUserId", &Check::VoidedByUserID),
      json::field("totals", &Check::Totals),
      json::field("version", &Check::Version),
      json::field("updatedAt", &Check::UpdatedAt));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::LineOption);
HUB_JSON_EXTERN(hub::domain::LineVoid);
HUB_JSON_EXTERN(hub::domain::Complimentary);
HUB_JSON_EXTERN(hub::domain::Discount);
HUB_JSON_EXTERN(hub::domain::CheckLine);
HUB_JSON_EXTERN(hub::domain::PaymentVoid);
HUB_JSON_EXTERN(hub::domain::ItemAllocation);
HUB_JSON_EXTERN(hub::domain::PaymentAllocation);
HUB_JSON_EXTERN(hub::domain::Payment);
HUB_JSON_EXTERN(hub::domain::EqualSplit);
HUB_JSON_EXTERN(hub::domain::VatGroup);
HUB_JSON_EXTERN(hub::domain::CheckTotals);
HUB_JSON_EXTERN(hub::domain::Check);
