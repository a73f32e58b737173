#pragma once
// Stock levels, the stock-movement log and sold-out marks. Quantities are thousandths of the item's unit
// (`…Milli`): 1500 is one and a half units.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace hub::domain {

inline constexpr std::string_view kStockIn = "IN";
inline constexpr std::string_view kStockOut = "OUT";
inline constexpr std::string_view kStockWaste = "WASTE";
inline constexpr std::string_view kStockCount = "COUNT";
inline constexpr std::string_view kStockConsumption = "CONSUMPTION";

// The user of the sold-out marks the hub sets or clears by itself.
inline constexpr std::string_view kSoldOutByHub = "hub";

struct StockLevel {
  std::string StockItemID;
  int64_t LevelMilli = 0;  // may be negative
  // When tracking started (the first IN or COUNT movement); an item without it gets no automatic sold-out marks.
  std::optional<std::string> StartedAt;
  std::optional<std::string> LastCountAt;
  std::optional<std::string> LastMovementAt;
  int64_t HubEpoch = 0;
  int64_t Version = 0;
  std::string UpdatedAt;

  bool Started() const { return StartedAt.has_value(); }
  // A copy with its own instants; what it holds is plain values, so a copy shares nothing.
  StockLevel Clone() const { return *this; }
  bool operator==(const StockLevel&) const = default;
};

struct StockMovement {
  std::string ID;  // the terminal's movementId, or made by the hub for a consumption
  std::string StockItemID;
  std::string Kind;             // kStock…
  int64_t QuantityMilli = 0;    // for COUNT the counted level, which becomes the new level
  int64_t DeltaMilli = 0;       // signed change of the level
  int64_t LevelAfterMilli = 0;
  std::optional<int64_t> UnitCostKurus;  // IN, when given
  std::optional<std::string> Note;
  std::optional<std::string> CheckID;        // consumption: the check whose lines consumed it
  std::optional<std::string> ConsumptionID;  // consumption: the consumptionId of its STOCK_CONSUMED operation
  std::string At;
  std::string ByUserID;  // who recorded it, or whose command consumed it

  bool operator==(const StockMovement&) const = default;
};

// The sold-out mark of one product.
struct SoldOut {
  std::string ProductID;
  bool SoldOut = false;
  std::string At;        // the last change
  std::string ByUserID;  // who set or cleared it; kSoldOutByHub for the hub's own marks

  // Marked sold out by the hub itself; a person's mark, and any cleared mark, is never automatic.
  bool IsAutomatic() const { return SoldOut && ByUserID == kSoldOutByHub; }
  bool operator==(const struct SoldOut&) const = default;
};

// The parameters of the engine's stock-movement list. In memory only.
struct StockMovementQuery {
  std::string StockItemID;  // empty: every item
  int64_t Limit = 0;        // the engine applies its default and maximum

  bool operator==(const StockMovementQuery&) const = default;
};

// ---- JSON form ----

constexpr auto FieldTable(json::Of<StockLevel>) {
  return json::table(
      json::field("stockItemId", &StockLevel::StockItemID),
      json::field("levelMilli", &StockLevel::LevelMilli),
      json::field("startedAt", &StockLevel::StartedAt),
      json::field("lastCountAt", &StockLevel::LastCountAt),
      json::field("lastMovementAt", &StockLevel::LastMovementAt),
      json::field("hubEpoch", &StockLevel::HubEpoch),
      json::field("version", &StockLevel::Version),
      json::field("updatedAt", &StockLevel::UpdatedAt));
}

constexpr auto FieldTable(json::Of<StockMovement>) {
  return json::table(
      json::field("id", &StockMovement::ID),
      json::field("stockItemId", &StockMovement::StockItemID),
      json::field("kind", &StockMovement::Kind),
      json::field("quantityMilli", &StockMovement::QuantityMilli),
      json::field("deltaMilli", &StockMovement::DeltaMilli),
      json::field("levelAfterMilli", &StockMovement::LevelAfterMilli),
      json::field("unitCostKurus", &StockMovement::UnitCostKurus),
      json::field("note", &StockMovement::Note),
      json::field("checkId", &StockMovement::CheckID),
      json::field("consumptionId", &StockMovement::ConsumptionID),
      json::field("at", &StockMovement::At),
      json::field("byUserId", &StockMovement::ByUserID));
}

constexpr auto FieldTable(json::Of<SoldOut>) {
  return json::table(
      json::field("productId", &SoldOut::ProductID),
      json::field("soldOut", &SoldOut::SoldOut),
      json::field("at", &SoldOut::At),
      json::field("byUserId", &SoldOut::ByUserID));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::StockLevel);
HUB_JSON_EXTERN(hub::domain::StockMovement);
HUB_JSON_EXTERN(hub::domain::SoldOut);
