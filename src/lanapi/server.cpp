/*
 * Judges each HTTP request to the hub's API and runs its handler, and reports the server's
 * settings, status and stream count. An exchange goes through Begin, Head, Finish and destruction
 * in that order. Head applies the checks that need only the header; when a step has to wait, it
 * keeps it in next_ and returns true, the transport may then fill in the body, and Finish runs the
 * step. Both write to the same Response, and a step that throws is answered with an internal error
 * if nothing was recorded yet.
 */
#include "lanapi/server.hpp"

#include <exception>
#include <utility>

#include "domain/instant.hpp"
#include "ids/ids.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/events.hpp"
#include "platform/net.hpp"

namespace hub::lanapi {

namespace {

using std::chrono::milliseconds;

constexpr int kDefaultMaxConns = 64;
constexpr milliseconds kDefaultPingInterval = std::chrono::seconds(25);
constexpr milliseconds kDefaultPongWait = std::chrono::seconds(60);
constexpr int kDefaultSendBuffer = 256;
constexpr milliseconds kDefaultWriteTimeout = std::chrono::seconds(10);
constexpr std::string_view kAPIPrefix = "/hub/v1";
constexpr std::string_view kProxyPrefix = "/v1";
constexpr std::string_view kUnknownProfile = "UNKNOWN";

std::string osHostName() {
  return platform::HostName();
}

// Zero does not switch a setting off: MaxConns 0 or -1 becomes 64, and PingInterval 0 becomes 25
// seconds.
Config withDefaults(Config c) {
  if (c.Port == 0) c.Port = kDefaultPort;
  if (c.HostName.empty()) c.HostName = osHostName();
  if (c.MaxConns <= 0) c.MaxConns = kDefaultMaxConns;
  if (c.PingInterval <= milliseconds::zero()) c.PingInterval = kDefaultPingInterval;
  if (c.PongWait <= milliseconds::zero()) c.PongWait = kDefaultPongWait;
  if (c.SendBuffer <= 0) c.SendBuffer = kDefaultSendBuffer;
  if (c.WriteTimeout <= milliseconds::zero()) c.WriteTimeout = kDefaultWriteTimeout;
  return c;
}

// "/hub/v1" and "/hub/v1/info" are under "/hub/v1"; "/hub/v10" is not, since the prefix must end
// at a segment border.
bool under(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// At least one character must follow the seven of "Bearer ", so authenticate can cut at 7 without
// running past the end.
bool bearer(std::string_view v) {
  return v.size() > 7 && EqualFold(v.substr(0, 7), "Bearer ");
}

}  // namespace

Server::Server(Config config)
    : cfg_(withDefaults(std::move(config))),
      log_(cfg_.Log),
      port_(cfg_.Port),
      opFrames_(std::make_shared<OpFrames>()) {
  if (cfg_.Hosted)
    for (const auto& o : cfg_.Hosted->AllowedOrigins)
      if (auto n = NormalizeOrigin(o)) origins_.insert(*n);
}

base::Result<domain::Actor> Server::authenticate(std::string_view authorization, std::string_view device) {
  if (!bearer(authorization)) return base::Fail(auth::TokenInvalid());
  return cfg_.Auth->Authenticate(TrimSpace(authorization.substr(7)), TrimSpace(device));
}

domain::Settings Server::settings() const {
  auto m = cfg_.Engine->Master();
  return m ? m->Config.Settings : domain::DefaultSettings();
}

std::shared_ptr<const domain::Settings> Server::sharedSettings() const {
  static const auto defaults = std::make_shared<const domain::Settings>(domain::DefaultSettings());
  auto m = cfg_.Engine->Master();
  if (!m) return defaults;
  // Shares ownership of the master while pointing at the settings inside it: nothing is copied,
  // and the settings stay alive as long as the caller keeps the pointer.
  return std::shared_ptr<const domain::Settings>(m, &m->Config.Settings);
}

domain::HubInfo Server::Info() const {
  const domain::HubIdentity id = cfg_.Engine->Identity();
  domain::HubInfo info;
  info.State = id.State;
  info.Version = cfg_.Version;
  info.ServerTime = domain::FormatInstant(cfg_.Engine->Now());
  info.CloudOnline = cfg_.Engine->SyncInfo().CloudOnline;
  info.Port = port();
  if (id.State != domain::kHubUnregistered && !id.HubID.empty()) {
    info.HubKey = ids::HubKey(id.HubID);
    info.HubEpoch = id.Epoch;
  }
  return info;
}

StreamSlot Server::openStream() {
  // Counting before comparing keeps two callers from both taking the last place. With a limit of
  // 64 and no stream closed, the 64th caller sees 64 and gets a slot; the 65th sees 65, takes its
  // count back and gets an empty slot.
  if (conns_.fetch_add(1) + 1 > cfg_.MaxConns) {
    conns_.fetch_sub(1);
    return {};
  }
  return StreamSlot(&conns_);
}

domain::SyncStatus Server::SyncStatus() const {
  domain::Engine& e = *cfg_.Engine;
  const domain::SyncInfo info = e.SyncInfo();
  domain::SyncStatus st;
  if (cfg_.Sync != nullptr) {
    st = cfg_.Sync->Status();
  } else {
    st.CloudOnline = info.CloudOnline;
    st.LastPushAt = info.LastPushAt;
  }
  // The engine's count replaces whatever the sync side reported, while the version, hub state and
  // last push below only fill gaps.
  st.PendingOps = info.PendingOps;
  if (st.MasterVersion.empty()) st.MasterVersion = info.MasterVersion;
  if (st.HubStatus.empty()) st.HubStatus = info.State;
  if (!st.LastPushAt) st.LastPushAt = info.LastPushAt;
  const domain::ClockStatus clock = e.ClockStatus();
  st.ClockSuspect = clock.Suspect;
  st.ClockSuspectReason = clock.Reason;
  if (st.NetworkProfile.empty()) {
    std::string profile = cfg_.NetworkProfile ? cfg_.NetworkProfile() : std::string();
    st.NetworkProfile = profile.empty() ? std::string(kUnknownProfile) : std::move(profile);
  }
  return st;
}

// The exchange refers to the server and the fallback without owning them, so both must outlive it;
// an empty fallback counts as none.
std::unique_ptr<Exchange> Server::Begin(Request request, const Handler* fallback, bool streamed) {
  return std::make_unique<Exchange>(*this, std::move(request), fallback, streamed);
}

// ---- one exchange ----

Exchange::Exchange(Server& s, Request r, const Handler* fallback, bool streamed)
    : s_(s),
      req_(std::move(r)),
      fallback_(fallback && *fallback ? fallback : nullptr),
      streamed_(streamed),
      start_(std::chrono::steady_clock::now()) {}

Exchange::~Exchange() {
  // Runs also for exchanges that never met the limiter. Releasing here, not after the handler,
  // covers the wait for the body between Head and Finish.
  release_();
  if (api_ && s_.log().Enabled(logx::Level::Debug))
    s_.log().Debugf("lanapi: {} {} {} {}", req_.Method, req_.Path, res_.status(),
                    FormatDuration(std::chrono::steady_clock::now() - start_));
}

void Exchange::guarded(const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    s_.log().Errorf("lanapi: panic on {} {}: {}", req_.Method, req_.Path, e.what());
  } catch (...) {
    s_.log().Errorf("lanapi: panic on {} {}: {}", req_.Method, req_.Path, "unknown exception");
  }
  // A step that threw must not leave work for Finish. An answer already begun keeps its status,
  // since only the first one counts.
  next_ = nullptr;
  if (!res_.wrote()) writeError(res_, internalError());
}

bool Exchange::Head() {
  const std::string_view path = req_.Path;
  if (under(path, kAPIPrefix)) {
    api_ = true;
    guarded([this] { api(); });
  } else if (s_.hosted() || (fallback_ == nullptr && !streamed_)) {
    writeError(res_, notFound());
  } else if (under(path, kProxyPrefix) && IsPrivateRemote(req_) &&
             !AllowedHost(req_.Headers.Get("Host"), s_.config().HostName)) {
    s_.log().Warnf("lanapi: rejected Host for {}", req_.Path);
    writeError(res_, hostNotAllowed());
  } else if (under(path, kProxyPrefix) && !IsPrivateRemote(req_)) {
    writeError(res_, lanOnly());
  } else if (streamed_ && under(path, kProxyPrefix)) {
    // Leaves no answer and no step: Head returns false, and outside_ tells this case from a
    // recorded refusal.
    outside_ = true;
  } else if (fallback_ != nullptr) {
    next_ = [this] { (*fallback_)(req_, res_); };
  } else {
    writeError(res_, notFound());
  }
  return next_ != nullptr;
}

void Exchange::Finish() {
  if (!next_) return;
  // Taken out and cleared first, so a second Finish finds nothing to run.
  auto step = std::move(next_);
  next_ = nullptr;
  if (api_) return guarded(step);
  // Outside the API the failure is the HTTP layer's to report, as it would be of any handler it serves.
  try {
    step();
    return;
  } catch (const std::exception& e) {
    s_.log().Warnf("http: panic serving {}: {}", req_.RemoteAddr, e.what());
  } catch (...) {
    s_.log().Warnf("http: panic serving {}: {}", req_.RemoteAddr, "unknown exception");
  }
  if (!res_.wrote()) writeError(res_, internalError());
}

void Exchange::api() {
  const auto& host = req_.Headers.Get("Host");
  if (s_.hosted()) {
    // A loopback peer passes here with any Host, and no peer is refused for its address; LAN mode
    // below checks both, without that exemption.
    if (!IsLoopbackRemote(req_) && !AllowedHost(host, s_.config().HostName)) {
      s_.log().Warnf("lanapi: rejected Host for {}", req_.Path);
      return writeError(res_, hostNotAllowed());
    }
    // Cors gets the answer's fields before routing, so what it sets there is in place for later
    // refusals too. A preflight must end here: browsers send it as OPTIONS without credentials,
    // and every row takes GET or POST.
    switch (Cors(req_, s_.origins(), res_.Headers())) {
      case CorsOutcome::Refused:
        s_.log().Warnf("lanapi: rejected Origin for {}", req_.Path);
        return writeError(res_, originNotAllowed(true));
      case CorsOutcome::Preflight:
        return writeNoContent(res_, 204);
      case CorsOutcome::Proceed:
        break;
    }
    if (HostedRouteDisabled(req_.Path)) return writeError(res_, notFound());
  } else {
    if (!IsPrivateRemote(req_)) {
      s_.log().Warnf("lanapi: rejected non-LAN client for {}", req_.Path);
      return writeError(res_, lanOnly());
    }
    if (!AllowedHost(host, s_.config().HostName)) {
      s_.log().Warnf("lanapi: rejected Host for {}", req_.Path);
      return writeError(res_, hostNotAllowed());
    }
  }
  route();
}

void Exchange::route() {
  match_ = MatchRoute(req_.Path, s_.config().TestMode);
  const Route* row = match_.Row;
  if (row == nullptr) return writeError(res_, notFound());
  if (req_.Method != row->Method && !(row->Method == "GET" && req_.Method == "HEAD")) {
    res_.Headers().Set("Allow", std::string(row->Method));
    return writeError(res_, methodNotAllowed());
  }
  // The unauthenticated doors: a foreign web page must not pair or claim through a staff browser with a
  // cross-site form post, so a LAN hub refuses them as it refuses a WebSocket from another origin.
  if ((row->Flags & kRateLimited) != 0 && !s_.hosted() && !CheckOrigin(req_, nullptr))
    return writeError(res_, originNotAllowed(false));
  // Comes after the origin check, so a refused foreign page uses up no attempts, and before the
  // token is looked at.
  if ((row->Flags & kRateLimited) != 0) {
    const auto client = ClientAddr(req_, s_.hosted());
    // On a LAN hub loopback callers are not limited. Clients whose address cannot be told are, and
    // they all share the empty key.
    if (s_.hosted() || !client || !client->IsLoopback()) {
      const std::string key = client ? client->String() : std::string();
      auto got = s_.pairLimit().acquire(key, s_.config().Engine->Now());
      if (auto* refused = std::get_if<RateLimiter::Refused>(&got)) {
        s_.log().Warnf("lanapi: {} rate-limited for {}", req_.Path, key);
        res_.Headers().Set("Retry-After", std::to_string(RetryAfterSeconds(refused->Wait)));
        return writeError(res_, rateLimited());
      }
      release_ = std::get<RateLimiter::Release>(std::move(got));
    }
  }
  if (row->Token == TokenRule::Required) {
    auto actor = s_.authenticate(req_.Headers.Get("Authorization"), req_.Headers.Get("X-Velisto-Device"));
    if (!actor) return writeError(res_, actor.error());
    actor_ = std::move(*actor);
    // The empty texts that fill a short list are never held, so the whole list can be asked.
    if (row->NeedsPermission() && !actor_->HasAny(std::span<const std::string_view>(row->Perms)))
      return writeError(res_, forbidden());
  }
  // May run only in Finish, after route has returned, so it captures nothing local but the pointer
  // to a row of the constant table. Call is built when it runs, with the Body filled in by then.
  auto run = [this, row] {
    Call call{req_, res_, actor_ ? &*actor_ : nullptr, match_.ID};
    row->Handler(s_, call);
  };
  if (row->Body == BodyKind::None) return run();
  // Reached only when no check has refused, so after a refusal next_ stays empty and Head returns
  // false.
  next_ = run;
}

}  // namespace hub::lanapi
