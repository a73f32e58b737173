#pragma once
// A READY hub written straight into a fresh database file, as a claim and the first master data leave it
// (identity, epoch 1, the master documents), for tests and benchmarks that open it afterwards; and the same
// with one owner and one paired device.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::testing {

inline constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
inline constexpr std::string_view kHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
inline constexpr std::string_view kOwner = "f0000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kDevice = "0190f1a2-0000-7000-8000-00000000000a";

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

// EmptyRestaurant with one owner, kOwner, in the roster.
inline domain::MasterData OwnerRestaurant() {
  domain::MasterData m = EmptyRestaurant(kRestaurant);
  m.Staff = {domain::StaffMember{.UserID = std::string(kOwner),
                                 .FullName = "Patron",
                                 .RestaurantStaffRole = "OWNER",
                                 .KitchenStationIDs = {},
                                 .Status = "ACTIVE",
                                 .UpdatedAt = ""}};
  return m;
}

// SeedReady of OwnerRestaurant with one paired device whose token the caller chooses, as a claim, a master
// pull and a pairing leave it.
inline void SeedReadyHub(const std::string& path, const std::string& token) {
  SeedReady(path, kHub, OwnerRestaurant());
  const std::string now = domain::FormatInstant(std::chrono::system_clock::now());
  domain::Device d;
  d.ID = "row-1";
  d.DeviceID = std::string(kDevice);
  d.UserID = std::string(kOwner);
  d.TokenHash = auth::HashToken(token);
  d.DeviceName = "Kasa";
  d.Platform = "web";
  d.CreatedAt = now;
  d.LastSeenAt = now;
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto tx = (*db)->Begin();
  if (!tx || !tx->InsertDevice(d) || !tx->Commit()) throw std::runtime_error("seed of the device failed");
  (void)(*db)->Close();
}

}  // namespace hub::testing
