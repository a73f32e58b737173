// Stock levels: recorded movements, the stock pass of every command (settled lines, recipe consumption,
// automatic sold-out marks) and the reads of the stock log. Each consumption and automatic mark becomes a
// follow-up operation of its command (Engine::followUpOps).
//
// Quantities are thousandths of the item's unit. A level stays within ±10^15 inclusive; recipe quantity ×
// line quantity and every sum are computed saturating, so an overflow shows as a value beyond the bound and
// is refused, never wrapped into a plausible figure.

#include "engine/stock.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "base/int128.hpp"
#include "domain/ops.hpp"
#include "domain/permissions.hpp"
#include "engine/check_guards.hpp"
#include "engine/engine.hpp"
#include "engine/handlers.hpp"
#include "ids/ids.hpp"
#include "store/db.hpp"

namespace hub::engine {

namespace {

constexpr int64_t kDefaultMovements = 50;
constexpr int64_t kMaxMovements = 200;

constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();

int64_t satMul(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}
int64_t satAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kSaturated : out;
}

base::Result<void> levelLimit() {
  return base::Fail(domain::NewError("STOCK_LEVEL_LIMIT"));
}

// The command's working copy of an item's level: a copy of the engine's, or a zero level not started.
domain::StockLevel& stockLevel(Work& w, const std::string& itemID) {
  if (auto it = w.Levels.find(itemID); it != w.Levels.end()) return it->second;
  domain::StockLevel copy;
  if (auto it = w.S.StockLevels.find(itemID); it != w.S.StockLevels.end()) {
    copy = it->second.Clone();
  } else {
    copy.StockItemID = itemID;
  }
  w.LevelOrder.push_back(itemID);
  return w.Levels.emplace(itemID, std::move(copy)).first->second;
}

// The new value is refused beyond the bounds, leaving the level as it was.
base::Result<void> setLevel(Work& w, domain::StockLevel& level, base::Int128 value, bool count) {
  if (value > kMaxLevelMilli || value < -kMaxLevelMilli) return levelLimit();
  level.LevelMilli = static_cast<int64_t>(value);
  level.LastMovementAt = w.NowS;
  if (count) level.LastCountAt = w.NowS;
  level.Version += 1;
  level.HubEpoch = w.S.Ident.Epoch;
  level.UpdatedAt = w.NowS;
  return {};
}

// The level an item has as the command stands: its working copy when touched, else the engine's.
const domain::StockLevel* levelNow(const Work& w, std::string_view itemID) {
  if (auto it = w.Levels.find(itemID); it != w.Levels.end()) return &it->second;
  if (auto it = w.S.StockLevels.find(itemID); it != w.S.StockLevels.end()) return &it->second;
  return nullptr;
}

// The check a settled line is filed under, by this command or before it; none when it is not settled.
std::optional<std::string> settledUnder(const Work& w, std::string_view lineID) {
  if (auto it = w.Settle.find(lineID); it != w.Settle.end()) return it->second;
  return w.S.Settled.Find(lineID);
}

bool isSettled(const Work& w, std::string_view lineID) {
  return w.Settle.contains(lineID) || w.S.Settled.Contains(lineID);
}

// An item that takes part in automatic sold-out, and whose started level is at or below zero.
bool outOfStock(const domain::StockItem* item, const domain::StockLevel* level) {
  return item != nullptr && item->Active && item->AutoSoldOut && level != nullptr && level->Started() &&
         level->LevelMilli <= 0;
}

bool recipeInStock(const Work& w, std::string_view productID) {
  const domain::Recipe* r = MasterIndex::find(w.S.Ix.Recipes, productID);
  if (r == nullptr) return true;
  return std::none_of(r->Components.begin(), r->Components.end(), [&](const domain::RecipeComponent& c) {
    return outOfStock(MasterIndex::find(w.S.Ix.StockItems, c.StockItemID), levelNow(w, c.StockItemID));
  });
}

// The mark a product has as the command stands: this pass's last change, the command's own manual mark, or
// the engine's; none when it has no mark.
const domain::SoldOut* soldOutNow(const Work& w, std::string_view productID) {
  for (auto it = w.AutoSoldOut.rbegin(); it != w.AutoSoldOut.rend(); ++it) {
    if (it->ProductID == productID) return &*it;
  }
  if (w.SoldOut && w.SoldOut->ProductID == productID) return &*w.SoldOut;
  if (auto it = w.S.SoldOut.find(productID); it != w.S.SoldOut.end()) return &it->second;
  return nullptr;
}

bool markedSoldOut(const domain::SoldOut* m) {
  return m != nullptr && m->SoldOut;
}

domain::SoldOut hubMark(std::string_view productID, bool soldOut, std::string_view at) {
  return domain::SoldOut{.ProductID = std::string(productID),
                         .SoldOut = soldOut,
                         .At = std::string(at),
                         .ByUserID = std::string(domain::kSoldOutByHub)};
}

// Settled lines follow their lines: a line now on another check than the one it was settled under (moved,
// merged, or split off) is filed under the check that holds it.
void refileSettled(Work& w) {
  for (const domain::Check* c : w.Changed) {
    for (const domain::CheckLine& l : c->Lines) {
      const std::optional<std::string> under = settledUnder(w, l.ID);
      if (under && *under != c->ID) w.Settle.insert_or_assign(l.ID, c->ID);
    }
  }
}

// Consumes the recipes of the check's lines that the filter takes and that are neither voided nor settled.
// Every such line is settled at once, with or without a recipe, so its stock is decided exactly once.
template <class Filter>
base::Result<void> consume(Work& w, const domain::Check& check, Filter take) {
  IdMap<int64_t> totals;  // item id → thousandths, in byte order
  domain::StockConsumedPayload p;
  for (const domain::CheckLine& l : check.Lines) {
    if (l.Void || !take(l) || isSettled(w, l.ID)) continue;
    w.Settle.insert_or_assign(l.ID, check.ID);
    const domain::Recipe* r = MasterIndex::find(w.S.Ix.Recipes, l.ProductID);
    if (r == nullptr) continue;
    bool counted = false;
    for (const domain::RecipeComponent& c : r->Components) {
      const domain::StockItem* item = MasterIndex::find(w.S.Ix.StockItems, c.StockItemID);
      if (item == nullptr || !item->Active || c.QuantityMilli <= 0) continue;
      int64_t& total = totals[item->ID];
      total = satAdd(total, satMul(c.QuantityMilli, l.Quantity));
      counted = true;
    }
    if (counted) p.LineIDs.push_back(l.ID);
  }
  if (totals.empty()) return {};

  Consumption out;
  p.ConsumptionID = ids::NewV7();
  p.CheckID = check.ID;
  for (const auto& [itemID, total] : totals) {
    if (total > kMaxLevelMilli) return levelLimit();
    domain::StockLevel& level = stockLevel(w, itemID);
    TRY(setLevel(w, level, base::Int128(level.LevelMilli) - total, false));
    p.Items.push_back(domain::StockConsumedItem{.StockItemID = itemID, .QuantityMilli = total});
    out.Levels.push_back(level.Clone());
    out.Movements.push_back(domain::StockMovement{.ID = ids::NewV7(),
                                                  .StockItemID = itemID,
                                                  .Kind = std::string(domain::kStockConsumption),
                                                  .QuantityMilli = total,
                                                  .DeltaMilli = -total,
                                                  .LevelAfterMilli = level.LevelMilli,
                                                  .UnitCostKurus = std::nullopt,
                                                  .Note = std::nullopt,
                                                  .CheckID = check.ID,
                                                  .ConsumptionID = p.ConsumptionID,
                                                  .At = w.NowS,
                                                  .ByUserID = w.A.UserID});
  }
  out.Payload = std::move(p);
  w.Consumptions.push_back(std::move(out));
  return {};
}

// Marks the recipe products of items that ran out, and on a restock releases the hub's own marks whose
// recipes are back in stock; only the items this command touched are looked at.
void autoSoldOutPass(Work& w) {
  for (const auto& [itemID, level] : w.Levels) {
    const domain::StockItem* item = MasterIndex::find(w.S.Ix.StockItems, itemID);
    if (item == nullptr || !item->AutoSoldOut || !item->Active || !level.Started()) continue;
    auto products = w.S.Ix.ProductsByItem.find(itemID);
    if (products == w.S.Ix.ProductsByItem.end()) continue;
    for (const std::string& productID : products->second) {
      const domain::SoldOut* now = soldOutNow(w, productID);
      if (level.LevelMilli <= 0) {
        const domain::MenuProduct* product = MasterIndex::find(w.S.Ix.Products, productID);
        if (product != nullptr && product->Active && !markedSoldOut(now))
          w.AutoSoldOut.push_back(hubMark(productID, true, w.NowS));
      } else if (w.Restocked && now != nullptr && now->IsAutomatic() && recipeInStock(w, productID)) {
        w.AutoSoldOut.push_back(hubMark(productID, false, w.NowS));
      }
    }
  }
}

}  // namespace

base::Result<void> stockMovement(Work& w, const domain::StockMovementRecordedPayload& p) {
  TRY(need(w, domain::kPermStockManage));
  const domain::StockItem* item = MasterIndex::find(w.S.Ix.StockItems, p.StockItemID);
  if (item == nullptr) return base::Fail(domain::NewError("STOCK_ITEM_NOT_FOUND"));
  if (!item->Active) return base::Fail(domain::NewError("STOCK_ITEM_INACTIVE"));
  auto used = w.DB.StockMovementExists(p.MovementID);
  if (!used) return base::Fail(StorageError());
  if (*used) return base::Fail(invalid("payload.movementId", std::string(kMsgMovementIDUsed)));

  const bool in = p.Kind == domain::kStockIn;
  const bool count = p.Kind == domain::kStockCount;
  domain::StockLevel& level = stockLevel(w, item->ID);
  const int64_t before = level.LevelMilli;
  if ((in || count) && !level.Started()) level.StartedAt = w.NowS;
  base::Int128 next = before;
  if (in) {
    next += p.QuantityMilli;
  } else if (count) {
    next = p.QuantityMilli;
  } else {
    next -= p.QuantityMilli;
  }
  TRY(setLevel(w, level, next, count));

  w.Movement = domain::StockMovement{.ID = p.MovementID,
                                     .StockItemID = item->ID,
                                     .Kind = p.Kind,
                                     .QuantityMilli = p.QuantityMilli,
                                     .DeltaMilli = level.LevelMilli - before,
                                     .LevelAfterMilli = level.LevelMilli,
                                     .UnitCostKurus = in ? p.UnitCostKurus : std::nullopt,
                                     .Note = emptyToNil(p.Note),
                                     .CheckID = std::nullopt,
                                     .ConsumptionID = std::nullopt,
                                     .At = w.NowS,
                                     .ByUserID = w.A.UserID};
  w.Restocked = in || count;
  w.BusinessDate = w.S.OpenBusinessDate.value_or(w.operationalDate());
  return {};
}

base::Result<void> stockPass(Work& w) {
  refileSettled(w);
  if (w.Cmd.Type == domain::kOpCheckLinesFired) {
    for (const domain::Check* c : w.Changed) {
      TRY(consume(w, *c, [](const domain::CheckLine& l) { return l.SendState == domain::kSendFired; }));
    }
  } else if (w.Cmd.Type == domain::kOpCheckClosed) {
    for (const domain::Check* c : w.Changed) {
      if (c->Status == domain::kCheckClosed)
        TRY(consume(w, *c, [](const domain::CheckLine&) { return true; }));
    }
  }
  autoSoldOutPass(w);
  return {};
}

std::vector<domain::SoldOut> MasterSoldOut(const State& s, const MasterIndex& current,
                                           const MasterIndex& next, std::string_view at) {
  std::set<std::string, std::less<>> candidates;
  for (const auto& [productID, mark] : s.SoldOut) {
    if (mark.IsAutomatic()) candidates.insert(productID);
  }
  for (const auto& [productID, recipe] : next.Recipes) candidates.insert(productID);

  auto recipeOut = [&](const MasterIndex& ix, const std::string& productID) {
    const domain::Recipe* r = MasterIndex::find(ix.Recipes, productID);
    if (r == nullptr) return false;
    return std::any_of(r->Components.begin(), r->Components.end(), [&](const domain::RecipeComponent& c) {
      auto level = s.StockLevels.find(c.StockItemID);
      return outOfStock(MasterIndex::find(ix.StockItems, c.StockItemID),
                        level == s.StockLevels.end() ? nullptr : &level->second);
    });
  };
  auto productActive = [](const MasterIndex& ix, const std::string& productID) {
    const domain::MenuProduct* p = MasterIndex::find(ix.Products, productID);
    return p != nullptr && p->Active;
  };

  std::vector<domain::SoldOut> out;
  for (const std::string& productID : candidates) {
    auto it = s.SoldOut.find(productID);
    const domain::SoldOut* mark = it == s.SoldOut.end() ? nullptr : &it->second;
    const bool outNext = recipeOut(next, productID);
    if (mark != nullptr && mark->IsAutomatic()) {
      if (!outNext) out.push_back(hubMark(productID, false, at));
    } else if (!markedSoldOut(mark) && outNext && productActive(next, productID) &&
               !(recipeOut(current, productID) && productActive(current, productID))) {
      // A product out of stock and active before that is not marked was released by hand: it stays so.
      out.push_back(hubMark(productID, true, at));
    }
  }
  return out;
}

std::vector<domain::StockLevel> SortedStockLevels(const State& s) {
  std::vector<domain::StockLevel> out;
  out.reserve(s.StockLevels.size());
  for (const auto& [id, level] : s.StockLevels) out.push_back(level.Clone());
  return out;
}

base::Result<std::vector<domain::StockMovement>> Engine::StockMovements(
    const domain::StockMovementQuery& query) {
  TRY(stillOpen());
  domain::StockMovementQuery q = query;
  if (q.Limit <= 0) q.Limit = kDefaultMovements;
  q.Limit = std::min(q.Limit, kMaxMovements);
  auto rows = db_->StockMovements(q);
  if (!rows) {
    log_.Errorf("stock movements: {}", rows.error().text());
    return base::Fail(StorageError());
  }
  return std::move(*rows);
}

}  // namespace hub::engine
