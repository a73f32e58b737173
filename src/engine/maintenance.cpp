// The daily maintenance: pruning and the scrub of erased staff at 05:10 hub time, on the engine's clock.

#include <fmt/format.h>

#include <chrono>
#include <stop_token>

#include "engine/engine.hpp"
#include "engine/hub_records.hpp"

namespace hub::engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kMaintenanceTime = 5h + 10min;  // of the hub's local day

}  // namespace

std::string PruneText(const store::PruneResult& r) {
  return fmt::format(
      "{{Commands:{} Ops:{} PrintJobs:{} Devices:{} Checks:{} StockMovements:{} SettledLines:{}}}",
      r.Commands, r.Ops, r.PrintJobs, r.Devices, r.Checks, r.StockMovements, r.SettledLines);
}

// The result is strictly after `now`: at 03:00 local it is 05:10 the same day, at exactly 05:10 it
// is the next day's. That keeps the loop from running twice for one moment. Each day's time is
// converted through the zone, so the local hour holds across clock changes.
clock::Time NextMaintenance(clock::Time now, const clock::Zone& zone) {
  const clock::LocalTime local = zone.ToLocal(now);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  clock::Time next = zone.FromLocal(day + kMaintenanceTime);
  if (next <= now) next = zone.FromLocal(day + std::chrono::days(1) + kMaintenanceTime);
  return next;
}

// Sleeps first, so starting the hub does not prune at once. A failed prune is only logged; the
// scrub and the next day's round still follow.
void Engine::RunMaintenance(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const clock::Time now = clk_->Now();
    if (!clk_->Sleep(NextMaintenance(now, loc_) - now, stop)) return;
    if (auto pruned = Prune(); !pruned) {
      log_.Warnf("prune: {}", pruned.error().text());
    } else {
      log_.Infof("prune: {}", PruneText(*pruned));
    }
    runScrub();
  }
}

}  // namespace hub::engine
