#pragma once
// What a terminal may see: every piece of state that leaves the hub towards a terminal (an operation's
// after-state in the event stream, a command's result, the start-up picture, the check of a refused command)
// is cut down to what the requesting actor's role, permissions and kitchen stations allow. Pure functions on
// copies: any number of requests and streams call them at once, and the engine's records are never changed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domain/check.hpp"
#include "domain/errors.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "domain/read_models.hpp"
#include "json/json.hpp"

namespace hub::lanapi {

// How much of the checks an actor sees; the digits are those of the event stream's actor key.
enum class ViewScope : std::uint8_t { None = 0, Full = 1, Kitchen = 2, OwnTables = 3 };

// An operation's after-state as one actor may see it.
struct HubOpAfter {
  std::vector<domain::Check> Checks;
  std::vector<domain::Shift> Shifts;
  std::vector<domain::DayClosure> DayClosures;
  std::vector<domain::SoldOut> SoldOut;
  std::vector<domain::StockLevel> StockLevels;
  std::vector<domain::StockMovement> StockMovements;
  std::vector<domain::KitchenCheckView> KitchenChecks;
  std::vector<domain::CheckOccupancy> Occupancy;
};

constexpr auto FieldTable(json::Of<HubOpAfter>) {
  return json::table(json::field("checks", &HubOpAfter::Checks, json::OmitEmpty),
                     json::field("shifts", &HubOpAfter::Shifts, json::OmitEmpty),
                     json::field("dayClosures", &HubOpAfter::DayClosures, json::OmitEmpty),
                     json::field("soldOut", &HubOpAfter::SoldOut, json::OmitEmpty),
                     json::field("stockLevels", &HubOpAfter::StockLevels, json::OmitEmpty),
                     json::field("stockMovements", &HubOpAfter::StockMovements, json::OmitEmpty),
                     json::field("kitchenChecks", &HubOpAfter::KitchenChecks, json::OmitEmpty),
                     json::field("occupancy", &HubOpAfter::Occupancy, json::OmitEmpty));
}

ViewScope visibilityOf(const domain::Actor& actor, const domain::Settings& settings);
// A waiter who sees only their own checks.
bool isRestrictedWaiter(const domain::Actor& actor, const domain::Settings& settings);
// The check is the actor's: its waiter is the actor's user.
bool ownCheck(const domain::Actor& actor, const domain::Check& check);
bool canSeeShifts(const domain::Actor& actor);
bool canSeeDayClosures(const domain::Actor& actor);
bool canSeeStock(const domain::Actor& actor);

// The after-state for the actor.
HubOpAfter Project(const domain::Actor& actor, const domain::Settings& settings,
                   const domain::OpAfter& after);
// The kitchen view of the check for the actor's stations, and whether at least one line is visible.
std::pair<domain::KitchenCheckView, bool> KitchenView(const domain::Actor& actor, const domain::Check& check);
// What anybody may learn of a check: that its table is taken.
domain::CheckOccupancy Occupancy(const domain::Check& check);
// The engine's start-up picture for the actor.
domain::Bootstrap ProjectBootstrap(const domain::Actor& actor, const domain::Settings& settings,
                                   domain::Bootstrap bootstrap);
// A refused command's error with its check and shift kept only where the actor may see them.
domain::Error projectError(const domain::Actor& actor, const domain::Settings& settings,
                           const domain::Error& e);

}  // namespace hub::lanapi

HUB_JSON_EXTERN(hub::lanapi::HubOpAfter);
