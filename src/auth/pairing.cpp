// Pairing a device with a pair ticket from the cloud, signing out and revoking devices, and the device list.
// A device token exists in the clear only in the answer that issues it: the row keeps its hash, and no log
// line or error carries it.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "auth/auth.hpp"
#include "auth/internal.hpp"
#include "domain/ops.hpp"
#include "domain/text.hpp"
#include "validation/validator.hpp"

namespace hub::auth {

namespace {

// Tickets are limited in bytes, device names in UTF-16 units.
constexpr std::size_t kMaxTicketBytes = 512;
constexpr std::size_t kMaxDeviceName = 60;

constexpr std::string_view kMsgTicketInvalid = "Bağlantı kodu geçersiz.";
constexpr std::string_view kMsgDeviceID = "Cihaz kimliği geçersiz.";
constexpr std::string_view kMsgDeviceName = "Cihaz adı 1–60 karakter olmalı.";
constexpr std::string_view kMsgPlatform = "Platform geçersiz.";
constexpr std::string_view kMsgNotRegistered = "Ana bilgisayar henüz kurulmadı.";
constexpr std::string_view kMsgNeedsInternet =
    "Bu cihazın ilk bağlantısı için internet gerekli. Daha önce bağlanmış cihazlar çalışmaya devam eder.";
constexpr std::string_view kMsgPairTicketExpired = "Bağlantı kodunun süresi doldu; yeniden deneyin.";
constexpr std::string_view kMsgNoUser = "Bulut kullanıcı bilgisini döndürmedi.";
constexpr std::string_view kMsgRoleNotAllowed = "Bu rol salon ekranlarını kullanamaz.";
constexpr std::string_view kMsgDeviceNotFound = "Cihaz bulunamadı.";

constexpr std::array<std::string_view, 5> kPlatforms = {domain::kPlatformWindows, domain::kPlatformMacOS,
                                                        domain::kPlatformAndroid, domain::kPlatformIOS,
                                                        domain::kPlatformWeb};
// A user may pair only when the role grants one of these.
constexpr std::array<std::string_view, 9> kHubPermissions = {
    "POS_VIEW", "POS_ORDER_ENTRY", "POS_PAYMENT", "KITCHEN_DISPLAY", "CASH_SHIFT",
    "DAY_END",  "POS_SETTINGS",    "HUB_MANAGE",  "REPORTS_VIEW"};

domain::Error invalid(std::vector<domain::Issue> issues) {
  domain::Error e = domain::NewError("COMMAND_INVALID");
  e.Issues = std::move(issues);
  return e;
}

bool validPlatform(std::string_view p) {
  return std::find(kPlatforms.begin(), kPlatforms.end(), p) != kPlatforms.end();
}

bool isLowerCase(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// Checks the form only; whether the ticket is still good is for the cloud to say. Surrounding
// white space is refused, not trimmed, so the ticket sent on is exactly the one received.
bool ValidTicket(std::string_view ticket) {
  return !ticket.empty() && ticket.size() <= kMaxTicketBytes && domain::JSTrim(ticket) == ticket;
}

// Collects every issue instead of stopping at the first, so that Pair and Claim can report them
// together with their own. The name comes back trimmed even when there are issues; callers use it
// only once the issue list is empty.
std::pair<std::string, std::vector<domain::Issue>> ValidateDevice(std::string_view deviceID,
                                                                  std::string_view deviceName,
                                                                  std::string_view platform) {
  std::vector<domain::Issue> issues;
  // Capital letters are refused so that one device id has a single spelling, since ids are handled
  // as plain text.
  if (!validation::IsUUID(deviceID) || !isLowerCase(deviceID))
    issues.push_back({"deviceId", std::string(kMsgDeviceID)});
  const std::string name(domain::JSTrim(deviceName));
  // The length is taken after trimming, so a name of blanks counts as 0 and is refused. A
  // character outside the basic plane, such as an emoji, counts as two: 30 of them fill the limit
  // of 60.
  const std::size_t n = domain::UTF16Len(name);
  if (n == 0 || n > kMaxDeviceName) issues.push_back({"deviceName", std::string(kMsgDeviceName)});
  if (!validPlatform(platform)) issues.push_back({"platform", std::string(kMsgPlatform)});
  return {name, std::move(issues)};
}

// Separates a refusal by the cloud from a cloud that gave no usable answer. A 403 is returned as a
// refusal; 429, 503 and errors that carry no domain::Error give nullptr, which callers report as
// needing internet. The pointer is found through err, so err must outlive its use.
const domain::Error* CloudFailure(const base::Err& err) {
  const domain::Error* e = domain::AsError(err);
  if (e == nullptr || e->Status < 400 || e->Status > 499 || e->Status == 429) return nullptr;
  return e;
}

// Looks only at the master data the engine holds, not at provisional entries; otherwise an earlier
// provisional admission would end the wait in waitForRoster. Without master data nobody is active.
bool Service::activeInPulledRoster(std::string_view userID) const {
  auto m = o_.Engine->Master();
  if (!m) return false;
  for (const auto& s : m->Staff)
    if (s.UserID == userID) return s.Status == domain::kStaffActive;
  return false;
}

// Triggers a pull and then polls the master data until the user shows up as active, RosterWait has
// passed or the context ends. False is not a refusal: issueToken then admits the user
// provisionally.
bool Service::waitForRoster(const domain::Context& ctx, std::string_view userID) {
  if (activeInPulledRoster(userID)) return true;
  if (o_.Sync != nullptr) o_.Sync->TriggerPull();
  // The system clock, not the hub's adjusted one: the wait is a span of real time.
  const auto deadline = std::chrono::steady_clock::now() + o_.RosterWait;
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto until = now + o_.RosterPollInterval;
    // The caller's own deadline can cut a pause short, whereas RosterWait is tested only between
    // pauses.
    if (ctx.Deadline && *ctx.Deadline < until) until = *ctx.Deadline;
    {
      std::unique_lock lock(mu);
      std::stop_token stop = ctx.Stop;
      // Nothing notifies cv and the predicate is constantly false, so this is a plain sleep that a
      // stop request can interrupt. That is why the mutex and the condition variable can be local.
      cv.wait_until(lock, stop, until, [] { return false; });
    }
    if (ctx.Done()) return false;
    if (activeInPulledRoster(userID)) return true;
  }
}

// The last step of both Pair and Claim: checks the user's status and role, makes sure the roster
// lookup finds the user, then records the device and hands out the token. The device fields must
// already have passed ValidateDevice, as they are not checked again here.
base::Result<PairResult> Service::issueToken(const domain::Context& ctx, const domain::VerifiedUser& user,
                                             std::string_view deviceID, std::string_view deviceName,
                                             std::string_view platform) {
  if (user.UserID.empty()) {
    domain::Error e = domain::NewError("HUB_STORAGE_ERROR");
    e.Message = std::string(kMsgNoUser);
    return base::Fail(std::move(e));
  }
  const domain::Error roleNotAllowed = detail::makeError(403, "POS_ROLE_NOT_ALLOWED", kMsgRoleNotAllowed);
  // An empty status is let through; only a status that is present and not active is refused.
  if (!user.Status.empty() && user.Status != domain::kStaffActive) return base::Fail(roleNotAllowed);
  // The permissions depend on the hub's settings as well as on the role, so the same role may pair
  // on one hub and be refused on another.
  const auto perms = domain::PermissionsOf(user.RestaurantStaffRole, domain::PermissionOptionsOf(settings()));
  if (std::none_of(kHubPermissions.begin(), kHubPermissions.end(),
                   [&](std::string_view p) { return perms.contains(p); }))
    return base::Fail(roleNotAllowed);

  // The cloud has just vouched for this user, so a roster that is late does not block the pairing.
  // The provisional entry lasts until RevokeInactive runs with new master data.
  if (!waitForRoster(ctx, user.UserID)) addProvisional(user);
  auto hit = rosterLookup(user.UserID);
  if (!hit.Found) {
    // New master data between the admission and the lookup makes the entry's version stale.
    addProvisional(user);
    hit = rosterLookup(user.UserID);
    if (!hit.Found) return base::Fail(TokenInvalid());
  }

  auto token = NewToken();
  if (!token) return base::Fail(domain::NewError("HUB_STORAGE_ERROR"));
  domain::DeviceEvent ev;
  ev.Type = std::string(domain::kOpDevicePaired);
  ev.ActorUserID = user.UserID;
  ev.ActorDeviceID = std::string(deviceID);
  ev.Device.DeviceID = std::string(deviceID);
  ev.Device.UserID = user.UserID;
  ev.Device.TokenHash = HashToken(*token);
  ev.Device.DeviceName = std::string(deviceName);
  ev.Device.Platform = std::string(platform);
  // The row is recorded before the token is returned, so a storage failure never leaves a device
  // holding a token the hub does not know.
  if (auto r = o_.Engine->RecordDevice(ev); !r) return base::Fail(StorageErr(r.error()));
  log_.Infof("auth: device paired user={} platform={}", user.UserID, platform);
  return PairResult{std::move(*token), domain::MeOf(actorOf(hit.Member, deviceID))};
}

// The request and the hub's own state are checked first, so a ticket goes to the cloud only when
// the hub is registered and the device fields are acceptable.
base::Result<PairResult> Service::Pair(const domain::Context& ctx, const PairRequest& req) {
  std::vector<domain::Issue> issues;
  if (!ValidTicket(req.PairTicket)) issues.push_back({"pairTicket", std::string(kMsgTicketInvalid)});
  auto [name, deviceIssues] = ValidateDevice(req.DeviceID, req.DeviceName, req.Platform);
  issues.insert(issues.end(), deviceIssues.begin(), deviceIssues.end());
  if (!issues.empty()) return base::Fail(invalid(std::move(issues)));

  const domain::HubIdentity id = o_.Engine->Identity();
  if (id.State == domain::kHubUnregistered || id.HubID.empty())
    return base::Fail(detail::makeError(409, "HUB_NOT_REGISTERED", kMsgNotRegistered));
  const domain::Error needsInternet = detail::makeError(503, "HUB_PAIRING_NEEDS_INTERNET", kMsgNeedsInternet);
  if (o_.Cloud == nullptr || !o_.Cloud->Configured()) return base::Fail(needsInternet);

  // RedeemTimeout limits this call alone. issueToken gets the caller's context, because the roster
  // wait has a limit of its own.
  auto user = o_.Cloud->RedeemPairTicket(detail::within(ctx, o_.RedeemTimeout), req.PairTicket, req.DeviceID);
  if (!user) {
    if (const domain::Error* refusal = CloudFailure(user.error())) {
      log_.Infof("auth: pair ticket rejected by cloud: {} {}", refusal->Status, refusal->Code);
      // This code becomes a 400 with the hub's own sentence, whichever 4xx status the cloud chose;
      // other refusals keep their status, code and message.
      if (refusal->Code == "POS_TICKET_INVALID")
        return base::Fail(detail::makeError(400, "POS_TICKET_INVALID", kMsgPairTicketExpired));
      return base::Fail(detail::makeError(refusal->Status, refusal->Code, refusal->Message));
    }
    log_.Warnf("auth: pair ticket redeem failed: cloud unreachable");
    return base::Fail(needsInternet);
  }
  return issueToken(ctx, *user, req.DeviceID, name, req.Platform);
}

base::Result<void> Service::Unpair(const domain::Actor& actor) {
  // No row id: the engine revokes every live row of this device id and user.
  domain::Device self;
  self.DeviceID = actor.DeviceID;
  self.UserID = actor.UserID;
  if (auto r =
          o_.Engine->RecordDevice(RevocationOf(self, domain::kRevokeLogout, actor.UserID, actor.DeviceID));
      !r)
    return base::Fail(StorageErr(r.error()));
  return {};
}

// Signs out by the token itself, without an Actor: the hash leads to the row, and the row supplies
// the user and device named in the event. Repeating it for a revoked row succeeds without
// recording a second event.
base::Result<void> Service::RevokeToken(std::string_view token) {
  auto found = o_.Devices->ByTokenHash(HashToken(token));
  if (!found) return base::Fail(StorageErr(found.error()));
  if (!found->has_value()) return base::Fail(TokenInvalid());
  const domain::Device& d = **found;
  if (d.RevokedAt) return {};
  if (auto r = o_.Engine->RecordDevice(RevocationOf(d, domain::kRevokeLogout, d.UserID, d.DeviceID)); !r)
    return base::Fail(StorageErr(r.error()));
  return {};
}

base::Result<void> Service::RevokeDevice(const domain::Actor& actor, std::string_view rowID) {
  // Checked before the lookup, so a caller without the permission gets the same answer whether or
  // not the row exists.
  if (!actor.Has(domain::kPermHubManage)) return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
  auto found = o_.Devices->Get(rowID);
  if (!found) return base::Fail(StorageErr(found.error()));
  if (!found->has_value()) return base::Fail(detail::makeError(404, "DEVICE_NOT_FOUND", kMsgDeviceNotFound));
  const domain::Device& d = **found;
  if (d.RevokedAt) return {};
  // The event names the person who revoked the device, who need not be its owner.
  if (auto r = o_.Engine->RecordDevice(RevocationOf(d, domain::kRevokeRevoked, actor.UserID, actor.DeviceID));
      !r)
    return base::Fail(StorageErr(r.error()));
  return {};
}

// Revoked devices are listed too, with their RevokedAt. Missing master data is no error here: the
// rows then merely lack names.
base::Result<std::vector<DeviceView>> Service::Devices() {
  auto list = o_.Devices->List();
  if (!list) return base::Fail(StorageErr(list.error()));
  std::map<std::string, std::string, std::less<>> names;
  if (auto m = o_.Engine->Master())
    for (const auto& s : m->Staff) names.insert_or_assign(s.UserID, s.FullName);
  {
    std::lock_guard lock(provMu_);
    // try_emplace keeps a name already taken from the roster, so a provisional entry only fills
    // gaps. A user found in neither gets an empty name.
    for (const auto& [userID, e] : provisional_) names.try_emplace(userID, e.Member.FullName);
  }
  std::vector<DeviceView> out;
  out.reserve(list->size());
  for (const domain::Device& d : *list) {
    auto name = names.find(d.UserID);
    out.push_back(DeviceView{d.ID, d.DeviceID, d.UserID, name == names.end() ? std::string() : name->second,
                             d.DeviceName, d.Platform, d.CreatedAt, d.LastSeenAt, d.RevokedAt});
  }
  // Newest first; rows with an equal CreatedAt keep the order in which List returned them.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceView& a, const DeviceView& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

}  // namespace hub::auth
