#pragma once
// The cloud's ports: the sync service as the LAN server and the authentication service see it, the cloud
// client as the authentication service uses it, and the credential the cloud client reads. Conventions:
// domain/context.hpp.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "domain/context.hpp"
#include "domain/identity.hpp"
#include "domain/read_models.hpp"

namespace hub::domain {

// The sync service, as the LAN server and the authentication service see it. Absent (a null pointer) while no
// cloud address is configured.
class SyncControl {
 public:
  virtual ~SyncControl() = default;

  // The sync state for terminals.
  virtual SyncStatus Status() = 0;
  // Wakes pushing and the heartbeat at once; returns without waiting for them.
  virtual void TriggerNow() = 0;
  // Wakes the master-data pull at once; returns without waiting for it.
  virtual void TriggerPull() = 0;
};

// What a failure of the cloud client carries when the hub's own storage failed before anything was sent (a
// registration attempt's number not stored), with that failure as Cause: Err::Find<OwnStorageFailure>().
// Every other failure of the client is the cloud's: not reached, an answer it could not use, or a refusal.
struct OwnStorageFailure {
  base::Err Cause;
};

// The cloud client, as the authentication service uses it.
class CloudGateway {
 public:
  virtual ~CloudGateway() = default;

  // Whether a cloud address is set.
  virtual bool Configured() = 0;
  // Redeems a pair ticket for the device; the user the cloud vouches for.
  [[nodiscard]] virtual base::Result<VerifiedUser> RedeemPairTicket(const Context& ctx,
                                                                    std::string_view pairTicket,
                                                                    std::string_view deviceID) = 0;
  // Registers this hub with the restaurant's cloud account.
  [[nodiscard]] virtual base::Result<RegisterHubResult> RegisterHub(const Context& ctx,
                                                                    std::string_view registrationTicket,
                                                                    const RegisterHubInput& input) = 0;
  // The open state the cloud holds for the restaurant.
  [[nodiscard]] virtual base::Result<StateSnapshot> State(const Context& ctx) = 0;
};

// The cloud client's credential as the engine keeps it in the meta table.
class CloudCredentials {
 public:
  virtual ~CloudCredentials() = default;

  // The hub's secret towards the cloud; none before a claim stored it.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> HubSecret() = 0;
  // Writes the secret back when its row went missing while the hub stayed the same.
  [[nodiscard]] virtual base::Result<void> RestoreHubSecret(std::string_view secret) = 0;
  // Counts a registration attempt of this install id and gives its number, 1 for the first: the count is
  // stored before the attempt goes out, so no number is given twice for an install id, across restarts too.
  [[nodiscard]] virtual base::Result<int64_t> NextRegistrationAttempt(std::string_view installID) = 0;
};

}  // namespace hub::domain
