/*
 * Turns the stored master documents into one record and builds lookup tables over it, so that
 * commands find products, options and stations by id without walking lists. DecodeMaster makes the
 * record and BuildIndex then points into it, so the record's lists must not be changed or moved
 * while the index is in use. The resolvers at the end combine the index with the settings to
 * choose a product's station and VAT rate.
 */
#include "engine/master_index.hpp"

#include <algorithm>
#include <set>

#include "json/json.hpp"

namespace hub::engine {

namespace {

// Stores the address of the list element, not a copy. Of two entries with the same id, the second
// replaces the first.
template <class T, class Key>
void indexLastWins(IdMap<const T*>& table, const std::vector<T>& list, Key key) {
  for (const T& v : list) table.insert_or_assign(std::string(key(v)), &v);
}

// try_emplace leaves an existing entry alone, so of two entries with the same id the first stays.
template <class T, class Key>
void indexFirstWins(IdMap<const T*>& table, const std::vector<T>& list, Key key) {
  for (const T& v : list) table.try_emplace(std::string(key(v)), &v);
}

// The stock tables: items and recipes (first wins), and for every item a recipe names, the products whose
// recipes name it, each recipe counted once per item.
void buildStockIndex(MasterIndex& ix, const domain::RestaurantConfig& config) {
  indexFirstWins(ix.StockItems, config.StockItems, [](const domain::StockItem& i) { return i.ID; });
  indexFirstWins(ix.Recipes, config.Recipes, [](const domain::Recipe& r) { return r.ProductID; });
  // The set drops repeats and sorts: when the recipe of p2 names an item twice and that of p1
  // names it once, the item maps to p1, p2. Every recipe is read here, also a later one for a
  // product whose first recipe is the one kept in `Recipes`.
  IdMap<std::set<std::string>> byItem;
  for (const domain::Recipe& r : config.Recipes) {
    for (const domain::RecipeComponent& c : r.Components) byItem[c.StockItemID].insert(r.ProductID);
  }
  for (auto& [item, products] : byItem) {
    ix.ProductsByItem.emplace(item, std::vector<std::string>(products.begin(), products.end()));
  }
}

}  // namespace

MasterIndex BuildIndex(const domain::MasterData* m) {
  MasterIndex ix;
  // Without master data all tables are empty, so lookups give nullptr and need no case of their
  // own.
  if (m == nullptr) return ix;
  const domain::RestaurantConfig& c = m->Config;
  indexLastWins(ix.Products, m->Products, [](const domain::MenuProduct& p) { return p.ID; });
  indexLastWins(ix.ProductSettings, c.ProductSettings,
                [](const domain::ProductSetting& p) { return p.ProductID; });
  indexLastWins(ix.CategorySettings, c.CategorySettings,
                [](const domain::CategorySetting& s) { return s.Category; });
  indexLastWins(ix.Stations, c.Stations, [](const domain::Station& s) { return s.ID; });
  indexLastWins(ix.Printers, c.Printers, [](const domain::Printer& p) { return p.ID; });
  indexLastWins(ix.Tables, c.Tables, [](const domain::Table& t) { return t.ID; });
  indexLastWins(ix.Areas, c.Areas, [](const domain::Area& a) { return a.ID; });
  indexLastWins(ix.OptionGroups, c.OptionGroups, [](const domain::OptionGroup& g) { return g.ID; });
  indexLastWins(ix.Staff, m->Staff, [](const domain::StaffMember& s) { return s.UserID; });
  buildStockIndex(ix, c);
  return ix;
}

// A missing kind leaves its part at the default, while one that is present but cannot be decoded
// fails the whole call. Normalize runs last because it works on the complete record.
base::Result<domain::MasterData> DecodeMaster(const std::map<std::string, std::string>& rows,
                                              std::string_view masterVersion) {
  domain::MasterData m;
  m.MasterVersion = std::string(masterVersion);
  if (auto it = rows.find("restaurant"); it != rows.end()) TRY(json::DecodeLenient(it->second, m.Restaurant));
  if (auto it = rows.find("config"); it != rows.end()) {
    TRY(json::DecodeLenient(it->second, m.Config));
  } else {
    m.Config.Settings = domain::DefaultSettings();
  }
  if (auto it = rows.find("products"); it != rows.end()) TRY(json::DecodeLenient(it->second, m.Products));
  if (auto it = rows.find("staff"); it != rows.end()) TRY(json::DecodeLenient(it->second, m.Staff));
  m.Normalize();
  return m;
}

const domain::Settings& SettingsOf(const domain::MasterData* master) {
  // Static, so that the reference returned stays valid after the call.
  static const domain::Settings kDefaults = domain::DefaultSettings();
  return master != nullptr ? master->Config.Settings : kDefaults;
}

std::optional<std::string> ResolveStation(const MasterIndex& ix, const domain::Settings& settings,
                                          const domain::MenuProduct& product) {
  if (const auto* ps = MasterIndex::find(ix.ProductSettings, product.ID);
      ps != nullptr && ps->StationID.IsSet()) {
    return ps->StationID.StringPtr();
  }
  // A category setting ends the search even when it names no station; the default is reached only
  // when the category has no setting at all.
  if (const auto* cs = MasterIndex::find(ix.CategorySettings, product.Category); cs != nullptr) {
    return cs->StationID;
  }
  return settings.DefaultStationID;
}

// Unlike the station, the rate has no category step: a product setting without a rate goes
// straight to the default.
int64_t VatOf(const MasterIndex& ix, const domain::Settings& settings, const domain::MenuProduct& product) {
  if (const auto* ps = MasterIndex::find(ix.ProductSettings, product.ID);
      ps != nullptr && ps->VatRatePercent) {
    return *ps->VatRatePercent;
  }
  return settings.DefaultVatRatePercent;
}

}  // namespace hub::engine
