// The engine's narrow ports for the services outside it: the sync ledger, the device registry, the
// authentication service's and the cloud client's meta values, and the print job table.

#include "engine/ports.hpp"

#include <charconv>
#include <utility>

#include "domain/instant.hpp"
#include "engine/state.hpp"
#include "store/db.hpp"
#include "store/repos.hpp"
#include "store/tx.hpp"

namespace hub::engine {

// ---- the engine's side ----

base::Result<void> Engine::stillOpen() {
  if (closed_.load()) return base::Fail(ClosedError());
  return {};
}

base::Result<void> Engine::inWriteTx(const std::function<base::Result<void>(store::Tx&)>& step) {
  return inWriteTx(step, store::Durability::Synced);
}

base::Result<void> Engine::inWriteTx(const std::function<base::Result<void>(store::Tx&)>& step,
                                     store::Durability durability) {
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    auto tx = TRY(db_->Begin(durability));
    if (auto r = step(tx); !r) {
      (void)tx.Rollback();
      return r;
    }
    if (auto r = tx.Commit(); !r) {
      (void)tx.Rollback();
      return r;
    }
    return {};
  });
}

base::Result<std::optional<std::string>> Engine::metaValue(std::string_view key) {
  TRY(stillOpen());
  return db_->Meta().Get(key);
}

domain::SyncLedger& Engine::Ledger() {
  return ports_->Ledger;
}
domain::DeviceRegistry& Engine::Devices() {
  return ports_->Devices;
}
domain::AuthRecords& Engine::AuthRecords() {
  return ports_->Records;
}
domain::CloudCredentials& Engine::CloudCredentials() {
  return ports_->Records;
}
domain::PrintJobRepo& Engine::PrintJobs() {
  return ports_->Jobs;
}
domain::Store& Engine::Storage() {
  return *db_;
}

base::Result<std::optional<std::string>> Engine::CloudURL() {
  return metaValue(kMetaCloudURL);
}

base::Result<void> Engine::SetCloudURL(std::string_view url) {
  return inWriteTx([&](store::Tx& tx) { return tx.SetMeta(kMetaCloudURL, url); });
}

// ---- the sync ledger ----

base::Result<void> Engine::LedgerPort::Acknowledge(int64_t seq, std::string_view opID) {
  return e_.withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    return e_.setPushedLocked(s, seq, true, opID);
  });
}

base::Result<domain::CloudAck> Engine::LedgerPort::LastAck() {
  // Both keys under the engine lock, which every acknowledgement holds: never the seq of one and the id of
  // another.
  return e_.withLock([&](State& s) -> base::Result<domain::CloudAck> {
    if (s.Closed) return base::Fail(ClosedError());
    domain::CloudAck ack;
    if (auto seq = TRY(e_.db_->Meta().Get(kMetaAckSeq))) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(seq->data(), seq->data() + seq->size(), v);
      if (ec == std::errc() && end == seq->data() + seq->size()) ack.Seq = v;
    }
    ack.OpID = TRY(e_.db_->Meta().Get(kMetaAckOpID)).value_or("");
    return ack;
  });
}

// ---- the device registry ----

base::Result<std::optional<domain::Device>> Engine::DevicesPort::ByTokenHash(std::string_view tokenHash) {
  TRY(e_.stillOpen());
  return e_.db_->Devices().ByTokenHash(tokenHash);
}

base::Result<std::optional<domain::Device>> Engine::DevicesPort::Get(std::string_view rowID) {
  TRY(e_.stillOpen());
  return e_.db_->Devices().Get(rowID);
}

base::Result<std::vector<domain::Device>> Engine::DevicesPort::List() {
  TRY(e_.stillOpen());
  return e_.db_->Devices().List();
}

base::Result<void> Engine::DevicesPort::Touch(std::string_view rowID, domain::Instant at) {
  const std::string text = domain::FormatInstant(at);
  // Written again within the minute by the device's next request: it need not wait for the disk, nor keep
  // the commands that queue behind it waiting.
  return e_.inWriteTx([&](store::Tx& tx) { return tx.TouchDevice(rowID, text); }, store::Durability::WithNextSync);
}

// ---- the meta values of the authentication service and the cloud client ----

base::Result<void> Engine::RecordsPort::set(std::string_view key, std::string_view value) {
  return e_.inWriteTx([&](store::Tx& tx) { return tx.SetMeta(key, value); });
}

base::Result<void> Engine::RecordsPort::remove(std::string_view key) {
  return e_.inWriteTx([&](store::Tx& tx) { return tx.DeleteMeta(key); });
}

base::Result<void> Engine::RecordsPort::ClearSetupSecret() {
  return remove(kMetaSetupSecret);
}

base::Result<std::optional<std::string>> Engine::RecordsPort::ProvisionalRoster() {
  return e_.metaValue(kMetaProvisionalRoster);
}

base::Result<void> Engine::RecordsPort::SetHubSecret(std::string_view secret) {
  return set(kMetaHubSecret, secret);
}

base::Result<void> Engine::RecordsPort::SetProvisionalRoster(std::string_view json) {
  if (json.empty()) return remove(kMetaProvisionalRoster);
  return set(kMetaProvisionalRoster, json);
}

base::Result<void> Engine::RecordsPort::SetSetupSecret(std::string_view secret) {
  return set(kMetaSetupSecret, secret);
}

base::Result<std::optional<std::string>> Engine::RecordsPort::SetupSecret() {
  return e_.metaValue(kMetaSetupSecret);
}

base::Result<std::optional<std::string>> Engine::RecordsPort::HubSecret() {
  return e_.metaValue(kMetaHubSecret);
}

base::Result<void> Engine::RecordsPort::RestoreHubSecret(std::string_view secret) {
  return set(kMetaHubSecret, secret);
}

base::Result<int64_t> Engine::RecordsPort::NextRegistrationAttempt(std::string_view installID) {
  // Read and written under one hold of the engine lock, so two attempts never get the same number; the read
  // goes first, as the writer connection's own statements may not run inside a transaction.
  return e_.withLock([&](State& s) -> base::Result<int64_t> {
    if (s.Closed) return base::Fail(ClosedError());
    const std::optional<std::string> last = TRY(e_.db_->Meta().Get(kMetaRegistrationAttempt));
    int64_t n = 1;
    if (last && last->size() > installID.size() && last->starts_with(installID) &&
        (*last)[installID.size()] == ' ') {
      const std::string_view count = std::string_view(*last).substr(installID.size() + 1);
      int64_t stored = 0;
      const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), stored);
      if (ec == std::errc{} && end == count.data() + count.size() && stored > 0) n = stored + 1;
    }
    auto tx = TRY(e_.db_->Begin());
    if (auto r = tx.SetMeta(kMetaRegistrationAttempt, fmt::format("{} {}", installID, n)); !r) {
      (void)tx.Rollback();
      return base::Fail(r.error());
    }
    if (auto r = tx.Commit(); !r) {
      (void)tx.Rollback();
      return base::Fail(r.error());
    }
    return n;
  });
}

// ---- the print job table ----

base::Result<std::optional<domain::PrintJob>> Engine::JobsPort::Get(std::string_view jobID) {
  TRY(e_.stillOpen());
  return e_.db_->PrintJobs().Get(jobID);
}

base::Result<void> Engine::JobsPort::Insert(const domain::PrintJob& job) {
  return e_.inWriteTx([&](store::Tx& tx) { return tx.InsertPrintJob(job); });
}

base::Result<std::vector<domain::PrintJob>> Engine::JobsPort::List(std::string_view status, int64_t limit) {
  TRY(e_.stillOpen());
  return e_.db_->PrintJobs().List(status, limit);
}

base::Result<std::vector<domain::PrintJob>> Engine::JobsPort::Pending() {
  TRY(e_.stillOpen());
  return e_.db_->PrintJobs().Pending();
}

base::Result<void> Engine::JobsPort::Update(const domain::PrintJob& job) {
  return e_.inWriteTx([&](store::Tx& tx) { return tx.UpdatePrintJob(job); });
}

}  // namespace hub::engine
