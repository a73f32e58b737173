#pragma once
// Who may do what: the permission catalogue, the grants of each staff role, and the actor behind a request.

#include <array>
#include <concepts>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"

namespace hub::domain {

struct Settings;

using Permission = std::string;
using StaffRole = std::string;
// What an actor holds. Any text may be a member; only catalogue permissions are ever listed.
using PermissionSet = std::set<Permission, std::less<>>;

inline constexpr std::string_view kPermStaffManage = "STAFF_MANAGE";
inline constexpr std::string_view kPermSettings = "SETTINGS";
inline constexpr std::string_view kPermPOSSettings = "POS_SETTINGS";
inline constexpr std::string_view kPermHubManage = "HUB_MANAGE";
inline constexpr std::string_view kPermMenuEdit = "MENU_EDIT";
inline constexpr std::string_view kPermMarketplace = "MARKETPLACE";
inline constexpr std::string_view kPermDeliveryOrders = "DELIVERY_ORDERS";
inline constexpr std::string_view kPermCourierCall = "COURIER_CALL";
inline constexpr std::string_view kPermCustomers = "CUSTOMERS";
inline constexpr std::string_view kPermMessages = "MESSAGES";
inline constexpr std::string_view kPermFinanceView = "FINANCE_VIEW";
inline constexpr std::string_view kPermReportsView = "REPORTS_VIEW";
inline constexpr std::string_view kPermPOSView = "POS_VIEW";
inline constexpr std::string_view kPermPOSOrderEntry = "POS_ORDER_ENTRY";
inline constexpr std::string_view kPermPOSPayment = "POS_PAYMENT";
inline constexpr std::string_view kPermPOSDiscount = "POS_DISCOUNT";
inline constexpr std::string_view kPermPOSVoid = "POS_VOID";
inline constexpr std::string_view kPermCashShift = "CASH_SHIFT";
inline constexpr std::string_view kPermDayEnd = "DAY_END";
inline constexpr std::string_view kPermKitchenDisplay = "KITCHEN_DISPLAY";
inline constexpr std::string_view kPermProductSoldOut = "PRODUCT_SOLD_OUT";
inline constexpr std::string_view kPermStockManage = "STOCK_MANAGE";

// Every permission, in the order in which permission lists are written everywhere.
inline constexpr std::array<std::string_view, 22> kPermissionCatalogue = {
    kPermStaffManage,   kPermSettings,      kPermPOSSettings,   kPermHubManage,       kPermMenuEdit,
    kPermMarketplace,   kPermDeliveryOrders, kPermCourierCall,  kPermCustomers,       kPermMessages,
    kPermFinanceView,   kPermReportsView,   kPermPOSView,       kPermPOSOrderEntry,   kPermPOSPayment,
    kPermPOSDiscount,   kPermPOSVoid,       kPermCashShift,     kPermDayEnd,          kPermKitchenDisplay,
    kPermProductSoldOut, kPermStockManage};

inline constexpr std::string_view kRoleOwner = "OWNER";
inline constexpr std::string_view kRoleManager = "MANAGER";
inline constexpr std::string_view kRoleCashier = "CASHIER";
inline constexpr std::string_view kRoleWaiter = "WAITER";
inline constexpr std::string_view kRoleKitchen = "KITCHEN";
inline constexpr std::string_view kRoleDeliveryDesk = "DELIVERY_DESK";
inline constexpr std::string_view kRoleViewer = "VIEWER";

// The two restaurant settings that widen what a role grants.
struct PermissionOptions {
  bool WaitersCanTakePayment = false;
  bool CashiersCanDiscount = false;
};

// The permission options of the restaurant's settings.
PermissionOptions PermissionOptionsOf(const Settings& settings);

// A fresh set of what the role grants (nothing for a role outside the table; roles match exactly, letter case
// included), plus "POS_PAYMENT" for a waiter when waiters may take payment and "POS_DISCOUNT" for a cashier
// when cashiers may discount. The set is the caller's to change.
PermissionSet PermissionsOf(std::string_view role, const PermissionOptions& options);

// The catalogue members of the set, in catalogue order.
std::vector<Permission> SortedPermissions(const PermissionSet& set);

// The authenticated staff member behind a request, on a paired device. Never serialised.
struct Actor {
  std::string UserID;
  std::string FullName;
  std::string DeviceID;
  StaffRole Role;
  std::vector<std::string> StationIDs;  // the member's kitchen stations
  PermissionSet Perms;

  bool Has(std::string_view permission) const { return Perms.find(permission) != Perms.end(); }
  // True when the set holds at least one of the permissions (false for none).
  bool HasAny(std::span<const std::string_view> permissions) const;
  template <class... P>
    requires(std::convertible_to<const P&, std::string_view> && ...)
  bool HasAny(const P&... permissions) const {
    return (Has(permissions) || ...);
  }
  bool HasStation(std::string_view stationID) const;
  // A kitchen screen: it shows tickets but not the till.
  bool IsKitchenOnly() const { return Has(kPermKitchenDisplay) && !Has(kPermPOSView); }
};

// The actor as terminals see it.
struct HubMe {
  std::string UserID;
  std::string FullName;
  std::string RestaurantStaffRole;
  std::vector<std::string> KitchenStationIDs;
  std::vector<Permission> Permissions;  // catalogue order
  std::string DeviceID;
};

HubMe MeOf(const Actor& actor);

// ---- JSON form ----

constexpr auto FieldTable(json::Of<HubMe>) {
  return json::table(
      json::field("userId", &HubMe::UserID),
      json::field("fullName", &HubMe::FullName),
      json::field("restaurantStaffRole", &HubMe::RestaurantStaffRole),
      json::field("kitchenStationIds", &HubMe::KitchenStationIDs),
      json::field("permissions", &HubMe::Permissions),
      json::field("deviceId", &HubMe::DeviceID));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::HubMe);
