#pragma once
// Records the tests of kitchen states, shifts and stock need before the engine opens: checks as the firing
// and payment commands would leave them, written through the store, and a restaurant with stock and recipes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "domain/master.hpp"
#include "hubtest/engine_fixture.hpp"

namespace hub::testing {

namespace stock {
// Items: kıyma (minced meat) and yoğurt take part in automatic sold-out; ekmek (bread) does not; tuz (salt)
// is inactive.
inline constexpr std::string_view kMeat = "51000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kYogurt = "51000000-0000-4000-8000-000000000002";
inline constexpr std::string_view kBread = "51000000-0000-4000-8000-000000000003";
inline constexpr std::string_view kSalt = "51000000-0000-4000-8000-000000000004";
// Recipes per unit: köfte 150 meat, 50 yoğurt, 1000 bread, 5 salt; ayran 200 yoğurt; the inactive product
// 100 yoğurt. Çorba has no recipe.
inline constexpr int64_t kKofteMeat = 150;
inline constexpr int64_t kKofteYogurt = 50;
inline constexpr int64_t kKofteBread = 1000;
inline constexpr int64_t kAyranYogurt = 200;
}  // namespace stock

// The sample restaurant with the stock items and recipes above.
domain::MasterData StockMaster();

// Writes the checks into the database as they stand, totals recomputed, with the engine closed around the
// write; the engine opens again and loads them.
void StoreChecks(EngineHarness& h, std::vector<domain::Check> checks);

// Fires every line of the check as the firing command would (state "FIRED", kitchen "QUEUED"), through the
// store; the lines' stock is not consumed.
void StoreFired(EngineHarness& h, std::string_view checkID);

// Pays the check's balance by card in full and closes it, through the owner's commands (asserting success).
void PayAndClose(EngineHarness& h, std::string_view checkID);

}  // namespace hub::testing
