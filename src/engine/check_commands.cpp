// The check lifecycle commands.

#include <algorithm>
#include <string>
#include <vector>

#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgWaiterNotFound = "Garson bulunamadı.";
constexpr std::string_view kMsgReopenOnlyClosed = "Yalnız kapalı adisyon yeniden açılabilir.";

// A waiter other than the actor must be in the staff list, whatever the member's status.
base::Result<void> knownWaiter(const Work& w, std::string_view waiterUserID) {
  // The actor passes without a lookup, even when absent from the staff list.
  if (waiterUserID == w.A.UserID || MasterIndex::find(w.S.Ix.Staff, waiterUserID) != nullptr) return {};
  return base::Fail(invalid("payload.waiterUserId", std::string(kMsgWaiterNotFound)));
}

}  // namespace

base::Result<void> checkOpened(Work& w, const domain::CheckOpenedPayload& p) {
  TRY(need(w, domain::kPermPOSOrderEntry));
  std::string waiter = w.A.UserID;
  if (p.WaiterUserID && *p.WaiterUserID != w.A.UserID) {
    TRY(knownWaiter(w, *p.WaiterUserID));
    waiter = *p.WaiterUserID;
  }
  domain::Check* c = TRY(w.newCheck(p.CheckID, p.OrderType, p.TableID, p.GuestCount, waiter));
  c->Label = emptyToNil(p.Label);
  // The command is booked on the date newCheck gave the check.
  w.BusinessDate = c->BusinessDate;
  return {};
}

base::Result<void> checkDetailsUpdated(Work& w, const domain::CheckDetailsUpdatedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, false));
  if (p.GuestCount) c->GuestCount = *p.GuestCount;
  setText(c->Label, p.Label);
  setText(c->Note, p.Note);
  // Null takes the waiter off, a text assigns one, and an absent value keeps the current one.
  // Without a waiter, own refuses the check to waiters limited to their own.
  if (p.WaiterUserID.IsNull()) {
    c->WaiterUserID.reset();
    c->WaiterName.reset();
  } else if (auto waiter = p.WaiterUserID.StringPtr()) {
    TRY(knownWaiter(w, *waiter));
    // The name is looked up first, because the next line moves the id out.
    c->WaiterName = w.waiterName(*waiter);
    c->WaiterUserID = std::move(*waiter);
  }
  // Touched also when nothing changed: the version rises all the same.
  w.touch(*c);
  return {};
}

base::Result<void> billRequested(Work& w, const domain::CheckBillRequestedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, false));
  // A repeated request overwrites the time, and the mark is set even when nothing prints.
  c->BillRequestedAt = w.NowS;
  if (const domain::Printer* printer = w.receiptPrinter(); p.Print && printer != nullptr)
    w.addJob(*printer, "BILL", c->ID, {}, c);
  w.touch(*c);
  return {};
}

base::Result<void> checkClosed(Work& w, const domain::CheckClosedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSPayment, p.CheckID, true));
  auto anyLive = [&](std::string_view sendState) {
    return std::ranges::any_of(
        c->Lines, [&](const domain::CheckLine& l) { return !l.Void && l.SendState == sendState; });
  };
  // Voided lines do not block closing. With both kinds present, the unsent refusal comes first.
  if (anyLive(domain::kSendUnsent)) return base::Fail(domain::NewError("CHECK_HAS_UNSENT_LINES"));
  if (anyLive(domain::kSendHeld)) return base::Fail(domain::NewError("CHECK_HAS_HELD_LINES"));
  // The balance as the check's last command left it.
  if (c->Totals.BalanceKurus != 0) return base::Fail(domain::NewError("CHECK_HAS_BALANCE"));
  c->Status = std::string(domain::kCheckClosed);
  c->ClosedAt = w.NowS;
  c->ClosedByUserID = w.A.UserID;
  if (const domain::Printer* printer = w.receiptPrinter(); p.PrintReceipt && printer != nullptr)
    w.addJob(*printer, "RECEIPT", c->ID, {}, c);
  w.touch(*c);
  return {};
}

// openCheckFor would refuse a closed check, so the guards run here one by one, with the closed
// status and the still open business day as conditions.
base::Result<void> checkReopened(Work& w, const domain::CheckReasonPayload& p) {
  TRY(need(w, domain::kPermPOSVoid));
  domain::Check* c = TRY(w.loadCheck(p.CheckID));
  TRY(own(w, *c));
  if (c->Status != domain::kCheckClosed)
    return base::Fail(invalid("payload.checkId", std::string(kMsgReopenOnlyClosed)));
  if (!w.S.OpenBusinessDate || *w.S.OpenBusinessDate != c->BusinessDate)
    return base::Fail(domain::NewError("BUSINESS_DAY_CLOSED"));
  TRY(expect(w, *c, true));
  // Lines, payments, the bill request and consumed stock stay: the balance is still zero.
  c->Status = std::string(domain::kCheckOpen);
  c->ClosedAt.reset();
  c->ClosedByUserID.reset();
  w.BusinessDate = c->BusinessDate;
  w.touch(*c);
  return {};
}

base::Result<void> checkVoided(Work& w, const domain::CheckReasonPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSVoid, p.CheckID, true));
  // Voided payments do not count, so a check can be voided once its payments are.
  if (std::ranges::any_of(c->Payments, [](const domain::Payment& pay) { return !pay.Void; }))
    return base::Fail(domain::NewError("CHECK_HAS_PAYMENTS"));
  // The lines keep their state and consumed stock is not given back.
  c->Status = std::string(domain::kCheckVoided);
  c->VoidReason = p.Reason;
  c->VoidedByUserID = w.A.UserID;

  // One void ticket per station of the fired lines.
  std::vector<StationTicket> tickets;
  domain::PrintPayload blank;
  blank.Reason = p.Reason;
  for (const domain::CheckLine& l : c->Lines) {
    // Lines already void, not fired or without a station need no ticket. Fired lines at stations
    // A, B and A give two tickets, the first with two lines.
    if (l.Void || l.SendState != domain::kSendFired || !l.StationID) continue;
    domain::PrintPayload& t = ticketFor(tickets, *l.StationID, blank);
    // The two lists run in parallel: the quantity at an index belongs to the line id at the same
    // index.
    t.LineIDs.push_back(l.ID);
    t.VoidQuantities.push_back(l.Quantity);
  }
  queueTickets(w, *c, "VOID", tickets);
  w.touch(*c);
  return {};
}

}  // namespace hub::engine
