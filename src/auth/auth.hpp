#pragma once
// The authentication service: it turns a device token and a device id into the staff member behind a
// request, retires devices that were idle too long or whose user left the active staff, and keeps the
// provisional roster of users the cloud vouched for at pairing before the next roster pull lists them.
//
// Lock order: the claim lock, then the engine's lock (inside engine calls), then provMu_. provMu_ is never
// held across an engine call that takes the engine's lock: master data is read before taking it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "clock/zone.hpp"
#include "domain/auth_port.hpp"
#include "domain/auth_store_port.hpp"
#include "domain/cloud_port.hpp"
#include "domain/context.hpp"
#include "domain/device.hpp"
#include "domain/engine_port.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"
#include "domain/master.hpp"
#include "domain/permissions.hpp"
#include "logx/logger.hpp"

namespace hub::auth {

// Every device token starts with these four characters; the rest is 32 random bytes in base64url.
inline constexpr std::string_view kTokenPrefix = "vdt_";
inline constexpr std::size_t kTokenRandomBytes = 32;
inline constexpr std::size_t kMaxTokenBytes = 256;
// The acting device recorded for revocations the hub itself decides.
inline constexpr std::string_view kHubActor = "hub";

inline constexpr std::string_view kTokenInvalidMessage = "Cihaz bağlantısı geçersiz; yeniden bağlanın.";

struct Options {
  domain::Engine* Engine = nullptr;           // required
  domain::DeviceRegistry* Devices = nullptr;  // required: the paired devices
  domain::AuthRecords* Records = nullptr;     // required: the roster, the setup secret, the hub secret
  domain::CloudGateway* Cloud = nullptr;      // pairing and claim without it report the cloud unavailable
  domain::SyncControl* Sync = nullptr;        // usually set later by SetSync
  logx::Logger Log;                           // nothing is written when absent
  std::string Version;
  std::string HubPlatform;  // "windows-386" when empty
  std::function<void(const domain::HubIdentity&)> OnClaimed;
  std::chrono::milliseconds IdleExpiry{0};          // 30 days when zero or negative
  std::chrono::milliseconds TouchInterval{0};       // 60 s when zero or negative
  std::chrono::milliseconds RosterWait{0};          // 3 s when zero; negative means no waiting
  std::chrono::milliseconds RosterPollInterval{0};  // 100 ms when zero or negative
  std::chrono::milliseconds RedeemTimeout{0};       // 5 s when zero or negative
  std::chrono::milliseconds RegisterTimeout{0};     // 30 s when zero or negative
  std::function<domain::Instant()> Now;             // the engine's clock when empty
  // What the daily maintenance waits on (a manual clock in tests); the system clock when empty.
  std::shared_ptr<const clock::Clock> Timer;
};

// One staff member admitted on the cloud's word at pairing. It counts only while the loaded master data has
// exactly MasterVersion (the empty text when none was loaded).
struct ProvisionalEntry {
  domain::StaffMember Member;
  std::string MasterVersion;
  std::string AddedAt;

  bool operator==(const ProvisionalEntry&) const = default;
};

constexpr auto FieldTable(json::Of<ProvisionalEntry>) {
  return json::table(json::field("member", &ProvisionalEntry::Member),
                     json::field("masterVersion", &ProvisionalEntry::MasterVersion),
                     json::field("addedAt", &ProvisionalEntry::AddedAt));
}

// A terminal's request to pair with a pair ticket from the cloud.
struct PairRequest {
  std::string PairTicket, DeviceID, DeviceName, Platform;
};
constexpr auto FieldTable(json::Of<PairRequest>) {
  return json::table(
      json::field("pairTicket", &PairRequest::PairTicket), json::field("deviceId", &PairRequest::DeviceID),
      json::field("deviceName", &PairRequest::DeviceName), json::field("platform", &PairRequest::Platform));
}

// The one answer that carries a device token in the clear.
struct PairResult {
  std::string DeviceToken;
  domain::HubMe Me;
};
constexpr auto FieldTable(json::Of<PairResult>) {
  return json::table(json::field("deviceToken", &PairResult::DeviceToken),
                     json::field("me", &PairResult::Me));
}

// One paired device as a manager sees it; the revocation reason is not shown.
struct DeviceView {
  std::string ID, DeviceID, UserID, FullName, DeviceName, Platform, CreatedAt, LastSeenAt;
  std::optional<std::string> RevokedAt;

  bool operator==(const DeviceView&) const = default;
};
constexpr auto FieldTable(json::Of<DeviceView>) {
  return json::table(
      json::field("id", &DeviceView::ID), json::field("deviceId", &DeviceView::DeviceID),
      json::field("userId", &DeviceView::UserID), json::field("fullName", &DeviceView::FullName),
      json::field("deviceName", &DeviceView::DeviceName), json::field("platform", &DeviceView::Platform),
      json::field("createdAt", &DeviceView::CreatedAt), json::field("lastSeenAt", &DeviceView::LastSeenAt),
      json::field("revokedAt", &DeviceView::RevokedAt));
}

// What an unclaimed hub shows its first terminal.
struct SetupInfo {
  std::string InstallID, Version;
};
constexpr auto FieldTable(json::Of<SetupInfo>) {
  return json::table(json::field("installId", &SetupInfo::InstallID),
                     json::field("version", &SetupInfo::Version));
}

// The first terminal's request to claim the hub with a registration ticket.
struct ClaimRequest {
  std::string RegistrationTicket, HubName, DeviceID, DeviceName, Platform;
};
constexpr auto FieldTable(json::Of<ClaimRequest>) {
  return json::table(
      json::field("registrationTicket", &ClaimRequest::RegistrationTicket),
      json::field("hubName", &ClaimRequest::HubName), json::field("deviceId", &ClaimRequest::DeviceID),
      json::field("deviceName", &ClaimRequest::DeviceName), json::field("platform", &ClaimRequest::Platform));
}

// A successful claim: the identity the engine now reports and the claiming device's token.
struct ClaimResult {
  domain::HubIdentity Identity;
  std::string DeviceToken;
  domain::HubMe Me;
};

// ---- shared by pairing and claim ----

// 1 to 512 bytes, no white space at either end.
bool ValidTicket(std::string_view ticket);
// The trimmed device name and the issues of the device fields, in the order deviceId, deviceName, platform.
std::pair<std::string, std::vector<domain::Issue>> ValidateDevice(std::string_view deviceID,
                                                                  std::string_view deviceName,
                                                                  std::string_view platform);
// The cloud's refusal inside a failure (a status from 400 to 499 other than 429), or nullptr: the cloud
// was not reached, or its answer could not be used.
const domain::Error* CloudFailure(const base::Err& err);
// The revocation of a device row (all live rows of its device id and user when it has no row id).
domain::DeviceEvent RevocationOf(const domain::Device& row, std::string_view reason,
                                 std::string_view actorUserID, std::string_view actorDeviceID);

// A fresh device token: the prefix and 32 random bytes; the random source's error when it fails.
[[nodiscard]] base::Result<std::string> NewToken();
// What the device row keeps of a token: its lower-case hex SHA-256.
std::string HashToken(std::string_view token);
// 401 "HUB_TOKEN_INVALID": every refusal of a device's credentials.
domain::Error TokenInvalid();
// A domain Error passes unchanged; any other failure becomes "HUB_STORAGE_ERROR".
base::Err StorageErr(const base::Err& err);

class Service final : public domain::Authenticator {
 public:
  // Fills the defaults and loads the persisted provisional roster. Never fails.
  explicit Service(Options options);

  // Start-up setters, before requests are served.
  void SetSync(domain::SyncControl* sync) { o_.Sync = sync; }
  void SetCloud(domain::CloudGateway* cloud) { o_.Cloud = cloud; }

  const Options& options() const { return o_; }

  // The actor of a device's token and id; 401 for every refusal, "HUB_STORAGE_ERROR" (logged) when the lookup
  // fails, and the engine's "HUB_NOT_READY" (not logged) once the engine has closed at the hub's stop.
  base::Result<domain::Actor> Authenticate(std::string_view token, std::string_view deviceID) override;
  // After a master-data update: revokes the devices of users who are not active staff in it and forgets
  // the provisional roster. The first failure is returned; one failed revocation does not stop the others.
  base::Result<void> RevokeInactive(const std::vector<domain::StaffMember>& staff) override;

  // ---- pairing and revocation ----

  // Redeems the pair ticket with the cloud and issues the device's token.
  [[nodiscard]] base::Result<PairResult> Pair(const domain::Context& ctx, const PairRequest& request);
  // The calling device signs itself out.
  [[nodiscard]] base::Result<void> Unpair(const domain::Actor& actor);
  // Revokes the device that holds the token; one already revoked is left as it is.
  [[nodiscard]] base::Result<void> RevokeToken(std::string_view token);
  // A manager revokes a device row; one already revoked keeps its first reason.
  [[nodiscard]] base::Result<void> RevokeDevice(const domain::Actor& actor, std::string_view rowID);
  // Every device, revoked ones included, newest first.
  [[nodiscard]] base::Result<std::vector<DeviceView>> Devices();

  // ---- claim ----

  // The install id and version, while the hub is unregistered.
  [[nodiscard]] base::Result<auth::SetupInfo> SetupInfo();
  // Registers the hub with the cloud, starts its epoch and issues the claiming device's token. A failure
  // of the token alone leaves the hub claimed.
  [[nodiscard]] base::Result<ClaimResult> Claim(const domain::Context& ctx, const ClaimRequest& request);

  // ---- maintenance ----

  // Revokes the devices not seen for longer than IdleExpiry; the count revoked and the first failure.
  [[nodiscard]] base::Result<int> RevokeIdle();
  // Sweeps idle devices once at once and then daily at 05:10 hub time, until stop is requested.
  void RunMaintenance(std::stop_token stop);

  // ---- used by pairing, claim and maintenance ----

  domain::Instant now() const;
  // The restaurant settings in force: those of the loaded master data, else the defaults.
  domain::Settings settings() const;
  struct RosterHit {
    domain::StaffMember Member;
    bool Found = false;
    bool Loaded = false;  // master data is loaded
  };
  // The active member of this id: the pulled roster first, then a provisional entry of the same version.
  RosterHit rosterLookup(std::string_view userID) const;
  domain::Actor actorOf(const domain::StaffMember& member, std::string_view deviceID) const;
  // Admits the user the cloud verified until a roster of a newer master version arrives.
  void addProvisional(const domain::VerifiedUser& user);
  // Revokes one device row through the engine; failures are logged, never returned.
  void revokeRow(const domain::Device& device, std::string_view reason, std::string_view actorUserID,
                 std::string_view actorDeviceID);
  // A copy of the provisional roster, by user id.
  std::map<std::string, ProvisionalEntry> provisional() const;

 private:
  // The device token for a user the cloud verified, after the role and roster checks.
  base::Result<PairResult> issueToken(const domain::Context& ctx, const domain::VerifiedUser& user,
                                      std::string_view deviceID, std::string_view deviceName,
                                      std::string_view platform);
  // Whether the user is active in the pulled roster, waiting up to RosterWait for a pull to list them.
  bool waitForRoster(const domain::Context& ctx, std::string_view userID);
  bool activeInPulledRoster(std::string_view userID) const;
  base::Result<std::string> setupSecret();
  void sweepIdle();
  void loadProvisional();
  void saveProvisionalLocked();  // provMu_ held

  Options o_;
  logx::Logger log_;
  clock::Zone zone_;    // the hub's zone of the daily sweep, loaded once
  std::mutex claimMu_;  // the claim lock: held through a whole claim, before the engine's lock
  mutable std::mutex provMu_;
  std::map<std::string, ProvisionalEntry> provisional_;
};

}  // namespace hub::auth

HUB_JSON_EXTERN(hub::auth::ProvisionalEntry);
HUB_JSON_EXTERN(hub::auth::PairRequest);
HUB_JSON_EXTERN(hub::auth::PairResult);
HUB_JSON_EXTERN(hub::auth::DeviceView);
HUB_JSON_EXTERN(hub::auth::SetupInfo);
HUB_JSON_EXTERN(hub::auth::ClaimRequest);
