#pragma once
// The order engine's service surface, as the LAN server, printing, the authentication and sync services and
// the host application call it. What a service writes besides operations goes through a narrow port of its
// own, which the engine implements too (ledger_port.hpp, auth_store_port.hpp, print_port.hpp,
// cloud_port.hpp); no caller reaches the database itself. Conventions: domain/context.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/context.hpp"
#include "domain/device.hpp"
#include "domain/identity.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "domain/read_models.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "json/json.hpp"

namespace hub::domain {

// What PendingOps hands the push loop: the stored operations in order, and the seq of the last one (the
// "after" seq given when there are none).
struct PendingOpsBatch {
  std::vector<json::RawJSON> Ops;
  int64_t LastSeq = 0;
};

// The order engine's whole service surface.
class Engine {
 public:
  virtual ~Engine() = default;

  // Records that the cloud has acknowledged the operation log through seq.
  [[nodiscard]] virtual base::Result<void> AckPushed(int64_t seq) = 0;
  // Stores new master data and applies it.
  [[nodiscard]] virtual base::Result<void> ApplyMaster(const MasterData& master) = 0;
  // Adjusts the hub clock to the cloud's server time and clears clock suspicion.
  virtual void ApplyServerTime(Instant serverTime) = 0;
  // A terminal's start-up picture for this actor.
  [[nodiscard]] virtual base::Result<domain::Bootstrap> Bootstrap(const Actor& actor) = 0;
  // One check, live or stored; "CHECK_NOT_FOUND" when there is no such check.
  [[nodiscard]] virtual base::Result<domain::Check> Check(std::string_view checkID) = 0;
  // The stored checks of one business date.
  [[nodiscard]] virtual base::Result<std::vector<domain::Check>> ChecksByDate(
      std::string_view businessDate) = 0;
  // Claims the hub for a restaurant, starts a new epoch and imports the snapshot when there is one.
  [[nodiscard]] virtual base::Result<void> ClaimIdentity(const HubIdentity& identity,
                                                         const std::optional<StateSnapshot>& snapshot) = 0;
  // Whether the hub clock is suspect, why, and its offset.
  virtual domain::ClockStatus ClockStatus() = 0;
  // A user with HUB_MANAGE confirms the hub clock.
  [[nodiscard]] virtual base::Result<void> ConfirmClock(const Actor& actor) = 0;
  // A copy of the open shift; empty when none is open.
  [[nodiscard]] virtual base::Result<std::optional<Shift>> CurrentShift() = 0;
  // Stored day closures between two business dates, both inclusive, oldest first; an empty date leaves
  // that side open.
  [[nodiscard]] virtual base::Result<std::vector<DayClosure>> DayClosures(std::string_view fromDate,
                                                                          std::string_view toDate) = 0;
  // The summary of one business date from its stored checks and shifts.
  [[nodiscard]] virtual base::Result<domain::DaySummary> DaySummary(std::string_view businessDate) = 0;
  // Runs one terminal command, idempotent by its command id.
  [[nodiscard]] virtual base::Result<CommandResult> Execute(const Context& ctx, const Actor& actor,
                                                            const Command& command) = 0;
  // A copy of the hub identity, its state as reported ("SUPERSEDED" while another hub has taken over).
  virtual HubIdentity Identity() = 0;
  // The kitchen tickets of a station for this actor.
  [[nodiscard]] virtual base::Result<std::vector<KitchenTicket>> Kitchen(const Actor& actor,
                                                                         std::string_view stationID) = 0;
  // Stored checks by status, date, limit and page cursor.
  [[nodiscard]] virtual base::Result<std::vector<domain::Check>> ListChecks(const CheckQuery& query) = 0;
  // The stored shifts of one business date.
  [[nodiscard]] virtual base::Result<std::vector<Shift>> ListShifts(std::string_view businessDate) = 0;
  // The current master data, or nullptr while none has arrived. It is shared with the engine and never
  // changed once handed out (a new version replaces it as a whole), so callers read it without a lock.
  virtual std::shared_ptr<const MasterData> Master() = 0;
  // The hub's time.
  virtual Instant Now() = 0;
  // The stored operations after seq, in order, within both limits.
  [[nodiscard]] virtual base::Result<PendingOpsBatch> PendingOps(int64_t afterSeq, int64_t maxOps,
                                                                 int64_t maxBytes) = 0;
  // Hands an event to every subscriber, filling in the current cursor.
  virtual void PublishEvent(const Event& event) = 0;
  // The highest seq the cloud has acknowledged.
  virtual int64_t PushedThrough() = 0;
  // Records a pairing or revocation of a device as an operation.
  [[nodiscard]] virtual base::Result<void> RecordDevice(const DeviceEvent& event) = 0;
  // Sets the acknowledged seq back; refused with "TEST_MODE_REQUIRED" outside test mode.
  [[nodiscard]] virtual base::Result<void> ResetPushedForTest(int64_t seq) = 0;
  // Records whether the cloud is reachable.
  virtual void SetCloudState(bool online) = 0;
  // Marks the hub as needing a new claim.
  [[nodiscard]] virtual base::Result<void> SetNeedsReclaim() = 0;
  // Sets or clears the mark that another hub has taken over the restaurant.
  virtual void SetSuperseded(bool superseded) = 0;
  // Stored stock movements, newest first.
  [[nodiscard]] virtual base::Result<std::vector<StockMovement>> StockMovements(
      const StockMovementQuery& query) = 0;
  // A live event subscription, replaying from the cursor when one is given.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Subscription>> Subscribe(
      const std::optional<Cursor>& from) = 0;
  // The engine's sync bookkeeping.
  virtual domain::SyncInfo SyncInfo() = 0;
};

}  // namespace hub::domain
