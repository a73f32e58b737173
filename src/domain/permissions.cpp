/*
 * Decides what an actor may do. A fixed table gives each known role its base permissions, and
 * PermissionsOf copies that entry and adds the extras switched on by the restaurant's settings,
 * which PermissionOptionsOf extracts. MeOf puts an actor's identity and permissions into the HubMe
 * record, using SortedPermissions for a stable order.
 */
#include "domain/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>

#include "domain/master.hpp"

namespace hub::domain {

namespace {

// Built once on first use and only read afterwards, so any task may read it without a lock.
const std::map<std::string_view, PermissionSet, std::less<>>& roleTable() {
  static const std::map<std::string_view, PermissionSet, std::less<>> table = [] {
    // Starts from the whole catalogue and leaves out the exceptions, so a permission newly added
    // to the catalogue goes to owners and managers by itself. Roles built with the other helper
    // get it only when it is listed for them.
    auto all = [](std::initializer_list<std::string_view> except) {
      PermissionSet s;
      for (auto p : kPermissionCatalogue) {
        if (std::find(except.begin(), except.end(), p) == except.end()) s.emplace(p);
      }
      return s;
    };
    auto of = [](std::initializer_list<std::string_view> perms) {
      PermissionSet s;
      for (auto p : perms) s.emplace(p);
      return s;
    };
    return std::map<std::string_view, PermissionSet, std::less<>>{
        {kRoleOwner, all({})},
        {kRoleManager, all({kPermSettings})},
        {kRoleCashier, of({kPermDeliveryOrders, kPermCourierCall, kPermCustomers, kPermMessages, kPermPOSView,
                           kPermPOSOrderEntry, kPermPOSPayment, kPermCashShift, kPermProductSoldOut})},
        {kRoleWaiter, of({kPermPOSView, kPermPOSOrderEntry})},
        {kRoleKitchen, of({kPermKitchenDisplay, kPermProductSoldOut})},
        {kRoleDeliveryDesk, of({kPermDeliveryOrders, kPermCourierCall, kPermCustomers, kPermMessages,
                                kPermMarketplace})},
        {kRoleViewer, of({kPermPOSView, kPermReportsView, kPermFinanceView})},
    };
  }();
  return table;
}

}  // namespace

PermissionOptions PermissionOptionsOf(const Settings& settings) {
  return PermissionOptions{.WaitersCanTakePayment = settings.WaitersCanTakePayment,
                           .CashiersCanDiscount = settings.CashiersCanDiscount};
}

// Works on a copy, so the extras never reach the shared table. An unknown role has no entry and
// ends with an empty set. Options only add: a waiter with WaitersCanTakePayment has the two base
// permissions plus kPermPOSPayment.
PermissionSet PermissionsOf(std::string_view role, const PermissionOptions& options) {
  PermissionSet perms;
  const auto& table = roleTable();
  if (auto it = table.find(role); it != table.end()) perms = it->second;
  if (role == kRoleWaiter && options.WaitersCanTakePayment) perms.emplace(kPermPOSPayment);
  if (role == kRoleCashier && options.CashiersCanDiscount) perms.emplace(kPermPOSDiscount);
  return perms;
}

// Walks the catalogue rather than the set, so the result follows catalogue order, and an entry
// unknown to the catalogue is dropped.
std::vector<Permission> SortedPermissions(const PermissionSet& set) {
  std::vector<Permission> out;
  for (auto p : kPermissionCatalogue) {
    if (set.find(p) != set.end()) out.emplace_back(p);
  }
  return out;
}

// An empty list of permissions gives false.
bool Actor::HasAny(std::span<const std::string_view> permissions) const {
  return std::any_of(permissions.begin(), permissions.end(), [&](std::string_view p) { return Has(p); });
}

// An actor without stations matches none; an empty list does not stand for all stations.
bool Actor::HasStation(std::string_view stationID) const {
  return std::find(StationIDs.begin(), StationIDs.end(), stationID) != StationIDs.end();
}

HubMe MeOf(const Actor& actor) {
  // The values are matched by position, so this list must follow the order of the members of
  // HubMe.
  return HubMe{actor.UserID, actor.FullName, actor.Role, actor.StationIDs, SortedPermissions(actor.Perms),
               actor.DeviceID};
}

}  // namespace hub::domain

HUB_JSON_INSTANTIATE(hub::domain::HubMe);
