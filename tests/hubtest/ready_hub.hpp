/*
 * Fills one MasterData object and one device row, then writes them with the hub's meta values in a
 * single transaction and closes the database. The parts of the master data are stored as JSON
 * under separate names, and the ids below tie them together, so a test can name the same
 * restaurant, owner and device. A failure to open, begin, write or commit throws, so a caller that
 * gets past the call has a committed seed.
 */
#pragma once
// A hub database seeded READY, as a claim, a master pull and a pairing leave it: one restaurant, one owner in
// the roster and one paired device whose token the caller chooses.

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

inline void SeedReadyHub(const std::string& path, const std::string& token) {
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto tx = (*db)->Begin();
  if (!tx) throw std::runtime_error(tx.error().text());
  domain::MasterData m;
  m.MasterVersion = "m-1";
  m.Restaurant =
      domain::RestaurantInfo{.ID = std::string(kRestaurant), .Name = "Deneme", .CenterID = "", .Status = ""};
  m.Config.RestaurantID = std::string(kRestaurant);
  m.Config.Settings = domain::DefaultSettings();
  m.Staff = {domain::StaffMember{.UserID = std::string(kOwner),
                                 .FullName = "Patron",
                                 .RestaurantStaffRole = "OWNER",
                                 .KitchenStationIDs = {},
                                 .Status = "ACTIVE",
                                 .UpdatedAt = ""}};
  const std::string now = domain::FormatInstant(std::chrono::system_clock::now());
  domain::Device d;
  d.ID = "row-1";
  d.DeviceID = std::string(kDevice);
  d.UserID = std::string(kOwner);
  // Only the hash goes into the row, so the caller must keep the token itself to act as this
  // device.
  d.TokenHash = auth::HashToken(token);
  d.DeviceName = "Kasa";
  d.Platform = "web";
  d.CreatedAt = now;
  d.LastSeenAt = now;
  // The chain stops at the first step that fails, and Commit stands last, so it runs only when
  // every write before it succeeded.
  bool ok = tx->SetMeta("hubId", kHub) && tx->SetMeta("restaurantId", kRestaurant) &&
            tx->SetMeta("hubEpoch", "1") && tx->SetMeta("state", "READY") &&
            tx->SetMeta("masterVersion", m.MasterVersion) && tx->SetMeta("lastServerTime", now) &&
            tx->SetMaster("restaurant", json::Write(m.Restaurant)) &&
            tx->SetMaster("config", json::Write(m.Config)) && tx->SetMaster("products", "[]") &&
            tx->SetMaster("staff", json::Write(m.Staff)) && tx->InsertDevice(d) && tx->Commit();
  if (!ok) throw std::runtime_error("seed failed");
  (void)(*db)->Close();
}

}  // namespace hub::testing
