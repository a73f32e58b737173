#pragma once
// A paired device of one user, and the pairing or revocation the authentication service hands to the engine.

#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace hub::domain {

// Device platforms.
inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformMacOS = "macos";
inline constexpr std::string_view kPlatformAndroid = "android";
inline constexpr std::string_view kPlatformIOS = "ios";
inline constexpr std::string_view kPlatformWeb = "web";

// Why a device row was revoked.
inline constexpr std::string_view kRevokeLogout = "LOGOUT";               // the device signed itself out
inline constexpr std::string_view kRevokeRevoked = "REVOKED";             // by a user who manages the hub
inline constexpr std::string_view kRevokeUserInactive = "USER_INACTIVE";  // its user left the active staff
inline constexpr std::string_view kRevokeIdle = "IDLE";                   // unused for too long

// One row of the devices table. A row is live while RevokedAt is absent.
struct Device {
  std::string ID;        // made by the hub for the row
  std::string DeviceID;  // the device's own lower-case UUID
  std::string UserID;
  std::string TokenHash;  // lower-case hex SHA-256 of the device token; never written to JSON
  std::string DeviceName;
  std::string Platform;
  std::string CreatedAt;
  std::string LastSeenAt;
  std::optional<std::string> RevokedAt;
  std::optional<std::string> RevokeReason;

  bool operator==(const Device&) const = default;
};

// A pairing (Device holds the new row) or a revocation (RowID, DeviceID and UserID select the rows) for the
// engine to record as an operation. In memory only.
struct DeviceEvent {
  std::string Type;  // the operation it becomes: kOpDevicePaired or kOpDeviceRevoked (ops.hpp)
  std::string ActorUserID;
  std::string ActorDeviceID;  // empty when no device acted
  domain::Device Device;
  std::string RowID;
  std::string DeviceID;
  std::string UserID;
  std::string Reason;

  bool operator==(const DeviceEvent&) const = default;
};

// ---- JSON form ----

// TokenHash has no key: the hash of a device token never leaves the hub in JSON.
constexpr auto FieldTable(json::Of<Device>) {
  return json::table(
      json::field("id", &Device::ID),
      json::field("deviceId", &Device::DeviceID),
      json::field("userId", &Device::UserID),
      json::field("deviceName", &Device::DeviceName),
      json::field("platform", &Device::Platform),
      json::field("createdAt", &Device::CreatedAt),
      json::field("lastSeenAt", &Device::LastSeenAt),
      json::field("revokedAt", &Device::RevokedAt),
      json::field("revokeReason", &Device::RevokeReason));
}

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::Device);
