// The heartbeat: the hub tells the cloud it is alive and where terminals reach it; the answer corrects the
// clock, reports a takeover and names the cloud's master version.

#include <fmt/format.h>

#include "domain/instant.hpp"
#include "sync/lan.hpp"
#include "sync/sync.hpp"

namespace hub::sync {

// The first heartbeat goes out at once, since the wait comes after it. The result is dropped
// because HeartbeatOnce has logged a failure already; a failed call is simply followed by the next
// one at the normal interval.
void Syncer::heartbeatLoop(std::stop_token stop) {
  do {
    if (registered()) (void)HeartbeatOnce(stop);
  } while (wait(stop, o_.Sync.HeartbeatInterval, {&hbWake_}));
}

cloud::HeartbeatInput Syncer::HeartbeatInput() {
  const domain::HubIdentity id = o_.Engine->Identity();
  const domain::SyncInfo info = o_.Engine->SyncInfo();
  std::vector<domain::LanAddress> addresses = o_.Addresses();
  // The address source can be replaced in the options, so the limit is applied here too and not
  // left to LanAddresses.
  if (addresses.size() > kMaxLanAddresses) addresses.resize(kMaxLanAddresses);
  std::optional<std::string> host = o_.HostName();
  // A name that does not fit the NetBIOS shape becomes none, and the heartbeat goes out without
  // it.
  if (host) host = NetBIOSName(*host);
  return cloud::HeartbeatInput{
      .HubEpoch = id.Epoch,
      .Version = o_.Version,
      .Platform = o_.Platform,
      .LanAddresses = std::move(addresses),
      .HostName = std::move(host),
      .LastSeq = info.Cursor.Seq,
      .PendingOps = info.PendingOps,
      .OpenCheckCount = info.OpenCheckCount,
      .OpenBusinessDate = info.OpenBusinessDate,
      .LastClosedBusinessDate = info.LastClosedBusinessDate,
      .Clock = domain::FormatInstant(o_.Engine->Now()),
      .ClockSuspect = info.Clock.Suspect,
  };
}

base::Result<void> Syncer::HeartbeatOnce(std::stop_token stop) {
  cloud::HeartbeatInput input = HeartbeatInput();
  // Read before the call, so the answer is compared with the version held when the heartbeat was
  // sent.
  const std::string knownMaster = o_.Engine->SyncInfo().MasterVersion;
  auto answer = o_.Cloud->Heartbeat(domain::Context{stop, {}}, std::move(input));
  // Failures are passed on as well, because a refusal sent by the cloud still counts as contact.
  noteResult(answer ? nullptr : &answer.error());
  if (!answer) {
    logCallFailure("heartbeat", answer.error());
    return base::Fail(answer.error());
  }
  setHubStatus(answer->HubStatus);
  if (!answer->ServerTime.empty()) {
    if (auto t = domain::ParseInstant(answer->ServerTime); t) {
      o_.Engine->ApplyServerTime(*t);
    } else {
      o_.Log.Warnf("heartbeat: serverTime çözümlenemedi");
    }
  }
  // This signals the pull loop and does not wait for the pull. An empty version in the answer
  // triggers nothing.
  if (!answer->MasterVersion.empty() && answer->MasterVersion != knownMaster) TriggerPull();
  return {};
}

}  // namespace hub::sync
