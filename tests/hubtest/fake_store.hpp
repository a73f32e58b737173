#pragma once
// In-memory stand-ins for the storage ports, for the tests of the services that use them. They keep their
// rows in memory and order them as the SQLite store does, so a service under test sees the same lists it
// would see in operation. Every fake is safe to call from any thread: services under test call them from
// their own tasks.

#include <algorithm>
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

#include "domain/errors.hpp"
#include "domain/store_port.hpp"
#include "domain/instant.hpp"

namespace hub::testing {

// ---- storage
// -------------------------------------------------------------------------------------------------

// Fails every operation of a fake repository while a failure is set.
class FailureSwitch {
 public:
  void SetFailure(std::optional<base::Err> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }

 protected:
  std::optional<base::Err> failureLocked() const { return failure_; }
  mutable std::mutex mu_;

 private:
  std::optional<base::Err> failure_;
};

class FakeMetaRepo final : public domain::MetaRepo, public FailureSwitch {
 public:
  base::Result<void> Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    values_.erase(std::string(key));
    return {};
  }
  base::Result<std::optional<std::string>> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Result<void> Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    values_[std::string(key)] = std::string(value);
    return {};
  }

  // Every key and value, in key order.
  std::map<std::string, std::string> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::map<std::string, std::string> values_;
};

class FakeDeviceRepo final : public domain::DeviceRepo, public FailureSwitch {
 public:
  // Stores or replaces the row with the device's ID.
  void Put(const domain::Device& d) {
    std::lock_guard lock(mu_);
    for (auto& row : rows_) {
      if (row.ID == d.ID) {
        row = d;
        return;
      }
    }
    rows_.push_back(d);
  }

  base::Result<std::optional<domain::Device>> ByTokenHash(std::string_view tokenHash) override {
    return one([&](const domain::Device& d) { return d.TokenHash == tokenHash; });
  }
  base::Result<std::optional<domain::Device>> Get(std::string_view rowID) override {
    return one([&](const domain::Device& d) { return d.ID == rowID; });
  }
  base::Result<std::vector<domain::Device>> List() override {
    auto all = TRY(select([](const domain::Device&) { return true; }));
    std::reverse(all.begin(), all.end());  // newest pairing first, as created_at DESC, id DESC
    return all;
  }
  base::Result<std::vector<domain::Device>> Live(std::string_view deviceID,
                                                 std::string_view userID) override {
    return select([&](const domain::Device& d) {
      return !d.RevokedAt && d.DeviceID == deviceID && d.UserID == userID;
    });
  }
  base::Result<std::vector<domain::Device>> LiveForUser(std::string_view userID) override {
    return select([&](const domain::Device& d) { return !d.RevokedAt && d.UserID == userID; });
  }
  base::Result<void> Touch(std::string_view rowID, domain::Instant at) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    for (auto& row : rows_) {
      if (row.ID == rowID) row.LastSeenAt = domain::FormatInstant(at);
    }
    return {};  // no such row is no error
  }

 private:
  // Matching rows oldest first (created_at, then id).
  base::Result<std::vector<domain::Device>> select(const std::function<bool(const domain::Device&)>& match) {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    std::vector<domain::Device> out;
    for (const auto& row : rows_) {
      if (match(row)) out.push_back(row);
    }
    std::sort(out.begin(), out.end(), [](const domain::Device& a, const domain::Device& b) {
      return std::tie(a.CreatedAt, a.ID) < std::tie(b.CreatedAt, b.ID);
    });
    return out;
  }
  base::Result<std::optional<domain::Device>> one(const std::function<bool(const domain::Device&)>& match) {
    auto rows = TRY(select(match));
    if (rows.empty()) return std::optional<domain::Device>();
    return std::optional<domain::Device>(rows.front());
  }

  std::vector<domain::Device> rows_;
};

class FakePrintJobRepo final : public domain::PrintJobRepo, public FailureSwitch {
 public:
  static constexpr int64_t kDefaultListLimit = 200;

  base::Result<std::optional<domain::PrintJob>> Get(std::string_view jobID) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    for (const auto& j : jobs_) {
      if (j.ID == jobID) return std::optional<domain::PrintJob>(j);
    }
    return std::optional<domain::PrintJob>();
  }
  base::Result<void> Insert(const domain::PrintJob& job) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    for (const auto& j : jobs_) {
      if (j.ID == job.ID) return {};  // a stored job stays as it is
    }
    jobs_.push_back(job);
    return {};
  }
  base::Result<std::vector<domain::PrintJob>> List(std::string_view status, int64_t limit) override {
    auto out = TRY(sorted([&](const domain::PrintJob& j) { return status.empty() || j.Status == status; }));
    std::reverse(out.begin(), out.end());
    const auto n = static_cast<std::size_t>(limit > 0 ? limit : kDefaultListLimit);
    if (out.size() > n) out.resize(n);
    return out;
  }
  base::Result<std::vector<domain::PrintJob>> Pending() override {
    return sorted([](const domain::PrintJob& j) {
      return j.Status == domain::kJobPending || j.Status == domain::kJobPrinting;
    });
  }
  base::Result<void> Update(const domain::PrintJob& job) override {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    for (auto& j : jobs_) {
      if (j.ID != job.ID) continue;
      j.Status = job.Status;
      j.Attempts = job.Attempts;
      j.Reprint = job.Reprint;
      j.LastError = job.LastError;
      j.UpdatedAt = job.UpdatedAt;
      return {};
    }
    return base::Fail("print job not found");
  }

 private:
  // Matching jobs oldest first (created_at, then id).
  base::Result<std::vector<domain::PrintJob>> sorted(
      const std::function<bool(const domain::PrintJob&)>& match) {
    std::lock_guard lock(mu_);
    if (auto f = failureLocked()) return base::Fail(*f);
    std::vector<domain::PrintJob> out;
    for (const auto& j : jobs_) {
      if (match(j)) out.push_back(j);
    }
    std::sort(out.begin(), out.end(), [](const domain::PrintJob& a, const domain::PrintJob& b) {
      return std::tie(a.CreatedAt, a.ID) < std::tie(b.CreatedAt, b.ID);
    });
    return out;
  }

  std::vector<domain::PrintJob> jobs_;
};

class FakeStore final : public domain::Store {
 public:
  domain::DeviceRepo& Devices() override { return devices; }
  domain::MetaRepo& Meta() override { return meta; }
  domain::PrintJobRepo& PrintJobs() override { return printJobs; }
  // Records the path and answers the configured result; writes no file.
  base::Result<void> VacuumInto(std::string_view path) override {
    std::lock_guard lock(mu_);
    vacuumPaths_.emplace_back(path);
    return vacuumResult_;
  }

  void SetVacuumResult(base::Result<void> r) {
    std::lock_guard lock(mu_);
    vacuumResult_ = std::move(r);
  }
  std::vector<std::string> VacuumPaths() const {
    std::lock_guard lock(mu_);
    return vacuumPaths_;
  }

  FakeDeviceRepo devices;
  FakeMetaRepo meta;
  FakePrintJobRepo printJobs;

 private:
  mutable std::mutex mu_;
  base::Result<void> vacuumResult_;
  std::vector<std::string> vacuumPaths_;
};

}  // namespace hub::testing
