// The service's construction, its tasks, triggers and status, the online tracking and the push block.

#include "sync/sync.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "domain/instant.hpp"
#include "platform/process.hpp"
#include "sync/lan.hpp"

namespace hub::sync {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultPlatform = "windows-386";
constexpr auto kDefaultBlockedRetry = 10min;
constexpr int64_t kDefaultMaxOps = 200;
// 524288 bytes, used like the other defaults here when the option is zero or negative.
constexpr int64_t kDefaultMaxBytes = 512 * 1024;
// The two pauses keep watchOps from spinning when subscribing fails or subscriptions end right
// away.
constexpr auto kResubscribeAfterFailure = 1s;
constexpr auto kResubscribeAfterClose = 100ms;
constexpr auto kOnlineCheckMin = 50ms;
constexpr auto kOnlineCheckMax = 5s;

constexpr std::string_view kOnlineLog = "bulut bağlantısı var";
constexpr std::string_view kOfflineLog = "bulut bağlantısı yok";
constexpr std::string_view kBlockedLog = "bulut senkronu durdu ({}); {} sonra yeniden denenecek";
constexpr std::string_view kUnblockedLog = "bulut senkronu yeniden çalışıyor";

// Zero and negative durations both count as not set.
template <class D>
void orDefault(D& d, D fallback) {
  if (d <= D::zero()) d = fallback;
}

}  // namespace

// ---- the cloud client as the port ----

base::Result<cloud::CursorResult> ClientCloud::Cursor(const domain::Context& ctx) {
  return client_.Cursor(ctx);
}
base::Result<cloud::HeartbeatResult> ClientCloud::Heartbeat(const domain::Context& ctx,
                                                            cloud::HeartbeatInput input) {
  return client_.Heartbeat(ctx, std::move(input));
}
base::Result<cloud::MasterResult> ClientCloud::Master(const domain::Context& ctx, std::string_view known) {
  return client_.Master(ctx, known);
}
base::Result<cloud::PushResult> ClientCloud::Push(const domain::Context& ctx, int64_t hubEpoch,
                                                  const std::vector<json::RawJSON>& ops) {
  return client_.Push(ctx, hubEpoch, ops);
}

// Without a default label a compiler can warn about an enumerator that has no case; the final
// return serves values outside the enumeration.
std::string_view String(PushOutcome o) {
  switch (o) {
    case PushOutcome::Idle:
      return "idle";
    case PushOutcome::More:
      return "more";
    case PushOutcome::Backoff:
      return "backoff";
    case PushOutcome::Blocked:
      return "blocked";
    case PushOutcome::Reverify:
      return "reverify";
  }
  return "?";
}

std::string_view String(VerifyOutcome o) {
  switch (o) {
    case VerifyOutcome::Passed:
      return "passed";
    case VerifyOutcome::Failed:
      return "failed";
    case VerifyOutcome::Unreachable:
      return "unreachable";
    case VerifyOutcome::Blocked:
      return "blocked";
  }
  return "?";
}

// Below one second a single unit is used, so 1500000 ns gives "1.5ms". From one second on the
// parts are joined: 90.5 seconds give "1m30.5s", and an hour and 2.5 seconds give "1h0m2.5s",
// where the zero minutes stay because hours are shown.
std::string DurationText(std::chrono::nanoseconds d) {
  if (d == 0ns) return "0s";
  std::string sign = d < 0ns ? "-" : "";
  if (d < 0ns) d = -d;
  if (d < 1s) {
    if (d < 1us) return fmt::format("{}{}ns", sign, d.count());
    if (d < 1ms) return fmt::format("{}{}µs", sign, static_cast<double>(d.count()) / 1e3);
    return fmt::format("{}{}ms", sign, static_cast<double>(d.count()) / 1e6);
  }
  const auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  const auto rest = d - h - m;
  std::string secs = fmt::format("{}", static_cast<double>(rest.count()) / 1e9);
  std::string out = sign;
  if (h > 0h) out += fmt::format("{}h", h.count());
  if (h > 0h || m > 0min) out += fmt::format("{}m", m.count());
  return out + secs + "s";
}

// ---- construction ----

Syncer::Syncer(Options options) : o_(std::move(options)) {
  const domain::SyncOptions defaults = domain::DefaultSyncOptions();
  orDefault(o_.Sync.HeartbeatInterval, defaults.HeartbeatInterval);
  orDefault(o_.Sync.CloudOnlineWindow, defaults.CloudOnlineWindow);
  orDefault(o_.Sync.PushInterval, defaults.PushInterval);
  orDefault(o_.Sync.PullInterval, defaults.PullInterval);
  orDefault(o_.BlockedRetry, std::chrono::milliseconds(kDefaultBlockedRetry));
  if (o_.MaxOps <= 0) o_.MaxOps = kDefaultMaxOps;
  if (o_.MaxBytes <= 0) o_.MaxBytes = kDefaultMaxBytes;
  if (o_.Platform.empty()) o_.Platform = std::string(kDefaultPlatform);
  if (!o_.Now) o_.Now = [] { return std::chrono::system_clock::now(); };
  if (!o_.Wait) o_.Wait = DefaultWait;
  // Placed before the null checks below: a hosted hub reports no addresses and no host name, even
  // when the caller supplied functions for them.
  if (o_.Hosted) {
    o_.Addresses = [] { return std::vector<domain::LanAddress>{}; };
    o_.HostName = [] { return std::optional<std::string>{}; };
  }
  if (!o_.Addresses) o_.Addresses = [port = o_.Port] { return LanAddresses(port); };
  if (!o_.HostName) o_.HostName = [] { return sync::HostName(); };
}

// The push and pull loops each make their own, so failures of one do not lengthen the waits of the
// other.
Backoff Syncer::newBackoff() {
  return Backoff(1s, 60s, 0.2, o_.Rand);
}

bool Syncer::wait(std::stop_token stop, std::chrono::nanoseconds d,
                  std::initializer_list<WakeQueue*> queues) {
  // The span points into the caller's initializer list, which lives until the call returns, so a
  // Wait function must not keep it.
  return o_.Wait(stop, d, std::span<WakeQueue* const>(queues.begin(), queues.size()));
}

// Blocks until all five tasks have ended. They watch the token passed in here, not the jthreads'
// own, so the caller's stop request is what ends them.
void Syncer::Run(std::stop_token stop) {
  std::vector<std::jthread> tasks;
  auto start = [&](void (Syncer::*task)(std::stop_token)) {
    tasks.emplace_back([this, task, stop] { (this->*task)(stop); });
  };
  start(&Syncer::watchOps);
  start(&Syncer::heartbeatLoop);
  start(&Syncer::pushLoop);
  start(&Syncer::pullLoop);
  start(&Syncer::onlineLoop);
  for (std::jthread& t : tasks) t.join();
}

// Wakes the push loop, even from a block or a back-off, and the heartbeat. A pull follows if the
// heartbeat's answer names another master version.
void Syncer::TriggerNow() {
  triggerWake_.Signal();
  hbWake_.Signal();
}

void Syncer::TriggerPull() {
  pullWake_.Signal();
}

// Returns a copy, so one pass of a loop works with one identity even if the engine's changes
// meanwhile. A superseded hub still counts as registered here.
std::optional<domain::HubIdentity> Syncer::registered() {
  domain::HubIdentity id = o_.Engine->Identity();
  if (id.HubID.empty() || id.Epoch <= 0 || id.State == domain::kHubUnregistered) return std::nullopt;
  return id;
}

void Syncer::setHubStatus(const std::string& status) {
  // An answer without a status keeps the last one known.
  if (status.empty()) return;
  {
    std::lock_guard lock(mu_);
    hubStatus_ = status;
  }
  // Called after mu_ is released, so the engine does not run under this lock. No status passed
  // here sets the flag back to false.
  if (status == domain::kHubSuperseded) o_.Engine->SetSuperseded(true);
}

// An answer from the cloud is a warning with its code. A call that did not get through goes to
// debug, since updateOnline reports the loss of the connection.
void Syncer::logCallFailure(std::string_view step, const base::Err& failure) {
  if (const cloud::Error* e = cloud::AsError(failure); e && e->Reached()) {
    o_.Log.Warnf("{}: {}", step, e->Code);
  } else {
    o_.Log.Debugf("{}: {}", step, failure.text());
  }
}

// ---- status ----

domain::SyncStatus Syncer::Status() {
  const domain::SyncInfo info = o_.Engine->SyncInfo();
  std::lock_guard lock(mu_);
  domain::SyncStatus s;
  s.CloudOnline = info.CloudOnline;
  // The default Instant stands for no contact yet, and the field is then left unset.
  if (lastContact_ != domain::Instant{}) s.LastCloudContactAt = domain::FormatInstant(lastContact_);
  s.PendingOps = info.PendingOps;
  s.LastPushAt = info.LastPushAt;
  s.PushBlocked = pushBlocked_;
  s.MasterVersion = info.MasterVersion;
  s.LastPullAt = lastPullAt_;
  s.HubStatus = hubStatus_.empty() ? "ACTIVE" : hubStatus_;
  // The engine's own state wins over the last status from the cloud.
  if (info.State == domain::kHubSuperseded) s.HubStatus = std::string(domain::kHubSuperseded);
  // Integer division drops the fraction toward zero: 999 ms shows as 0 and -1500 ms as -1.
  s.ClockSkewSeconds = info.Clock.OffsetMs / 1000;
  s.ClockSuspect = info.Clock.Suspect;
  s.ClockSuspectReason = info.Clock.Reason;
  s.CursorVerified = cursorVerified_;
  std::string profile = o_.NetworkProfile ? o_.NetworkProfile() : "";
  s.NetworkProfile = profile.empty() ? "UNKNOWN" : std::move(profile);
  return s;
}

// ---- contact and online state ----

void Syncer::noteResult(const base::Err* failure) {
  if (failure != nullptr) {
    const cloud::Error* e = cloud::AsError(*failure);
    if (e == nullptr || !e->Reached()) return;
  }
  {
    std::lock_guard lock(mu_);
    lastContact_ = o_.Now();
  }
  // Called outside the block above because updateOnline takes mu_ itself.
  updateOnline();
}

void Syncer::updateOnline() {
  bool online = false, changed = false;
  {
    std::lock_guard lock(mu_);
    online = lastContact_ != domain::Instant{} && o_.Now() - lastContact_ <= o_.Sync.CloudOnlineWindow;
    // The first evaluation counts as a change whatever its result, so the engine is told the state
    // at least once.
    changed = !onlineKnown_ || online != online_;
    online_ = online;
    onlineKnown_ = true;
  }
  if (!changed) return;
  o_.Engine->SetCloudState(online);
  if (online) {
    o_.Log.Infof("{}", kOnlineLog);
  } else {
    o_.Log.Warnf("{}", kOfflineLog);
  }
}

// Finds the moment the window runs out, which no call result would report. It checks five times
// per window within the limits: a 10 s window is checked every 2 s, a 100 ms window every 50 ms
// and a 60 s window every 5 s.
void Syncer::onlineLoop(std::stop_token stop) {
  auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.Sync.CloudOnlineWindow) / 5;
  period = std::clamp<std::chrono::nanoseconds>(period, kOnlineCheckMin, kOnlineCheckMax);
  while (DefaultWait(stop, period, {})) {
    bool evaluate = false;
    {
      std::lock_guard lock(mu_);
      // Before the first contact there is nothing to judge, and a hub that has just started is not
      // logged as offline.
      evaluate = onlineKnown_ || lastContact_ != domain::Instant{};
    }
    if (evaluate) updateOnline();
  }
}

// ---- the operation watcher ----

void Syncer::watchOps(std::stop_token stop) {
  // It only passes a sign on: woken by an operation, it does not take the CPU of the command's thread.
  platform::RunWhenWokenWithoutPreempting();
  // The outer loop renews the subscription whenever it ends; the inner one passes on operation
  // events and ignores other types.
  while (!stop.stop_requested()) {
    auto sub = o_.Engine->Subscribe(std::nullopt);
    if (!sub) {
      if (!DefaultWait(stop, kResubscribeAfterFailure, {})) return;
      continue;
    }
    while (auto e = (*sub)->Receive(stop)) {
      if (e->Type == domain::kEventOp) pushWake_.Signal();
    }
    (*sub)->Close();
    if (stop.stop_requested()) return;
    pushWake_.Signal();  // operations may have been missed
    if (!DefaultWait(stop, kResubscribeAfterClose, {})) return;
  }
}

// ---- the push block ----

void Syncer::setBlocked(std::string_view code) {
  std::lock_guard lock(mu_);
  const domain::Instant now = o_.Now();
  // The retry period restarts at each refusal, but the same code keeps its first time in the
  // status and is not logged again. Blocked at 10:00 and refused again at 10:10, the status still
  // says 10:00 while the next retry with the default period is due at 10:20.
  blockedAt_ = now;
  if (pushBlocked_ && pushBlocked_->Code == code) return;
  pushBlocked_ = domain::PushBlocked{std::string(code), domain::FormatInstant(now)};
  o_.Log.Errorf(fmt::runtime(kBlockedLog), code, DurationText(o_.BlockedRetry));
}

void Syncer::clearBlocked() {
  std::lock_guard lock(mu_);
  // Called after each successful push, so without a block it returns before logging.
  if (!pushBlocked_) return;
  o_.Log.Infof("{}", kUnblockedLog);
  pushBlocked_.reset();
}

// None means there is no block to wait for, while zero means a block whose retry is due; pushLoop
// restarts the period in the second case.
std::optional<std::chrono::nanoseconds> Syncer::blockedFor() {
  std::lock_guard lock(mu_);
  // The reclaim's blocks are not the cloud's: their retry is the push loop's own.
  if (!pushBlocked_ || pushBlocked_->Code == kReclaimRequired || pushBlocked_->Code == kReclaimExportFailed)
    return std::nullopt;
  const auto left = o_.BlockedRetry - (o_.Now() - blockedAt_);
  // With a period of 10 minutes, a block set 4 minutes ago leaves 6, and one set 12 minutes ago
  // gives zero instead of a negative wait.
  return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero());
}

}  // namespace hub::sync
