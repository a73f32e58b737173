// Voids of fired lines, complimentary items, and line and check discounts. The handlers only record them on
// the check; what they do to the amounts is the check arithmetic's, when finalize recomputes the check.

#include <algorithm>
#include <string>
#include <utility>

#include "base/int128.hpp"
#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgAlreadyVoided = "Bu ürün zaten iptal edildi.";
constexpr std::string_view kMsgRemoveUnsent = "Gönderilmemiş ürünü iptal etmek yerine silin.";
constexpr std::string_view kMsgVoidedLine = "İptal edilmiş ürün.";
constexpr std::string_view kMsgComplimentaryReason = "İkram için gerekçe gerekli.";

// The line of a complimentary or discount command: on the check, not voided, with no paid unit.
base::Result<domain::CheckLine*> unpaidLine(domain::Check& c, std::string_view lineID) {
  domain::CheckLine* l = TRY(lineOrErr(c, lineID));
  if (l->Void) return base::Fail(invalid("payload.lineId", std::string(kMsgVoidedLine)));
  if (l->PaidQuantity > 0) return base::Fail(domain::NewError("LINE_PAID"));
  return l;
}

}  // namespace

base::Result<void> lineVoided(Work& w, const domain::CheckLineVoidedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSVoid, p.CheckID, true));
  domain::CheckLine* l = TRY(lineOrErr(*c, p.LineID));
  if (l->Void) return base::Fail(invalid("payload.lineId", std::string(kMsgAlreadyVoided)));
  if (l->SendState != domain::kSendFired)
    return base::Fail(invalid("payload.lineId", std::string(kMsgRemoveUnsent)));
  // Paid units cannot be voided; this also refuses more units than the line has.
  if (p.Quantity > l->Quantity - l->PaidQuantity) return base::Fail(domain::NewError("LINE_PAID"));
  domain::LineVoid v{.At = w.NowS, .ByUserID = w.A.UserID, .Reason = p.Reason, .WasFired = true};

  const domain::CheckLine* voided = l;
  if (p.Quantity == l->Quantity) {
    // The whole line: it keeps its discount, complimentary mark, kitchen state and paid units.
    l->Void = std::move(v);
  } else {
    if (c->LineByID(p.VoidLineID) >= 0)
      return base::Fail(invalid("payload.voidLineId", std::string(kMsgLineIDUsed)));
    domain::CheckLine part = splitOff(w, c->ID, *l, p.Quantity, p.VoidLineID, c->ID);
    part.Void = std::move(v);
    c->Lines.push_back(std::move(part));  // l is not used after this: the push may move the lines
    voided = &c->Lines.back();
  }
  if (voided->StationID) {
    domain::PrintPayload ticket;
    ticket.LineIDs = {voided->ID};
    ticket.Reason = p.Reason;
    ticket.VoidQuantities = {p.Quantity};
    stationTicket(w, *c, *voided->StationID, "VOID", std::move(ticket));
  }
  w.touch(*c);
  return {};
}

base::Result<void> lineComplimentary(Work& w, const domain::CheckLineComplimentarySetPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSDiscount, p.CheckID, true));
  domain::CheckLine* l = TRY(unpaidLine(*c, p.LineID));
  if (p.Complimentary) {
    if (!p.Reason || p.Reason->empty())
      return base::Fail(invalid("payload.reason", std::string(kMsgComplimentaryReason)));
    l->Complimentary = domain::Complimentary{.At = w.NowS, .ByUserID = w.A.UserID, .Reason = *p.Reason};
  } else {
    l->Complimentary.reset();  // a reason sent with it is ignored
  }
  w.touch(*c);
  return {};
}

base::Result<void> lineDiscount(Work& w, const domain::CheckLineDiscountSetPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSDiscount, p.CheckID, true));
  domain::CheckLine* l = TRY(unpaidLine(*c, p.LineID));
  if (p.Discount && p.Discount->Kind == domain::kDiscountAmount &&
      p.Discount->Value > base::Int128(l->UnitPriceKurus) * l->Quantity) {
    return base::Fail(domain::NewError("DISCOUNT_EXCEEDS_TOTAL"));
  }
  l->Discount.reset();
  if (p.Discount) l->Discount = discountOf(w, *p.Discount);
  w.touch(*c);
  return {};
}

base::Result<void> checkDiscount(Work& w, const domain::CheckDiscountSetPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSDiscount, p.CheckID, true));
  // A live payment by items blocks clearing as well as setting.
  if (std::ranges::any_of(c->Payments, [](const domain::Payment& pay) {
        return !pay.Void && pay.Allocation.Kind == domain::kAllocItems;
      })) {
    return base::Fail(domain::NewError("CHECK_HAS_ITEM_PAYMENTS"));
  }
  // The totals as the check's last command left them.
  const domain::CheckTotals& t = c->Totals;
  if (p.Discount && p.Discount->Kind == domain::kDiscountAmount &&
      p.Discount->Value > t.GrossKurus - t.ComplimentaryKurus - t.LineDiscountKurus) {
    return base::Fail(domain::NewError("DISCOUNT_EXCEEDS_TOTAL"));
  }
  c->Discount.reset();
  if (p.Discount) c->Discount = discountOf(w, *p.Discount);
  w.touch(*c);
  return {};
}

}  // namespace hub::engine
