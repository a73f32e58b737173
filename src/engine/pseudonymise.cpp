// Pseudonymisation of erased staff: the live checks at once in memory, the stored tables by a scrub in
// windows of rows, each window its own short transaction so that commands run between them.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "domain/instant.hpp"
#include "engine/engine.hpp"
#include "engine/hub_records.hpp"
#include "engine/state.hpp"
#include "engine/work.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMarkerPrefix = "pseudonymised:";
constexpr int64_t kScrubWindow = 500;

}  // namespace

std::vector<std::string> ErasedStaffIDs(const domain::MasterData* master) {
  std::vector<std::string> ids;
  if (master == nullptr) return ids;
  for (const domain::StaffMember& m : master->Staff) {
    if (m.Status == "ERASED") ids.push_back(m.UserID);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void Engine::pseudonymiseChecksLocked(State& s) const {
  const std::vector<std::string> erased = ErasedStaffIDs(s.Master.get());
  if (erased.empty()) return;
  for (auto& [id, check] : s.Checks) {
    const std::optional<std::string>& waiter = check.WaiterUserID();
    if (waiter && std::binary_search(erased.begin(), erased.end(), *waiter)) check.Pseudonymise();
  }
}

base::Result<void> Engine::scrubErased() {
  std::lock_guard scrub(scrubMu_);
  auto read = withLock(
      [&](State& s) -> base::Result<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> {
        if (s.Closed) return base::Fail(ClosedError());
        return std::make_pair(ErasedStaffIDs(s.Master.get()), TRY(db_->LoadMeta()));
      });
  if (!read) return base::Fail(std::move(read).error());
  const auto& [erased, meta] = *read;
  auto isErased = [&](std::string_view id) { return std::binary_search(erased.begin(), erased.end(), id); };

  std::vector<std::string> stale;  // the map keeps them in ascending order
  for (const auto& [key, value] : meta) {
    if (!key.starts_with(kMarkerPrefix)) continue;
    const std::string_view user = std::string_view(key).substr(kMarkerPrefix.size());
    if (user.empty() || !isErased(user)) stale.push_back(key);
  }
  if (!stale.empty()) {
    TRY(inWriteTx([&](store::Tx& tx) -> base::Result<void> {
      for (const std::string& key : stale) TRY(tx.DeleteMeta(key));
      return {};
    }));
  }

  std::vector<std::string> pending;
  for (const std::string& id : erased) {
    if (!meta.contains(std::string(kMarkerPrefix) + id)) pending.push_back(id);
  }
  if (pending.empty()) return {};

  int64_t rows = 0;
  for (std::string_view table : store::ScrubTables) {
    int64_t after = 0;
    for (bool more = true; more;) {
      TRY(inWriteTx([&](store::Tx& tx) -> base::Result<void> {
        auto upper = TRY(tx.NextRowIDWindow(table, after, kScrubWindow));
        if (!upper) {
          more = false;
          return {};
        }
        rows += TRY(tx.Pseudonymise(table, after, *upper, pending, kErasedStaffName, kErasedDeviceName));
        after = *upper;
        return {};
      }));
      // The engine's lock is not fair: without giving way, this thread would take it back at once and a
      // command waiting for it would wait for the whole scrub.
      std::this_thread::yield();
      if (afterScrubWindow_) afterScrubWindow_();
    }
  }
  const std::string at = domain::FormatInstant(nowMillis());
  TRY(inWriteTx([&](store::Tx& tx) -> base::Result<void> {
    for (const std::string& id : pending) TRY(tx.SetMeta(std::string(kMarkerPrefix) + id, at));
    return {};
  }));
  log_.Infof("silinen personel takma adla değiştirildi: {} kişi, {} kayıt", pending.size(), rows);
  return {};
}

void Engine::runScrub() {
  if (auto r = scrubErased(); !r) {
    log_.Warnf("silinen personelin yerel kayıtları takma adla değiştirilemedi (yeniden denenecek): {}",
               r.error().text());
  }
}

}  // namespace hub::engine
