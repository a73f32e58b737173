/*
 * Holds finished report figures and maps them to JSON; nothing here adds up or checks an amount. A
 * SalesReport gathers the smaller structs as its totals, its open-check sum and its lists, while
 * TopProducts stands on its own with a list of TopProduct. Each struct has a FieldTable overload,
 * selected by its json::Of tag, that pairs JSON keys with members, so the table of an outer type
 * relies on the tables of the types it contains. Amounts are integers in kurus, a hundredth of a
 * lira: 12.50 lira is 1250.
 */
#pragma once
// The sales report of a range of business dates and the best-selling products of one date.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace hub::domain {

// Kinds of a sales adjustment.
inline constexpr std::string_view kAdjustmentVoid = "VOID";
inline constexpr std::string_view kAdjustmentComplimentary = "COMPLIMENTARY";
inline constexpr std::string_view kAdjustmentDiscount = "DISCOUNT";
inline constexpr std::string_view kAdjustmentPaymentVoid = "PAYMENT_VOID";
inline constexpr std::string_view kAdjustmentCheckVoid = "CHECK_VOID";

// The figures are stored independently: setting GrossKurus or DiscountKurus does not move
// NetKurus, so the code that fills the struct must set them all consistently.
struct SalesTotals {
  int64_t Checks = 0;
  int64_t Guests = 0;
  int64_t GrossKurus = 0;
  int64_t DiscountKurus = 0;
  int64_t ComplimentaryKurus = 0;
  int64_t VoidKurus = 0;
  int64_t NetKurus = 0;
  int64_t VoidedChecks = 0;
  int64_t VoidedChecksKurus = 0;

  // Compares every member in declaration order, so a member added above takes part without a
  // change here.
  bool operator==(const SalesTotals&) const = default;
};

// Checks of the range that are still open.
struct SalesOpenChecks {
  int64_t Count = 0;
  int64_t TotalKurus = 0;

  bool operator==(const SalesOpenChecks&) const = default;
};

// The row carries its own name and category text, so it can be shown without looking the product
// up.
struct SalesProduct {
  std::string ProductID;
  std::string Name;
  std::string Category;
  int64_t Quantity = 0;
  int64_t GrossKurus = 0;
  int64_t NetKurus = 0;

  bool operator==(const SalesProduct&) const = default;
};

// Related to SalesProduct by the category text alone; there is no category ID, so two categories
// with the same name cannot be told apart here.
struct SalesCategory {
  std::string Category;
  int64_t Quantity = 0;
  int64_t NetKurus = 0;

  bool operator==(const SalesCategory&) const = default;
};

// Hour is an ordinary integer, so keeping it in its range is up to the code that fills the row.
struct SalesHour {
  int64_t Hour = 0;  // 0 to 23
  int64_t Checks = 0;
  int64_t NetKurus = 0;

  bool operator==(const SalesHour&) const = default;
};

// The ID and the name are optional separately, so a row can stand for sales with no known user, or
// carry an ID without a name.
struct SalesWaiter {
  std::optional<std::string> UserID;
  std::optional<std::string> Name;
  int64_t Checks = 0;
  int64_t NetKurus = 0;

  // Two absent names are equal, but an absent name differs from a present empty string.
  bool operator==(const SalesWaiter&) const = default;
};

// One void, complimentary item, discount, payment void or check void.
struct SalesAdjustment {
  // One of the kAdjustment constants, held as free text; the comparison is exact, including upper
  // case.
  std::string Kind;
  std::string At;
  std::string CheckID;
  int64_t CheckNumber = 0;
  std::string BusinessDate;
  std::optional<std::string> TableName;
  std::optional<std::string> Label;
  std::optional<std::string> ByUserID;
  std::optional<std::string> ByName;
  std::optional<std::string> LineName;
  // Absent is distinct from 0, so test for a value before reading it; AmountKurus below is a plain
  // integer and is 0 when nothing was set.
  std::optional<int64_t> Quantity;
  int64_t AmountKurus = 0;
  std::optional<std::string> Reason;
  std::optional<std::string> Method;  // the payment method of a payment void

  bool operator==(const SalesAdjustment&) const = default;
};

struct SalesPayment {
  std::string Method;
  int64_t Count = 0;
  int64_t AmountKurus = 0;

  bool operator==(const SalesPayment&) const = default;
};

// The rows of the lists do not refer to each other or to Totals. Code that filters or edits one
// list must therefore update the related figures itself.
struct SalesReport {
  std::string From;
  std::string To;
  SalesTotals Totals;
  SalesOpenChecks OpenChecks;
  std::vector<SalesProduct> Products;
  std::vector<SalesCategory> Categories;
  std::vector<SalesHour> Hours;
  std::vector<SalesWaiter> Waiters;
  std::vector<SalesAdjustment> Adjustments;
  bool AdjustmentsTruncated = false;  // the adjustment list was cut at its limit
  std::vector<SalesPayment> Payments;

  // Makes every list present so that a report is always written with arrays. A std::vector is never absent,
  // so there is nothing to do; callers still normalise every report before they answer.
  void Normalize() {}

  // Lists compare element by element, so two reports with the same rows in a different order are
  // unequal.
  bool operator==(const SalesReport&) const = default;
};

// Holds just the ID and the quantity; a reader that wants a name has to look it up by ProductID.
struct TopProduct {
  std::string ProductID;
  int64_t Quantity = 0;

  bool operator==(const TopProduct&) const = default;
};

// The order of Items is part of the value: it counts in the comparison below, and no rank is
// stored in the rows.
struct TopProducts {
  std::string BusinessDate;
  std::vector<TopProduct> Items;

  bool operator==(const TopProducts&) const = default;
};

// ---- JSON form ----

constexpr auto FieldTable(json::Of<SalesTotals>) {
  // The first argument is the JSON key and the second the member it stands for. A C++ member can
  // be renamed without changing the JSON, but a new member stays out of this table until it gets a
  // line here.
  return json::table(
      json::field("checks", &SalesTotals::Checks),
      json::field("guests", &SalesTotals::Guests),
      json::field("grossKurus", &SalesTotals::GrossKurus),
      json::field("discountKurus", &SalesTotals::DiscountKurus),
      json::field("complimentaryKurus", &SalesTotals::ComplimentaryKurus),
      json::field("voidKurus", &SalesTotals::VoidKurus),
      json::field("netKurus", &SalesTotals::NetKurus),
      json::field("voidedChecks", &SalesTotals::VoidedChecks),
      json::field("voidedChecksKurus", &SalesTotals::VoidedChecksKurus));
}

constexpr auto FieldTable(json::Of<SalesOpenChecks>) {
  return json::table(
      json::field("count", &SalesOpenChecks::Count),
      json::field("totalKurus", &SalesOpenChecks::TotalKurus));
}

constexpr auto FieldTable(json::Of<SalesProduct>) {
  return json::table(
      json::field("productId", &SalesProduct::ProductID),
      json::field("name", &SalesProduct::Name),
      json::field("category", &SalesProduct::Category),
      json::field("quantity", &SalesProduct::Quantity),
      json::field("grossKurus", &SalesProduct::GrossKurus),
      json::field("netKurus", &SalesProduct::NetKurus));
}

constexpr auto FieldTable(json::Of<SalesCategory>) {
  return json::table(
      json::field("category", &SalesCategory::Category),
      json::field("quantity", &SalesCategory::Quantity),
      json::field("netKurus", &SalesCategory::NetKurus));
}

constexpr auto FieldTable(json::Of<SalesHour>) {
  return json::table(
      json::field("hour", &SalesHour::Hour),
      json::field("checks", &SalesHour::Checks),
      json::field("netKurus", &SalesHour::NetKurus));
}

// The tag parameter has no name because only its type matters: it picks this overload at compile
// time.
constexpr auto FieldTable(json::Of<SalesWaiter>) {
  return json::table(
      json::field("userId", &SalesWaiter::UserID),
      json::field("name", &SalesWaiter::Name),
      json::field("checks", &SalesWaiter::Checks),
      json::field("netKurus", &SalesWaiter::NetKurus));
}

// Keys are spelled out by hand and do not follow from the member names mechanically, as with
// ByUserID and "byUserId"; changing a key changes the JSON form for whoever reads it.
constexpr auto FieldTable(json::Of<SalesAdjustment>) {
  return json::table(
      json::field("kind", &SalesAdjustment::Kind),
      json::field("at", &SalesAdjustment::At),
      json::field("checkId", &SalesAdjustment::CheckID),
      json::field("checkNumber", &SalesAdjustment::CheckNumber),
      json::field("businessDate", &SalesAdjustment::BusinessDate),
      json::field("tableName", &SalesAdjustment::TableName),
      json::field("label", &SalesAdjustment::Label),
      json::field("byUserId", &SalesAdjustment::ByUserID),
      json::field("byName", &SalesAdjustment::ByName),
      json::field("lineName", &SalesAdjustment::LineName),
      json::field("quantity", &SalesAdjustment::Quantity),
      json::field("amountKurus", &SalesAdjustment::AmountKurus),
      json::field("reason", &SalesAdjustment::Reason),
      json::field("method", &SalesAdjustment::Method));
}

constexpr auto FieldTable(json::Of<SalesPayment>) {
  return json::table(
      json::field("method", &SalesPayment::Method),
      json::field("count", &SalesPayment::Count),
      json::field("amountKurus", &SalesPayment::AmountKurus));
}

// Totals and OpenChecks are nested structs and the lists hold structs, so their JSON form comes
// from the overloads above.
constexpr auto FieldTable(json::Of<SalesReport>) {
  return json::table(
      json::field("from", &SalesReport::From),
      json::field("to", &SalesReport::To),
      json::field("totals", &SalesReport::Totals),
      json::field("openChecks", &SalesReport::OpenChecks),
      json::field("products", &SalesReport::Products),
      json::field("categories", &SalesReport::Categories),
      json::field("hours", &SalesReport::Hours),
      json::field("waiters", &SalesReport::Waiters),
      json::field("adjustments", &SalesReport::Adjustments),
      json::field("adjustmentsTruncated", &SalesReport::AdjustmentsTruncated),
      json::field("payments", &SalesReport::Payments));
}

constexpr auto FieldTable(json::Of<TopProduct>) {
  return json::table(
      json::field("productId", &TopProduct::ProductID),
      json::field("quantity", &TopProduct::Quantity));
}

constexpr auto FieldTable(json::Of<TopProducts>) {
  return json::table(
      json::field("businessDate", &TopProducts::BusinessDate),
      json::field("items", &TopProducts::Items));
}

}  // namespace hub::domain

// These lines use full names because they stand outside the namespace, and they match the
// HUB_JSON_INSTANTIATE lines in reports.cpp type for type; keep both lists in step when adding or
// removing a type.
HUB_JSON_EXTERN(hub::domain::SalesTotals);
HUB_JSON_EXTERN(hub::domain::SalesOpenChecks);
HUB_JSON_EXTERN(hub::domain::SalesProduct);
HUB_JSON_EXTERN(hub::domain::SalesCategory);
HUB_JSON_EXTERN(hub::domain::SalesHour);
HUB_JSON_EXTERN(hub::domain::SalesWaiter);
HUB_JSON_EXTERN(hub::domain::SalesAdjustment);
HUB_JSON_EXTERN(hub::domain::SalesPayment);
HUB_JSON_EXTERN(hub::domain::SalesReport);
HUB_JSON_EXTERN(hub::domain::TopProduct);
HUB_JSON_EXTERN(hub::domain::TopProducts);
