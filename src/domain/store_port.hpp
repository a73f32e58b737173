#pragma once
// The storage's ports: the repositories and the store that holds them. Implemented by the store; used by
// the engine, the backups and, through Engine::Store, the printing and device services. Conventions:
// domain/context.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/context.hpp"
#include "domain/device.hpp"
#include "domain/print_job.hpp"

namespace hub::domain {

// The key/value meta table.
class MetaRepo {
 public:
  virtual ~MetaRepo() = default;

  // Removes the key; an absent key is no error.
  [[nodiscard]] virtual base::Result<void> Delete(std::string_view key) = 0;
  // The key's value; an empty optional when the key was never set.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> Get(std::string_view key) = 0;
  // Inserts or replaces the value.
  [[nodiscard]] virtual base::Result<void> Set(std::string_view key, std::string_view value) = 0;
};

// The devices table.
class DeviceRepo {
 public:
  virtual ~DeviceRepo() = default;

  // The device with this token hash, revoked or not.
  [[nodiscard]] virtual base::Result<std::optional<Device>> ByTokenHash(std::string_view tokenHash) = 0;
  // The device of this row.
  [[nodiscard]] virtual base::Result<std::optional<Device>> Get(std::string_view rowID) = 0;
  // Every device, newest pairing first.
  [[nodiscard]] virtual base::Result<std::vector<Device>> List() = 0;
  // The unrevoked devices of this device id and user.
  [[nodiscard]] virtual base::Result<std::vector<Device>> Live(std::string_view deviceID,
                                                               std::string_view userID) = 0;
  // The unrevoked devices of this user.
  [[nodiscard]] virtual base::Result<std::vector<Device>> LiveForUser(std::string_view userID) = 0;
  // Sets the device's last-seen time.
  [[nodiscard]] virtual base::Result<void> Touch(std::string_view rowID, Instant at) = 0;
};

// The print job table.
class PrintJobRepo {
 public:
  virtual ~PrintJobRepo() = default;

  // One job.
  [[nodiscard]] virtual base::Result<std::optional<PrintJob>> Get(std::string_view jobID) = 0;
  // Stores a new job; a job whose id is stored already is left unchanged, and that is no error.
  [[nodiscard]] virtual base::Result<void> Insert(const PrintJob& job) = 0;
  // Jobs newest first; an empty status means every status.
  [[nodiscard]] virtual base::Result<std::vector<PrintJob>> List(std::string_view status, int64_t limit) = 0;
  // Jobs in "PENDING" or "PRINTING", oldest first.
  [[nodiscard]] virtual base::Result<std::vector<PrintJob>> Pending() = 0;
  // Stores a job's status, attempts, reprint mark, last error and update time; a job not stored is an error.
  [[nodiscard]] virtual base::Result<void> Update(const PrintJob& job) = 0;
};

// The storage's repositories. The backup service is handed it by the host; everyone else reaches it through
// Engine::Store. The repositories live as long as the store.
class Store {
 public:
  virtual ~Store() = default;

  virtual DeviceRepo& Devices() = 0;
  virtual MetaRepo& Meta() = 0;
  virtual PrintJobRepo& PrintJobs() = 0;
  // A compacted, consistent copy of the database written to path, which must not exist yet.
  [[nodiscard]] virtual base::Result<void> VacuumInto(std::string_view path) = 0;
};

}  // namespace hub::domain
