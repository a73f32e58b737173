// Moving lines between checks, changing a check's table, and merging one check into another. Moves and merges
// change two checks in one command: the source is touched before the target, so the operation lists it first.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"

namespace hub::engine {

namespace {

constexpr int64_t kMaxGuests = 99;
constexpr std::string_view kMsgSameTarget = "Hedef adisyon kaynakla aynı olamaz.";
constexpr std::string_view kMsgVoidedNotMoved = "İptal edilmiş ürün taşınamaz.";
constexpr std::string_view kMsgMoreThanLine = "Taşınan adet satırdaki adetten fazla.";
constexpr std::string_view kMsgUsedOnTarget = "Bu satır kimliği hedefte zaten kullanılıyor.";
constexpr std::string_view kMsgMergeDiscount =
    "Hedef adisyonun indirimi birleştirilen ürünlere de uygulanır; bunun için indirim yetkisi gerekir.";

base::Result<void> notSelf(std::string_view source, std::string_view target) {
  if (source == target) return base::Fail(invalid("payload.targetCheckId", std::string(kMsgSameTarget)));
  return {};
}

// Two checks of one table keep the larger party; otherwise the parties add up, to at most 99.
int64_t mergedGuestCount(const domain::Check& source, const domain::Check& target) {
  if (source.TableID && target.TableID && *source.TableID == *target.TableID)
    return std::max(source.GuestCount, target.GuestCount);
  return std::min(source.GuestCount + target.GuestCount, kMaxGuests);
}

}  // namespace

base::Result<void> linesMoved(Work& w, const domain::CheckLinesMovedPayload& p) {
  domain::Check* src = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, true));
  TRY(notSelf(p.CheckID, p.TargetCheckID));

  // The entry of each named line, by the line found (line ids are unique only by the terminal's care).
  std::map<const domain::CheckLine*, const domain::MoveLineInput*> entryOf;
  std::set<std::string_view> named, newIDs;
  std::vector<bool> whole(p.Lines.size());  // the entry moves its line whole
  for (std::size_t i = 0; i < p.Lines.size(); ++i) {
    const domain::MoveLineInput& e = p.Lines[i];
    const std::string path = fmt::format("payload.lines.{}", i);
    if (!named.insert(e.LineID).second)
      return base::Fail(invalid(path + ".lineId", std::string(kMsgSameLineTwice)));
    const domain::CheckLine* l = TRY(lineOrErr(*src, e.LineID));
    if (l->Void) return base::Fail(invalid(path + ".lineId", std::string(kMsgVoidedNotMoved)));
    if (l->PaidQuantity > 0) return base::Fail(domain::NewError("LINE_PAID"));
    if (e.Quantity > l->Quantity)
      return base::Fail(invalid(path + ".quantity", std::string(kMsgMoreThanLine)));
    if (e.Quantity < l->Quantity && (!newIDs.insert(e.NewLineID).second || src->LineByID(e.NewLineID) >= 0))
      return base::Fail(invalid(path + ".newLineId", std::string(kMsgLineIDUsed)));
    whole[i] = e.Quantity == l->Quantity;
    entryOf.emplace(l, &e);
  }
  w.touch(*src);

  domain::Check* dst = nullptr;
  if (p.CreateTarget) {
    const domain::CreateTargetInput& ct = *p.CreateTarget;
    dst = TRY(w.newCheck(p.TargetCheckID, ct.OrderType, ct.TableID, ct.GuestCount,
                         src->WaiterUserID.value_or(w.A.UserID)));
  } else {
    dst = TRY(openTargetFor(w, p.TargetCheckID, false));
  }
  for (std::size_t i = 0; i < p.Lines.size(); ++i) {
    if (!whole[i] && dst->LineByID(p.Lines[i].NewLineID) >= 0)
      return base::Fail(invalid("payload.lines", std::string(kMsgUsedOnTarget)));
  }
  // A whole line keeps its id, which must then be free on the target too: settled lines and stock
  // consumption are keyed by line id.
  for (std::size_t i = 0; i < p.Lines.size(); ++i) {
    if (whole[i] && dst->LineByID(p.Lines[i].LineID) >= 0)
      return base::Fail(invalid(fmt::format("payload.lines.{}.lineId", i), std::string(kMsgUsedOnTarget)));
  }

  // In the source's line order, not the request's.
  std::vector<domain::CheckLine> stay, moved;
  for (domain::CheckLine& l : src->Lines) {
    auto it = entryOf.find(&l);
    if (it == entryOf.end()) {
      stay.push_back(std::move(l));
    } else if (it->second->Quantity == l.Quantity) {
      moved.push_back(std::move(l));
    } else {
      moved.push_back(splitOff(w, src->ID, l, it->second->Quantity, it->second->NewLineID, dst->ID));
      stay.push_back(std::move(l));
    }
  }
  src->Lines = std::move(stay);
  for (domain::CheckLine& l : moved) dst->Lines.push_back(std::move(l));
  src->EqualSplit.reset();
  dst->EqualSplit.reset();
  if (dst->Lines.size() > kMaxLines) return base::Fail(domain::NewError("CHECK_LINE_LIMIT"));
  w.touch(*dst);
  return {};
}

base::Result<void> tableChanged(Work& w, const domain::CheckTableChangedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, false));
  if (c->OrderType == domain::kOrderTakeaway && p.TableID)
    return base::Fail(invalid("payload.tableId", std::string(kMsgTakeawayTable)));
  TRY(w.setTable(*c, p.TableID));
  w.touch(*c);
  return {};
}

base::Result<void> mergeDiscountRule(const Work& w, const domain::Check& source,
                                     const domain::Check& target) {
  if (source.Discount) {
    // The source's discount would be lost: only the same percent on both carries over.
    const bool samePercent = source.Discount->Kind == domain::kDiscountPercent && target.Discount &&
                             target.Discount->Kind == domain::kDiscountPercent &&
                             target.Discount->Value == source.Discount->Value;
    if (!samePercent) return base::Fail(domain::NewError("CHECK_HAS_DISCOUNT"));
    return {};
  }
  if (!target.Discount || w.A.Has(domain::kPermPOSDiscount)) return {};
  // The target's discount grows over the merged lines: that takes the discount permission.
  posmath::MathInput in = posmath::MathInputOf(target);
  const posmath::MathResult before = TRY(math(posmath::ComputeCheck(in.Lines, in.Discount, in.Payments)));
  for (posmath::Line& l : posmath::MathInputOf(source).Lines) in.Lines.push_back(std::move(l));
  const posmath::MathResult after = TRY(math(posmath::ComputeCheck(in.Lines, in.Discount, in.Payments)));
  if (after.Totals.CheckDiscountKurus > before.Totals.CheckDiscountKurus) {
    domain::Error e = domain::NewError("POS_PERMISSION_REQUIRED");
    e.Message = std::string(kMsgMergeDiscount);
    return base::Fail(std::move(e));
  }
  return {};
}

base::Result<void> merged(Work& w, const domain::CheckMergedPayload& p) {
  domain::Check* src = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, true));
  TRY(notSelf(p.CheckID, p.TargetCheckID));
  domain::Check* dst = TRY(openTargetFor(w, p.TargetCheckID, true));
  if (dst->Lines.size() + src->Lines.size() > kMaxLines)
    return base::Fail(domain::NewError("CHECK_LINE_LIMIT"));
  if (dst->Payments.size() + src->Payments.size() > kMaxPayments)
    return base::Fail(domain::NewError("CHECK_PAYMENT_LIMIT"));
  // Line ids must stay unique on the target: settled lines and stock consumption are keyed by them.
  for (const domain::CheckLine& l : src->Lines) {
    if (dst->LineByID(l.ID) >= 0)
      return base::Fail(
          invalid("payload.checkId", fmt::format("{} satır kimliği hedefte zaten kullanılıyor.", l.ID)));
  }
  TRY(mergeDiscountRule(w, *src, *dst));

  dst->GuestCount = mergedGuestCount(*src, *dst);
  // Everything keeps its order and its fields: payments their allocations, shift and voids, lines their
  // paid units.
  for (domain::CheckLine& l : src->Lines) dst->Lines.push_back(std::move(l));
  for (domain::Payment& pay : src->Payments) dst->Payments.push_back(std::move(pay));
  src->Lines.clear();
  src->Payments.clear();
  src->Status = std::string(domain::kCheckMerged);
  src->MergedIntoCheckID = dst->ID;
  src->EqualSplit.reset();
  dst->EqualSplit.reset();  // the target's check discount stays and applies to all its lines
  w.touch(*src);
  w.touch(*dst);
  return {};
}

}  // namespace hub::engine
