/*
 * Keeps devices, meta values and print jobs in plain containers and answers the repository calls
 * from them, after checking for a failure that a test has set. Each repository shares one mutex
 * with its failure switch, so the failure check and the access to the rows happen under a single
 * lock. List queries filter, copy and sort under that lock and hand back copies, which a caller
 * may reorder freely. The store's vacuum call uses a separate mutex and only records what it was
 * asked.
 */
#include "hubtest/fake_store.hpp"

namespace hub::testing {

// An empty optional ends the failing. The count of failed operations is not reset here, so it runs
// on across several failures.
void FailureSwitch::SetFailure(std::optional<base::Err> failure) {
  std::lock_guard lock(mu_);
  failure_ = std::move(failure);
}

// The count is cumulative: with 2 operations already failed, waiting for 3 returns after one more,
// and waiting for 2 returns at once. The predicate is checked under the lock, so a failure that
// came before the call is not missed.
bool FailureSwitch::AwaitFailed(std::size_t n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return failedCv_.wait_for(lock, limit, [&] { return failed_ >= n; });
}

// The caller must hold mu_, since this reads and counts without locking. Callers ask once per
// operation, before they touch their rows, so a failed operation changes nothing and counts once.
std::optional<base::Err> FailureSwitch::failureLocked() const {
  if (failure_) {
    ++failed_;
    failedCv_.notify_all();
  }
  return failure_;
}

base::Result<void> FakeMetaRepo::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  // Erasing a key that is not there does nothing and still succeeds.
  values_.erase(std::string(key));
  return {};
}

base::Result<std::optional<std::string>> FakeMetaRepo::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  auto it = values_.find(std::string(key));
  // A missing key is a success holding an empty optional, which keeps it apart from a failed read.
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Result<void> FakeMetaRepo::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  values_[std::string(key)] = std::string(value);
  return {};
}

std::map<std::string, std::string> FakeMetaRepo::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

// Skips the failure check, so a test can place rows while a failure is set. Replacing by ID keeps
// IDs unique, which the lookups and the sort order rely on.
void FakeDeviceRepo::Put(const domain::Device& d) {
  std::lock_guard lock(mu_);
  for (auto& row : rows_) {
    if (row.ID == d.ID) {
      row = d;
      return;
    }
  }
  rows_.push_back(d);
}

// Revoked rows match too; the caller has to look at RevokedAt itself.
base::Result<std::optional<domain::Device>> FakeDeviceRepo::ByTokenHash(std::string_view tokenHash) {
  return one([&](const domain::Device& d) { return d.TokenHash == tokenHash; });
}

base::Result<std::optional<domain::Device>> FakeDeviceRepo::Get(std::string_view rowID) {
  return one([&](const domain::Device& d) { return d.ID == rowID; });
}

base::Result<std::vector<domain::Device>> FakeDeviceRepo::List() {
  // No lock is taken here because select takes mu_ itself, and std::mutex must not be locked twice
  // by one thread. Rows (t1, a), (t1, b), (t2, c) come back from select in that order and leave
  // here as c, b, a.
  auto all = TRY(select([](const domain::Device&) { return true; }));
  std::reverse(all.begin(), all.end());  // newest pairing first, as created_at DESC, id DESC
  return all;
}

base::Result<std::vector<domain::Device>> FakeDeviceRepo::Live(std::string_view deviceID,
                                                               std::string_view userID) {
  return select(
      [&](const domain::Device& d) { return !d.RevokedAt && d.DeviceID == deviceID && d.UserID == userID; });
}

base::Result<std::vector<domain::Device>> FakeDeviceRepo::LiveForUser(std::string_view userID) {
  return select([&](const domain::Device& d) { return !d.RevokedAt && d.UserID == userID; });
}

base::Result<void> FakeDeviceRepo::Touch(std::string_view rowID, domain::Instant at) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  for (auto& row : rows_) {
    if (row.ID == rowID) row.LastSeenAt = domain::FormatInstant(at);
  }
  return {};  // no such row is no error
}

// Runs match while mu_ is held, so a predicate must not call back into this repository.
base::Result<std::vector<domain::Device>> FakeDeviceRepo::select(
    const std::function<bool(const domain::Device&)>& match) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  std::vector<domain::Device> out;
  for (const auto& row : rows_) {
    if (match(row)) out.push_back(row);
  }
  std::sort(out.begin(), out.end(), [](const domain::Device& a, const domain::Device& b) {
    // The ID breaks ties between equal creation times, so the order does not depend on the order
    // of insertion.
    return std::tie(a.CreatedAt, a.ID) < std::tie(b.CreatedAt, b.ID);
  });
  return out;
}

base::Result<std::optional<domain::Device>> FakeDeviceRepo::one(
    const std::function<bool(const domain::Device&)>& match) {
  // With several matches the oldest row wins, because select sorts before the first one is taken.
  auto rows = TRY(select(match));
  if (rows.empty()) return std::optional<domain::Device>();
  return std::optional<domain::Device>(rows.front());
}

base::Result<std::optional<domain::PrintJob>> FakePrintJobRepo::Get(std::string_view jobID) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  for (const auto& j : jobs_) {
    if (j.ID == jobID) return std::optional<domain::PrintJob>(j);
  }
  return std::optional<domain::PrintJob>();
}

base::Result<void> FakePrintJobRepo::Insert(const domain::PrintJob& job) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  for (const auto& j : jobs_) {
    if (j.ID == job.ID) return {};  // a stored job stays as it is
  }
  jobs_.push_back(job);
  return {};
}

base::Result<std::vector<domain::PrintJob>> FakePrintJobRepo::List(std::string_view status, int64_t limit) {
  // An empty status matches every job.
  auto out = TRY(sorted([&](const domain::PrintJob& j) { return status.empty() || j.Status == status; }));
  std::reverse(out.begin(), out.end());
  // A limit of zero or less means the default of 200. The cut comes after the reversal, so it
  // drops the oldest jobs: of five jobs with limit 2, the two newest remain.
  const auto n = static_cast<std::size_t>(limit > 0 ? limit : kDefaultListLimit);
  if (out.size() > n) out.resize(n);
  return out;
}

// Jobs already printing count as pending too, and the oldest comes first, the reverse of List.
base::Result<std::vector<domain::PrintJob>> FakePrintJobRepo::Pending() {
  return sorted([](const domain::PrintJob& j) {
    return j.Status == domain::kJobPending || j.Status == domain::kJobPrinting;
  });
}

base::Result<void> FakePrintJobRepo::Update(const domain::PrintJob& job) {
  std::lock_guard lock(mu_);
  if (auto f = failureLocked()) return base::Fail(*f);
  for (auto& j : jobs_) {
    if (j.ID != job.ID) continue;
    // Only these five fields are taken over; the rest of the stored job stays as it was inserted,
    // whatever the caller passes.
    j.Status = job.Status;
    j.Attempts = job.Attempts;
    j.Reprint = job.Reprint;
    j.LastError = job.LastError;
    j.UpdatedAt = job.UpdatedAt;
    return {};
  }
  // Unlike Touch on devices, updating an unknown ID is an error.
  return base::Fail("print job not found");
}

base::Result<std::vector<domain::PrintJob>> FakePrintJobRepo::sorted(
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

base::Result<void> FakeStore::VacuumInto(std::string_view path) {
  std::lock_guard lock(mu_);
  // The path is recorded whatever the configured result is, so failed attempts show up in
  // VacuumPaths too.
  vacuumPaths_.emplace_back(path);
  return vacuumResult_;
}

void FakeStore::SetVacuumResult(base::Result<void> r) {
  std::lock_guard lock(mu_);
  vacuumResult_ = std::move(r);
}

std::vector<std::string> FakeStore::VacuumPaths() const {
  std::lock_guard lock(mu_);
  return vacuumPaths_;
}

}  // namespace hub::testing
