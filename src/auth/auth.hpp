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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/auth_port.hpp"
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
// The meta key of the persisted provisional roster.
inline constexpr std::string_view kProvisionalRosterKey = "provisionalRoster";
// The acting device recorded for revocations the hub itself decides.
inline constexpr std::string_view kHubActor = "hub";

inline constexpr std::string_view kTokenInvalidMessage = "Cihaz bağlantısı geçersiz; yeniden bağlanın.";

struct Options {
  domain::Engine* Engine = nullptr;       // required
  domain::CloudGateway* Cloud = nullptr;  // pairing and claim without it report the cloud unavailable
  domain::SyncControl* Sync = nullptr;    // usually set later by SetSync
  logx::Logger Log;                       // nothing is written when absent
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

// A fresh device token: the prefix and 32 random bytes; the random source's error when it fails.
[[nodiscard]] base::Result<std::string> NewToken();
// What the device row keeps of a token: its lower-case hex SHA-256.
std::string HashToken(std::string_view token);
// 401 "HUB_TOKEN_INVALID": every refusal of a device's credentials.
domain::Error TokenInvalid();

class Service final : public domain::Authenticator {
 public:
  // Fills the defaults and loads the persisted provisional roster. Never fails.
  explicit Service(Options options);

  // Start-up setters, before requests are served.
  void SetSync(domain::SyncControl* sync) { o_.Sync = sync; }
  void SetCloud(domain::CloudGateway* cloud) { o_.Cloud = cloud; }

  const Options& options() const { return o_; }

  // The actor of a device's token and id; 401 for every refusal, "HUB_STORAGE_ERROR" when the lookup fails.
  base::Result<domain::Actor> Authenticate(std::string_view token, std::string_view deviceID) override;
  // Revoking the devices of staff who left belongs to the device maintenance.
  base::Result<void> RevokeInactive(const std::vector<domain::StaffMember>& staff) override;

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
  void loadProvisional();
  void saveProvisionalLocked();  // provMu_ held

  Options o_;
  logx::Logger log_;
  std::mutex claimMu_;  // the claim lock: held through a whole claim, before the engine's lock
  mutable std::mutex provMu_;
  std::map<std::string, ProvisionalEntry> provisional_;
};

}  // namespace hub::auth

HUB_JSON_EXTERN(hub::auth::ProvisionalEntry);
