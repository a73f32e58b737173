#pragma once
// Pieces of the claim, the master update and the pseudonymisation that are worth testing on their own.
// Internal to the engine.

#include <string>
#include <string_view>
#include <vector>

#include "clock/clock.hpp"
#include "clock/zone.hpp"
#include "domain/master.hpp"
#include "domain/stock.hpp"
#include "engine/master_index.hpp"
#include "engine/state.hpp"
#include "store/records.hpp"

namespace hub::engine {

// The stock levels a claim takes over from the cloud's snapshot: the first acceptable level of each item (a
// UUID item id, version and epoch above 0, a level within ±10^15), kept as received except that a missing
// start time falls back to the last count, else, for a positive level, to the last movement.
std::vector<domain::StockLevel> ImportedStockLevels(const std::vector<domain::StockLevel>& levels);

// The user ids of the staff whose status is exactly "ERASED", ascending; none without master data.
std::vector<std::string> ErasedStaffIDs(const domain::MasterData* master);

// The counts of a pruning run with their names, as the log shows them:
// {Commands:0 Ops:12 PrintJobs:3 Devices:0 Checks:0 StockMovements:0 SettledLines:0}.
std::string PruneText(const store::PruneResult& r);

// The first 05:10:00 in the zone's local time strictly after now (from 05:10:00.000 on, the next day's).
clock::Time NextMaintenance(clock::Time now, const clock::Zone& zone);

// The placeholders that replace an erased member's name.
inline constexpr std::string_view kErasedStaffName = "Silinmiş personel";
inline constexpr std::string_view kErasedDeviceName = "Silinmiş cihaz";

}  // namespace hub::engine
