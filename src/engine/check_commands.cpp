// The check lifecycle commands.

#include <string>

#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgWaiterNotFound = "Garson bulunamadı.";

// A waiter other than the actor must be in the staff list, whatever the member's status.
base::Result<void> knownWaiter(const Work& w, std::string_view waiterUserID) {
  if (waiterUserID == w.A.UserID || MasterIndex::find(w.S.Ix.Staff, waiterUserID) != nullptr) return {};
  return base::Fail(invalid("payload.waiterUserId", std::string(kMsgWaiterNotFound)));
}

// An OptNull text given: null or empty clears, another text replaces.
void setText(std::optional<std::string>& field, const json::OptNull& given) {
  if (given.IsSet()) field = emptyToNil(given.StringPtr());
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
  w.BusinessDate = c->BusinessDate;
  return {};
}

base::Result<void> checkDetailsUpdated(Work& w, const domain::CheckDetailsUpdatedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, false));
  if (p.GuestCount) c->GuestCount = *p.GuestCount;
  setText(c->Label, p.Label);
  setText(c->Note, p.Note);
  if (p.WaiterUserID.IsNull()) {
    c->WaiterUserID.reset();
    c->WaiterName.reset();
  } else if (auto waiter = p.WaiterUserID.StringPtr()) {
    TRY(knownWaiter(w, *waiter));
    c->WaiterName = w.waiterName(*waiter);
    c->WaiterUserID = std::move(*waiter);
  }
  // Touched also when nothing changed: the version rises all the same.
  w.touch(*c);
  return {};
}

}  // namespace hub::engine
