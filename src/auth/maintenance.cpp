// Device maintenance: the devices of users who left the active staff are revoked after each master-data
// update, and devices unused for longer than IdleExpiry once at start and daily at 05:10 hub time.

#include <chrono>
#include <set>
#include <string>

#include "auth/auth.hpp"
#include "clock/zone.hpp"
#include "domain/instant.hpp"

namespace hub::auth {

namespace {

using namespace std::chrono_literals;

constexpr auto kSweepTime = 5h + 10min;  // of the hub's local day

}  // namespace

// Works through the whole device list and revokes each live device whose user is not active in
// staff. A user missing from the list counts as inactive, so an empty list revokes every live
// device.
base::Result<void> Service::RevokeInactive(const std::vector<domain::StaffMember>& staff) {
  std::set<std::string, std::less<>> active;
  for (const auto& s : staff)
    if (s.Status == domain::kStaffActive) active.insert(s.UserID);
  {
    // The provisional entries made by issueToken are dropped as a whole, and the emptied set is
    // saved only if there was something to drop. From here on staff alone decides.
    std::lock_guard lock(provMu_);
    if (!provisional_.empty()) {
      provisional_.clear();
      saveProvisionalLocked();
    }
  }
  auto list = o_.Devices->List();
  if (!list) return base::Fail(list.error());
  // One failed row does not stop the loop: the remaining devices are still revoked, and the first
  // error is returned at the end.
  std::optional<base::Err> first;
  for (const domain::Device& d : *list) {
    if (d.RevokedAt || active.contains(d.UserID)) continue;
    auto r = o_.Engine->RecordDevice(RevocationOf(d, domain::kRevokeUserInactive, d.UserID, kHubActor));
    if (!r && !first) first = r.error();
  }
  if (first) return base::Fail(*first);
  return {};
}

base::Result<int> Service::RevokeIdle() {
  auto list = o_.Devices->List();
  if (!list) return base::Fail(list.error());
  const domain::Instant t = now();
  int revoked = 0;
  std::optional<base::Err> first;
  for (const domain::Device& d : *list) {
    if (d.RevokedAt) continue;
    const auto seen = domain::ParseInstant(d.LastSeenAt);
    // A device whose last-seen time cannot be parsed is kept, and so is one idle for exactly
    // IdleExpiry.
    if (!seen || t - *seen <= o_.IdleExpiry) continue;
    if (auto r = o_.Engine->RecordDevice(RevocationOf(d, domain::kRevokeIdle, d.UserID, kHubActor)); r) {
      ++revoked;
    } else if (!first) {
      first = r.error();
    }
  }
  if (first) return base::Fail(*first);
  return revoked;
}

void Service::sweepIdle() {
  auto n = RevokeIdle();
  if (!n) {
    log_.Warnf("auth: idle sweep: {}", n.error().text());
  } else if (*n > 0) {
    log_.Infof("auth: idle sweep revoked {} device(s)", *n);
  }
}

void Service::RunMaintenance(std::stop_token stop) {
  const std::shared_ptr<const clock::Clock> timer = o_.Timer ? o_.Timer : clock::SystemClock();
  sweepIdle();
  while (!stop.stop_requested()) {
    const domain::Instant t = now();
    // The pause is worked out afresh from the current time in each round. A false return from
    // Sleep ends the loop without another sweep.
    if (!timer->Sleep(clock::NextDaily(t, zone_, kSweepTime) - t, stop)) return;
    sweepIdle();
  }
}

}  // namespace hub::auth
