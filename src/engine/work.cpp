/*
 * Holds one command's changes in working copies and settles them at the end. A check comes from
 * loadCheck or newCheck into ByID, and touch enters it in Changed; the shift, the day and the
 * printing have their own fields. Only finalize settles these copies: it tests limits, recomputes
 * totals, raises versions and then turns the queued print jobs into stored ones. So handlers must
 * change, touch and queue before finalize, and after() must follow it to show the final versions.
 * Database reads happen only where neither the unit nor the engine's memory has the check.
 */
#include "engine/work.hpp"

#include <chrono>
#include <utility>

#include "base/int128.hpp"
#include "domain/instant.hpp"
#include "engine/business_day.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"

namespace hub::engine {

namespace {


constexpr std::string_view kMsgVersionRequired = "Sürüm gerekli.";
constexpr std::string_view kMsgCheckIDUsed = "Bu adisyon kimliği zaten kullanılıyor.";

// Rounds down, so a time is not moved into the next millisecond: 12:00:00.1239 becomes
// 12:00:00.123.
clock::Time wholeMillis(clock::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t);
}

// The three amounts of a line, each within the limit: its base price, its unit price with options, and that
// times its quantity. Computed wide, so no stored value can overflow the test.
bool lineWithinLimits(const domain::CheckLine& l) {
  // The base price is tested by itself because a negative option could hide it: 1,100,000,000 with
  // an option of -200,000,000 gives a unit of 900,000,000, yet the line is refused.
  if (l.UnitBasePriceKurus > kMaxAmountKurus) return false;
  base::Int128 unit = l.UnitBasePriceKurus;
  for (const domain::LineOption& o : l.Options) unit += o.PriceDeltaKurus;
  if (unit > kMaxAmountKurus) return false;
  // Here the unit is at most 1,000,000,000, and that times any 64-bit quantity fits in 128 bits. A
  // unit of 600,000,000 passes the test above, but two of them make 1,200,000,000 and are refused.
  return unit * l.Quantity <= kMaxAmountKurus;
}

// Tested after the arithmetic, because many lines that each pass lineWithinLimits can still add up
// to more than the limit. Exactly 1,000,000,000 passes.
bool totalsWithinLimits(const domain::CheckTotals& t) {
  for (int64_t v : {t.GrossKurus, t.ComplimentaryKurus, t.LineDiscountKurus, t.CheckDiscountKurus,
                    t.VoidKurus, t.TotalKurus, t.PaidKurus, t.ChangeKurus}) {
    if (v > kMaxAmountKurus) return false;
  }
  return true;
}

}  // namespace

domain::Error StorageError() {
  return domain::NewError("HUB_STORAGE_ERROR");
}

// Carries over only the code of the arithmetic error, so that code must be one the domain's errors
// know.
domain::Error MathErr(const posmath::Error& err) {
  return domain::NewError(err.Code);
}

// The arguments are kept as references, so they must outlive the unit. NowS is formatted from the
// already rounded Now, which relies on Now being declared before it in the struct; swapping the
// two would format an unset time.
Work::Work(const State& s, store::DB& db, const clock::Zone& loc, const domain::Actor& actor,
           const domain::Command& command, clock::Time now)
    : S(s),
      DB(db),
      Loc(loc),
      A(actor),
      Cmd(command),
      Now(wholeMillis(now)),
      NowS(domain::FormatInstant(Now)),
      Settings(s.Settings()) {}

// ---- checks ----

base::Result<domain::Check*> Work::loadCheck(std::string_view id) {
  // The unit's own copy comes first, so a second load in the same command sees the changes made by
  // the first.
  if (auto it = ByID.find(id); it != ByID.end()) return &it->second;
  if (auto it = S.Checks.find(id); it != S.Checks.end()) {
    // TRY leaves before emplace runs, so a failed load puts no entry in ByID.
    return &ByID.emplace(std::string(id), TRY(it->second.Whole(DB, id))).first->second;
  }
  // Two different outcomes follow: a failed result means the read itself went wrong, while a
  // successful but empty one means that no such check is stored.
  auto stored = DB.CheckByID(id);
  if (!stored) return base::Fail(StorageError());
  if (!*stored) return base::Fail(domain::NewError("CHECK_NOT_FOUND"));
  return &ByID.emplace(std::string(id), std::move(**stored)).first->second;
}

base::Result<bool> Work::checkExists(std::string_view id) {
  if (ByID.contains(id) || S.Checks.contains(id)) return true;
  auto stored = DB.CheckByID(id);
  if (!stored) return base::Fail(StorageError());
  return stored->has_value();
}

base::Result<domain::Check*> Work::newCheck(const std::string& id, const std::string& orderType,
                                            const std::optional<std::string>& tableID, int64_t guestCount,
                                            const std::string& waiterUserID) {
  // The id comes from the command, so it is tested against the unit, the live checks and the
  // database before anything is built. A reused id is refused as a fault of the payload.
  if (TRY(checkExists(id))) {
    return base::Fail(domain::InvalidCommand("payload.checkId", std::string(kMsgCheckIDUsed)));
  }
  if (orderType == domain::kOrderTakeaway && tableID) {
    return base::Fail(domain::InvalidCommand("payload.tableId", std::string(kMsgTakeawayTable)));
  }
  // Built as a local value and moved into ByID only when the table and the date have been
  // accepted, so a refusal on the way leaves no half-made check there.
  domain::Check c;
  c.ID = id;
  c.RestaurantID = S.Ident.RestaurantID;
  c.HubID = S.Ident.HubID;
  c.HubEpoch = S.Ident.Epoch;
  c.OrderType = orderType;
  c.GuestCount = guestCount;
  c.Status = std::string(domain::kCheckOpen);
  c.OpenedAt = NowS;
  c.OpenedByUserID = A.UserID;
  TRY(setTable(c, tableID));
  c.BusinessDate = TRY(ensureOpenDate());

  // The unit's counter wins over the engine's, so two checks made by one command get different
  // numbers. With 41 in the engine the first becomes 42 and is noted in Counters, and the second
  // reads 42 and becomes 43. A date without a counter starts at 1.
  int64_t last = 0;
  if (auto it = Counters.find(c.BusinessDate); it != Counters.end()) {
    last = it->second;
  } else if (auto st = S.Counters.find(c.BusinessDate); st != S.Counters.end()) {
    last = st->second;
  }
  c.Number = last + 1;
  Counters.insert_or_assign(c.BusinessDate, c.Number);

  c.WaiterUserID = waiterUserID;
  c.WaiterName = waiterName(waiterUserID);
  // The changed list holds addresses, so the copy inside ByID is touched, not the local one that
  // has been moved from.
  domain::Check& kept = ByID.emplace(id, std::move(c)).first->second;
  touch(kept);
  return &kept;
}

// The names are copied into the check beside the id, so the check keeps the names of this moment.
// All three fields are set or cleared together, and a refused table leaves them as they were.
base::Result<void> Work::setTable(domain::Check& check, const std::optional<std::string>& tableID) const {
  if (!tableID) {
    check.TableID.reset();
    check.TableName.reset();
    check.AreaName.reset();
    return {};
  }
  const domain::Table* t = MasterIndex::find(S.Ix.Tables, *tableID);
  if (t == nullptr || !t->Active) return base::Fail(domain::NewError("TABLE_NOT_FOUND"));
  check.TableID = t->ID;
  check.TableName = t->Name;
  // A missing area does not refuse the table. Its name is cleared instead, or a check moved from
  // another table would keep the old area's name.
  if (const domain::Area* a = MasterIndex::find(S.Ix.Areas, t->AreaID); a != nullptr) {
    check.AreaName = a->Name;
  } else {
    check.AreaName.reset();
  }
  return {};
}

std::optional<std::string> Work::waiterName(std::string_view waiterUserID) const {
  if (const domain::StaffMember* m = MasterIndex::find(S.Ix.Staff, waiterUserID); m != nullptr) {
    return m->FullName;
  }
  if (waiterUserID == A.UserID && !A.FullName.empty()) return A.FullName;
  return std::nullopt;
}

// Compares addresses, not ids, which works because ByID holds one copy for each id. A check listed
// twice would have its version raised twice by finalize and appear twice in after().
void Work::touch(domain::Check& check) {
  for (const domain::Check* c : Changed) {
    if (c == &check) return;
  }
  Changed.push_back(&check);
}

// ---- versions ----

domain::Error Work::conflict(const domain::Check& check) const {
  // The error carries a copy of the check as the unit holds it, so whoever receives the conflict
  // can see the version it should have named.
  domain::Error e = domain::NewError("CHECK_VERSION_CONFLICT");
  e.Check = check.Clone();
  return e;
}

base::Result<void> Work::expectVersion(std::optional<int64_t> expected, const domain::Check& check,
                                       bool required, std::string_view path) const {
  // A version that is given is compared even where it is not required; only a missing one depends
  // on the flag. Expecting 4 on a check at 5 is a conflict, while expecting nothing passes unless
  // required is set.
  if (expected && *expected != check.Version) return base::Fail(conflict(check));
  if (!expected && required) {
    return base::Fail(domain::InvalidCommand(std::string(path), std::string(kMsgVersionRequired)));
  }
  return {};
}

// Works as expectVersion does, but takes the expected version from the command itself and returns
// the shift with the conflict.
base::Result<void> Work::expectShift(const domain::Shift& shift, bool required) const {
  if (Cmd.ExpectedVersion && *Cmd.ExpectedVersion != shift.Version) {
    domain::Error e = domain::NewError("SHIFT_VERSION_CONFLICT");
    e.Shift = shift.Clone();
    return base::Fail(std::move(e));
  }
  if (!Cmd.ExpectedVersion && required) {
    return base::Fail(domain::InvalidCommand("expectedVersion", std::string(kMsgVersionRequired)));
  }
  return {};
}

// ---- business day ----

std::string Work::operationalDate() const {
  return OperationalDate(Now, Loc, Settings.BusinessDayStartHour);
}

base::Result<std::string> Work::ensureOpenDate() {
  // The date opened earlier in this command comes first, so every later call in it gets the same
  // day.
  if (SetOpenDate) return *SetOpenDate;
  if (S.OpenBusinessDate) return *S.OpenBusinessDate;
  // A suspect clock matters only from here on: while a day is open its date is used and the clock
  // is not asked.
  if (S.ClockSuspect) return base::Fail(domain::NewError("HUB_CLOCK_SUSPECT"));
  // The result is moved past the last closed date when needed: if the 10th is closed and the clock
  // gives the 9th or the 10th, the 11th opens.
  std::string date = operationalDate();
  // A closed business date never opens again.
  if (S.LastClosedBusinessDate && date <= *S.LastClosedBusinessDate)
    date = AddDays(*S.LastClosedBusinessDate, 1);
  SetOpenDate = date;
  return date;
}

// ---- printing ----

void Work::addJob(const domain::Printer& printer, std::string_view kind, std::optional<std::string> checkID,
                  domain::PrintPayload payload, const domain::Check* check) {
  // Only pointers to the printer and the check are stored, so both must stay in place until
  // materializeJobs reads them. The check must be the copy in ByID, or later changes would not
  // reach the paper.
  Pending.push_back(PendingJob{.Printer = &printer,
                               .Kind = std::string(kind),
                               .CheckID = std::move(checkID),
                               .Check = check,
                               .Payload = std::move(payload)});
}

const domain::Printer* Work::activePrinter(std::string_view printerID) const {
  const domain::Printer* p = MasterIndex::find(S.Ix.Printers, printerID);
  // Unknown and inactive printers both give null, so callers need one test and treat either as no
  // printer.
  return p != nullptr && p->Active ? p : nullptr;
}

const domain::Printer* Work::receiptPrinter() const {
  if (!Settings.ReceiptPrinterID) return nullptr;
  return activePrinter(*Settings.ReceiptPrinterID);
}

const domain::Printer* Work::stationPrinter(std::string_view stationID) const {
  const domain::Station* st = MasterIndex::find(S.Ix.Stations, stationID);
  if (st == nullptr || !st->Active || !st->PrinterID) return nullptr;
  return activePrinter(*st->PrinterID);
}

void Work::drawerKick() {
  const domain::Printer* p = receiptPrinter();
  // The job has no check and an empty payload; materializeJobs still fills in its kind, time and
  // restaurant name.
  if (p != nullptr && p->CashDrawer) addJob(*p, "DRAWER", std::nullopt, domain::PrintPayload{});
}

base::Result<void> Work::materializeJobs() {
  const std::string restaurantName = S.Master ? S.Master->Restaurant.Name : std::string();
  for (PendingJob& pj : Pending) {
    // Moves the payload out of the queue entry, which is why an entry can be used only once and
    // the queue is emptied at the end.
    domain::PrintPayload payload = std::move(pj.Payload);
    payload.Kind = pj.Kind;
    payload.CreatedAt = NowS;
    // A name that the handler has already set is kept.
    if (payload.RestaurantName.empty()) payload.RestaurantName = restaurantName;
    if (pj.Check != nullptr) payload.Check = pj.Check->Clone();
    // A shift report shows the unit's shift with its final version and stamps.
    if (payload.Shift && Shift && payload.Shift->ID == Shift->ID) payload.Shift = Shift->Clone();
    Jobs.push_back(domain::PrintJob{.ID = ids::NewV7(),
                                    .PrinterID = pj.Printer->ID,
                                    .Kind = pj.Kind,
                                    .CheckID = std::move(pj.CheckID),
                                    .Payload = json::Write(payload),
                                    .Status = "PENDING",
                                    .Attempts = 0,
                                    .Reprint = false,
                                    .LastError = std::nullopt,
                                    .CreatedAt = NowS,
                                    .UpdatedAt = NowS});
  }
  Pending.clear();
  return {};
}

// ---- the end of the command ----

base::Result<void> Work::finalize() {
  // A failure at a later check can leave earlier ones with a raised version. That is harmless only
  // because an error drops the whole unit.
  for (domain::Check* c : Changed) {
    if (c->Lines.size() > kMaxLines) return base::Fail(domain::NewError("CHECK_LINE_LIMIT"));
    if (c->Payments.size() > kMaxPayments) return base::Fail(domain::NewError("CHECK_PAYMENT_LIMIT"));
    for (const domain::CheckLine& l : c->Lines) {
      if (!lineWithinLimits(l)) return base::Fail(domain::NewError("AMOUNT_LIMIT_EXCEEDED"));
    }
    // Runs after the line limits, so the arithmetic works on bounded amounts, and before the tests
    // below, which read the totals it has just computed.
    if (auto r = posmath::Apply(*c); !r) return base::Fail(MathErr(r.error()));
    if (!totalsWithinLimits(c->Totals)) return base::Fail(domain::NewError("AMOUNT_LIMIT_EXCEEDED"));
    // Stops a change that would push the total under what has been paid: a paid amount of 10,000
    // against a new total of 9,000 is refused, while equal amounts pass.
    if (c->Totals.PaidKurus > c->Totals.TotalKurus)
      return base::Fail(domain::NewError("CHECK_TOTAL_BELOW_PAID"));
    c->Version += 1;
    c->UpdatedAt = NowS;
    c->HubID = S.Ident.HubID;
    c->HubEpoch = S.Ident.Epoch;
    c->Normalize();
  }
  // A shift that is only shown keeps its version and stamps.
  if (Shift && ShiftChanged) {
    if (Shift->Movements.size() > kMaxCashMovements)
      return base::Fail(domain::NewError("SHIFT_MOVEMENT_LIMIT"));
    Shift->Version += 1;
    Shift->UpdatedAt = NowS;
    Shift->HubID = S.Ident.HubID;
    Shift->HubEpoch = S.Ident.Epoch;
    Shift->Normalize();
  }
  // Comes last because the payloads copy the checks and the shift, which must already have their
  // new versions.
  return materializeJobs();
}

domain::OpAfter Work::after() const {
  domain::OpAfter out;
  out.Checks.reserve(Changed.size());
  for (const domain::Check* c : Changed) out.Checks.push_back(c->Clone());
  // The shift is included even when ShiftChanged is false, then with its version unchanged.
  if (Shift) out.Shifts.push_back(Shift->Clone());
  if (Closure) out.DayClosures.push_back(*Closure);
  if (SoldOut) out.SoldOut.push_back(*SoldOut);
  if (Movement) {
    if (auto it = Levels.find(Movement->StockItemID); it != Levels.end())
      out.StockLevels.push_back(it->second.Clone());
    out.StockMovements.push_back(*Movement);
  }
  return out;
}

}  // namespace hub::engine
