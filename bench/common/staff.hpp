#pragma once
// The restaurant of the LAN benchmarks: a roster of four (owner, waiter, kitchen, cashier), the devices'
// ids, master data with that roster and a few products, and devices seeded into a file for a hub started
// on it.

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "common/ready_hub.hpp"
#include "domain/device.hpp"
#include "domain/instant.hpp"
#include "domain/master.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::bench {

inline constexpr std::string_view kLanRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
inline constexpr std::string_view kLanHub = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
inline constexpr std::string_view kLanOwner = "f0000000-0000-4000-8000-000000000001";
inline constexpr std::string_view kLanDevice = "0190f1a2-0000-7000-8000-00000000000a";  // device 0

// The staff of the terminals: with mixed roles device i belongs to kLanStaff[i % 4], else to the owner.
struct LanMember {
  std::string_view UserID, Role;
};
inline constexpr LanMember kLanStaff[] = {{kLanOwner, "OWNER"},
                                          {"f0000000-0000-4000-8000-000000000004", "WAITER"},
                                          {"f0000000-0000-4000-8000-000000000006", "KITCHEN"},
                                          {"f0000000-0000-4000-8000-000000000003", "CASHIER"}};

inline std::string LanDeviceID(int i) {
  return i == 0 ? std::string(kLanDevice) : fmt::format("0190f1a2-0000-7000-8000-{:012d}", 1000 + i);
}

inline domain::MasterData LanMaster() {
  domain::MasterData m = EmptyRestaurant(kLanRestaurant);
  for (const LanMember& p : kLanStaff)
    m.Staff.push_back(domain::StaffMember{.UserID = std::string(p.UserID),
                                          .FullName = "Personel",
                                          .RestaurantStaffRole = std::string(p.Role),
                                          .KitchenStationIDs = {},
                                          .Status = "ACTIVE",
                                          .UpdatedAt = ""});
  return m;
}

inline constexpr int kLanProducts = 4;

inline std::string LanProductID(int i) {
  return fmt::format("urun-{}", i);
}

// The seeded device rows of a hub that is not running (its pairings, as SeedReadyHub writes one): device i
// with tokens[i], of the user userOf(i) names.
template <class UserOf>
void SeedDevicesOf(const std::string& path, const std::vector<std::string>& tokens, UserOf userOf) {
  const std::string now = domain::FormatInstant(std::chrono::system_clock::now());
  auto db = store::DB::Open(path);
  if (!db) throw std::runtime_error(db.error().text());
  auto tx = (*db)->Begin();
  if (!tx) throw std::runtime_error(tx.error().text());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    domain::Device d;
    d.ID = fmt::format("row-{}", i);
    d.DeviceID = LanDeviceID(static_cast<int>(i));
    d.UserID = std::string(userOf(i));
    d.TokenHash = auth::HashToken(tokens[i]);
    d.DeviceName = "Kasa";
    d.Platform = "web";
    d.CreatedAt = now;
    d.LastSeenAt = now;
    if (!tx->InsertDevice(d)) throw std::runtime_error("seed of a device failed");
  }
  if (!tx->Commit()) throw std::runtime_error("seed of the devices failed");
  (void)(*db)->Close();
}

// The user of device i when the first `owners` devices belong to the owner, the others to kLanStaff[i % 4].
inline std::string_view LanUserOf(std::size_t device, std::size_t owners) {
  return kLanStaff[device < owners ? 0 : device % 4].UserID;
}

// LanMaster with products to order (no station: a fired line is ready at once).
inline domain::MasterData LanMenu() {
  domain::MasterData m = LanMaster();
  for (int i = 0; i < kLanProducts; ++i) {
    m.Products.push_back(domain::MenuProduct{.ID = LanProductID(i),
                                             .Name = fmt::format("Ürün {}", i),
                                             .Category = "Ana yemek",
                                             .PriceKurus = 4500 + 500 * i,
                                             .Active = true});
  }
  return m;
}

}  // namespace hub::bench
