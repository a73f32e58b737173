// The push loop: the operation log to the cloud in batches, in seq order, and the answers that move the
// acknowledged position.

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "cloud/error.hpp"
#include "domain/instant.hpp"
#include "sync/op_ref.hpp"
#include "sync/sync.hpp"

namespace hub::sync {

namespace {

using namespace std::chrono_literals;

// A reverify outcome is retried at once this many times in a row before the loop backs off.
constexpr int kImmediateReverifies = 3;
// Retryable push failures are logged at warning at most this often.
constexpr auto kPushFailureLogEvery = 5min;

// These are compared with the text of the cloud's answers and must match it exactly.
constexpr std::string_view kSeqGap = "POS_SEQ_GAP";
constexpr std::string_view kOpConflict = "POS_OP_CONFLICT";
constexpr std::string_view kQuarantined = "QUARANTINED";

}  // namespace

// Each pass goes through the same gates in order: a registered identity, no running block, a
// verified cursor, then one batch. The identity is read anew each time, so a new claim during a
// wait leads to a new verification before anything is pushed.
void Syncer::pushLoop(std::stop_token stop) {
  Backoff backoff = newBackoff();
  int reverifies = 0;
  while (!stop.stop_requested()) {
    const auto id = registered();
    if (!id) {
      if (!wait(stop, o_.Sync.PushInterval, {&pushWake_, &triggerWake_})) return;
      continue;
    }
    if (const auto left = blockedFor()) {
      // New operations do not end a block early, so pushWake_ is not listed; TriggerNow does end
      // it.
      if (*left > 0ns && !wait(stop, *left, {&triggerWake_})) return;
      std::lock_guard lock(mu_);
      // The period restarts before the attempt. If the attempt then fails without reaching the
      // cloud, the block is still set and the next pass waits a full period again.
      if (pushBlocked_) blockedAt_ = o_.Now();  // one retry per block period
    }
    if (!isVerified(*id)) {
      const VerifyOutcome v = VerifyCursor(stop);
      if (v == VerifyOutcome::Unreachable) {
        if (!wait(stop, backoff.Next(), {&triggerWake_})) return;
        continue;
      }
      if (v == VerifyOutcome::Failed) {
        // A reclaim leaves the hub unregistered; while its export cannot be written or its mark cannot be
        // stored the check would repeat at once, so it repeats after the back-off instead.
        if (registered() && !wait(stop, backoff.Next(), {&triggerWake_})) return;
        continue;
      }
      // The next pass does the waiting, either for the block just set or for a registration.
      if (v == VerifyOutcome::Blocked) continue;
      backoff.Reset();
      // This also lifts the block of a failed reclaim export, which blockedFor does not time.
      clearBlocked();
    }
    switch (PushOnce(stop)) {
      case PushOutcome::Idle:
        backoff.Reset();
        reverifies = 0;
        if (!wait(stop, o_.Sync.PushInterval, {&pushWake_, &triggerWake_})) return;
        break;
      case PushOutcome::More:
        backoff.Reset();
        reverifies = 0;
        break;
      case PushOutcome::Backoff:
        if (!wait(stop, backoff.Next(), {&triggerWake_})) return;
        break;
      case PushOutcome::Blocked:
        break;
      case PushOutcome::Reverify:
        // With a limit of 3, the first three reverify outcomes in a row go round at once; the
        // fourth waits for the back-off and starts the count again.
        if (++reverifies > kImmediateReverifies) {
          if (!wait(stop, backoff.Next(), {&triggerWake_})) return;
          reverifies = 0;
        }
        break;
    }
  }
}

// Sends one batch from the log after the pushed mark and moves the mark by the cloud's answer.
// Until that answer is stored the mark stays put, so an interrupted push sends the same operations
// again.
PushOutcome Syncer::PushOnce(std::stop_token stop) {
  const auto id = registered();
  if (!id) return PushOutcome::Idle;
  const int64_t from = o_.Engine->PushedThrough();
  auto batch = o_.Engine->PendingOps(from, o_.MaxOps, o_.MaxBytes);
  if (!batch) {
    o_.Log.Errorf("push: bekleyen işlemler okunamadı: {}", batch.error().text());
    return PushOutcome::Backoff;
  }
  if (batch->Ops.empty()) return PushOutcome::Idle;

  // Keeps the ids by seq, so the acknowledged operation can be named without reading the log
  // again. An operation that does not decode is left out, and acknowledge then looks its id up
  // itself.
  std::map<int64_t, std::string> opIDs;
  for (const json::RawJSON& op : batch->Ops) {
    OpRef ref;
    if (json::DecodeLenient(op.Bytes, ref)) opIDs[ref.Seq] = std::move(ref.OpID);
  }

  auto pushed = o_.Cloud->Push(domain::Context{stop, {}}, id->Epoch, batch->Ops);
  noteResult(pushed ? nullptr : &pushed.error());
  if (!pushed) return pushError(pushed.error(), from);
  clearBlocked();
  notePushRecovered();
  setHubStatus(pushed->HubStatus);
  // A quarantined operation is logged and does not hold the mark back.
  for (const cloud::PushOpResult& r : pushed->Results) {
    if (r.Status == kQuarantined) o_.Log.Errorf("push: bulut işlemi karantinaya aldı (opId {})", r.OpID);
  }

  const int64_t accepted = pushed->AcceptedThroughSeq;
  // With a batch ending at 150 and an answer of 180, the cloud claims operations this push did not
  // send. The mark is left alone and the cursor must be verified again.
  if (accepted > batch->LastSeq) {
    o_.Log.Warnf("push: bulut beklenenden ileri (ack {} > {})", accepted, batch->LastSeq);
    invalidateCursor();
    return PushOutcome::Reverify;
  }
  auto known = opIDs.find(accepted);
  if (!acknowledge("push", accepted, known == opIDs.end() ? std::string() : known->second))
    return PushOutcome::Backoff;
  // From mark 100, an answer of 120 for a batch up to 150 is progress, and the next batch starts
  // after 120. An answer of 100 is none, and backing off keeps the loop from resending the same
  // batch without pause.
  if (accepted > from) return PushOutcome::More;
  o_.Log.Warnf("push: bulut ilerleme bildirmedi (ack {})", accepted);
  return PushOutcome::Backoff;
}

PushOutcome Syncer::pushError(const base::Err& failure, int64_t from) {
  const cloud::Error* e = cloud::AsError(failure);
  if (e == nullptr || !e->Reached()) {
    notePushFailure(failure);
    return PushOutcome::Backoff;
  }
  if (e->Status == 409 && e->Code == kSeqGap) {
    // Without a usable expectedSeq there is no position to resume from, so the gap is handled as a
    // block.
    const std::optional<int64_t> expected = e->Int64Field("expectedSeq");
    if (!expected || *expected <= 0) {
      setBlocked(kSeqGap);
      return PushOutcome::Blocked;
    }
    // An expectedSeq of 51 means the cloud holds everything through 50. If the local log ends at
    // 40, moving the mark cannot help, and the cursor check has to decide.
    if (*expected - 1 > o_.Engine->SyncInfo().Cursor.Seq) {
      o_.Log.Warnf("push: POS_SEQ_GAP bulut ileride (expectedSeq {})", *expected);
      invalidateCursor();
      return PushOutcome::Reverify;
    }
    o_.Log.Infof("push: POS_SEQ_GAP, expectedSeq {}", *expected);
    if (auto r = o_.Engine->AckPushed(*expected - 1); !r) {
      o_.Log.Errorf("push: pushedThrough yazılamadı: {}", r.error().text());
      return PushOutcome::Backoff;
    }
    // An unmoved mark would produce the same batch and the same gap. Reverify makes the loop count
    // such rounds and back off.
    return o_.Engine->PushedThrough() != from ? PushOutcome::More : PushOutcome::Reverify;
  }
  if (e->Status == 409 && e->Code == kOpConflict) {
    o_.Log.Warnf("push: POS_OP_CONFLICT; imleç yeniden doğrulanacak");
    invalidateCursor();
    return PushOutcome::Reverify;
  }
  setBlocked(e->Code);
  return PushOutcome::Blocked;
}

// The first failure of a streak is a warning, and so is one that comes five minutes or more after
// the last warning; those between go to debug. The number in the warning counts them all.
void Syncer::notePushFailure(const base::Err& failure) {
  std::lock_guard lock(mu_);
  const bool first = pushFailures_++ == 0;
  const domain::Instant now = o_.Now();
  if (first || !pushFailLogged_ || now - *pushFailLogged_ >= kPushFailureLogEvery) {
    pushFailLogged_ = now;
    o_.Log.Warnf("push: buluta gönderilemedi ({}. deneme), yeniden denenecek: {}", pushFailures_,
                 failure.text());
  } else {
    o_.Log.Debugf("push: {}", failure.text());
  }
}

void Syncer::notePushRecovered() {
  std::lock_guard lock(mu_);
  // Reads the streak's count and clears it in one step, so the recovery is logged once and a
  // successful push without earlier failures logs nothing.
  const int64_t failures = std::exchange(pushFailures_, 0);
  pushFailLogged_.reset();
  if (failures > 0) {
    o_.Log.Infof("push: buluta gönderim yeniden çalışıyor ({} başarısız denemeden sonra)", failures);
  }
}

}  // namespace hub::sync
