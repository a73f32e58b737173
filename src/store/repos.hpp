#pragma once
// The repositories of the Store port: meta values, paired devices and print jobs. Each statement runs on the
// writer connection on its own and is committed at once; none takes part in an engine transaction. A DB owns
// one of each, so the references it hands out live as long as it does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/store_port.hpp"
#include "store/sqlite.hpp"

namespace hub::store {

class DB;

class DeviceRepo final : public domain::DeviceRepo {
 public:
  explicit DeviceRepo(DB& db) : db_(db) {}

  // The row of this token hash, revoked or not: whether it may still sign in is the caller's decision.
  [[nodiscard]] base::Result<std::optional<domain::Device>> ByTokenHash(std::string_view tokenHash) override;
  [[nodiscard]] base::Result<std::optional<domain::Device>> Get(std::string_view rowID) override;
  // Newest pairing first, revoked rows included.
  [[nodiscard]] base::Result<std::vector<domain::Device>> List() override;
  // Oldest pairing first.
  [[nodiscard]] base::Result<std::vector<domain::Device>> Live(std::string_view deviceID,
                                                               std::string_view userID) override;
  // Oldest pairing first.
  [[nodiscard]] base::Result<std::vector<domain::Device>> LiveForUser(std::string_view userID) override;
  // No such row is no error.
  [[nodiscard]] base::Result<void> Touch(std::string_view rowID, domain::Instant at) override;

 private:
  base::Result<std::optional<domain::Device>> one(std::string_view sql, std::string_view arg);
  DB& db_;
};

class PrintJobRepo final : public domain::PrintJobRepo {
 public:
  // Jobs listed when the caller gives no positive limit.
  static constexpr std::int64_t kDefaultListLimit = 200;

  explicit PrintJobRepo(DB& db) : db_(db) {}

  [[nodiscard]] base::Result<std::optional<domain::PrintJob>> Get(std::string_view jobID) override;
  [[nodiscard]] base::Result<void> Insert(const domain::PrintJob& job) override;
  [[nodiscard]] base::Result<std::vector<domain::PrintJob>> List(std::string_view status,
                                                                 int64_t limit) override;
  // "PENDING" and "PRINTING" (left by a crash) jobs, oldest first.
  [[nodiscard]] base::Result<std::vector<domain::PrintJob>> Pending() override;
  // Changes only status, attempts, reprint mark, last error and update time; "print job not found" when no
  // row has the job's id.
  [[nodiscard]] base::Result<void> Update(const domain::PrintJob& job) override;

 private:
  DB& db_;
};

class MetaRepo final : public domain::MetaRepo {
 public:
  explicit MetaRepo(DB& db) : db_(db) {}

  [[nodiscard]] base::Result<void> Delete(std::string_view key) override;
  [[nodiscard]] base::Result<std::optional<std::string>> Get(std::string_view key) override;
  [[nodiscard]] base::Result<void> Set(std::string_view key, std::string_view value) override;

 private:
  DB& db_;
};

}  // namespace hub::store
