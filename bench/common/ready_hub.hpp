#pragma once
// A READY hub written straight into a fresh database file, as a claim and the first master data leave it:
// identity, epoch 1, the master documents. For benchmarks that open the engine on it afterwards.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::bench {

// Master data of a restaurant named "Deneme" with default settings and nothing else in it.
inline domain::MasterData EmptyRestaurant(std::string_view restaurantID) {
  domain::MasterData m;
  m.MasterVersion = "m-1";
  m.Restaurant =
      domain::RestaurantInfo{.ID = std::string(restaurantID), .Name = "Deneme", .CenterID = "", .Status = ""};
  m.Config.RestaurantID = std::string(restaurantID);
  m.Config.Settings = domain::DefaultSettings();
  return m;
}

inline void SeedReady(const std::string& path, std::string_view hubID, const domain::MasterData& m) {
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto tx = (*db)->Begin();
  if (!tx) throw std::runtime_error(tx.error().text());
  bool ok = tx->SetMeta("hubId", hubID) && tx->SetMeta("restaurantId", m.Restaurant.ID) &&
            tx->SetMeta("hubEpoch", "1") && tx->SetMeta("state", "READY") &&
            tx->SetMeta("masterVersion", m.MasterVersion) &&
            tx->SetMeta("lastServerTime", domain::FormatInstant(std::chrono::system_clock::now())) &&
            tx->SetMaster("restaurant", json::Write(m.Restaurant)) &&
            tx->SetMaster("config", json::Write(m.Config)) &&
            tx->SetMaster("products", json::Write(m.Products)) &&
            tx->SetMaster("staff", json::Write(m.Staff)) && tx->Commit();
  if (!ok) throw std::runtime_error("seed failed");
  (void)(*db)->Close();
}

}  // namespace hub::bench
