#pragma once
// The road of a change through the hub: a terminal's Command, the operations (Op) the engine logs for it,
// the CommandResult the terminal gets back, and the Events handed to subscribers. Also the catalogue of the
// operation types, each with its payload record, and the decoding of a payload by its type.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/errors.hpp"
#include "domain/payloads.hpp"
#include "domain/print_job.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// ---- operation types, in catalogue order ----------------------------------------------------------------
inline constexpr std::string_view kOpCheckOpened = "CHECK_OPENED";
inline constexpr std::string_view kOpCheckDetailsUpdated = "CHECK_DETAILS_UPDATED";
inline constexpr std::string_view kOpCheckLinesAdded = "CHECK_LINES_ADDED";
inline constexpr std::string_view kOpCheckLineUpdated = "CHECK_LINE_UPDATED";
inline constexpr std::string_view kOpCheckLinesRemoved = "CHECK_LINES_REMOVED";
inline constexpr std::string_view kOpCheckLinesFired = "CHECK_LINES_FIRED";
inline constexpr std::string_view kOpCheckLineVoided = "CHECK_LINE_VOIDED";
inline constexpr std::string_view kOpCheckLineComplimentarySet = "CHECK_LINE_COMPLIMENTARY_SET";
inline constexpr std::string_view kOpCheckLineDiscountSet = "CHECK_LINE_DISCOUNT_SET";
inline constexpr std::string_view kOpCheckDiscountSet = "CHECK_DISCOUNT_SET";
inline constexpr std::string_view kOpCheckLinesMoved = "CHECK_LINES_MOVED";
inline constexpr std::string_view kOpCheckTableChanged = "CHECK_TABLE_CHANGED";
inline constexpr std::string_view kOpCheckMerged = "CHECK_MERGED";
inline constexpr std::string_view kOpCheckBillRequested = "CHECK_BILL_REQUESTED";
inline constexpr std::string_view kOpCheckEqualSplitSet = "CHECK_EQUAL_SPLIT_SET";
inline constexpr std::string_view kOpCheckPaymentAdded = "CHECK_PAYMENT_ADDED";
inline constexpr std::string_view kOpCheckPaymentVoided = "CHECK_PAYMENT_VOIDED";
inline constexpr std::string_view kOpCheckClosed = "CHECK_CLOSED";
inline constexpr std::string_view kOpCheckReopened = "CHECK_REOPENED";
inline constexpr std::string_view kOpCheckVoided = "CHECK_VOIDED";
inline constexpr std::string_view kOpKitchenStatusSet = "KITCHEN_STATUS_SET";
inline constexpr std::string_view kOpProductSoldOutSet = "PRODUCT_SOLD_OUT_SET";
inline constexpr std::string_view kOpShiftOpened = "SHIFT_OPENED";
inline constexpr std::string_view kOpShiftCashMovementAdded = "SHIFT_CASH_MOVEMENT_ADDED";
inline constexpr std::string_view kOpShiftClosed = "SHIFT_CLOSED";
inline constexpr std::string_view kOpDayClosed = "DAY_CLOSED";
inline constexpr std::string_view kOpDevicePaired = "DEVICE_PAIRED";
inline constexpr std::string_view kOpDeviceRevoked = "DEVICE_REVOKED";
inline constexpr std::string_view kOpHubEpochStarted = "HUB_EPOCH_STARTED";
inline constexpr std::string_view kOpCheckImported = "CHECK_IMPORTED";
inline constexpr std::string_view kOpShiftImported = "SHIFT_IMPORTED";
inline constexpr std::string_view kOpStockMovementRecorded = "STOCK_MOVEMENT_RECORDED";
inline constexpr std::string_view kOpStockConsumed = "STOCK_CONSUMED";

// Every operation type in catalogue order; the op validator lists them in this order too.
inline constexpr std::array<std::string_view, 33> kOpTypes = {
    kOpCheckOpened, kOpCheckDetailsUpdated, kOpCheckLinesAdded, kOpCheckLineUpdated, kOpCheckLinesRemoved,
    kOpCheckLinesFired, kOpCheckLineVoided, kOpCheckLineComplimentarySet, kOpCheckLineDiscountSet,
    kOpCheckDiscountSet, kOpCheckLinesMoved, kOpCheckTableChanged, kOpCheckMerged, kOpCheckBillRequested,
    kOpCheckEqualSplitSet, kOpCheckPaymentAdded, kOpCheckPaymentVoided, kOpCheckClosed, kOpCheckReopened,
    kOpCheckVoided, kOpKitchenStatusSet, kOpProductSoldOutSet, kOpShiftOpened, kOpShiftCashMovementAdded,
    kOpShiftClosed, kOpDayClosed, kOpDevicePaired, kOpDeviceRevoked, kOpHubEpochStarted, kOpCheckImported,
    kOpShiftImported, kOpStockMovementRecorded, kOpStockConsumed};

// The 27 types a terminal may send as commands, in catalogue order.
inline constexpr std::array<std::string_view, 27> kCommandTypes = {
    kOpCheckOpened, kOpCheckDetailsUpdated, kOpCheckLinesAdded, kOpCheckLineUpdated, kOpCheckLinesRemoved,
    kOpCheckLinesFired, kOpCheckLineVoided, kOpCheckLineComplimentarySet, kOpCheckLineDiscountSet,
    kOpCheckDiscountSet, kOpCheckLinesMoved, kOpCheckTableChanged, kOpCheckMerged, kOpCheckBillRequested,
    kOpCheckEqualSplitSet, kOpCheckPaymentAdded, kOpCheckPaymentVoided, kOpCheckClosed, kOpCheckReopened,
    kOpCheckVoided, kOpKitchenStatusSet, kOpProductSoldOutSet, kOpShiftOpened, kOpShiftCashMovementAdded,
    kOpShiftClosed, kOpDayClosed, kOpStockMovementRecorded};

// The six types only the hub writes, in catalogue order.
inline constexpr std::array<std::string_view, 6> kHubInternalOpTypes = {
    kOpDevicePaired, kOpDeviceRevoked, kOpHubEpochStarted, kOpCheckImported, kOpShiftImported, kOpStockConsumed};

// ---- event types and snapshot reasons ---------------------------------------------------------------------
inline constexpr std::string_view kEventHello = "hello";
inline constexpr std::string_view kEventOp = "op";
inline constexpr std::string_view kEventSync = "sync";
inline constexpr std::string_view kEventSuperseded = "superseded";
inline constexpr std::string_view kEventMasterUpdated = "master-updated";
inline constexpr std::string_view kEventPrintFailed = "print-failed";
inline constexpr std::string_view kEventSnapshotRequired = "snapshot-required";

inline constexpr std::string_view kSnapshotEpochChanged = "EPOCH_CHANGED";
inline constexpr std::string_view kSnapshotCursorAhead = "CURSOR_AHEAD";
inline constexpr std::string_view kSnapshotCursorTooOld = "CURSOR_TOO_OLD";

// The device id of operations the hub makes without a terminal's device.
inline constexpr std::string_view kHubDeviceID = "hub";
// The schema version every operation the hub makes carries.
inline constexpr int64_t kOpSchemaVersion = 1;

// ---- records ------------------------------------------------------------------------------------------------

// What a terminal sends.
struct Command {
  std::string CommandID;  // chosen by the terminal; the idempotency key
  std::string Type;
  std::optional<int64_t> ExpectedVersion;        // the check's (or shift's) version the terminal last saw
  std::optional<int64_t> TargetExpectedVersion;  // the target check's, for moves and merges
  json::RawJSON Payload;                         // decoded by its type with DecodePayload
};

// The full new state of everything one operation touched.
struct OpAfter {
  std::vector<Check> Checks;
  std::vector<Shift> Shifts;
  std::vector<DayClosure> DayClosures;
  std::vector<hub::domain::SoldOut> SoldOut;
  std::vector<StockLevel> StockLevels;
  std::vector<StockMovement> StockMovements;

  bool IsEmpty() const {
    return Checks.empty() && Shifts.empty() && DayClosures.empty() && SoldOut.empty() && StockLevels.empty() &&
           StockMovements.empty();
  }
};

// What the terminal gets back. Its JSON is flat — seq, opId, then the after-state's lists, each left out
// when empty — and is also the response the hub remembers for a repeated command.
struct CommandResult {
  int64_t Seq = 0;  // seq of the command's main operation
  std::string OpID;
  OpAfter After;
};

// One entry of the append-only operation log.
struct Op {
  std::string OpID;
  std::string Type;
  int64_t SchemaVersion = 0;  // kOpSchemaVersion in every operation the hub makes
  std::string RestaurantID;
  std::string HubID;
  int64_t HubEpoch = 0;
  int64_t Seq = 0;                       // from 1 without gaps within the epoch
  std::optional<std::string> CommandID;  // absent for what the hub makes itself, follow-ups included
  std::string CreatedAt;
  std::optional<std::string> ActorUserID;  // absent for an epoch start
  std::string DeviceID;                    // kHubDeviceID when the hub acts without a device
  std::string BusinessDate;
  json::RawJSON Payload;
  OpAfter After;  // always written; an empty after-state is written as {}
};

// A position in the log: a holder has seen every operation up to Seq of epoch Epoch.
struct Cursor {
  int64_t Epoch = 0;
  int64_t Seq = 0;

  bool operator==(const Cursor&) const = default;
};

// What subscribers receive. Shared between subscribers as std::shared_ptr<const Event>, so it is never
// changed once published. Which fields a type fills is fixed per type ("superseded" only type and cursor).
struct Event {
  std::string Type;
  hub::domain::Cursor Cursor;
  std::string OpType;
  std::optional<std::string> ActorUserID;
  std::optional<OpAfter> After;
  std::string MasterVersion;
  std::string Reason;
  std::optional<PrintJobView> Job;
  bool CloudOnline = false;
  int64_t PendingOps = 0;  // last seq minus the last one the cloud acknowledged
  bool ClockSuspect = false;
};

// One subscriber's connection to the engine, implemented by the engine. Deliberately minimal: a blocking
// receive and a close. Events arrive in order; the end of the subscription (closed by either side, by an
// overflow after its final "snapshot-required", or by the engine closing) is seen as nullptr.
class Subscription {
 public:
  virtual ~Subscription() = default;

  // Waits for the next event. nullptr when the subscription has ended, or when `stop` is requested first
  // (tell the two apart with stop.stop_requested()). Called from one thread at a time.
  virtual std::shared_ptr<const Event> Receive(std::stop_token stop) = 0;

  // What Poll finds: the next event, or none now; Ended once the subscription has ended and nothing is left;
  // Fetch when the next events are missed operations still in the log: call Fetch, then Poll again.
  struct Polled {
    std::shared_ptr<const Event> Next;
    bool Ended = false;
    bool Fetch = false;
  };
  // The next event without waiting, for a receiver that waits through OnReady rather than in Receive.
  virtual Polled Poll() = 0;
  // Reads the next page of the missed operations from the log, bounded in bytes, for a receiver that polls;
  // Receive reads them itself. It waits on the database: call it where waiting is allowed, never on an I/O
  // loop. A read that fails ends the subscription.
  virtual void Fetch() {}
  // Sets the function called once after each Poll that found nothing, as soon as an event is ready or the
  // subscription ends. It runs on a thread of the engine, possibly under the engine's subscriber-set lock,
  // so it must only schedule work (never block, never call back into the subscription). Set it before the
  // first Poll; it is dropped when the subscription ends.
  virtual void OnReady(std::function<void()> notify) = 0;

  // Ends the subscription; any event not yet received is dropped and a waiting Receive returns nullptr.
  // Safe to call any number of times, from any thread, also after the end; only the first call acts.
  virtual void Close() = 0;
};

// ---- field tables ------------------------------------------------------------------------------------------

constexpr auto FieldTable(json::Of<Command>) {
  return json::table(
      json::field("commandId", &Command::CommandID),
      json::field("type", &Command::Type),
      json::field("expectedVersion", &Command::ExpectedVersion, json::OmitEmpty),
      json::field("targetExpectedVersion", &Command::TargetExpectedVersion, json::OmitEmpty),
      json::field("payload", &Command::Payload));
}

constexpr auto FieldTable(json::Of<OpAfter>) {
  return json::table(
      json::field("checks", &OpAfter::Checks, json::OmitEmpty),
      json::field("shifts", &OpAfter::Shifts, json::OmitEmpty),
      json::field("dayClosures", &OpAfter::DayClosures, json::OmitEmpty),
      json::field("soldOut", &OpAfter::SoldOut, json::OmitEmpty),
      json::field("stockLevels", &OpAfter::StockLevels, json::OmitEmpty),
      json::field("stockMovements", &OpAfter::StockMovements, json::OmitEmpty));
}

// Only the result's own keys; its codec below writes the after-state's lists flat after them.
constexpr auto FieldTable(json::Of<CommandResult>) {
  return json::table(
      json::field("seq", &CommandResult::Seq),
      json::field("opId", &CommandResult::OpID));
}

constexpr auto FieldTable(json::Of<Op>) {
  return json::table(
      json::field("opId", &Op::OpID),
      json::field("type", &Op::Type),
      json::field("schemaVersion", &Op::SchemaVersion),
      json::field("restaurantId", &Op::RestaurantID),
      json::field("hubId", &Op::HubID),
      json::field("hubEpoch", &Op::HubEpoch),
      json::field("seq", &Op::Seq),
      json::field("commandId", &Op::CommandID),
      json::field("createdAt", &Op::CreatedAt),
      json::field("actorUserId", &Op::ActorUserID),
      json::field("deviceId", &Op::DeviceID),
      json::field("businessDate", &Op::BusinessDate),
      json::field("payload", &Op::Payload),
      json::field("after", &Op::After));
}

constexpr auto FieldTable(json::Of<Cursor>) {
  return json::table(
      json::field("hubEpoch", &Cursor::Epoch),
      json::field("seq", &Cursor::Seq));
}

constexpr auto FieldTable(json::Of<Event>) {
  return json::table(
      json::field("type", &Event::Type),
      json::field("cursor", &Event::Cursor),
      json::field("opType", &Event::OpType, json::OmitEmpty),
      json::field("actorUserId", &Event::ActorUserID, json::OmitEmpty),
      json::field("after", &Event::After, json::OmitEmpty),
      json::field("masterVersion", &Event::MasterVersion, json::OmitEmpty),
      json::field("reason", &Event::Reason, json::OmitEmpty),
      json::field("job", &Event::Job, json::OmitEmpty),
      json::field("cloudOnline", &Event::CloudOnline),
      json::field("pendingOps", &Event::PendingOps),
      json::field("clockSuspect", &Event::ClockSuspect));
}

}  // namespace hub::domain

// The flat form of a command result, written and read: {"seq":…,"opId":…,"checks":[…],…}.
template <>
struct hub::json::Codec<hub::domain::CommandResult> {
  static void Write(std::string& out, const domain::CommandResult& v);
  static void Read(Reader& r, domain::CommandResult& v);
};

namespace hub::domain {

// ---- the catalogue -----------------------------------------------------------------------------------------

// A new, empty payload record of the type's record; "unknown op type %q" for a type outside the catalogue.
// Types match exactly, letter case included.
[[nodiscard]] base::Result<PayloadRecord> NewPayload(std::string_view type);

// The payload of `raw` decoded strictly into the type's record (issue paths under "payload"), or the
// issues: one issue "type" "Bilinmeyen işlem türü." for a type outside the catalogue.
[[nodiscard]] std::expected<PayloadRecord, std::vector<Issue>> DecodePayload(std::string_view type,
                                                                            std::string_view raw);

// True for the six types only the hub may write; a command of such a type is refused.
bool IsHubInternalOp(std::string_view type);

inline constexpr std::string_view kMsgUnknownOpType = "Bilinmeyen işlem türü.";
inline constexpr std::string_view kMsgHubInternalOpType = "Bu işlem türü komut olarak gönderilemez.";

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::Command);
HUB_JSON_EXTERN(hub::domain::OpAfter);
HUB_JSON_EXTERN(hub::domain::CommandResult);
HUB_JSON_EXTERN(hub::domain::Op);
HUB_JSON_EXTERN(hub::domain::Cursor);
HUB_JSON_EXTERN(hub::domain::Event);
