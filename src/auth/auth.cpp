/*
 * Checks device credentials and keeps the roster of users admitted ahead of the next master data.
 * Authenticate goes from the token's hash to the device row, then through the idle check and
 * rosterLookup to an actor whose permissions come from the current settings. Rows that fail the
 * idle or roster check are revoked through the engine on the way. The provisional map is shared
 * under provMu_ and written to the records whole after an entry is added, so it outlives a
 * restart.
 */
#include "auth/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

HUB_JSON_INSTANTIATE(hub::auth::ProvisionalEntry);
HUB_JSON_INSTANTIATE(hub::auth::PairRequest);
HUB_JSON_INSTANTIATE(hub::auth::PairResult);
HUB_JSON_INSTANTIATE(hub::auth::DeviceView);
HUB_JSON_INSTANTIATE(hub::auth::SetupInfo);
HUB_JSON_INSTANTIATE(hub::auth::ClaimRequest);

namespace hub::auth {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDefaultIdleExpiry = std::chrono::hours(24 * 30);
constexpr milliseconds kDefaultTouchInterval = std::chrono::seconds(60);
constexpr milliseconds kDefaultRosterWait = std::chrono::seconds(3);
constexpr milliseconds kDefaultRosterPollInterval = milliseconds(100);
constexpr milliseconds kDefaultRedeemTimeout = std::chrono::seconds(5);
constexpr milliseconds kDefaultRegisterTimeout = std::chrono::seconds(30);
constexpr std::string_view kDefaultHubPlatform = "windows-386";

void defaultIfNotPositive(milliseconds& d, milliseconds def) {
  if (d <= milliseconds::zero()) d = def;
}

Options withDefaults(Options o) {
  if (o.HubPlatform.empty()) o.HubPlatform = kDefaultHubPlatform;
  defaultIfNotPositive(o.IdleExpiry, kDefaultIdleExpiry);
  defaultIfNotPositive(o.TouchInterval, kDefaultTouchInterval);
  // Zero already stands for the default, so a negative value is the only way to ask for no
  // waiting: 0 becomes 3 s, -1 ms becomes 0, and 500 ms stays.
  if (o.RosterWait == milliseconds::zero())
    o.RosterWait = kDefaultRosterWait;
  else if (o.RosterWait < milliseconds::zero())
    o.RosterWait = milliseconds::zero();
  defaultIfNotPositive(o.RosterPollInterval, kDefaultRosterPollInterval);
  defaultIfNotPositive(o.RedeemTimeout, kDefaultRedeemTimeout);
  defaultIfNotPositive(o.RegisterTimeout, kDefaultRegisterTimeout);
  return o;
}

// The result points into m.Staff, so the caller must keep the master data alive while using it.
const domain::StaffMember* findStaff(const domain::MasterData& m, std::string_view userID) {
  for (const auto& s : m.Staff)
    if (s.UserID == userID) return &s;
  return nullptr;
}

}  // namespace

base::Result<std::string> NewToken() {
  return ids::RandomToken(kTokenPrefix, kTokenRandomBytes);
}

std::string HashToken(std::string_view token) {
  return ids::SHA256Hex(token);
}

domain::Error TokenInvalid() {
  domain::Error e;
  e.Status = 401;
  e.Code = "HUB_TOKEN_INVALID";
  e.Message = std::string(kTokenInvalidMessage);
  return e;
}

domain::DeviceEvent RevocationOf(const domain::Device& row, std::string_view reason,
                                 std::string_view actorUserID, std::string_view actorDeviceID) {
  domain::DeviceEvent ev;
  ev.Type = std::string(domain::kOpDeviceRevoked);
  ev.ActorUserID = std::string(actorUserID);
  ev.ActorDeviceID = std::string(actorDeviceID);
  ev.RowID = row.ID;
  ev.DeviceID = row.DeviceID;
  ev.UserID = row.UserID;
  ev.Reason = std::string(reason);
  return ev;
}

base::Err StorageErr(const base::Err& err) {
  if (domain::AsError(err) != nullptr) return err;
  return domain::NewError("HUB_STORAGE_ERROR");
}

// The log is taken from o_ because options has been moved from by then. This relies on o_ being
// declared before log_, since members are initialised in order of declaration.
Service::Service(Options options)
    : o_(withDefaults(std::move(options))), log_(o_.Log), zone_(clock::Istanbul()) {
  if (o_.Records != nullptr) loadProvisional();
}

domain::Instant Service::now() const {
  if (o_.Now) return o_.Now();
  return o_.Engine->Now();
}

domain::Settings Service::settings() const {
  auto m = o_.Engine->Master();
  if (m) return m->Config.Settings;
  return domain::DefaultSettings();
}

// An entry stamped "v7" counts while "v7" is loaded and is passed over as soon as "v8" is, even if
// it is still in the map. An entry made with no master data carries the empty text and matches
// only while the loaded version is empty too. A member who is listed but not active also falls
// through to the provisional entry.
Service::RosterHit Service::rosterLookup(std::string_view userID) const {
  auto m = o_.Engine->Master();  // before provMu_: the engine takes its own lock
  RosterHit hit;
  hit.Loaded = m != nullptr;
  if (m) {
    const auto* s = findStaff(*m, userID);
    if (s != nullptr && s->Status == domain::kStaffActive) {
      hit.Member = *s;
      hit.Found = true;
      return hit;
    }
  }
  std::optional<ProvisionalEntry> entry;
  {
    std::lock_guard lock(provMu_);
    auto it = provisional_.find(std::string(userID));
    // Copied out, so that the lock is released before the comparison and the move below.
    if (it != provisional_.end()) entry = it->second;
  }
  const std::string version = m ? m->MasterVersion : std::string();
  if (entry && entry->MasterVersion == version && entry->Member.Status == domain::kStaffActive) {
    hit.Member = std::move(entry->Member);
    hit.Found = true;
  }
  return hit;
}

domain::Actor Service::actorOf(const domain::StaffMember& member, std::string_view deviceID) const {
  domain::Actor a;
  a.UserID = member.UserID;
  a.FullName = member.FullName;
  a.DeviceID = std::string(deviceID);
  a.Role = member.RestaurantStaffRole;
  a.StationIDs = member.KitchenStationIDs;
  // Permissions are worked out anew for each actor, so changed settings apply from the next
  // request.
  a.Perms = domain::PermissionsOf(a.Role, domain::PermissionOptionsOf(settings()));
  return a;
}

// A failed read, a missing value and an empty text all leave the roster empty. Entries of an older
// master version are loaded too, but rosterLookup ignores them.
void Service::loadProvisional() {
  auto v = o_.Records->ProvisionalRoster();
  if (!v || !v->has_value() || (*v)->empty()) return;
  std::vector<ProvisionalEntry> entries;
  if (!json::DecodeLenient(**v, entries)) return;  // an unreadable roster is an empty one
  std::lock_guard lock(provMu_);
  for (auto& e : entries) {
    // The id is copied first, because e is moved in the same call that needs the key.
    std::string id = e.Member.UserID;
    provisional_.insert_or_assign(std::move(id), std::move(e));
  }
}

// Writes the whole map each time, and the empty text when nothing is left, which loadProvisional
// reads as no roster. A failed save is only logged: the entries keep working in memory but may be
// gone after a restart.
void Service::saveProvisionalLocked() {
  if (provisional_.empty()) {
    if (auto r = o_.Records->SetProvisionalRoster(""); !r)
      log_.Warnf("auth: provisional roster delete: {}", r.error().text());
    return;
  }
  std::vector<ProvisionalEntry> entries;
  entries.reserve(provisional_.size());
  for (const auto& [id, e] : provisional_) entries.push_back(e);
  if (auto r = o_.Records->SetProvisionalRoster(json::Write(entries)); !r)
    log_.Warnf("auth: provisional roster save: {}", r.error().text());
}

void Service::addProvisional(const domain::VerifiedUser& user) {
  auto m = o_.Engine->Master();
  ProvisionalEntry e;
  e.Member.UserID = user.UserID;
  e.Member.FullName = user.FullName;
  e.Member.RestaurantStaffRole = user.RestaurantStaffRole;
  e.Member.KitchenStationIDs = user.KitchenStationIDs;
  e.Member.Status = std::string(domain::kStaffActive);
  e.Member.UpdatedAt = domain::FormatInstant(now());
  e.MasterVersion = m ? m->MasterVersion : std::string();
  e.AddedAt = domain::FormatInstant(now());
  // The change and its save share one lock, so two pairings at once cannot store an older map over
  // a newer one.
  std::lock_guard lock(provMu_);
  provisional_.insert_or_assign(user.UserID, std::move(e));
  saveProvisionalLocked();
}

std::map<std::string, ProvisionalEntry> Service::provisional() const {
  std::lock_guard lock(provMu_);
  return provisional_;
}

void Service::revokeRow(const domain::Device& device, std::string_view reason, std::string_view actorUserID,
                        std::string_view actorDeviceID) {
  // On failure the row stays live, but Authenticate still refuses the request and tries the
  // revocation again the next time.
  if (auto r = o_.Engine->RecordDevice(RevocationOf(device, reason, actorUserID, actorDeviceID)); !r) {
    log_.Warnf("auth: revoke device row ({}): {}", reason, r.error().text());
    return;
  }
  log_.Infof("auth: device revoked ({}) user={}", reason, device.UserID);
}

base::Result<domain::Actor> Service::Authenticate(std::string_view token, std::string_view deviceID) {
  // The shape is checked before any hashing or lookup: a token of 4 bytes or fewer, or of more
  // than 256, ends here.
  if (token.size() <= kTokenPrefix.size() || token.size() > kMaxTokenBytes ||
      !token.starts_with(kTokenPrefix) || deviceID.empty())
    return base::Fail(TokenInvalid());
  auto found = o_.Devices->ByTokenHash(HashToken(token));
  if (!found) {
    // The engine closed: the hub stops, and its caller meets the engine's own refusal, which is no failure.
    if (const auto* e = domain::AsError(found.error()); e != nullptr && e->Code == "HUB_NOT_READY")
      return base::Fail(found.error());
    log_.Errorf("auth: device lookup: {}", found.error().text());
    return base::Fail(domain::NewError("HUB_STORAGE_ERROR"));
  }
  if (!found->has_value()) return base::Fail(TokenInvalid());
  const domain::Device& device = **found;
  // A valid token sent with another device id gets the same refusal, and the row is not revoked
  // for it.
  if (device.RevokedAt.has_value() || device.DeviceID != deviceID) return base::Fail(TokenInvalid());

  const domain::Instant t = now();
  const auto lastSeen = domain::ParseInstant(device.LastSeenAt);
  // The limit itself still passes: at the default, exactly 30 days is accepted and anything longer
  // is revoked. A time that cannot be parsed skips this check and makes the touch below due at
  // once.
  if (lastSeen && t - *lastSeen > o_.IdleExpiry) {
    revokeRow(device, domain::kRevokeIdle, device.UserID, kHubActor);
    return base::Fail(TokenInvalid());
  }
  auto hit = rosterLookup(device.UserID);
  if (!hit.Found) {
    // Without master data a missing user proves nothing, so the request is refused but the device
    // is kept and can work again once a roster is loaded.
    if (hit.Loaded) revokeRow(device, domain::kRevokeUserInactive, device.UserID, kHubActor);
    return base::Fail(TokenInvalid());
  }
  // Limits the writes for a busy device: at the default, a request 59 s after the last touch
  // writes nothing and one at 60 s does. A failed touch does not refuse the request.
  if (!lastSeen || t - *lastSeen >= o_.TouchInterval) {
    if (auto r = o_.Devices->Touch(device.ID, t); !r) log_.Warnf("auth: touch device: {}", r.error().text());
  }
  return actorOf(hit.Member, device.DeviceID);
}

}  // namespace hub::auth
