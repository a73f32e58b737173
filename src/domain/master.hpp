#pragma once
// Master data: what the restaurant's cloud account sends and the hub never changes itself — the restaurant,
// its configuration (floor plan, stations, printers, options, product and category settings, settings, stock
// items, recipes), the menu products and the staff.
//
// These documents are read leniently: keys the records lack are ignored, a value of the wrong kind fails
// the whole document. A few members have tolerant readers of their own: `Settings` is read over the
// defaults, `Printer` over the printer defaults, and the discount presets and quick products drop what they
// cannot use instead of failing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/opt_null.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// Printer connection kinds.
inline constexpr std::string_view kConnectionNetwork = "NETWORK";
inline constexpr std::string_view kConnectionWindows = "WINDOWS";
// The raw-printing port a network printer uses when the document names none.
inline constexpr int64_t kDefaultNetworkPrinterPort = 9100;

// Staff member status.
inline constexpr std::string_view kStaffActive = "ACTIVE";
inline constexpr std::string_view kStaffErased = "ERASED";

// Discount preset kinds.
inline constexpr std::string_view kPresetPercent = "PERCENT";
inline constexpr std::string_view kPresetAmount = "AMOUNT";

// At most this many discount presets and quick products are kept; the rest are ignored.
inline constexpr std::size_t kMaxDiscountPresets = 12;
inline constexpr std::size_t kMaxQuickProducts = 12;

struct RestaurantInfo {
  std::string ID;
  std::string Name;
  std::string CenterID;
  std::string Status;
  bool operator==(const RestaurantInfo&) const = default;
};

struct Area {
  std::string ID;
  std::string Name;
  int64_t SortOrder = 0;
  bool Active = false;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  bool operator==(const Area&) const = default;
};

struct Table {
  std::string ID;
  std::string AreaID;
  std::string Name;
  int64_t Seats = 0;
  std::string Shape;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  int64_t Rotation = 0;
  bool Active = false;
  bool operator==(const Table&) const = default;
};

struct FloorItem {
  std::string ID;
  std::string AreaID;
  std::string Kind;
  std::optional<std::string> Label;
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  int64_t Rotation = 0;
  bool operator==(const FloorItem&) const = default;
};

struct Station {
  std::string ID;
  std::string Name;
  int64_t SortOrder = 0;
  bool Active = false;
  std::optional<std::string> PrinterID;
  bool operator==(const Station&) const = default;
};

struct PrinterConnection {
  std::string Kind;
  std::string Host;
  int64_t Port = 0;
  std::string PrinterName;
  bool operator==(const PrinterConnection&) const = default;
};

// The member initialisers are the values a printer has when its document leaves them out.
struct Printer {
  std::string ID;
  std::string Name;
  PrinterConnection Connection;
  int64_t PaperWidthMm = 0;
  std::string Encoding;
  int64_t CodePageCommand = 13;
  bool Cut = true;
  int64_t Copies = 1;
  bool CashDrawer = false;
  bool Active = false;
  bool operator==(const Printer&) const = default;
};

struct Option {
  std::string ID;
  std::string Name;
  int64_t PriceDeltaKurus = 0;
  bool Active = false;
  bool operator==(const Option&) const = default;
};

struct OptionGroup {
  std::string ID;
  std::string Name;
  int64_t MinSelect = 0;
  int64_t MaxSelect = 0;
  std::vector<Option> Options;
  bool operator==(const OptionGroup&) const = default;
};

struct ProductSetting {
  std::string ProductID;
  // A text names the product's station, null sends it to no station, absent lets the category decide.
  json::OptNull StationID;
  std::optional<int64_t> VatRatePercent;
  std::optional<std::vector<std::string>> OptionGroupIDs;
  std::optional<bool> PosHidden;
  std::optional<int64_t> SortOrder;
  bool operator==(const ProductSetting&) const = default;
};

struct CategorySetting {
  std::string Category;
  std::optional<std::string> StationID;
  int64_t SortOrder = 0;
  bool operator==(const CategorySetting&) const = default;
};

struct StockItem {
  std::string ID;
  std::string Name;
  std::string Unit;
  std::optional<int64_t> CriticalLevelMilli;
  bool AutoSoldOut = false;
  bool Active = false;
  int64_t SortOrder = 0;
  bool operator==(const StockItem&) const = default;
};

struct RecipeComponent {
  std::string StockItemID;
  int64_t QuantityMilli = 0;  // thousandths of the item's unit per unit of the product
  bool operator==(const RecipeComponent&) const = default;
};

struct Recipe {
  std::string ProductID;
  std::vector<RecipeComponent> Components;
  bool operator==(const Recipe&) const = default;
};

// A preset's percent is whole percent (1 to 100); discounts on checks are in hundredths of a percent.
struct DiscountPreset {
  std::string ID;
  std::string Name;
  std::string Kind;
  int64_t Value = 0;
  bool operator==(const DiscountPreset&) const = default;
};

// Discount presets as the terminals may use them: read without ever failing, unusable entries dropped,
// at most kMaxDiscountPresets kept.
struct DiscountPresetList : std::vector<DiscountPreset> {
  using std::vector<DiscountPreset>::vector;
};

// Product ids for the quick buttons: read without ever failing, non-texts and empty texts dropped,
// at most kMaxQuickProducts kept.
struct QuickProductList : std::vector<std::string> {
  using std::vector<std::string>::vector;
};

// The restaurant's settings. A value-initialised Settings is all zero, which is what a configuration
// without a settings object holds; DefaultSettings() gives the defaults.
struct Settings {
  int64_t DefaultVatRatePercent = 0;
  int64_t BusinessDayStartHour = 0;
  std::optional<std::string> DefaultStationID;
  std::optional<std::string> ReceiptPrinterID;
  std::string ReceiptHeader;
  std::string ReceiptFooter;
  std::vector<std::string> PaymentMethods;
  std::vector<std::string> MealVoucherBrands;
  std::vector<std::string> VoidReasons;
  std::vector<std::string> DiscountReasons;
  std::vector<std::string> ComplimentaryReasons;
  int64_t KitchenYellowAfterMinutes = 0;
  int64_t KitchenRedAfterMinutes = 0;
  bool WaiterSeesAllTables = false;
  bool WaitersCanTakePayment = false;
  bool CashiersCanDiscount = false;
  bool RequireGuestCount = false;
  bool PrintBillOnRequest = false;
  DiscountPresetList DiscountPresets;
  QuickProductList QuickProductIDs;
  // Makes every list present (in place).
  void Normalize();
  bool operator==(const Settings&) const = default;
};

// A fresh Settings holding the defaults; every call returns its own lists.
[[nodiscard]] Settings DefaultSettings();

struct RestaurantConfig {
  std::string RestaurantID;
  std::string CenterID;
  int64_t Revision = 0;
  std::vector<Area> Areas;
  std::vector<Table> Tables;
  std::vector<FloorItem> FloorItems;
  std::vector<Station> Stations;
  std::vector<Printer> Printers;
  std::vector<OptionGroup> OptionGroups;
  std::vector<ProductSetting> ProductSettings;
  std::vector<CategorySetting> CategorySettings;
  domain::Settings Settings;  // qualified: the member takes the type's name
  std::string UpdatedAt;
  std::string UpdatedByUserID;
  std::vector<StockItem> StockItems;
  std::vector<Recipe> Recipes;
  json::RawJSON MobileLayout;  // handset screen layout, passed through unread
  // Makes every list present (in place).
  void Normalize();
  bool operator==(const RestaurantConfig&) const = default;
};

struct MenuProduct {
  std::string ID;
  std::string Name;
  std::string Category;
  int64_t PriceKurus = 0;  // including VAT
  bool Active = false;
  std::optional<std::string> Description;
  bool operator==(const MenuProduct&) const = default;
};

struct StaffMember {
  std::string UserID;
  std::string FullName;
  std::string RestaurantStaffRole;
  std::vector<std::string> KitchenStationIDs;
  std::string Status;
  std::string UpdatedAt;
  bool operator==(const StaffMember&) const = default;
};

struct MasterData {
  std::string MasterVersion;
  RestaurantInfo Restaurant;
  RestaurantConfig Config;
  std::vector<MenuProduct> Products;
  std::vector<StaffMember> Staff;
  // Makes every list present (in place).
  void Normalize();
  bool operator==(const MasterData&) const = default;
};

// ---------------------------------------------------------------------------------------------------------------
// JSON forms

constexpr auto FieldTable(json::Of<RestaurantInfo>) {
  return json::table(
      json::field("id", &RestaurantInfo::ID),
      json::field("name", &RestaurantInfo::Name),
      json::field("centerId", &RestaurantInfo::CenterID),
      json::field("status", &RestaurantInfo::Status));
}

constexpr auto FieldTable(json::Of<Area>) {
  return json::table(
      json::field("id", &Area::ID),
      json::field("name", &Area::Name),
      json::field("sortOrder", &Area::SortOrder),
      json::field("active", &Area::Active),
      json::field("width", &Area::Width, json::OmitEmpty),
      json::field("height", &Area::Height, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<Table>) {
  return json::table(
      json::field("id", &Table::ID),
      json::field("areaId", &Table::AreaID),
      json::field("name", &Table::Name),
      json::field("seats", &Table::Seats),
      json::field("shape", &Table::Shape),
      json::field("x", &Table::X),
      json::field("y", &Table::Y),
      json::field("w", &Table::W),
      json::field("h", &Table::H),
      json::field("rotation", &Table::Rotation),
      json::field("active", &Table::Active));
}

constexpr auto FieldTable(json::Of<FloorItem>) {
  return json::table(
      json::field("id", &FloorItem::ID),
      json::field("areaId", &FloorItem::AreaID),
      json::field("kind", &FloorItem::Kind),
      json::field("label", &FloorItem::Label, json::OmitEmpty),
      json::field("x", &FloorItem::X),
      json::field("y", &FloorItem::Y),
      json::field("w", &FloorItem::W),
      json::field("h", &FloorItem::H),
      json::field("rotation", &FloorItem::Rotation));
}

constexpr auto FieldTable(json::Of<Station>) {
  return json::table(
      json::field("id", &Station::ID),
      json::field("name", &Station::Name),
      json::field("sortOrder", &Station::SortOrder),
      json::field("active", &Station::Active),
      json::field("printerId", &Station::PrinterID));
}

constexpr auto FieldTable(json::Of<PrinterConnection>) {
  return json::table(
      json::field("kind", &PrinterConnection::Kind),
      json::field("host", &PrinterConnection::Host, json::OmitEmpty),
      json::field("port", &PrinterConnection::Port, json::OmitEmpty),
      json::field("printerName", &PrinterConnection::PrinterName, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<Printer>) {
  return json::table(
      json::field("id", &Printer::ID),
      json::field("name", &Printer::Name),
      json::field("connection", &Printer::Connection),
      json::field("paperWidthMm", &Printer::PaperWidthMm),
      json::field("encoding", &Printer::Encoding),
      json::field("codePageCommand", &Printer::CodePageCommand),
      json::field("cut", &Printer::Cut),
      json::field("copies", &Printer::Copies),
      json::field("cashDrawer", &Printer::CashDrawer),
      json::field("active", &Printer::Active));
}

constexpr auto FieldTable(json::Of<Option>) {
  return json::table(
      json::field("id", &Option::ID),
      json::field("name", &Option::Name),
      json::field("priceDeltaKurus", &Option::PriceDeltaKurus),
      json::field("active", &Option::Active));
}

constexpr auto FieldTable(json::Of<OptionGroup>) {
  return json::table(
      json::field("id", &OptionGroup::ID),
      json::field("name", &OptionGroup::Name),
      json::field("minSelect", &OptionGroup::MinSelect),
      json::field("maxSelect", &OptionGroup::MaxSelect),
      json::field("options", &OptionGroup::Options));
}

constexpr auto FieldTable(json::Of<ProductSetting>) {
  return json::table(
      json::field("productId", &ProductSetting::ProductID),
      json::field("stationId", &ProductSetting::StationID, json::OmitEmpty),
      json::field("vatRatePercent", &ProductSetting::VatRatePercent, json::OmitEmpty),
      json::field("optionGroupIds", &ProductSetting::OptionGroupIDs, json::OmitEmpty),
      json::field("posHidden", &ProductSetting::PosHidden, json::OmitEmpty),
      json::field("sortOrder", &ProductSetting::SortOrder, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<CategorySetting>) {
  return json::table(
      json::field("category", &CategorySetting::Category),
      json::field("stationId", &CategorySetting::StationID),
      json::field("sortOrder", &CategorySetting::SortOrder));
}

constexpr auto FieldTable(json::Of<StockItem>) {
  return json::table(
      json::field("id", &StockItem::ID),
      json::field("name", &StockItem::Name),
      json::field("unit", &StockItem::Unit),
      json::field("criticalLevelMilli", &StockItem::CriticalLevelMilli, json::OmitEmpty),
      json::field("autoSoldOut", &StockItem::AutoSoldOut),
      json::field("active", &StockItem::Active),
      json::field("sortOrder", &StockItem::SortOrder));
}

constexpr auto FieldTable(json::Of<RecipeComponent>) {
  return json::table(
      json::field("stockItemId", &RecipeComponent::StockItemID),
      json::field("quantityMilli", &RecipeComponent::QuantityMilli));
}

constexpr auto FieldTable(json::Of<Recipe>) {
  return json::table(
      json::field("productId", &Recipe::ProductID),
      json::field("components", &Recipe::Components));
}

constexpr auto FieldTable(json::Of<DiscountPreset>) {
  return json::table(
      json::field("id", &DiscountPreset::ID),
      json::field("name", &DiscountPreset::Name),
      json::field("kind", &DiscountPreset::Kind),
      json::field("value", &DiscountPreset::Value));
}

constexpr auto FieldTable(json::Of<Settings>) {
  return json::table(
      json::field("defaultVatRatePercent", &Settings::DefaultVatRatePercent),
      json::field("businessDayStartHour", &Settings::BusinessDayStartHour),
      json::field("defaultStationId", &Settings::DefaultStationID),
      json::field("receiptPrinterId", &Settings::ReceiptPrinterID),
      json::field("receiptHeader", &Settings::ReceiptHeader),
      json::field("receiptFooter", &Settings::ReceiptFooter),
      json::field("paymentMethods", &Settings::PaymentMethods),
      json::field("mealVoucherBrands", &Settings::MealVoucherBrands),
      json::field("voidReasons", &Settings::VoidReasons),
      json::field("discountReasons", &Settings::DiscountReasons),
      json::field("complimentaryReasons", &Settings::ComplimentaryReasons),
      json::field("kitchenYellowAfterMinutes", &Settings::KitchenYellowAfterMinutes),
      json::field("kitchenRedAfterMinutes", &Settings::KitchenRedAfterMinutes),
      json::field("waiterSeesAllTables", &Settings::WaiterSeesAllTables),
      json::field("waitersCanTakePayment", &Settings::WaitersCanTakePayment),
      json::field("cashiersCanDiscount", &Settings::CashiersCanDiscount),
      json::field("requireGuestCount", &Settings::RequireGuestCount),
      json::field("printBillOnRequest", &Settings::PrintBillOnRequest),
      json::field("discountPresets", &Settings::DiscountPresets, json::OmitEmpty),
      json::field("quickProductIds", &Settings::QuickProductIDs, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<RestaurantConfig>) {
  return json::table(
      json::field("restaurantId", &RestaurantConfig::RestaurantID),
      json::field("centerId", &RestaurantConfig::CenterID),
      json::field("revision", &RestaurantConfig::Revision),
      json::field("areas", &RestaurantConfig::Areas),
      json::field("tables", &RestaurantConfig::Tables),
      json::field("floorItems", &RestaurantConfig::FloorItems),
      json::field("stations", &RestaurantConfig::Stations),
      json::field("printers", &RestaurantConfig::Printers),
      json::field("optionGroups", &RestaurantConfig::OptionGroups),
      json::field("productSettings", &RestaurantConfig::ProductSettings),
      json::field("categorySettings", &RestaurantConfig::CategorySettings),
      json::field("settings", &RestaurantConfig::Settings),
      json::field("updatedAt", &RestaurantConfig::UpdatedAt),
      json::field("updatedByUserId", &RestaurantConfig::UpdatedByUserID),
      json::field("stockItems", &RestaurantConfig::StockItems),
      json::field("recipes", &RestaurantConfig::Recipes),
      json::field("mobileLayout", &RestaurantConfig::MobileLayout, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<MenuProduct>) {
  return json::table(
      json::field("id", &MenuProduct::ID),
      json::field("name", &MenuProduct::Name),
      json::field("category", &MenuProduct::Category),
      json::field("priceKurus", &MenuProduct::PriceKurus),
      json::field("active", &MenuProduct::Active),
      json::field("description", &MenuProduct::Description, json::OmitEmpty));
}

constexpr auto FieldTable(json::Of<StaffMember>) {
  return json::table(
      json::field("userId", &StaffMember::UserID),
      json::field("fullName", &StaffMember::FullName),
      json::field("restaurantStaffRole", &StaffMember::RestaurantStaffRole),
      json::field("kitchenStationIds", &StaffMember::KitchenStationIDs),
      json::field("status", &StaffMember::Status),
      json::field("updatedAt", &StaffMember::UpdatedAt));
}

constexpr auto FieldTable(json::Of<MasterData>) {
  return json::table(
      json::field("masterVersion", &MasterData::MasterVersion),
      json::field("restaurant", &MasterData::Restaurant),
      json::field("config", &MasterData::Config),
      json::field("products", &MasterData::Products),
      json::field("staff", &MasterData::Staff));
}

}  // namespace hub::domain

// The tolerant readers. Each writes the plain form of its table or list.
namespace hub::json {

// Read over DefaultSettings(): a present key replaces the default wholly (a list included), an absent key keeps
// it, null for one of the five text lists empties it, and null for the whole value gives the defaults.
template <>
struct Codec<domain::Settings> {
  static void Write(std::string& out, const domain::Settings& v);
  static void Read(Reader& r, domain::Settings& v);
};

// Read over the printer defaults (code page 13, cut, one copy); a network connection without a port gets 9100.
template <>
struct Codec<domain::Printer> {
  static void Write(std::string& out, const domain::Printer& v);
  static void Read(Reader& r, domain::Printer& v);
};

// Never fails: anything but an array gives an empty list; unusable presets are dropped.
template <>
struct Codec<domain::DiscountPresetList> {
  static void Write(std::string& out, const domain::DiscountPresetList& v);
  static void Read(Reader& r, domain::DiscountPresetList& v);
  static bool IsEmpty(const domain::DiscountPresetList& v) { return v.empty(); }
};

// Never fails: anything but an array gives an empty list; elements other than non-empty texts are dropped.
template <>
struct Codec<domain::QuickProductList> {
  static void Write(std::string& out, const domain::QuickProductList& v);
  static void Read(Reader& r, domain::QuickProductList& v);
  static bool IsEmpty(const domain::QuickProductList& v) { return v.empty(); }
};

}  // namespace hub::json

HUB_JSON_EXTERN(hub::domain::RestaurantInfo);
HUB_JSON_EXTERN(hub::domain::Area);
HUB_JSON_EXTERN(hub::domain::Table);
HUB_JSON_EXTERN(hub::domain::FloorItem);
HUB_JSON_EXTERN(hub::domain::Station);
HUB_JSON_EXTERN(hub::domain::PrinterConnection);
HUB_JSON_EXTERN(hub::domain::Printer);
HUB_JSON_EXTERN(hub::domain::Option);
HUB_JSON_EXTERN(hub::domain::OptionGroup);
HUB_JSON_EXTERN(hub::domain::ProductSetting);
HUB_JSON_EXTERN(hub::domain::CategorySetting);
HUB_JSON_EXTERN(hub::domain::StockItem);
HUB_JSON_EXTERN(hub::domain::RecipeComponent);
HUB_JSON_EXTERN(hub::domain::Recipe);
HUB_JSON_EXTERN(hub::domain::DiscountPreset);
HUB_JSON_EXTERN(hub::domain::Settings);
HUB_JSON_EXTERN(hub::domain::RestaurantConfig);
HUB_JSON_EXTERN(hub::domain::MenuProduct);
HUB_JSON_EXTERN(hub::domain::StaffMember);
HUB_JSON_EXTERN(hub::domain::MasterData);
