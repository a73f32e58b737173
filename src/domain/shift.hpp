#pragma once
// Cash shifts ("kasa": one drawer from its opening count to its closing count) and day closures with the
// day-end summary. These JSON forms are the rows of the shifts and day_closures tables and what after-states,
// command results, events, claim snapshots and print payloads carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "json/strict.hpp"

namespace hub::domain {

inline constexpr std::string_view kShiftOpen = "OPEN";
inline constexpr std::string_view kShiftClosed = "CLOSED";

inline constexpr std::string_view kCashPayIn = "PAY_IN";
inline constexpr std::string_view kCashPayOut = "PAY_OUT";

// A pay-in or pay-out of the drawer.
struct CashMovement {
  std::string ID;
  std::string Kind;  // kCashPayIn or kCashPayOut
  int64_t AmountKurus = 0;  // positive
  std::string Reason;
  std::string At;
  std::string ByUserID;

  bool operator==(const CashMovement&) const = default;
};

struct Shift {
  std::string ID;
  std::string RestaurantID;
  std::string HubID;
  int64_t HubEpoch = 0;
  std::string BusinessDate;
  std::string Status;  // kShiftOpen or kShiftClosed
  std::string OpenedAt;
  std::string OpenedByUserID;
  int64_t OpeningCashKurus = 0;
  std::vector<CashMovement> Movements;  // in the order they were recorded
  std::optional<std::string> ClosedAt;
  std::optional<std::string> ClosedByUserID;
  std::optional<int64_t> CountedCashKurus;
  std::optional<int64_t> ExpectedCashKurus;
  std::optional<int64_t> DifferenceKurus;  // counted minus expected
  std::optional<std::string> Note;         // absent when the terminal sent none or an empty one
  int64_t Version = 0;
  std::string UpdatedAt;

  // Makes the movements a present list; a std::vector is never absent, so there is nothing to do, but every
  // place that must normalise still says so.
  void Normalize();
  // A deep copy whose movements list is always present.
  Shift Clone() const;

  bool operator==(const Shift&) const = default;
};

// Payments of one method (and meal-voucher brand) over a day.
struct PaymentSummary {
  std::string Method;
  std::optional<std::string> MealVoucherBrand;  // null for other methods
  int64_t Count = 0;
  int64_t AmountKurus = 0;

  bool operator==(const PaymentSummary&) const = default;
};

struct OrderTypeSummary {
  std::string OrderType;
  int64_t CheckCount = 0;
  int64_t TotalKurus = 0;

  bool operator==(const OrderTypeSummary&) const = default;
};

// The cash drawer of a day.
struct DayCash {
  int64_t OpeningKurus = 0;
  int64_t CashSalesKurus = 0;
  int64_t PayInKurus = 0;
  int64_t PayOutKurus = 0;
  int64_t ExpectedKurus = 0;
  std::optional<int64_t> CountedKurus;
  std::optional<int64_t> DifferenceKurus;

  bool operator==(const DayCash&) const = default;
};

// The day-end report over the checks of one business date.
struct DaySummary {
  std::string BusinessDate;
  int64_t CheckCount = 0;        // closed checks
  int64_t VoidedCheckCount = 0;
  int64_t GuestCount = 0;        // guests of the closed checks
  int64_t GrossKurus = 0;
  int64_t ComplimentaryKurus = 0;
  int64_t LineDiscountKurus = 0;
  int64_t CheckDiscountKurus = 0;
  int64_t VoidKurus = 0;
  int64_t VoidedChecksKurus = 0;
  int64_t TotalKurus = 0;  // of the closed checks
  std::vector<PaymentSummary> ByPayment;
  std::vector<VatGroup> Vat;
  std::vector<OrderTypeSummary> ByOrderType;
  int64_t FiscalIssuedKurus = 0;
  int64_t NotFiscalKurus = 0;
  DayCash Cash;

  // Makes the three lists present; trivially so with std::vector (kept so that every caller that must
  // normalise says so).
  void Normalize();

  bool operator==(const DaySummary&) const = default;
};

// The end of one business day. A day closure carries no epoch.
struct DayClosure {
  std::string ID;
  std::string RestaurantID;
  std::string HubID;
  std::string BusinessDate;
  std::string ClosedAt;
  std::string ClosedByUserID;
  DaySummary Summary;
  std::optional<int64_t> FiscalZTotalKurus;  // the fiscal Z report's total, when the closing user gave it
  int64_t Version = 0;

  bool operator==(const DayClosure&) const = default;
};

// ---- JSON form ----

constexpr auto FieldTable(json::Of<CashMovement>) {
  return json::table(
      json::field("id", &CashMovement::ID),
      json::field("kind", &CashMovement::Kind),
      json::field("amountKurus", &CashMovement::AmountKurus),
      json::field("reason", &CashMovement::Reason),
      json::field("at", &CashMovement::At),
      json::field("byUserId", &CashMovement::ByUserID));
}

constexpr auto FieldTable(json::Of<Shift>) {
  return json::table(
      json::field("id", &Shift::ID),
      json::field("restaurantId", &Shift::RestaurantID),
      json::field("hubId", &Shift::HubID),
      json::field("hubEpoch", &Shift::HubEpoch),
      json::field("businessDate", &Shift::BusinessDate),
      json::field("status", &Shift::Status),
      json::field("openedAt", &Shift::OpenedAt),
      json::field("openedByUserId", &Shift::OpenedByUserID),
      json::field("openingCashKurus", &Shift::OpeningCashKurus),
      json::field("movements", &Shift::Movements),
      json::field("closedAt", &Shift::ClosedAt),
      json::field("closedByUserId", &Shift::ClosedByUserID),
      json::field("countedCashKurus", &Shift::CountedCashKurus),
      json::field("expectedCashKurus", &Shift::ExpectedCashKurus),
      json::field("differenceKurus", &Shift::DifferenceKurus),
      json::field("note", &Shift::Note),
      json::field("version", &Shift::Version),
      json::field("updatedAt", &Shift::UpdatedAt));
}

constexpr auto FieldTable(json::Of<PaymentSummary>) {
  return json::table(
      json::field("method", &PaymentSummary::Method),
      json::field("mealVoucherBrand", &PaymentSummary::MealVoucherBrand),
      json::field("count", &PaymentSummary::Count),
      json::field("amountKurus", &PaymentSummary::AmountKurus));
}

constexpr auto FieldTable(json::Of<OrderTypeSummary>) {
  return json::table(
      json::field("orderType", &OrderTypeSummary::OrderType),
      json::field("checkCount", &OrderTypeSummary::CheckCount),
      json::field("totalKurus", &OrderTypeSummary::TotalKurus));
}

constexpr auto FieldTable(json::Of<DayCash>) {
  return json::table(
      json::field("openingKurus", &DayCash::OpeningKurus),
      json::field("cashSalesKurus", &DayCash::CashSalesKurus),
      json::field("payInKurus", &DayCash::PayInKurus),
      json::field("payOutKurus", &DayCash::PayOutKurus),
      json::field("expectedKurus", &DayCash::ExpectedKurus),
      json::field("countedKurus", &DayCash::CountedKurus),
      json::field("differenceKurus", &DayCash::DifferenceKurus));
}

constexpr auto FieldTable(json::Of<DaySummary>) {
  return json::table(
      json::field("businessDate", &DaySummary::BusinessDate),
      json::field("checkCount", &DaySummary::CheckCount),
      json::field("voidedCheckCount", &DaySummary::VoidedCheckCount),
      json::field("guestCount", &DaySummary::GuestCount),
      json::field("grossKurus", &DaySummary::GrossKurus),
      json::field("complimentaryKurus", &DaySummary::ComplimentaryKurus),
      json::field("lineDiscountKurus", &DaySummary::LineDiscountKurus),
      json::field("checkDiscountKurus", &DaySummary::CheckDiscountKurus),
      json::field("voidKurus", &DaySummary::VoidKurus),
      json::field("voidedChecksKurus", &DaySummary::VoidedChecksKurus),
      json::field("totalKurus", &DaySummary::TotalKurus),
      json::field("byPayment", &DaySummary::ByPayment),
      json::field("vat", &DaySummary::Vat),
      json::field("byOrderType", &DaySummary::ByOrderType),
      json::field("fiscalIssuedKurus", &DaySummary::FiscalIssuedKurus),
      json::field("notFiscalKurus", &DaySummary::NotFiscalKurus),
      json::field("cash", &DaySummary::Cash));
}

constexpr auto FieldTable(json::Of<DayClosure>) {
  return json::table(
      json::field("id", &DayClosure::ID),
      json::field("restaurantId", &DayClosure::RestaurantID),
      json::field("hubId", &DayClosure::HubID),
      json::field("businessDate", &DayClosure::BusinessDate),
      json::field("closedAt", &DayClosure::ClosedAt),
      json::field("closedByUserId", &DayClosure::ClosedByUserID),
      json::field("summary", &DayClosure::Summary),
      json::field("fiscalZTotalKurus", &DayClosure::FiscalZTotalKurus),
      json::field("version", &DayClosure::Version));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::CashMovement);
HUB_JSON_EXTERN(hub::domain::Shift);
HUB_JSON_EXTERN(hub::domain::PaymentSummary);
HUB_JSON_EXTERN(hub::domain::OrderTypeSummary);
HUB_JSON_EXTERN(hub::domain::DayCash);
HUB_JSON_EXTERN(hub::domain::DaySummary);
HUB_JSON_EXTERN(hub::domain::DayClosure);
