#pragma once
// The ports through which the services of the hub call each other, and HubKey.
//
// Nothing here is implemented in the domain: each port is an abstract class that one service implements and
// the host application hands to the others, by reference, when it wires them together. A port never owns the
// service behind it, and nothing but the host constructs another service.
//
// Conventions shared by every port:
// - Operations are declared in the order of their names (their slot order). Each operation that can fail
//   returns a Result; failures meant for a terminal carry a domain Error with its code. Nothing else reports
//   a failure, and no exception leaves an implementation.
// - A value that may be absent is a std::optional; a lookup that may find nothing returns
//   Result<std::optional<T>>, so "not found" (an empty optional) and "failed" (an error) stay apart.
// - Records go in as const references and come out by value: what the caller gets is its own copy (checks
//   and shifts of the engine's live state are copied, rows of the database are new), with one exception —
//   the master data, which the engine shares read-only (see Engine::Master).
// - Every operation may be called from any thread; implementations take their own locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/device.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "domain/print_job.hpp"
#include "domain/read_models.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "json/json.hpp"

namespace hub::domain {

// Instants passed through the ports. The same type as the clock's time on this platform, so the hub's
// adjustable clock converts to it without loss; the domain cannot name the clock itself (it sits below it).
using Instant = std::chrono::system_clock::time_point;

// The caller's cancellation: a stop request and, optionally, a deadline. A default Context never ends, which
// is what a caller without a deadline of its own passes.
struct Context {
  std::stop_token Stop;
  std::optional<std::chrono::steady_clock::time_point> Deadline;

  // True once a stop has been requested or the deadline has passed.
  bool Done() const;
};

// ---- storage ---------------------------------------------------------------------------------------------

// The key/value meta table.
class MetaRepo {
 public:
  virtual ~MetaRepo() = default;

  // Removes the key; an absent key is no error.
  [[nodiscard]] virtual base::Result<void> Delete(std::string_view key) = 0;
  // The key's value; an empty optional when the key was never set.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // Inserts or replaces the value.
  [[nodiscard]] virtual base::Result<void> Set(std::string_view key, std::string_view value) = 0;
};

// The devices table.
class DeviceRepo {
 public:
  virtual ~DeviceRepo() = default;

  // The device with this token hash, revoked or not.
  [[nodiscard]] virtual base::Result<std::optional<Device>> ByTokenHash(std::string_view tokenHash) = 0;
  // The device of this row.
  [[nodiscard]] virtual base::Result<std::optional<Device>> Get(std::string_view rowID) = 0;
  // Every device, newest pairing first.
  [[nodiscard]] virtual base::Result<std::vector<Device>> List() = 0;
  // The unrevoked devices of this device id and user.
  [[nodiscard]] virtual base::Result<std::vector<Device>> Live(std::string_view deviceID,
                                                               std::string_view userID) = 0;
  // The unrevoked devices of this user.
  [[nodiscard]] virtual base::Result<std::vector<Device>> LiveForUser(std::string_view userID) = 0;
  // Sets the device's last-seen time.
  [[nodiscard]] virtual base::Result<void> Touch(std::string_view rowID, Instant at) = 0;
};

// The print job table.
class PrintJobRepo {
 public:
  virtual ~PrintJobRepo() = default;

  // One job.
  [[nodiscard]] virtual base::Result<std::optional<PrintJob>> Get(std::string_view jobID) = 0;
  // Stores a new job; a job whose id is stored already is left unchanged, and that is no error.
  [[nodiscard]] virtual base::Result<void> Insert(const PrintJob& job) = 0;
  // Jobs newest first; an empty status means every status.
  [[nodiscard]] virtual base::Result<std::vector<PrintJob>> List(std::string_view status, int64_t limit) = 0;
  // Jobs in "PENDING" or "PRINTING", oldest first.
  [[nodiscard]] virtual base::Result<std::vector<PrintJob>> Pending() = 0;
  // Stores a job's status, attempts, reprint mark, last error and update time; a job not stored is an error.
  [[nodiscard]] virtual base::Result<void> Update(const PrintJob& job) = 0;
};

// The storage's repositories. The backup service is handed it by the host; everyone else reaches it through
// Engine::Store. The repositories live as long as the store.
class Store {
 public:
  virtual ~Store() = default;

  virtual DeviceRepo& Devices() = 0;
  virtual MetaRepo& Meta() = 0;
  virtual PrintJobRepo& PrintJobs() = 0;
  // A compacted, consistent copy of the database written to path, which must not exist yet.
  [[nodiscard]] virtual base::Result<void> VacuumInto(std::string_view path) = 0;
};

// ---- the engine --------------------------------------------------------------------------------------------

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
  // The storage repositories; they live as long as the engine.
  virtual domain::Store& Store() = 0;
  // A live event subscription, replaying from the cursor when one is given.
  [[nodiscard]] virtual base::Result<std::shared_ptr<Subscription>> Subscribe(
      const std::optional<Cursor>& from) = 0;
  // The engine's sync bookkeeping.
  virtual domain::SyncInfo SyncInfo() = 0;
};

// ---- printing ----------------------------------------------------------------------------------------------

// The engine's only link to printing. The engine calls it after its lock is released.
class PrintSink {
 public:
  virtual ~PrintSink() = default;

  // Stores the job (unless its id is stored already) and queues it on its printer's worker; a job without
  // id or printer is refused.
  [[nodiscard]] virtual base::Result<void> Enqueue(const PrintJob& job) = 0;
};

// Decides whether a failed job may be queued again; an error refuses it.
using RetryGate = std::function<base::Result<void>(const PrintJobView&)>;

// The printing operations terminals ask for.
class PrintService {
 public:
  virtual ~PrintService() = default;

  // As PrintSink::Enqueue.
  [[nodiscard]] virtual base::Result<void> Enqueue(const PrintJob& job) = 0;
  // The most recent jobs as terminals see them; an empty status means every status.
  [[nodiscard]] virtual base::Result<std::vector<PrintJobView>> Jobs(std::string_view status) = 0;
  // The printers the hub's computer or the connected print agent offers.
  [[nodiscard]] virtual base::Result<std::vector<LocalPrinter>> LocalPrinters() = 0;
  // Queues a cash drawer pulse; the job's id.
  [[nodiscard]] virtual base::Result<std::string> OpenDrawer(const Actor& actor) = 0;
  // Queues a bill or receipt of a check (kind "BILL" or "RECEIPT"); the job's id.
  [[nodiscard]] virtual base::Result<std::string> PrintCheck(const Actor& actor, std::string_view checkID,
                                                             std::string_view kind) = 0;
  // Queues the end-of-day report of a business date; the job's id.
  [[nodiscard]] virtual base::Result<std::string> PrintDay(const Actor& actor,
                                                           std::string_view businessDate) = 0;
  // Queues a cash shift report; the job's id.
  [[nodiscard]] virtual base::Result<std::string> PrintShift(const Actor& actor,
                                                             std::string_view shiftID) = 0;
  // Queues a job again once the gate lets its view pass.
  [[nodiscard]] virtual base::Result<void> Retry(const Actor& actor, std::string_view jobID,
                                                 const RetryGate& gate) = 0;
  // Queues a test page; the job's id.
  [[nodiscard]] virtual base::Result<std::string> Test(std::string_view printerID) = 0;
};

// ---- cloud -------------------------------------------------------------------------------------------------

// The sync service, as the LAN server and the authentication service see it. Absent (a null pointer) while no
// cloud address is configured.
class SyncControl {
 public:
  virtual ~SyncControl() = default;

  // The sync state for terminals.
  virtual SyncStatus Status() = 0;
  // Wakes pushing and the heartbeat at once; returns without waiting for them.
  virtual void TriggerNow() = 0;
  // Wakes the master-data pull at once; returns without waiting for it.
  virtual void TriggerPull() = 0;
};

// The cloud client, as the authentication service uses it.
class CloudGateway {
 public:
  virtual ~CloudGateway() = default;

  // Whether a cloud address is set.
  virtual bool Configured() = 0;
  // Redeems a pair ticket for the device; the user the cloud vouches for.
  [[nodiscard]] virtual base::Result<VerifiedUser> RedeemPairTicket(const Context& ctx,
                                                                    std::string_view pairTicket,
                                                                    std::string_view deviceID) = 0;
  // Registers this hub with the restaurant's cloud account.
  [[nodiscard]] virtual base::Result<RegisterHubResult> RegisterHub(const Context& ctx,
                                                                    std::string_view registrationTicket,
                                                                    const RegisterHubInput& input) = 0;
  // The open state the cloud holds for the restaurant.
  [[nodiscard]] virtual base::Result<StateSnapshot> State(const Context& ctx) = 0;
};

// ---- authentication ----------------------------------------------------------------------------------------

class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // The user and device behind a request.
  [[nodiscard]] virtual base::Result<Actor> Authenticate(std::string_view deviceToken,
                                                         std::string_view deviceID) = 0;
  // Revokes the devices of staff no longer active in this list.
  [[nodiscard]] virtual base::Result<void> RevokeInactive(const std::vector<StaffMember>& staff) = 0;
};

// ---- hub key -----------------------------------------------------------------------------------------------

// Put before the hub id when its key is hashed. Fixed for good: changing it changes every hub's key.
inline constexpr std::string_view kHubKeyPrefix = "velisto-hub-key";
static_assert(kHubKeyPrefix.size() == 15);

// A short public fingerprint of a hub id that does not reveal the id: the first 16 of the 64 lower-case hex
// digits of SHA-256(kHubKeyPrefix + hubID). The same id always gives the same key; it cannot fail.
std::string HubKey(std::string_view hubID);

}  // namespace hub::domain
