// The automatic sold-out marks that a master data change causes. Kept apart from the stock pass of commands,
// which owns the same rules for levels a command touches.

#include <set>
#include <string>
#include <vector>

#include "engine/hub_records.hpp"

namespace hub::engine {

namespace {

// The product's recipe in the index uses an active automatic item whose engine level is started and at or
// below zero.
bool recipeOut(const State& s, const MasterIndex& ix, std::string_view productID) {
  const domain::Recipe* recipe = MasterIndex::find(ix.Recipes, productID);
  if (recipe == nullptr) return false;
  for (const domain::RecipeComponent& c : recipe->Components) {
    const domain::StockItem* item = MasterIndex::find(ix.StockItems, c.StockItemID);
    if (item == nullptr || !item->Active || !item->AutoSoldOut) continue;
    auto level = s.StockLevels.find(c.StockItemID);
    if (level != s.StockLevels.end() && level->second.Started() && level->second.LevelMilli <= 0) return true;
  }
  return false;
}

bool productActive(const MasterIndex& ix, std::string_view productID) {
  const domain::MenuProduct* p = MasterIndex::find(ix.Products, productID);
  return p != nullptr && p->Active;
}

}  // namespace

std::vector<domain::SoldOut> MasterSoldOut(const State& s, const MasterIndex& current,
                                           const MasterIndex& next, std::string_view at) {
  std::set<std::string, std::less<>> candidates;
  for (const auto& [id, mark] : s.SoldOut) {
    if (mark.IsAutomatic()) candidates.insert(id);
  }
  for (const auto& [id, recipe] : next.Recipes) candidates.insert(id);

  std::vector<domain::SoldOut> out;
  auto change = [&](const std::string& id, bool soldOut) {
    out.push_back(domain::SoldOut{.ProductID = id,
                                  .SoldOut = soldOut,
                                  .At = std::string(at),
                                  .ByUserID = std::string(domain::kSoldOutByHub)});
  };
  for (const std::string& id : candidates) {
    auto it = s.SoldOut.find(id);
    const bool automatic = it != s.SoldOut.end() && it->second.IsAutomatic();
    const bool marked = it != s.SoldOut.end() && it->second.SoldOut;
    const bool outNext = recipeOut(s, next, id);
    if (automatic && !outNext) {
      change(id, false);
    } else if (!marked && outNext && productActive(next, id) &&
               !(recipeOut(s, current, id) && productActive(current, id))) {
      change(id, true);
    }
  }
  return out;
}

}  // namespace hub::engine
