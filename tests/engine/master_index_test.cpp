// The master index: lookups by id with their duplicate rules, the stock tables, and the station and VAT of a
// product.

#include <gtest/gtest.h>

#include "domain/master.hpp"
#include "engine/master_index.hpp"
#include "json/opt_null.hpp"

namespace hub::engine {
namespace {

// Holds the cases the index must settle: product p1, stock item un and the recipe of p1 each come
// twice, tuz is used in a recipe without being a stock item, and p3 has a category without a
// setting. The recipes of b and a stand in the reverse of their sorted order.
domain::MasterData Menu() {
  domain::MasterData m;
  m.Products = {{.ID = "p1", .Name = "eski", .Category = "Ana"},
                {.ID = "p1", .Name = "yeni", .Category = "Ana"},
                {.ID = "p2", .Name = "Çay", .Category = "İçecek"},
                {.ID = "p3", .Name = "Su", .Category = "Yok"}};
  m.Config.CategorySettings = {{.Category = "Ana", .StationID = "mutfak"},
                               {.Category = "İçecek", .StationID = {}}};
  domain::ProductSetting nullStation{.ProductID = "p2"};
  // An explicit JSON null, which differs from a key that is not there: p2 has the first, the
  // setting of p1 the second.
  nullStation.StationID = json::OptNull("null");
  domain::ProductSetting noKey{.ProductID = "p1"};
  noKey.VatRatePercent = 1;
  m.Config.ProductSettings = {nullStation, noKey};
  m.Config.Settings = domain::DefaultSettings();
  m.Config.Settings.DefaultStationID = "varsayılan";
  m.Config.StockItems = {
      {.ID = "un", .Name = "ilk"}, {.ID = "un", .Name = "ikinci"}, {.ID = "su", .Name = "Su"}};
  m.Config.Recipes = {
      {.ProductID = "p1", .Components = {{"un", 100}, {"un", 50}, {"tuz", 1}}},
      {.ProductID = "p1", .Components = {{"su", 5}}},
      {.ProductID = "b", .Components = {{"un", 10}}},
      {.ProductID = "a", .Components = {{"un", 10}}},
  };
  return m;
}

TEST(MasterIndex, DuplicateKeys) {
  const domain::MasterData m = Menu();
  const MasterIndex ix = BuildIndex(&m);
  EXPECT_EQ(ix.Products.at("p1")->Name, "yeni") << "the later product wins";
  EXPECT_EQ(ix.StockItems.at("un")->Name, "ilk") << "the earlier stock item wins";
  EXPECT_EQ(ix.Recipes.at("p1")->Components.front().StockItemID, "un") << "the earlier recipe wins";
  // Every recipe counts, also the one the recipe table does not use; each product once per item, byte order.
  EXPECT_EQ(ix.ProductsByItem.at("un"), (std::vector<std::string>{"a", "b", "p1"}));
  EXPECT_EQ(ix.ProductsByItem.at("tuz"), (std::vector<std::string>{"p1"})) << "named items need not exist";
  // Only the second recipe of p1 names su, the one the recipe table leaves out, so this entry
  // shows that it is counted.
  EXPECT_EQ(ix.ProductsByItem.at("su"), (std::vector<std::string>{"p1"}));

  // Without a master the index is empty rather than an error.
  const MasterIndex empty = BuildIndex(nullptr);
  EXPECT_TRUE(empty.Products.empty());
  EXPECT_TRUE(empty.ProductsByItem.empty());
}

TEST(MasterIndex, StationOfAProduct) {
  const domain::MasterData m = Menu();
  const MasterIndex ix = BuildIndex(&m);
  const domain::Settings& s = m.Config.Settings;
  // The null ends the search: p2 gets no station although the settings have a default.
  EXPECT_EQ(ResolveStation(ix, s, *ix.Products.at("p2")), std::nullopt)
      << "an explicit null wins over the category's station";
  EXPECT_EQ(ResolveStation(ix, s, *ix.Products.at("p1")), "mutfak")
      << "a setting without the key: the category";
  EXPECT_EQ(ResolveStation(ix, s, *ix.Products.at("p3")), "varsayılan")
      << "no setting, no category: the default";

  domain::ProductSetting named{.ProductID = "p3"};
  named.StationID = json::OptNullOf("bar");
  // A copy, so that the master behind ix stays as it was.
  domain::MasterData withSetting = m;
  withSetting.Config.ProductSettings.push_back(named);
  const MasterIndex ix2 = BuildIndex(&withSetting);
  EXPECT_EQ(ResolveStation(ix2, s, *ix2.Products.at("p3")), "bar");
}

TEST(MasterIndex, VatOfAProduct) {
  const domain::MasterData m = Menu();
  const MasterIndex ix = BuildIndex(&m);
  // p1 has a rate of its own; p3 has no setting and takes the default of 10, which also holds
  // without a master.
  EXPECT_EQ(VatOf(ix, m.Config.Settings, *ix.Products.at("p1")), 1);
  EXPECT_EQ(VatOf(ix, m.Config.Settings, *ix.Products.at("p3")), 10);
  EXPECT_EQ(SettingsOf(nullptr).DefaultVatRatePercent, 10);
}

TEST(MasterIndex, DecodesStoredDocumentsLeniently) {
  std::map<std::string, std::string> rows = {
      {"restaurant", R"({"id":"r1","name":"Lokanta","unknown":true})"},
      {"config", R"({"restaurantId":"r1","settings":{"defaultVatRatePercent":20}})"},
      {"staff", R"([{"userId":"u1","fullName":"Ali"}])"},
  };
  auto m = DecodeMaster(rows, "v3");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->MasterVersion, "v3");
  EXPECT_EQ(m->Restaurant.Name, "Lokanta");
  EXPECT_EQ(m->Config.Settings.DefaultVatRatePercent, 20);
  // The stored row does not give the hour, so its default stays, while the given rate of 20
  // replaces the default 10.
  EXPECT_EQ(m->Config.Settings.BusinessDayStartHour, 4) << "settings are read over the defaults";
  EXPECT_TRUE(m->Products.empty());

  // The defaults come in only with a settings object: without one the VAT rate is 0 as well, not
  // 10.
  rows["config"] = R"({"restaurantId":"r1"})";
  m = DecodeMaster(rows, "v3");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Config.Settings, domain::Settings{})
      << "a configuration without settings has all-zero settings";

  // Unknown keys and missing documents are accepted, a wrong shape is not: an object where a list
  // belongs fails the whole decoding.
  rows["products"] = R"({"not":"a list"})";
  EXPECT_FALSE(DecodeMaster(rows, "v3"));
}

}  // namespace
}  // namespace hub::engine
