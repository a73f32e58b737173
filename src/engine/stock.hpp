#pragma once
// Stock reads of the engine's state that other parts of the engine share: the automatic sold-out changes a
// new master data causes, and the levels in item order. Internal to the engine.

#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/stock.hpp"
#include "engine/master_index.hpp"
#include "engine/state.hpp"

namespace hub::engine {

// The largest stock level in thousandths of a unit, of either sign (10^15).
inline constexpr int64_t kMaxLevelMilli = 1'000'000'000'000'000;

// The automatic sold-out changes when the master index `current` gives way to `next`, stamped `at`: products
// with an automatic mark and products with a recipe in `next`, each once, in byte order of product id. An
// automatic mark whose recipe is no longer out of stock is released; an unmarked, active product whose recipe
// runs out only under `next` is marked. Manual marks are never touched.
std::vector<domain::SoldOut> MasterSoldOut(const State& s, const MasterIndex& current,
                                           const MasterIndex& next, std::string_view at);

// Copies of every stock level, in byte order of stock item id.
std::vector<domain::StockLevel> SortedStockLevels(const State& s);

}  // namespace hub::engine
