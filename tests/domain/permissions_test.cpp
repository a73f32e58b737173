/*
 * Checks which permissions each staff role receives and the order in which they are listed. Role
 * text and options go through PermissionsOf to give a set, SortedPermissions puts that set in
 * catalogue order, and join flattens it to text that is compared with spelled-out literals. The
 * later tests carry such sets into Actor, for its yes/no questions, and into MeOf, for the record
 * built from an actor. The tests share only constant strings, so they can run in any order.
 */
#include "domain/permissions.hpp"

#include "domain/master.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace hub::domain {
namespace {

// The comma depends on whether anything has been written yet, so {"A", "B"} gives "A,B" and an
// empty list gives "".
std::string join(const std::vector<Permission>& perms) {
  std::string out;
  for (const auto& p : perms) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The order matters as much as the names: SortedPermissions follows it, so moving one entry here
// changes the expected lists below as well.
TEST(PermissionCatalogue, ListsTheTwentyTwoPermissionsInTheirOrder) {
  std::vector<Permission> all(kPermissionCatalogue.begin(), kPermissionCatalogue.end());
  EXPECT_EQ(join(all),
            "STAFF_MANAGE,SETTINGS,POS_SETTINGS,HUB_MANAGE,MENU_EDIT,MARKETPLACE,DELIVERY_ORDERS,COURIER_CALL,"
            "CUSTOMERS,MESSAGES,FINANCE_VIEW,REPORTS_VIEW,POS_VIEW,POS_ORDER_ENTRY,POS_PAYMENT,POS_DISCOUNT,"
            "POS_VOID,CASH_SHIFT,DAY_END,KITCHEN_DISPLAY,PRODUCT_SOLD_OUT,STOCK_MANAGE");
}

// Spelled out instead of built from kPermissionCatalogue, so an accidental edit of the catalogue
// cannot change the expectation along with it.
const std::string kAll =
    "STAFF_MANAGE,SETTINGS,POS_SETTINGS,HUB_MANAGE,MENU_EDIT,MARKETPLACE,DELIVERY_ORDERS,COURIER_CALL,"
    "CUSTOMERS,MESSAGES,FINANCE_VIEW,REPORTS_VIEW,POS_VIEW,POS_ORDER_ENTRY,POS_PAYMENT,POS_DISCOUNT,"
    "POS_VOID,CASH_SHIFT,DAY_END,KITCHEN_DISPLAY,PRODUCT_SOLD_OUT,STOCK_MANAGE";
// The same list without SETTINGS, 21 names in all; POS_SETTINGS is a separate permission and
// stays.
const std::string kAllButSettings =
    "STAFF_MANAGE,POS_SETTINGS,HUB_MANAGE,MENU_EDIT,MARKETPLACE,DELIVERY_ORDERS,COURIER_CALL,"
    "CUSTOMERS,MESSAGES,FINANCE_VIEW,REPORTS_VIEW,POS_VIEW,POS_ORDER_ENTRY,POS_PAYMENT,POS_DISCOUNT,"
    "POS_VOID,CASH_SHIFT,DAY_END,KITCHEN_DISPLAY,PRODUCT_SOLD_OUT,STOCK_MANAGE";

TEST(PermissionsOf, GrantsTheRoleTableAndTheTwoWideningSettings) {
  struct Case {
    std::string role;
    std::string none, waiters, cashiers;  // no option / waiters may take payment / cashiers may discount
  };
  const std::string cashier =
      "DELIVERY_ORDERS,COURIER_CALL,CUSTOMERS,MESSAGES,POS_VIEW,POS_ORDER_ENTRY,POS_PAYMENT,CASH_SHIFT,"
      "PRODUCT_SOLD_OUT";
  // POS_DISCOUNT stands between POS_PAYMENT and CASH_SHIFT because the result is sorted by
  // catalogue, not appended to in the order of granting.
  const std::string cashierDiscount =
      "DELIVERY_ORDERS,COURIER_CALL,CUSTOMERS,MESSAGES,POS_VIEW,POS_ORDER_ENTRY,POS_PAYMENT,POS_DISCOUNT,"
      "CASH_SHIFT,PRODUCT_SOLD_OUT";
  const std::string delivery = "MARKETPLACE,DELIVERY_ORDERS,COURIER_CALL,CUSTOMERS,MESSAGES";
  // A widening setting touches one role only: the second column differs from the first just for
  // WAITER, the third just for CASHIER. Unknown roles get an empty set, not an error.
  const std::vector<Case> cases = {
      {"OWNER", kAll, kAll, kAll},
      {"MANAGER", kAllButSettings, kAllButSettings, kAllButSettings},
      {"CASHIER", cashier, cashier, cashierDiscount},
      {"WAITER", "POS_VIEW,POS_ORDER_ENTRY", "POS_VIEW,POS_ORDER_ENTRY,POS_PAYMENT", "POS_VIEW,POS_ORDER_ENTRY"},
      {"KITCHEN", "KITCHEN_DISPLAY,PRODUCT_SOLD_OUT", "KITCHEN_DISPLAY,PRODUCT_SOLD_OUT",
       "KITCHEN_DISPLAY,PRODUCT_SOLD_OUT"},
      {"DELIVERY_DESK", delivery, delivery, delivery},
      {"VIEWER", "FINANCE_VIEW,REPORTS_VIEW,POS_VIEW", "FINANCE_VIEW,REPORTS_VIEW,POS_VIEW",
       "FINANCE_VIEW,REPORTS_VIEW,POS_VIEW"},
      {"manager", "", "", ""},  // roles match letter case exactly
      {"Waiter", "", "", ""},
      {"ADMIN", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(SortedPermissions(PermissionsOf(c.role, {}))), c.none) << c.role;
    EXPECT_EQ(join(SortedPermissions(PermissionsOf(c.role, {.WaitersCanTakePayment = true}))), c.waiters)
        << c.role;
    EXPECT_EQ(join(SortedPermissions(PermissionsOf(c.role, {.CashiersCanDiscount = true}))), c.cashiers)
        << c.role;
    // Both settings at once are the union of the two.
    const PermissionSet both = PermissionsOf(c.role, {true, true});
    // The expected union comes from two single-option calls, independently of the combined call.
    // For CASHIER the first call gives 9 names, and the merge adds POS_DISCOUNT to make 10.
    PermissionSet want = PermissionsOf(c.role, {.WaitersCanTakePayment = true});
    want.merge(PermissionsOf(c.role, {.CashiersCanDiscount = true}));
    EXPECT_EQ(both, want) << c.role;
    // Nothing outside the catalogue sneaks in.
    EXPECT_EQ(SortedPermissions(both).size(), both.size()) << c.role;
  }
}

TEST(PermissionOptionsOf, TakesTheTwoWideningSettings) {
  Settings s;
  s.WaiterSeesAllTables = true;  // not a permission option
  PermissionOptions o = PermissionOptionsOf(s);
  EXPECT_FALSE(o.WaitersCanTakePayment);
  EXPECT_FALSE(o.CashiersCanDiscount);

  // The settings are switched on one at a time, so a mapping that swapped the two would fail here.
  s.WaitersCanTakePayment = true;
  o = PermissionOptionsOf(s);
  EXPECT_TRUE(o.WaitersCanTakePayment);
  EXPECT_FALSE(o.CashiersCanDiscount);

  s.WaitersCanTakePayment = false;
  s.CashiersCanDiscount = true;
  o = PermissionOptionsOf(s);
  EXPECT_FALSE(o.WaitersCanTakePayment);
  EXPECT_TRUE(o.CashiersCanDiscount);
}

// Emptying and refilling the returned set must leave the role table untouched; a result that
// shared storage with the table would make the second call return STAFF_MANAGE.
TEST(PermissionsOf, ReturnsASetTheCallerOwns) {
  PermissionSet s = PermissionsOf("WAITER", {});
  s.clear();
  s.emplace("STAFF_MANAGE");
  EXPECT_EQ(join(SortedPermissions(PermissionsOf("WAITER", {}))), "POS_VIEW,POS_ORDER_ENTRY");
}

TEST(SortedPermissions, FollowsTheCatalogueAndDropsUnknownTexts) {
  // Alphabetical order of the set differs from the catalogue's.
  PermissionSet s = {"STOCK_MANAGE", "FOO", "POS_VIEW", "CASH_SHIFT", "STAFF_MANAGE", "pos_view"};
  // Six texts go in and four come out: FOO and the lower-case pos_view match no catalogue entry.
  // Sorted alphabetically, CASH_SHIFT would have come first.
  EXPECT_EQ(join(SortedPermissions(s)), "STAFF_MANAGE,POS_VIEW,CASH_SHIFT,STOCK_MANAGE");
  EXPECT_TRUE(SortedPermissions({}).empty());
}

TEST(Actor, TestsPermissionsAndStations) {
  Actor a{.UserID = "u1", .FullName = "Ayşe", .DeviceID = "d1", .Role = "WAITER",
          .StationIDs = {"grill", "bar"}, .Perms = PermissionsOf("WAITER", {})};
  EXPECT_TRUE(a.Has(kPermPOSView));
  EXPECT_FALSE(a.Has(kPermPOSPayment));
  EXPECT_FALSE(a.Has("pos_view"));
  // Asking for none of the permissions is answered with false, so an empty requirement never
  // grants access; the empty span below behaves the same.
  EXPECT_FALSE(a.HasAny());
  EXPECT_FALSE(a.HasAny(kPermPOSPayment, kPermPOSVoid));
  // One match is enough: the waiter lacks POS_PAYMENT but holds POS_ORDER_ENTRY.
  EXPECT_TRUE(a.HasAny(kPermPOSPayment, kPermPOSOrderEntry));
  EXPECT_TRUE(a.HasAny(std::string("POS_VIEW")));
  const std::array<std::string_view, 2> list = {kPermDayEnd, kPermPOSView};
  EXPECT_TRUE(a.HasAny(list));
  EXPECT_FALSE(a.HasAny(std::span<const std::string_view>()));
  EXPECT_TRUE(a.HasStation("bar"));
  EXPECT_FALSE(a.HasStation("Bar"));
  EXPECT_FALSE(a.HasStation(""));
  EXPECT_FALSE(a.IsKitchenOnly());
}

TEST(Actor, IsKitchenOnlyWithKitchenDisplayAndWithoutPOSView) {
  // OWNER and MANAGER hold KITCHEN_DISPLAY too, but their POS_VIEW makes the answer false. The
  // unknown role "nobody" fails the other half, having no permissions at all.
  const std::map<std::string, bool> cases = {
      {"KITCHEN", true}, {"MANAGER", false}, {"OWNER", false}, {"WAITER", false}, {"nobody", false}};
  for (const auto& [role, want] : cases) {
    Actor a;
    a.Role = role;
    a.Perms = PermissionsOf(role, {});
    EXPECT_EQ(a.IsKitchenOnly(), want) << role;
  }
}

TEST(MeOf, CopiesTheActorWithSortedPermissions) {
  Actor a{.UserID = "u7", .FullName = "Mehmet Yılmaz", .DeviceID = "dev-3", .Role = "CASHIER",
          .StationIDs = {}, .Perms = {"PRODUCT_SOLD_OUT", "CUSTOMERS", "POS_VIEW", "X"}};
  HubMe me = MeOf(a);
  EXPECT_EQ(me.UserID, "u7");
  EXPECT_EQ(me.FullName, "Mehmet Yılmaz");
  EXPECT_EQ(me.RestaurantStaffRole, "CASHIER");
  EXPECT_TRUE(me.KitchenStationIDs.empty());
  EXPECT_EQ(join(me.Permissions), "CUSTOMERS,POS_VIEW,PRODUCT_SOLD_OUT");
  EXPECT_EQ(me.DeviceID, "dev-3");

  // Stations keep the order given, "s2" before "s1"; only the permissions are sorted.
  a.StationIDs = {"s2", "s1"};
  EXPECT_EQ(MeOf(a).KitchenStationIDs, (std::vector<std::string>{"s2", "s1"}));
}

}  // namespace
}  // namespace hub::domain
