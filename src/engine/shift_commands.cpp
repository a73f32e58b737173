// Cash shifts: opening, pay-ins and pay-outs, closing; and the closure of the business day.

#include <string>
#include <vector>

#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"
#include "posmath/report.hpp"
#include "store/db.hpp"

namespace hub::engine {

namespace {

// The detail given with an invalid payload.shiftId when the store already holds a shift under the
// id sent.
constexpr std::string_view kMsgShiftIDUsed = "Bu kasa kimliği zaten kullanılıyor.";

base::Result<void> fail(std::string_view code) {
  return base::Fail(domain::NewError(code));
}

// The command's copy of the shift it changes, and its business date.
void keepShift(Work& w, domain::Shift shift) {
  // The date is copied out before the next line moves the shift away.
  w.BusinessDate = shift.BusinessDate;
  w.Shift = std::move(shift);
  w.ShiftChanged = true;
}

}  // namespace

// Returns a clone, so edits made by a caller that later fails never reach the engine's own shift.
// An id that is stored but is not the open shift's counts as closed; one the store does not hold
// is not found.
base::Result<domain::Shift> shiftFor(const Work& w, std::string_view shiftID) {
  if (w.S.Shift && w.S.Shift->ID == shiftID) return w.S.Shift->Clone();
  auto stored = w.DB.ShiftByID(shiftID);
  if (!stored) return base::Fail(StorageError());
  return base::Fail(domain::NewError(*stored ? "SHIFT_CLOSED" : "SHIFT_NOT_FOUND"));
}

int64_t expectedCash(const Work& w, const domain::Shift& shift) {
  // Each live check keeps its cash per shift, so none is read whole; each total is bounded by the check
  // limits.
  int64_t cash = 0;
  // The live set also keeps the closed and voided checks of the open business date, so cash taken
  // on checks closed earlier in the shift is still counted.
  for (const auto& [id, c] : w.S.Checks) cash += c.CashFor(shift.ID);
  return posmath::ShiftExpectedCash(shift, cash);
}

base::Result<void> shiftOpened(Work& w, const domain::ShiftOpenedPayload& p) {
  TRY(need(w, domain::kPermCashShift));
  // The engine holds a single open shift, so a second opening is refused whatever its id.
  if (w.S.Shift) return fail("SHIFT_ALREADY_OPEN");
  auto stored = w.DB.ShiftByID(p.ShiftID);
  if (!stored) return base::Fail(StorageError());
  // Closed shifts keep their ids in the store, so an old id cannot be opened again.
  if (*stored) return base::Fail(invalid("payload.shiftId", std::string(kMsgShiftIDUsed)));

  domain::Shift s;
  s.ID = p.ShiftID;
  s.RestaurantID = w.S.Ident.RestaurantID;
  s.HubID = w.S.Ident.HubID;
  s.HubEpoch = w.S.Ident.Epoch;
  // Asked for only once the refusals above have passed; a failure here returns before keepShift,
  // so no shift is recorded.
  s.BusinessDate = TRY(w.ensureOpenDate());
  s.Status = std::string(domain::kShiftOpen);
  s.OpenedAt = w.NowS;
  s.OpenedByUserID = w.A.UserID;
  s.OpeningCashKurus = p.OpeningCashKurus;
  keepShift(w, std::move(s));
  w.drawerKick();
  return {};
}

base::Result<void> cashMovement(Work& w, const domain::ShiftCashMovementAddedPayload& p) {
  TRY(need(w, domain::kPermCashShift));
  domain::Shift s = TRY(shiftFor(w, p.ShiftID));
  TRY(w.expectShift(s, false));
  for (const domain::CashMovement& m : s.Movements) {
    if (m.ID == p.MovementID)
      return base::Fail(invalid("payload.movementId", std::string(kMsgMovementIDUsed)));
  }
  // Tested before the append, so a shift holds at most kMaxCashMovements.
  if (s.Movements.size() >= kMaxCashMovements) return fail("SHIFT_MOVEMENT_LIMIT");
  // Compared with the cash before this movement is added. With 50000 expected, a pay-out of 50000
  // passes and empties the drawer, while 50001 is refused. Pay-ins are not compared.
  if (p.Kind == domain::kCashPayOut && p.AmountKurus > expectedCash(w, s))
    return fail("PAY_OUT_EXCEEDS_CASH");
  s.Movements.push_back(domain::CashMovement{.ID = p.MovementID,
                                             .Kind = p.Kind,
                                             .AmountKurus = p.AmountKurus,
                                             .Reason = p.Reason,
                                             .At = w.NowS,
                                             .ByUserID = w.A.UserID});
  keepShift(w, std::move(s));
  w.drawerKick();
  return {};
}

base::Result<void> shiftClosed(Work& w, const domain::ShiftClosedPayload& p) {
  TRY(need(w, domain::kPermCashShift));
  domain::Shift s = TRY(shiftFor(w, p.ShiftID));
  TRY(w.expectShift(s, true));
  // Worked out before the closing fields are set; both the refusal below and the stored difference
  // use this one figure.
  const int64_t expected = expectedCash(w, s);
  if (expected < 0) return fail("CASH_BELOW_ZERO");
  s.Status = std::string(domain::kShiftClosed);
  s.ClosedAt = w.NowS;
  s.ClosedByUserID = w.A.UserID;
  s.CountedCashKurus = p.CountedCashKurus;
  s.ExpectedCashKurus = expected;
  // Negative when cash is short: 98500 counted against 100000 expected gives -1500. A surplus is
  // positive.
  s.DifferenceKurus = p.CountedCashKurus - expected;
  s.Note = emptyToNil(p.Note);
  // The shift is moved away here, so the print payload below has to clone it from w.Shift.
  keepShift(w, std::move(s));
  // The report shows the shift as the command leaves it: materializeJobs copies the final record in.
  if (const domain::Printer* printer = w.receiptPrinter()) {
    domain::PrintPayload payload;
    payload.Shift = w.Shift->Clone();
    w.addJob(*printer, "SHIFT", std::nullopt, std::move(payload));
  }
  return {};
}

base::Result<void> dayClosed(Work& w, const domain::DayClosedPayload& p) {
  TRY(need(w, domain::kPermDayEnd));
  // The same code answers when no day is open and when the date sent is not the open one.
  if (!w.S.OpenBusinessDate || p.BusinessDate != *w.S.OpenBusinessDate) return fail("BUSINESS_DAY_CLOSED");
  for (const auto& [id, c] : w.S.Checks) {
    // Checks that are no longer open do not hold up the closure.
    if (c.IsOpen()) return fail("DAY_HAS_OPEN_CHECKS");
  }
  if (w.S.Shift) return fail("DAY_HAS_OPEN_SHIFT");
  // The range starts and ends on the same date, so any closure found is for this very day.
  auto closures = w.DB.DayClosures(p.BusinessDate, p.BusinessDate);
  if (!closures) return base::Fail(StorageError());
  if (!closures->empty()) return fail("BUSINESS_DAY_CLOSED");

  // The summary comes from what is stored, as the day summary report computes it: each check is summed as it
  // is read, since a busy day's checks decoded all at once would take hundreds of megabytes.
  auto shifts = w.DB.ShiftsByDate(p.BusinessDate);
  if (!shifts) return base::Fail(StorageError());
  posmath::DaySummaryBuilder summary(p.BusinessDate, *shifts);
  // A read that fails partway returns here, and the partly filled summary is dropped with it.
  if (!w.DB.ChecksByDate(p.BusinessDate, [&](domain::Check&& c) { summary.Add(c); }))
    return base::Fail(StorageError());

  domain::DayClosure d;
  d.ID = p.DayClosureID;
  d.RestaurantID = w.S.Ident.RestaurantID;
  d.HubID = w.S.Ident.HubID;
  d.BusinessDate = p.BusinessDate;
  d.ClosedAt = w.NowS;
  d.ClosedByUserID = w.A.UserID;
  // Finish consumes the builder, so it comes after the last check has been added.
  d.Summary = std::move(summary).Finish();
  // A total that is null or does not convert to a 64-bit integer leaves the field unset, and the
  // day still closes.
  if (auto [total, ok] = p.FiscalZTotalKurus.Int64(); ok && !p.FiscalZTotalKurus.IsNull())
    d.FiscalZTotalKurus = total;
  d.Version = 1;

  w.BusinessDate = p.BusinessDate;
  // The open date is only flagged for clearing in the command's record; w.S is left as it was.
  w.ClearOpenDate = true;
  w.SetLastClosed = p.BusinessDate;
  // Without a receipt printer the day closes all the same, with no print job.
  if (const domain::Printer* printer = w.receiptPrinter()) {
    domain::PrintPayload payload;
    payload.DayClosure = d;
    payload.Summary = d.Summary;
    w.addJob(*printer, "DAY", std::nullopt, std::move(payload));
  }
  // Moved last, because the print payload above copies from it.
  w.Closure = std::move(d);
  return {};
}

}  // namespace hub::engine
