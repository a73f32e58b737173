// Applying a new version of the master data: stored with its automatic sold-out changes in one transaction,
// the index replaced with it, a claimed hub made READY, "master-updated" published before the engine lock is
// released, then the scrub of erased staff.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "domain/payloads.hpp"
#include "engine/engine.hpp"
#include "engine/hub_records.hpp"
#include "engine/state.hpp"
#include "engine/stock.hpp"
#include "engine/subscriptions.hpp"
#include "engine/work.hpp"
#include "json/json.hpp"
#include "store/tx.hpp"

namespace hub::engine {

bool Engine::canWriteHubOpsLocked(const State& s) const {
  return !s.Ident.HubID.empty() && s.Ident.Epoch > 0 && !s.Superseded &&
         (s.Ident.State == domain::kHubReady || s.Ident.State == domain::kHubNoMasterData);
}

base::Result<void> Engine::ApplyMaster(const domain::MasterData& master) {
  auto next = std::make_shared<domain::MasterData>(master);
  next->Normalize();
  const std::string restaurant = json::Write(next->Restaurant);
  const std::string config = json::Write(next->Config);
  const std::string products = json::Write(next->Products);
  const std::string staff = json::Write(next->Staff);

  auto updated = withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    MasterIndex ix = BuildIndex(next.get());
    const clock::Time now = nowMillis();
    const std::string at = domain::FormatInstant(now);
    const std::string date = s.OpenBusinessDate.value_or(operationalDate(s, now));

    // The commit is shared with commands: a unit of work that changes only the marks.
    const domain::Actor hubActor;
    const domain::Command none;
    Work w(s, *db_, loc_, hubActor, none, now);
    std::vector<PreparedOp> ops;
    if (canWriteHubOpsLocked(s)) {
      w.AutoSoldOut = MasterSoldOut(s, s.Ix, ix, at);
      int64_t seq = s.LastSeq;
      for (const domain::SoldOut& m : w.AutoSoldOut) {
        domain::OpAfter after;
        after.SoldOut.push_back(m);
        const domain::ProductSoldOutSetPayload p{.ProductID = m.ProductID, .SoldOut = m.SoldOut};
        ops.push_back(PreparedOp{
            TRY(internalOp(s, ++seq, domain::kOpProductSoldOutSet, std::string(domain::kSoldOutByHub),
                           domain::kHubDeviceID, date, at, domain::PayloadRecord(p), std::move(after))),
            {}});
      }
    }
    std::string state = s.Ident.State;
    if (!s.Ident.HubID.empty() && state == domain::kHubNoMasterData) state = std::string(domain::kHubReady);
    const bool stateChanged = state != s.Ident.State;

    TRY(commit(s, w, ops, [&](store::Tx& tx) -> base::Result<void> {
      TRY(tx.SetMaster("restaurant", restaurant));
      TRY(tx.SetMaster("config", config));
      TRY(tx.SetMaster("products", products));
      TRY(tx.SetMaster("staff", staff));
      TRY(tx.SetMeta("masterVersion", next->MasterVersion));
      if (stateChanged) TRY(tx.SetMeta("state", state));
      return {};
    }));

    s.Master = next;
    publishMasterLocked(s);
    s.Ix = std::move(ix);
    s.Ident.State = std::move(state);
    applyWork(s, w);
    pseudonymiseChecksLocked(s);
    publishOps(s, ops);

    auto e = std::make_shared<domain::Event>();
    e->Type = std::string(domain::kEventMasterUpdated);
    e->Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq};
    e->MasterVersion = next->MasterVersion;
    e->CloudOnline = s.CloudOnline;
    e->PendingOps = s.PendingOps();
    e->ClockSuspect = s.ClockSuspect;
    // Under the lock, as the operations: an operation of the next command must reach a stream after the
    // update, projected under the permissions it brings.
    subs_->Publish(e);
    return {};
  });
  if (!updated) return base::Fail(std::move(updated).error());
  // The engine lock is released: the scrub takes its own lock first, then the engine lock per window.
  runScrub();
  return {};
}

}  // namespace hub::engine
