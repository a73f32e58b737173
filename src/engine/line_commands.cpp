// The line commands and the resolution of a line's options.

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "base/int128.hpp"
#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/handlers.hpp"
#include "ids/ids.hpp"

namespace hub::engine {

namespace {

// Tested on a product's base price, on the unit price with options and on the line total, each by
// itself. An amount equal to the limit passes: a unit price of 500'000'000 passes with quantity 2
// and is refused with quantity 3.
constexpr int64_t kMaxAmountKurus = 1'000'000'000;
// Compared with the whole line list after the new lines are appended, so void lines count too and
// a check may hold exactly 500.
constexpr std::size_t kMaxLines = 500;

domain::Error optionsInvalid() {
  return domain::NewError("OPTION_SELECTION_INVALID");
}

constexpr std::string_view kMsgNothingToFire = "Gönderilecek ürün yok.";

// The unit price of a base price with options, wide: option deltas and quantities from outside must not
// overflow the limit tests.
base::Int128 unitPrice(int64_t basePriceKurus, const std::vector<domain::LineOption>& options) {
  base::Int128 unit = basePriceKurus;
  for (const domain::LineOption& o : options) unit += o.PriceDeltaKurus;
  return unit;
}

// An entry in the table is not enough: the product counts as sold out only while the entry's own
// flag is set.
bool soldOut(const Work& w, std::string_view productID) {
  auto it = w.S.SoldOut.find(productID);
  return it != w.S.SoldOut.end() && it->second.SoldOut;
}

}  // namespace

// Shared by linesAdded and lineUpdated. The result follows the order of `optionIDs` and holds
// copies of ids, names and price deltas, so a line keeps what it was sold with when the master
// data is replaced. Every refusal has the same error code, whatever the cause.
base::Result<std::vector<domain::LineOption>> resolveOptions(const Work& w, std::string_view productID,
                                                             const std::vector<std::string>& optionIDs) {
  // Repeats are refused before counting, so one option cannot fill a group's minimum by being sent
  // twice.
  if (dupIDs(optionIDs)) return base::Fail(optionsInvalid());

  // The product's groups in the order of its setting; ids that name no group are skipped.
  std::vector<const domain::OptionGroup*> groups;
  if (const auto* ps = MasterIndex::find(w.S.Ix.ProductSettings, productID);
      ps != nullptr && ps->OptionGroupIDs) {
    for (const std::string& id : *ps->OptionGroupIDs) {
      if (const auto* g = MasterIndex::find(w.S.Ix.OptionGroups, id); g != nullptr) groups.push_back(g);
    }
  }
  struct Choice {
    const domain::Option* option;
    std::size_t group;
  };
  IdMap<Choice> byID;  // an option in two groups counts for the later one
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The index `g` ties an option to its slot in `groups` and `counts`. An option listed in
    // groups 0 and 1 ends with index 1, so choosing it raises only counts[1].
    for (const domain::Option& o : groups[g]->Options) byID.insert_or_assign(o.ID, Choice{&o, g});
  }

  std::vector<int64_t> counts(groups.size(), 0);
  std::vector<domain::LineOption> out;
  out.reserve(optionIDs.size());
  for (const std::string& id : optionIDs) {
    auto it = byID.find(id);
    // The map holds only options of this product's groups, so an option that exists elsewhere in
    // the menu is refused like an unknown one.
    if (it == byID.end() || !it->second.option->Active) return base::Fail(optionsInvalid());
    const domain::OptionGroup& g = *groups[it->second.group];
    counts[it->second.group] += 1;
    out.push_back(domain::LineOption{.OptionID = it->second.option->ID,
                                     .GroupID = g.ID,
                                     .GroupName = g.Name,
                                     .Name = it->second.option->Name,
                                     .PriceDeltaKurus = it->second.option->PriceDeltaKurus});
  }
  // Walks all of the product's groups, not just those chosen from: with MinSelect 1 and no option
  // sent, the count is 0 and the line is refused. It has to follow the loop above, when the counts
  // are complete.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (counts[g] < groups[g]->MinSelect || counts[g] > groups[g]->MaxSelect)
      return base::Fail(optionsInvalid());
  }
  return out;
}

// Each line is tested and built in `added` before the first one is appended. The tests run in a
// fixed order (id, product, active, sold out, options, amount), and the first that fails decides
// the error for the whole command.
base::Result<void> linesAdded(Work& w, const domain::CheckLinesAddedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, false));
  std::set<std::string_view> used;
  for (const domain::CheckLine& l : c->Lines) used.insert(l.ID);

  std::vector<domain::CheckLine> added;
  added.reserve(p.Lines.size());
  for (std::size_t i = 0; i < p.Lines.size(); ++i) {
    const domain::NewLineInput& in = p.Lines[i];
    // The insert fails for an id already on the check and for one used earlier in the same
    // payload. The path counts from zero, so the third line reports payload.lines.2.lineId.
    if (!used.insert(in.LineID).second) {
      return base::Fail(invalid(fmt::format("payload.lines.{}.lineId", i), std::string(kMsgLineIDUsed)));
    }
    const domain::MenuProduct* product = MasterIndex::find(w.S.Ix.Products, in.ProductID);
    if (product == nullptr) return base::Fail(domain::NewError("PRODUCT_NOT_FOUND"));
    if (!product->Active) {
      return base::Fail(domain::Errorf("PRODUCT_INACTIVE", "{} satışta değil.", product->Name));
    }
    if (soldOut(w, product->ID))
      return base::Fail(domain::Errorf("PRODUCT_SOLD_OUT", "{} stokta yok.", product->Name));
    std::vector<domain::LineOption> options = TRY(resolveOptions(w, product->ID, in.OptionIDs));

    // The base price is tested apart from the unit price because negative deltas could bring a
    // base over the limit back under it. The product with the quantity is also computed wide,
    // before anything is narrowed to 64 bits.
    const base::Int128 unit = unitPrice(product->PriceKurus, options);
    if (product->PriceKurus > kMaxAmountKurus || unit > kMaxAmountKurus ||
        unit * in.Quantity > kMaxAmountKurus) {
      return base::Fail(domain::NewError("AMOUNT_LIMIT_EXCEEDED"));
    }

    domain::CheckLine l;
    l.ID = in.LineID;
    l.ProductID = product->ID;
    l.Name = product->Name;
    l.Category = product->Category;
    // Kept apart from the unit price because lineUpdated prices the line anew from this stored
    // base and not from the product.
    l.UnitBasePriceKurus = product->PriceKurus;
    l.Options = std::move(options);
    l.UnitPriceKurus = static_cast<int64_t>(unit);
    l.Quantity = in.Quantity;
    l.VatRatePercent = VatOf(w.S.Ix, w.Settings, *product);
    l.StationID = ResolveStation(w.S.Ix, w.Settings, *product);
    l.Course = in.Course.value_or(1);
    l.Note = emptyToNil(in.Note);
    // linesFired passes over a held line unless the command names its id.
    l.SendState = std::string(in.Hold ? domain::kSendHeld : domain::kSendUnsent);
    l.PaidQuantity = 0;
    l.AddedAt = w.NowS;
    l.AddedByUserID = w.A.UserID;
    l.AddedDeviceID = w.A.DeviceID;
    added.push_back(std::move(l));
  }
  // The ids in `used` point into the check's lines and the payload, so the lines are appended only now.
  for (domain::CheckLine& l : added) c->Lines.push_back(std::move(l));
  if (c->Lines.size() > kMaxLines) return base::Fail(domain::NewError("CHECK_LINE_LIMIT"));
  w.touch(*c);
  return {};
}

// Fields absent from the payload stay as they are. Paid units block a lower quantity and any
// change of options, but not a higher quantity, a note or a course.
base::Result<void> lineUpdated(Work& w, const domain::CheckLineUpdatedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, true));
  domain::CheckLine* l = TRY(lineOrErr(*c, p.LineID));
  TRY(editable(*l));
  if (p.Quantity) {
    // The split needs the old quantity, so it comes before the assignment below. Going from 5 to 3
    // splits the discount for 2 of 5 units and keeps the part that stays; a higher quantity leaves
    // the discount untouched.
    if (*p.Quantity < l->Quantity) {
      if (l->PaidQuantity > 0) return base::Fail(domain::NewError("LINE_PAID"));
      // The share of the units taken off goes with them.
      l->Discount = splitDiscount(l->Discount, l->Quantity, l->Quantity - *p.Quantity).Stay;
    }
    l->Quantity = *p.Quantity;
  }
  setText(l->Note, p.Note);
  if (p.Course) l->Course = *p.Course;
  if (p.OptionIDs) {
    if (l->PaidQuantity > 0) return base::Fail(domain::NewError("LINE_PAID"));
    // Only the product's existence is tested here: unlike linesAdded, an inactive or sold-out
    // product does not stop a change of options on a line already entered.
    if (MasterIndex::find(w.S.Ix.Products, l->ProductID) == nullptr)
      return base::Fail(domain::NewError("PRODUCT_NOT_FOUND"));
    l->Options = TRY(resolveOptions(w, l->ProductID, *p.OptionIDs));
  }
  // The base price stays as stored when the line was added; finalize refuses a price over the limits.
  l->UnitPriceKurus = static_cast<int64_t>(unitPrice(l->UnitBasePriceKurus, l->Options));
  w.touch(*c);
  return {};
}

base::Result<void> linesRemoved(Work& w, const domain::CheckLinesRemovedPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, true));
  if (dupIDs(p.LineIDs)) return base::Fail(invalid("payload.lineIds", std::string(kMsgSameLineTwice)));
  // Holds addresses of elements in the check's line vector, so that vector must not grow or be
  // reordered until the filter below has run.
  std::set<const domain::CheckLine*> removed;
  for (const std::string& id : p.LineIDs) {
    const domain::CheckLine* l = TRY(lineOrErr(*c, id));
    TRY(editable(*l));
    if (l->PaidQuantity > 0) return base::Fail(domain::NewError("LINE_PAID"));
    removed.insert(l);
  }
  // By the line found, not by id: only that line goes.
  std::vector<domain::CheckLine> kept;
  // Every pointer in `removed` is a distinct element of the vector, so the subtraction cannot go
  // below zero.
  kept.reserve(c->Lines.size() - removed.size());
  // Moving a line out leaves its address as it was, so the test by address still holds during the
  // loop. The kept lines stay in their order.
  for (domain::CheckLine& l : c->Lines) {
    if (!removed.contains(&l)) kept.push_back(std::move(l));
  }
  c->Lines = std::move(kept);
  w.touch(*c);
  return {};
}

base::Result<void> linesFired(Work& w, const domain::CheckLinesFiredPayload& p) {
  domain::Check* c = TRY(openCheckFor(w, domain::kPermPOSOrderEntry, p.CheckID, false));
  std::vector<domain::CheckLine*> selected;
  // A list that is present but empty selects nothing and is refused below; it does not fall back
  // to all unsent lines. With a list, one id that is not found or not editable refuses the whole
  // command.
  if (p.LineIDs) {
    if (dupIDs(*p.LineIDs)) return base::Fail(invalid("payload.lineIds", std::string(kMsgSameLineTwice)));
    for (const std::string& id : *p.LineIDs) {
      domain::CheckLine* l = TRY(lineOrErr(*c, id));
      TRY(editable(*l));
      selected.push_back(l);
    }
  } else {
    // Held lines stay held.
    for (domain::CheckLine& l : c->Lines) {
      if (!l.Void && l.SendState == domain::kSendUnsent) selected.push_back(&l);
    }
  }
  if (selected.empty()) return base::Fail(invalid("payload.lineIds", std::string(kMsgNothingToFire)));

  // One id for the whole command: the fired lines and the blank payload handed to ticketFor carry
  // the same batch.
  const std::string batch = ids::NewV7();
  std::vector<StationTicket> tickets;
  domain::PrintPayload blank;
  blank.FireBatchID = batch;
  for (domain::CheckLine* l : selected) {
    l->SendState = std::string(domain::kSendFired);
    l->FiredAt = w.NowS;
    l->FireBatchID = batch;
    // Only lines with a station put their id on a ticket. LiveCheck likewise passes over lines
    // without a station when it works out what the kitchen screens show.
    if (l->StationID) {
      l->KitchenStatus = std::string(domain::kKitchenQueued);
      ticketFor(tickets, *l->StationID, blank).LineIDs.push_back(l->ID);
    } else {
      // Nothing to prepare at a station: ready at once.
      l->KitchenStatus = std::string(domain::kKitchenReady);
      l->ReadyAt = w.NowS;
    }
  }
  queueTickets(w, *c, "KITCHEN", tickets);
  w.touch(*c);
  return {};
}

}  // namespace hub::engine
