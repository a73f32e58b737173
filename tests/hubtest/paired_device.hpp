#pragma once
// A paired device for the tests of authenticated services: the device row in a fake device repository and
// the token its terminal sends. Needs hub_auth.

#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "domain/instant.hpp"
#include "hubtest/fake_store.hpp"

namespace hub::testing {

struct PairedDevice {
  std::string Token;
  domain::Device Row;
};

// Stores a live row for user on deviceID, last seen at lastSeen, and returns it with its token.
inline PairedDevice PairDevice(FakeDeviceRepo& devices, std::string_view userID, std::string_view deviceID,
                               std::string lastSeen, std::string rowID = "row-1") {
  PairedDevice p;
  p.Token = auth::NewToken().value();
  p.Row.ID = std::move(rowID);
  p.Row.DeviceID = std::string(deviceID);
  p.Row.UserID = std::string(userID);
  p.Row.TokenHash = auth::HashToken(p.Token);
  p.Row.DeviceName = "Kasa 1";
  p.Row.Platform = "web";
  p.Row.CreatedAt = lastSeen;
  p.Row.LastSeenAt = std::move(lastSeen);
  devices.Put(p.Row);
  return p;
}

}  // namespace hub::testing
