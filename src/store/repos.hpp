#pragma once
// The store's repositories of meta values, paired devices and print jobs, for the engine that owns the DB.
// Each statement runs on the writer connection on its own and is committed at once, but for the device reads
// of ByTokenHash, Get and List, which run on the read-only pool and see the last commit; none takes part in
// an engine transaction. The engine's narrow ports read through them and write through a Tx under the engine
// lock; no other service reaches them. A DB owns one of each, so the references it hands out live as long as
// it does.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "domain/context.hpp"
#include "domain/device.hpp"
#include "domain/print_job.hpp"
#include "store/sqlite.hpp"

namespace hub::store {

class DB;

class DeviceRepo {
 public:
  explicit DeviceRepo(DB& db) : db_(db) {}

  // The row of this token hash, revoked or not: whether it may still sign in is the caller's decision. Every
  // request asks, so the rows found are kept and handed out again until a device row is written: from the
  // moment that write's commit returns, the next call reads the file again (DeviceWrites). A hash without a
  // row is always looked up, so that made-up tokens cannot fill the memory.
  [[nodiscard]] base::Result<std::optional<domain::Device>> ByTokenHash(std::string_view tokenHash);
  [[nodiscard]] base::Result<std::optional<domain::Device>> Get(std::string_view rowID);
  // Newest pairing first, revoked rows included.
  [[nodiscard]] base::Result<std::vector<domain::Device>> List();
  // Oldest pairing first.
  [[nodiscard]] base::Result<std::vector<domain::Device>> Live(std::string_view deviceID,
                                                               std::string_view userID);
  // Oldest pairing first.
  [[nodiscard]] base::Result<std::vector<domain::Device>> LiveForUser(std::string_view userID);
  // No such row is no error.
  [[nodiscard]] base::Result<void> Touch(std::string_view rowID, domain::Instant at);

  // The tests' seam: runs in ByTokenHash once a token's row has been read from the file and before it is
  // kept, with no lock held. Set before the repository is shared.
  void SetAfterTokenReadForTesting(std::function<void()> f) { afterTokenRead_ = std::move(f); }

 private:
  base::Result<std::optional<domain::Device>> one(std::string_view sql, std::string_view arg);
  DB& db_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;                                   // under mu_: what byToken_ was read at
  std::map<std::string, domain::Device, std::less<>> byToken_;  // under mu_
  std::function<void()> afterTokenRead_;                        // the tests' seam
};

class PrintJobRepo {
 public:
  // Jobs listed when the caller gives no positive limit.
  static constexpr std::int64_t kDefaultListLimit = 200;

  explicit PrintJobRepo(DB& db) : db_(db) {}

  [[nodiscard]] base::Result<std::optional<domain::PrintJob>> Get(std::string_view jobID);
  [[nodiscard]] base::Result<void> Insert(const domain::PrintJob& job);
  [[nodiscard]] base::Result<std::vector<domain::PrintJob>> List(std::string_view status, int64_t limit);
  // "PENDING" and "PRINTING" (left by a crash) jobs, oldest first.
  [[nodiscard]] base::Result<std::vector<domain::PrintJob>> Pending();
  // Changes only status, attempts, reprint mark, last error and update time; "print job not found" when no
  // row has the job's id.
  [[nodiscard]] base::Result<void> Update(const domain::PrintJob& job);

 private:
  DB& db_;
};

class MetaRepo {
 public:
  explicit MetaRepo(DB& db) : db_(db) {}

  [[nodiscard]] base::Result<void> Delete(std::string_view key);
  [[nodiscard]] base::Result<std::optional<std::string>> Get(std::string_view key);
  [[nodiscard]] base::Result<void> Set(std::string_view key, std::string_view value);

 private:
  DB& db_;
};

}  // namespace hub::store
