#pragma once
// The engine's narrow ports: what the services outside the engine keep in its database, each written under
// the engine lock in a write transaction of its own (Engine::inWriteTx), never on the writer connection on
// its own. Reads need no lock: they see the last commit. Internal to the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace hub::engine {

// The meta keys these ports write; the engine writes no other key through them.
inline constexpr std::string_view kMetaAckSeq = "lastCloudAckSeq";
inline constexpr std::string_view kMetaAckOpID = "lastCloudAckOpId";
inline constexpr std::string_view kMetaProvisionalRoster = "provisionalRoster";
inline constexpr std::string_view kMetaSetupSecret = "setupSecret";
inline constexpr std::string_view kMetaHubSecret = "hubSecret";
inline constexpr std::string_view kMetaRegistrationAttempt = "registrationAttempt";  // "<install id> <n>"
inline constexpr std::string_view kMetaCloudURL = "cloudUrl";

class Engine::LedgerPort final : public domain::SyncLedger {
 public:
  explicit LedgerPort(Engine& e) : e_(e) {}
  [[nodiscard]] base::Result<void> Acknowledge(int64_t seq, std::string_view opID) override;
  [[nodiscard]] base::Result<domain::CloudAck> LastAck() override;

 private:
  Engine& e_;
};

class Engine::DevicesPort final : public domain::DeviceRegistry {
 public:
  explicit DevicesPort(Engine& e) : e_(e) {}
  [[nodiscard]] base::Result<std::optional<domain::Device>> ByTokenHash(std::string_view tokenHash) override;
  [[nodiscard]] base::Result<std::optional<domain::Device>> Get(std::string_view rowID) override;
  [[nodiscard]] base::Result<std::vector<domain::Device>> List() override;
  [[nodiscard]] base::Result<void> Touch(std::string_view rowID, domain::Instant at) override;

 private:
  Engine& e_;
};

class Engine::RecordsPort final : public domain::AuthRecords, public domain::CloudCredentials {
 public:
  explicit RecordsPort(Engine& e) : e_(e) {}
  // ---- AuthRecords ----
  [[nodiscard]] base::Result<void> ClearSetupSecret() override;
  [[nodiscard]] base::Result<std::optional<std::string>> ProvisionalRoster() override;
  [[nodiscard]] base::Result<void> SetHubSecret(std::string_view secret) override;
  [[nodiscard]] base::Result<void> SetProvisionalRoster(std::string_view json) override;
  [[nodiscard]] base::Result<void> SetSetupSecret(std::string_view secret) override;
  [[nodiscard]] base::Result<std::optional<std::string>> SetupSecret() override;
  // ---- CloudCredentials ----
  [[nodiscard]] base::Result<std::optional<std::string>> HubSecret() override;
  [[nodiscard]] base::Result<void> RestoreHubSecret(std::string_view secret) override;
  [[nodiscard]] base::Result<int64_t> NextRegistrationAttempt(std::string_view installID) override;

 private:
  [[nodiscard]] base::Result<void> set(std::string_view key, std::string_view value);
  [[nodiscard]] base::Result<void> remove(std::string_view key);
  Engine& e_;
};

class Engine::JobsPort final : public domain::PrintJobRepo {
 public:
  explicit JobsPort(Engine& e) : e_(e) {}
  [[nodiscard]] base::Result<std::optional<domain::PrintJob>> Get(std::string_view jobID) override;
  [[nodiscard]] base::Result<void> Insert(const domain::PrintJob& job) override;
  [[nodiscard]] base::Result<std::vector<domain::PrintJob>> List(std::string_view status,
                                                                 int64_t limit) override;
  [[nodiscard]] base::Result<std::vector<domain::PrintJob>> Pending() override;
  [[nodiscard]] base::Result<void> Update(const domain::PrintJob& job) override;

 private:
  Engine& e_;
};

struct Engine::Ports {
  explicit Ports(Engine& e) : Ledger(e), Devices(e), Records(e), Jobs(e) {}
  LedgerPort Ledger;
  DevicesPort Devices;
  RecordsPort Records;
  JobsPort Jobs;
};

}  // namespace hub::engine
