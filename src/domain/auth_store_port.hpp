#pragma once
// What the authentication service keeps: the paired devices and its few meta values. Implemented by the
// engine, which writes each under its lock in a transaction of its own, as it writes everything else; the
// pairings and revocations themselves are operations of the log (Engine::RecordDevice). Conventions:
// domain/context.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/context.hpp"
#include "domain/device.hpp"

namespace hub::domain {

// The devices table as the authentication service reads it, and the last-seen time, its one write that is
// no operation. Once the engine has closed (the hub stops) every operation fails with "HUB_NOT_READY".
class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;

  // The device with this token hash, revoked or not.
  [[nodiscard]] virtual base::Result<std::optional<Device>> ByTokenHash(std::string_view tokenHash) = 0;
  // The device of this row.
  [[nodiscard]] virtual base::Result<std::optional<Device>> Get(std::string_view rowID) = 0;
  // Every device, newest pairing first.
  [[nodiscard]] virtual base::Result<std::vector<Device>> List() = 0;
  // Sets the device's last-seen time; no such row is no error.
  [[nodiscard]] virtual base::Result<void> Touch(std::string_view rowID, Instant at) = 0;
};

// The authentication service's meta values: the provisional roster, the claim's setup secret and the hub's
// cloud credential, each under its own key and nothing else.
class AuthRecords {
 public:
  virtual ~AuthRecords() = default;

  // Forgets the setup secret once a claim has used it.
  [[nodiscard]] virtual base::Result<void> ClearSetupSecret() = 0;
  // The roster of users paired before the master data named them, as JSON; none when there is none.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> ProvisionalRoster() = 0;
  // Stores the hub's credential towards the cloud, once the cloud has registered the hub under it.
  [[nodiscard]] virtual base::Result<void> SetHubSecret(std::string_view secret) = 0;
  // Keeps the roster's JSON; an empty text removes it.
  [[nodiscard]] virtual base::Result<void> SetProvisionalRoster(std::string_view json) = 0;
  [[nodiscard]] virtual base::Result<void> SetSetupSecret(std::string_view secret) = 0;
  // The secret the next claim registers the hub under; none before the first claim asks for one.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> SetupSecret() = 0;
};

}  // namespace hub::domain
