/*
 * Cuts checks, shifts, day closures and stock down to one actor's view, without state or locks.
 * visibilityOf settles one scope for the actor, and projectCheck sends each check by it to the
 * full, kitchen or occupancy list, or to none. Shifts, day closures and stock go through or stay
 * out as whole lists, by permission. ProjectBootstrap runs its open checks through Project, and
 * projectError applies the same scope to the one check an error carries.
 */
#include "lanapi/projector.hpp"

#include "json/strict.hpp"

namespace hub::lanapi {

namespace d = domain;

bool isRestrictedWaiter(const d::Actor& a, const d::Settings& s) {
  return a.Role == d::kRoleWaiter && !s.WaiterSeesAllTables;
}

// A check without a waiter is nobody's own, so a restricted waiter gets it as occupancy only.
bool ownCheck(const d::Actor& a, const d::Check& c) {
  return c.WaiterUserID.has_value() && *c.WaiterUserID == a.UserID;
}

namespace {

// One check into the projected lists by the actor's scope.
void projectCheck(const d::Actor& a, ViewScope scope, const d::Check& c, HubOpAfter& out) {
  switch (scope) {
    case ViewScope::Full:
      out.Checks.push_back(c);
      return;
    case ViewScope::Kitchen:
      // A check with no line for the actor's stations leaves nothing behind, not even its
      // occupancy.
      if (auto [view, visible] = KitchenView(a, c); visible) out.KitchenChecks.push_back(std::move(view));
      return;
    case ViewScope::OwnTables:
      if (ownCheck(a, c))
        out.Checks.push_back(c);
      else
        out.Occupancy.push_back(Occupancy(c));
      return;
    case ViewScope::None:
      return;
  }
}

}  // namespace

ViewScope visibilityOf(const d::Actor& a, const d::Settings& s) {
  // The restriction comes before the permissions: a waiter who also holds kPermPOSView would
  // otherwise get Full. With WaiterSeesAllTables set, the same waiter falls through to the
  // permissions below.
  if (isRestrictedWaiter(a, s)) return ViewScope::OwnTables;
  if (a.HasAny(d::kPermPOSView, d::kPermReportsView)) return ViewScope::Full;
  // Reached only without the POS and reports permissions, so an actor with both POS view and
  // kitchen display gets whole checks and no kitchen views.
  if (a.Has(d::kPermKitchenDisplay)) return ViewScope::Kitchen;
  return ViewScope::None;
}

bool canSeeShifts(const d::Actor& a) {
  return a.HasAny(d::kPermCashShift, d::kPermPOSPayment, d::kPermDayEnd, d::kPermReportsView);
}

bool canSeeDayClosures(const d::Actor& a) {
  return a.HasAny(d::kPermDayEnd, d::kPermReportsView);
}

bool canSeeStock(const d::Actor& a) {
  return a.HasAny(d::kPermStockManage, d::kPermReportsView);
}

HubOpAfter Project(const d::Actor& a, const d::Settings& s, const d::OpAfter& after) {
  HubOpAfter out;
  if (canSeeShifts(a)) out.Shifts = after.Shifts;
  if (canSeeDayClosures(a)) out.DayClosures = after.DayClosures;
  // The sold-out list needs no permission.
  out.SoldOut = after.SoldOut;
  if (canSeeStock(a)) {
    out.StockLevels = after.StockLevels;
    out.StockMovements = after.StockMovements;
  }
  const ViewScope scope = visibilityOf(a, s);
  for (const d::Check& c : after.Checks) projectCheck(a, scope, c, out);
  return out;
}

std::pair<d::KitchenCheckView, bool> KitchenView(const d::Actor& a, const d::Check& c) {
  d::KitchenCheckView v{.ID = c.ID,
                        .Number = c.Number,
                        .BusinessDate = c.BusinessDate,
                        .OrderType = c.OrderType,
                        .TableName = c.TableName,
                        .AreaName = c.AreaName,
                        .WaiterName = c.WaiterName,
                        .Status = c.Status,
                        .HubEpoch = c.HubEpoch,
                        .Version = c.Version,
                        .Lines = {}};
  for (const d::CheckLine& l : c.Lines) {
    // Besides choosing the lines of the actor's stations, this guards the dereferences of
    // FireBatchID, KitchenStatus and FiredAt below: a fired line that lacks one of them is left
    // out.
    if (l.SendState != d::kSendFired || !l.StationID || !a.HasStation(*l.StationID) || !l.FireBatchID ||
        !l.KitchenStatus || !l.FiredAt)
      continue;
    // A voided line stays in the view, marked as such, and still makes the check visible.
    d::KitchenViewLine line{.ID = l.ID,
                            .Name = l.Name,
                            .Quantity = l.Quantity,
                            .Options = {},
                            .Note = l.Note,
                            .Course = l.Course,
                            .StationID = l.StationID,
                            .FireBatchID = *l.FireBatchID,
                            .KitchenStatus = *l.KitchenStatus,
                            .FiredAt = *l.FiredAt,
                            .PreparingAt = l.PreparingAt,
                            .ReadyAt = l.ReadyAt,
                            .ServedAt = l.ServedAt,
                            .Voided = l.Void.has_value()};
    line.Options.reserve(l.Options.size());
    for (const d::LineOption& o : l.Options) line.Options.push_back(o.Name);
    v.Lines.push_back(std::move(line));
  }
  // Must be read before v is moved into the result, which takes its lines along.
  const bool visible = !v.Lines.empty();
  return {std::move(v), visible};
}

d::CheckOccupancy Occupancy(const d::Check& c) {
  return {.ID = c.ID,
          .TableID = c.TableID,
          .Number = c.Number,
          .Status = c.Status,
          .GuestCount = c.GuestCount,
          .OpenedAt = c.OpenedAt,
          .HubEpoch = c.HubEpoch,
          .Version = c.Version};
}

d::Bootstrap ProjectBootstrap(const d::Actor& a, const d::Settings& s, d::Bootstrap b) {
  // Only the open checks travel through Project, so the shift and the stock levels of the
  // bootstrap are cut separately below. A field that is not touched here reaches the terminal as
  // the engine gave it.
  d::OpAfter open;
  open.Checks = std::move(b.OpenChecks);
  HubOpAfter seen = Project(a, s, open);
  b.OpenChecks = std::move(seen.Checks);
  b.KitchenChecks = std::move(seen.KitchenChecks);
  b.Occupancy = std::move(seen.Occupancy);
  if (!canSeeShifts(a)) b.OpenShift.reset();
  if (!canSeeStock(a)) b.StockLevels.clear();
  b.Me = d::MeOf(a);
  return b;
}

d::Error projectError(const d::Actor& a, const d::Settings& s, const d::Error& e) {
  if (!e.Check && !e.Shift) return e;
  d::Error out = e;
  if (out.Check) {
    const ViewScope scope = visibilityOf(a, s);
    // The error can carry only a whole check, so a kitchen actor loses it rather than getting a
    // kitchen view, and a restricted waiter keeps it only when it is their own.
    const bool keep = scope == ViewScope::Full || (scope == ViewScope::OwnTables && ownCheck(a, *out.Check));
    if (!keep) out.Check.reset();
  }
  if (!canSeeShifts(a)) out.Shift.reset();
  return out;
}

}  // namespace hub::lanapi

HUB_JSON_INSTANTIATE(hub::lanapi::HubOpAfter);
