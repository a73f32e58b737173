// Kitchen states of fired lines, and the sold-out marks users set by hand.

#include <string>

#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgLineTwice = "Aynı satır birden çok kez seçildi.";
constexpr std::string_view kMsgNotInKitchen = "Bu ürün mutfakta değil.";

base::Result<void> permissionRequired() {
  return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
}

// A kitchen user acts only for the stations of their own; every other role acts for all of them.
base::Result<void> ownStation(const Work& w, const std::optional<std::string>& stationID) {
  if (w.A.Role != domain::kRoleKitchen) return {};
  if (!stationID || !w.A.HasStation(*stationID)) return permissionRequired();
  return {};
}

// A repeated state keeps its first stamp; any other state stamps the moment anew.
void stamp(std::optional<std::string>& at, const domain::CheckLine& line, std::string_view status,
           const std::string& now) {
  if (line.KitchenStatus != status || !at) at = now;
}

void applyStatus(domain::CheckLine& l, const std::string& status, const std::string& now) {
  if (status == domain::kKitchenQueued) {
    l.PreparingAt.reset();
    l.ReadyAt.reset();
    l.ServedAt.reset();
  } else if (status == domain::kKitchenPreparing) {
    stamp(l.PreparingAt, l, status, now);
    l.ReadyAt.reset();
    l.ServedAt.reset();
  } else if (status == domain::kKitchenReady) {
    stamp(l.ReadyAt, l, status, now);
    l.ServedAt.reset();
  } else {
    stamp(l.ServedAt, l, status, now);
  }
  l.KitchenStatus = status;
}

}  // namespace

base::Result<void> kitchenStatus(Work& w, const domain::KitchenStatusSetPayload& p) {
  const bool display = w.A.Has(domain::kPermKitchenDisplay);
  const bool waiterServes = p.Status == domain::kKitchenServed && w.A.Has(domain::kPermPOSOrderEntry);
  if (!display && !waiterServes) return permissionRequired();

  domain::Check* c = TRY(w.loadCheck(p.CheckID));
  if (c->Status != domain::kCheckOpen && c->Status != domain::kCheckClosed)
    return base::Fail(domain::NewError("CHECK_NOT_OPEN"));
  TRY(expect(w, *c, false));
  if (dupIDs(p.LineIDs)) return base::Fail(invalid("payload.lineIds", std::string(kMsgLineTwice)));

  for (const std::string& id : p.LineIDs) {
    domain::CheckLine* l = TRY(lineOrErr(*c, id));
    if (l->SendState != domain::kSendFired || l->Void)
      return base::Fail(invalid("payload.lineIds", std::string(kMsgNotInKitchen)));
    TRY(ownStation(w, l->StationID));
    applyStatus(*l, p.Status, w.NowS);
  }
  w.touch(*c);
  w.BusinessDate = c->BusinessDate;
  return {};
}

base::Result<void> soldOutSet(Work& w, const domain::ProductSoldOutSetPayload& p) {
  TRY(need(w, domain::kPermProductSoldOut));
  const domain::MenuProduct* product = MasterIndex::find(w.S.Ix.Products, p.ProductID);
  if (product == nullptr) return base::Fail(domain::NewError("PRODUCT_NOT_FOUND"));
  TRY(ownStation(w, ResolveStation(w.S.Ix, w.Settings, *product)));
  // No comparison with the current mark: setting the state a product already has is still a new mark.
  w.SoldOut =
      domain::SoldOut{.ProductID = product->ID, .SoldOut = p.SoldOut, .At = w.NowS, .ByUserID = w.A.UserID};
  w.BusinessDate = w.S.OpenBusinessDate.value_or(w.operationalDate());
  return {};
}

}  // namespace hub::engine
