// The repositories and the consistent copy of the Store port.

#include "store/repos.hpp"

#include <fmt/format.h>

#include "domain/check.hpp"
#include "domain/instant.hpp"
#include "files/files.hpp"
#include "store/copy.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"

namespace hub::store {

namespace {

constexpr std::string_view kGetMetaSQL = "SELECT value FROM meta WHERE key=?";

}  // namespace

// ---- devices ----

// The device reads of every request run on the read-only pool, beside a commit on its way: each sees every
// pairing and revocation whose commit has returned.
base::Result<std::optional<domain::Device>> DeviceRepo::one(std::string_view sql, std::string_view arg) {
  auto w = TRY(db_.Reader());
  auto st = TRY(w->Prepare(sql));
  TRY(st.Bind(1, arg));
  return rows::first<domain::Device>(st, rows::scanDevice);
}

base::Result<std::optional<domain::Device>> DeviceRepo::ByTokenHash(std::string_view tokenHash) {
  // Read before the file: a write whose commit ends after this moves the count on, and the row read below,
  // old or new, is then kept under the count it had before, which the next call no longer sees.
  const std::uint64_t generation = db_.DeviceGeneration();
  {
    std::lock_guard lock(mu_);
    if (generation_ == generation) {
      if (auto it = byToken_.find(tokenHash); it != byToken_.end()) return it->second;
    }
  }
  auto found = TRY(one(rows::kDeviceByTokenHashSQL, tokenHash));
  if (afterTokenRead_) afterTokenRead_();
  if (found) {
    std::lock_guard lock(mu_);
    if (generation_ < generation) {
      byToken_.clear();
      generation_ = generation;
    }
    if (generation_ == generation) byToken_.insert_or_assign(std::string(tokenHash), *found);
  }
  return found;
}

base::Result<std::optional<domain::Device>> DeviceRepo::Get(std::string_view rowID) {
  return one(rows::kDeviceByIDSQL, rowID);
}

base::Result<std::vector<domain::Device>> DeviceRepo::List() {
  auto w = TRY(db_.Reader());
  auto st = TRY(w->Prepare(rows::kDeviceListSQL));
  return rows::collect<domain::Device>(st, rows::scanDevice);
}

base::Result<std::vector<domain::Device>> DeviceRepo::Live(std::string_view deviceID,
                                                           std::string_view userID) {
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(rows::kLiveDevicesSQL));
  TRY(st.BindAll(deviceID, userID));
  return rows::collect<domain::Device>(st, rows::scanDevice);
}

base::Result<std::vector<domain::Device>> DeviceRepo::LiveForUser(std::string_view userID) {
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(rows::kLiveDevicesForUserSQL));
  TRY(st.Bind(1, userID));
  return rows::collect<domain::Device>(st, rows::scanDevice);
}

base::Result<void> DeviceRepo::Touch(std::string_view rowID, domain::Instant at) {
  auto w = TRY(db_.Writer());
  return w->Run(rows::kTouchDeviceSQL, domain::FormatInstant(at), rowID);
}

// ---- print jobs ----

base::Result<std::optional<domain::PrintJob>> PrintJobRepo::Get(std::string_view jobID) {
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(rows::kPrintJobByIDSQL));
  TRY(st.Bind(1, jobID));
  return rows::first<domain::PrintJob>(st, rows::scanPrintJob);
}

base::Result<void> PrintJobRepo::Insert(const domain::PrintJob& job) {
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(rows::kInsertPrintJobSQL));
  TRY(rows::bindPrintJob(st, job));
  return st.Run();
}

base::Result<std::vector<domain::PrintJob>> PrintJobRepo::List(std::string_view status,
                                                               int64_t limit) {
  if (limit <= 0) limit = kDefaultListLimit;
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(status.empty() ? rows::kPrintJobListSQL : rows::kPrintJobListByStatusSQL));
  if (status.empty()) {
    TRY(st.Bind(1, limit));
  } else {
    TRY(st.BindAll(status, limit));
  }
  return rows::collect<domain::PrintJob>(st, rows::scanPrintJob);
}

base::Result<std::vector<domain::PrintJob>> PrintJobRepo::Pending() {
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(rows::kPrintJobPendingSQL));
  return rows::collect<domain::PrintJob>(st, rows::scanPrintJob);
}

base::Result<void> PrintJobRepo::Update(const domain::PrintJob& job) {
  auto w = TRY(db_.Writer());
  TRY(w->Run(rows::kUpdatePrintJobSQL, job.Status, job.Attempts, job.Reprint, job.LastError, job.UpdatedAt,
             job.ID));
  if (w->Changes() == 0) return base::Fail(std::string(rows::kPrintJobNotFound));
  return {};
}

// ---- meta ----

base::Result<void> MetaRepo::Delete(std::string_view key) {
  auto w = TRY(db_.Writer());
  return w->Run(rows::kDeleteMetaSQL, key);
}

base::Result<std::optional<std::string>> MetaRepo::Get(std::string_view key) {
  auto w = TRY(db_.Writer());
  auto st = TRY(w->Prepare(kGetMetaSQL));
  TRY(st.Bind(1, key));
  if (!TRY(st.Step())) return std::optional<std::string>{};
  return std::optional<std::string>(st.Text(0));
}

base::Result<void> MetaRepo::Set(std::string_view key, std::string_view value) {
  return db_.SetMeta(key, value);
}

// ---- the repositories and the Store port of DB ----

DeviceRepo& DB::Devices() {
  return *devices_;
}
MetaRepo& DB::Meta() {
  return *meta_;
}
PrintJobRepo& DB::PrintJobs() {
  return *printJobs_;
}

base::Result<void> DB::VacuumInto(std::string_view target) {
  // A dangling link counts as existing too, so nothing is ever written through it.
  if (files::Exists(target)) return base::Fail(fmt::format("{} already exists", target));

  auto source = TRY(CopySource::Open(path_));
  // One of the hub's own reads, however long it takes: the log's copier waits for its end.
  const std::uint64_t read = reads_->Begin();
  base::Result<void> r = source.CopyTo(target);
  reads_->End(read);
  (void)source.Close();
  return r;
}

}  // namespace hub::store
