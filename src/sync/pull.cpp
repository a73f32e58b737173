// The master pull: the restaurant's menu, staff and configuration from the cloud when they have changed.

#include <fmt/format.h>

#include <algorithm>

#include "domain/instant.hpp"
#include "sync/sync.hpp"

namespace hub::sync {

void Syncer::pullLoop(std::stop_token stop) {
  Backoff backoff = newBackoff();
  for (;;) {
    std::chrono::nanoseconds next = o_.Sync.PullInterval;
    if (const auto id = registered()) {
      if (PullOnce(stop)) {
        backoff.Reset();
      } else if (id->State == domain::kHubNoMasterData) {
        // A hub waiting for its first master data tries again soon; one in operation at the interval.
        next = std::min(backoff.Next(), next);
      }
    }
    if (!wait(stop, next, {&pullWake_})) return;
  }
}

base::Result<void> Syncer::PullOnce(std::stop_token stop) {
  const std::string known = o_.Engine->SyncInfo().MasterVersion;
  auto answer = o_.Cloud->Master(domain::Context{stop, {}}, known);
  noteResult(answer ? nullptr : &answer.error());
  if (!answer) {
    logCallFailure("pull", answer.error());
    return base::Fail(answer.error());
  }
  if (answer->Changed && answer->Data) {
    if (auto r = o_.Engine->ApplyMaster(*answer->Data); !r) {
      o_.Log.Errorf("pull: ana veri uygulanamadı: {}", r.error().text());
      return base::Fail(r.error());
    }
    o_.Log.Infof("ana veri güncellendi ({})", answer->Data->MasterVersion);
    if (o_.Auth != nullptr) {
      if (auto r = o_.Auth->RevokeInactive(answer->Data->Staff); !r) {
        o_.Log.Warnf("pull: pasif personelin oturumları kapatılamadı: {}", r.error().text());
      }
    }
  }
  std::lock_guard lock(mu_);
  lastPullAt_ = domain::FormatInstant(o_.Now());
  return {};
}

}  // namespace hub::sync
