#pragma once
// The master data as the engine holds it: the shared, never-changed record and the lookup index over it that
// every command handler uses. Internal to the engine.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/master.hpp"

namespace hub::engine {

template <class T>
using IdMap = std::map<std::string, T, std::less<>>;

// Lookup tables by id, each entry pointing into the master data it was built from; the index is replaced
// together with that record, so the pointers never outlive it. Every entry is held, active or not: handlers
// test `Active` themselves.
struct MasterIndex {
  IdMap<const domain::MenuProduct*> Products;              // last in list order wins
  IdMap<const domain::ProductSetting*> ProductSettings;    // last wins
  IdMap<const domain::CategorySetting*> CategorySettings;  // last wins
  IdMap<const domain::Station*> Stations;                  // last wins
  IdMap<const domain::Printer*> Printers;                  // last wins
  IdMap<const domain::Table*> Tables;                      // last wins
  IdMap<const domain::Area*> Areas;                        // last wins
  IdMap<const domain::OptionGroup*> OptionGroups;          // last wins
  IdMap<const domain::StaffMember*> Staff;                 // last wins
  IdMap<const domain::StockItem*> StockItems;              // first wins
  IdMap<const domain::Recipe*> Recipes;                    // first wins
  IdMap<std::vector<std::string>> ProductsByItem;          // stock item id → product ids, byte order

  // The entry of id in a table, or nullptr.
  template <class T>
  static const T* find(const IdMap<const T*>& table, std::string_view id) {
    auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
  }
};

// The index of the master data; empty without master data.
MasterIndex BuildIndex(const domain::MasterData* master);

// The stored master documents by kind ("restaurant", "config", "products", "staff") decoded leniently into
// one record with the given version. A missing configuration has the default settings.
[[nodiscard]] base::Result<domain::MasterData> DecodeMaster(const std::map<std::string, std::string>& rows,
                                                            std::string_view masterVersion);

// The restaurant settings in force: the master data's, or the defaults while there is none.
const domain::Settings& SettingsOf(const domain::MasterData* master);

// The product's kitchen station: its setting's (an explicit null meaning none), else its category's, else the
// settings' default. Whether that station exists is not tested.
std::optional<std::string> ResolveStation(const MasterIndex& ix, const domain::Settings& settings,
                                          const domain::MenuProduct& product);
// The product's VAT rate in percent: its setting's, else the settings' default.
int64_t VatOf(const MasterIndex& ix, const domain::Settings& settings, const domain::MenuProduct& product);

}  // namespace hub::engine
