#pragma once
// In-memory stand-ins for the storage-side ports (the backups' Store and the engine's narrow ports of
// devices, meta values and print jobs), for the tests of the services that use them. They keep their rows in
// memory and order them as the SQLite store does, so a service under test sees the same lists it would see in
// operation. Every fake is safe to call from any thread: services under test call them from their own tasks.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/auth_store_port.hpp"
#include "domain/cloud_port.hpp"
#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/print_port.hpp"
#include "domain/store_port.hpp"

namespace hub::testing {

// ---- storage
// -------------------------------------------------------------------------------------------------

// Fails every operation of a fake repository while a failure is set.
class FailureSwitch {
 public:
  void SetFailure(std::optional<base::Err> failure);
  // Waits until n operations in all have failed so, or the limit passes; false then.
  bool AwaitFailed(std::size_t n, std::chrono::steady_clock::duration limit) const;

 protected:
  // The failure set, counted as one more operation failed.
  std::optional<base::Err> failureLocked() const;
  mutable std::mutex mu_;

 private:
  std::optional<base::Err> failure_;
  mutable std::size_t failed_ = 0;
  mutable std::condition_variable failedCv_;
};

// The meta table: a key/value map behind the fakes of the ports that keep meta values.
class FakeMetaRepo final : public FailureSwitch {
 public:
  base::Result<void> Delete(std::string_view key);
  base::Result<std::optional<std::string>> Get(std::string_view key);
  base::Result<void> Set(std::string_view key, std::string_view value);

  // Every key and value, in key order.
  std::map<std::string, std::string> Values() const;

 private:
  std::map<std::string, std::string> values_;
};

class FakeDeviceRepo final : public domain::DeviceRegistry, public FailureSwitch {
 public:
  // Stores or replaces the row with the device's ID.
  void Put(const domain::Device& d);

  base::Result<std::optional<domain::Device>> ByTokenHash(std::string_view tokenHash) override;
  base::Result<std::optional<domain::Device>> Get(std::string_view rowID) override;
  base::Result<std::vector<domain::Device>> List() override;
  base::Result<void> Touch(std::string_view rowID, domain::Instant at) override;
  // The unrevoked rows of a device id and user, and of a user, oldest pairing first, as the store lists them.
  base::Result<std::vector<domain::Device>> Live(std::string_view deviceID, std::string_view userID);
  base::Result<std::vector<domain::Device>> LiveForUser(std::string_view userID);

 private:
  // Matching rows oldest first (created_at, then id).
  base::Result<std::vector<domain::Device>> select(const std::function<bool(const domain::Device&)>& match);
  base::Result<std::optional<domain::Device>> one(const std::function<bool(const domain::Device&)>& match);

  std::vector<domain::Device> rows_;
};

class FakePrintJobRepo final : public domain::PrintJobRepo, public FailureSwitch {
 public:
  static constexpr int64_t kDefaultListLimit = 200;

  base::Result<std::optional<domain::PrintJob>> Get(std::string_view jobID) override;
  base::Result<void> Insert(const domain::PrintJob& job) override;
  base::Result<std::vector<domain::PrintJob>> List(std::string_view status, int64_t limit) override;
  base::Result<std::vector<domain::PrintJob>> Pending() override;
  base::Result<void> Update(const domain::PrintJob& job) override;

 private:
  // Matching jobs oldest first (created_at, then id).
  base::Result<std::vector<domain::PrintJob>> sorted(
      const std::function<bool(const domain::PrintJob&)>& match);

  std::vector<domain::PrintJob> jobs_;
};

// The authentication service's and the cloud client's meta values, kept in the fake meta table under the
// keys the engine uses, so a test reads and changes them there.
class FakeRecords final : public domain::AuthRecords, public domain::CloudCredentials {
 public:
  explicit FakeRecords(FakeMetaRepo& meta) : meta_(meta) {}

  base::Result<void> ClearSetupSecret() override { return meta_.Delete("setupSecret"); }
  base::Result<std::optional<std::string>> ProvisionalRoster() override {
    return meta_.Get("provisionalRoster");
  }
  base::Result<void> SetHubSecret(std::string_view secret) override { return meta_.Set("hubSecret", secret); }
  base::Result<void> SetProvisionalRoster(std::string_view json) override {
    return json.empty() ? meta_.Delete("provisionalRoster") : meta_.Set("provisionalRoster", json);
  }
  base::Result<void> SetSetupSecret(std::string_view secret) override {
    return meta_.Set("setupSecret", secret);
  }
  base::Result<std::optional<std::string>> SetupSecret() override { return meta_.Get("setupSecret"); }
  base::Result<std::optional<std::string>> HubSecret() override { return meta_.Get("hubSecret"); }
  base::Result<void> RestoreHubSecret(std::string_view secret) override {
    return meta_.Set("hubSecret", secret);
  }
  base::Result<int64_t> NextRegistrationAttempt(std::string_view installID) override {
    std::lock_guard lock(attemptsMu_);  // the read and the write together, as the engine's lock holds them
    const std::string key = "registrationAttempt " + std::string(installID);
    const std::optional<std::string> last = TRY(meta_.Get(key));
    const int64_t n = last ? std::stoll(*last) + 1 : 1;
    TRY(meta_.Set(key, std::to_string(n)));
    return n;
  }

 private:
  FakeMetaRepo& meta_;
  std::mutex attemptsMu_;
};

// The fakes of the storage-side ports, together: the backups' Store and what the engine's narrow ports keep.
class FakeStore final : public domain::Store {
 public:
  // Records the path and answers the configured result; writes no file.
  base::Result<void> VacuumInto(std::string_view path) override;

  void SetVacuumResult(base::Result<void> r);
  std::vector<std::string> VacuumPaths() const;

  FakeDeviceRepo devices;
  FakeMetaRepo meta;
  FakePrintJobRepo printJobs;
  FakeRecords records{meta};

 private:
  mutable std::mutex mu_;
  base::Result<void> vacuumResult_;
  std::vector<std::string> vacuumPaths_;
};

}  // namespace hub::testing
