#pragma once
// The unit of work of one command: the command's own copies of everything it reads or changes, until the
// commit writes them and applyWork copies them into the engine's memory. Handlers change only the unit of
// work and return an error value; an error drops the unit whole, so a refused command leaves nothing behind.
//
// A Work exists only inside Engine::execute, under the engine lock: it reads the engine's state through a
// const reference and never writes it. Internal to the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "clock/zone.hpp"
#include "domain/check.hpp"
#include "domain/errors.hpp"
#include "domain/master.hpp"
#include "domain/ops.hpp"
#include "domain/payloads.hpp"
#include "domain/permissions.hpp"
#include "domain/print_job.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "engine/master_index.hpp"
#include "engine/state.hpp"
#include "posmath/posmath.hpp"

namespace hub::store {
class DB;
}

namespace hub::engine {

// One stock consumption of a command, to become a "STOCK_CONSUMED" operation.
struct Consumption {
  domain::StockConsumedPayload Payload;
  std::vector<domain::StockLevel> Levels;  // the levels after it, in item order
  std::vector<domain::StockMovement> Movements;
};

// A print job queued by a handler, made into a PrintJob by materializeJobs at the end of the command.
struct PendingJob {
  const domain::Printer* Printer = nullptr;  // of the master data; never null
  std::string Kind;
  std::optional<std::string> CheckID;
  // The unit's check the payload shows as the command leaves it; copied into the payload when the job is
  // made, after the check's totals and version are final.
  const domain::Check* Check = nullptr;
  domain::PrintPayload Payload;
};

// The bounds of one check, refused as "CHECK_LINE_LIMIT" and "CHECK_PAYMENT_LIMIT", and of one amount.
inline constexpr std::size_t kMaxLines = 500;
inline constexpr std::size_t kMaxPayments = 100;
inline constexpr int64_t kMaxAmountKurus = 1'000'000'000;
// The bound of one shift's cash movements, refused as "SHIFT_MOVEMENT_LIMIT".
inline constexpr std::size_t kMaxCashMovements = 500;

// The refusal of a table on a takeaway check, at "payload.tableId".
inline constexpr std::string_view kMsgTakeawayTable = "Hızlı satışta masa seçilmez.";

struct Work {
  Work(const State& s, store::DB& db, const clock::Zone& loc, const domain::Actor& actor,
       const domain::Command& command, clock::Time now);
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // ---- what the command runs on ----
  const State& S;  // the engine's state; read-only
  store::DB& DB;
  const clock::Zone& Loc;
  const domain::Actor& A;
  const domain::Command& Cmd;
  clock::Time Now;   // UTC, whole milliseconds
  std::string NowS;  // Now as instant text: every stamp the command writes
  const domain::Settings& Settings;

  // ---- what the command changes ----
  std::vector<domain::Check*> Changed;  // into ByID, in the order first touched
  IdMap<domain::Check> ByID;            // every check loaded or created; node-based, so pointers stay valid
  std::optional<domain::Shift> Shift;
  bool ShiftChanged = false;  // false for the open shift a cash payment only shows
  std::optional<domain::DayClosure> Closure;
  std::optional<domain::SoldOut> SoldOut;  // the mark set by hand
  IdMap<domain::StockLevel> Levels;
  std::vector<std::string> LevelOrder;
  std::optional<domain::StockMovement> Movement;
  bool Restocked = false;
  IdMap<std::string> Settle;  // line id → check id
  std::vector<Consumption> Consumptions;
  std::vector<domain::SoldOut> AutoSoldOut;
  std::vector<domain::PrintJob> Jobs;
  std::vector<PendingJob> Pending;
  std::string BusinessDate;  // of the command's operation; each handler sets it
  std::optional<std::string> SetOpenDate;
  bool ClearOpenDate = false;
  std::optional<std::string> SetLastClosed;
  IdMap<int64_t> Counters;  // business date → last check number used by this command
  // The JSON of each changed check, in Changed order, once the operation is built; the commit stores these
  // bytes rather than writing the checks again.
  std::vector<std::string> EncodedChecks;

  // ---- checks ----

  // The command's working copy: its own, else a copy of the live check, else the stored one;
  // "CHECK_NOT_FOUND", or "HUB_STORAGE_ERROR" when the read fails. Loading does not mark it changed.
  [[nodiscard]] base::Result<domain::Check*> loadCheck(std::string_view id);
  // Whether the id names any check of this command, the live checks or the database.
  [[nodiscard]] base::Result<bool> checkExists(std::string_view id);
  // Creates an open check on the open business day, numbered on that day, and touches it.
  [[nodiscard]] base::Result<domain::Check*> newCheck(const std::string& id, const std::string& orderType,
                                                      const std::optional<std::string>& tableID,
                                                      int64_t guestCount, const std::string& waiterUserID);
  // Sets or clears the table and area names; "TABLE_NOT_FOUND" for a table missing or inactive.
  [[nodiscard]] base::Result<void> setTable(domain::Check& check,
                                            const std::optional<std::string>& tableID) const;
  // The waiter's name: from the staff list, else the actor's own when the waiter is the actor, else none.
  std::optional<std::string> waiterName(std::string_view waiterUserID) const;
  // Adds the check to the changed list, once.
  void touch(domain::Check& check);

  // ---- versions ----
  domain::Error conflict(const domain::Check& check) const;
  [[nodiscard]] base::Result<void> expectVersion(std::optional<int64_t> expected, const domain::Check& check,
                                                 bool required, std::string_view path) const;
  [[nodiscard]] base::Result<void> expectShift(const domain::Shift& shift, bool required) const;

  // ---- business day ----
  // The open business date, opening one (never a closed one) when none is open; "HUB_CLOCK_SUSPECT" when
  // a day would have to be opened on an untrusted clock.
  [[nodiscard]] base::Result<std::string> ensureOpenDate();
  std::string operationalDate() const;

  // ---- printing ----
  void addJob(const domain::Printer& printer, std::string_view kind, std::optional<std::string> checkID,
              domain::PrintPayload payload, const domain::Check* check = nullptr);
  const domain::Printer* activePrinter(std::string_view printerID) const;
  const domain::Printer* receiptPrinter() const;
  const domain::Printer* stationPrinter(std::string_view stationID) const;
  // A cash-drawer pulse on the receipt printer, when it has a drawer.
  void drawerKick();
  [[nodiscard]] base::Result<void> materializeJobs();

  // ---- the end of the command ----
  // Limits, totals, versions and stamps of every changed record, then the print jobs.
  [[nodiscard]] base::Result<void> finalize();
  // The after-state of the command's operation (copies).
  domain::OpAfter after() const;
};

// Trims free texts and fills defaults of a decoded payload, before it is validated and stored.
void NormalizePayload(domain::PayloadRecord& payload);

// The domain error of an error of the check arithmetic.
domain::Error MathErr(const posmath::Error& err);

// "HUB_STORAGE_ERROR" with the table's status and message.
domain::Error StorageError();

}  // namespace hub::engine
