// The bookkeeping of the cloud sync (pending and acknowledged operations, reachability, supersession, the
// reclaim mark) and of the clock (the cloud's correction, a user's confirmation, the clock's state).

#include <chrono>
#include <string>
#include <utility>

#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "engine/engine.hpp"
#include "engine/ports.hpp"
#include "engine/state.hpp"
#include "engine/subscriptions.hpp"
#include "engine/work.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {

namespace {

using namespace std::chrono_literals;

// A server time this close to the computer's own leaves the clock uncorrected.
constexpr auto kServerTimeTolerance = 120s;

}  // namespace

clock::Time Engine::nowMillis() const {
  return std::chrono::floor<std::chrono::milliseconds>(clk_->Now());
}

domain::ClockStatus Engine::clockStatusLocked(const State& s) const {
  // duration_cast cuts toward zero: -1.5 ms is -1.
  const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(clk_->Offset());
  return domain::ClockStatus{.Suspect = s.ClockSuspect, .Reason = s.ClockReason, .OffsetMs = offset.count()};
}

domain::ClockStatus Engine::ClockStatus() {
  return withLock([&](State& s) { return clockStatusLocked(s); });
}

std::shared_ptr<const domain::Event> Engine::syncEventLocked(const State& s) const {
  auto e = std::make_shared<domain::Event>();
  e->Type = std::string(domain::kEventSync);
  e->Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq};
  e->CloudOnline = s.CloudOnline;
  e->PendingOps = s.PendingOps();
  e->ClockSuspect = s.ClockSuspect;
  return e;
}

base::Result<domain::PendingOpsBatch> Engine::PendingOps(int64_t afterSeq, int64_t maxOps, int64_t maxBytes) {
  auto rows = db_->OpsAfter(afterSeq, maxOps, maxBytes);
  if (!rows) return base::Fail(StorageError());
  domain::PendingOpsBatch batch{.Ops = {}, .LastSeq = afterSeq};
  batch.Ops.reserve(rows->size());
  for (store::OpRow& row : *rows) {
    batch.LastSeq = row.Seq;
    batch.Ops.push_back(json::RawJSON(std::move(row.JSON)));
  }
  return batch;
}

base::Result<void> Engine::setPushedLocked(State& s, int64_t seq, bool recordPush,
                                           std::optional<std::string_view> ackOpID) {
  const int64_t asked = seq;
  seq = std::clamp<int64_t>(seq, 0, s.LastSeq);
  // An id belongs to the seq it was given for: a clamped seq is another one.
  if (ackOpID && seq != asked) ackOpID = std::string_view();
  std::optional<std::string> pushAt;
  if (recordPush) pushAt = domain::FormatInstant(nowMillis());
  // The mark need not wait for the disk, nor keep the commands queued behind it waiting: a mark that a power
  // cut takes away is found behind the cloud's cursor at the next start and moved forward to it.
  auto tx = db_->Begin(store::Durability::WithNextSync);
  if (!tx) return base::Fail(StorageError());
  auto write = [&]() -> base::Result<void> {
    TRY(tx->MarkPushed(seq));
    TRY(tx->SetMeta("pushedThroughSeq", std::to_string(seq)));
    if (pushAt) TRY(tx->SetMeta("lastPushAt", *pushAt));
    if (ackOpID) {
      TRY(tx->SetMeta(kMetaAckSeq, std::to_string(seq)));
      if (ackOpID->empty()) {
        TRY(tx->DeleteMeta(kMetaAckOpID));
      } else {
        TRY(tx->SetMeta(kMetaAckOpID, *ackOpID));
      }
    }
    return tx->Commit();
  };
  if (!write()) {
    (void)tx->Rollback();
    return base::Fail(StorageError());
  }
  const bool moved = seq != s.PushedThrough;
  s.PushedThrough = seq;
  if (pushAt) s.LastPushAt = std::move(pushAt);
  if (moved) subs_->Publish(syncEventLocked(s));
  return {};
}

base::Result<void> Engine::AckPushed(int64_t seq) {
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    return setPushedLocked(s, seq, true);
  });
}

base::Result<void> Engine::ResetPushedForTest(int64_t seq) {
  if (!testMode_) return base::Fail(domain::NewError("TEST_MODE_REQUIRED"));
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    return setPushedLocked(s, seq, false);
  });
}

// The events of the bookkeeping are published before the engine lock is released, as the operations are,
// so that each takes its place in the order of the log.

void Engine::SetCloudState(bool online) {
  withLock([&](State& s) {
    if (s.Closed || s.CloudOnline == online) return;
    s.CloudOnline = online;
    subs_->Publish(syncEventLocked(s));
  });
}

void Engine::SetSuperseded(bool superseded) {
  withLock([&](State& s) {
    if (s.Closed || s.Superseded == superseded) return;
    // Memory follows the stored mark, so that the hub knows after its next start what it knows now.
    if (auto r = db_->SetMeta("superseded", superseded ? "1" : "0"); !r) {
      log_.Errorf("superseded meta: {}", r.error().text());
      return;
    }
    s.Superseded = superseded;
    if (!superseded) return;
    auto ev = std::make_shared<domain::Event>();
    ev->Type = std::string(domain::kEventSuperseded);
    ev->Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq};
    subs_->Publish(ev);
  });
}

base::Result<void> Engine::SetNeedsReclaim() {
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    auto tx = db_->Begin();
    if (!tx) return base::Fail(StorageError());
    auto write = [&]() -> base::Result<void> {
      TRY(tx->SetMeta("restoreNeedsReclaim", "1"));
      TRY(tx->SetMeta("state", domain::kHubUnregistered));
      return tx->Commit();
    };
    if (!write()) {
      (void)tx->Rollback();
      return base::Fail(StorageError());
    }
    s.Ident.State = std::string(domain::kHubUnregistered);
    return {};
  });
}

void Engine::ApplyServerTime(domain::Instant serverTime) {
  const clock::Time server = std::chrono::time_point_cast<clock::Duration>(serverTime);
  const clock::Duration diff = server - clk_->Local();
  clk_->SetOffset(diff > kServerTimeTolerance || diff < -kServerTimeTolerance ? diff
                                                                              : clock::Duration::zero());

  withLock([&](State& s) {
    if (s.Closed) return;
    const std::string text = domain::FormatInstant(std::chrono::floor<std::chrono::milliseconds>(server));
    if (auto r = db_->SetMeta("lastServerTime", text); !r) log_.Warnf("lastServerTime: {}", r.error().text());
    s.LastServerTime = text;
    s.ServerTimeApplied = true;
    const bool wasSuspect = s.ClockSuspect;
    s.ClockSuspect = false;
    s.ClockReason.clear();
    if (wasSuspect) subs_->Publish(syncEventLocked(s));
  });
}

base::Result<void> Engine::ConfirmClock(const domain::Actor& actor) {
  if (!actor.Has(domain::kPermHubManage)) return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    if (!db_->SetMeta("clockConfirmedAt", domain::FormatInstant(nowMillis())))
      return base::Fail(StorageError());
    const bool wasSuspect = s.ClockSuspect;
    s.ClockSuspect = false;
    s.ClockReason.clear();
    if (wasSuspect) subs_->Publish(syncEventLocked(s));
    return {};
  });
}

}  // namespace hub::engine
