#include "cloud/client.hpp"

#include <cctype>
#include <string_view>

#include "cloud/ascii.hpp"
#include "cloud/url.hpp"
#include "json/json.hpp"

namespace hub::cloud {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultVersion = "0.0.0";
constexpr std::string_view kDefaultPlatform = "windows-386";
constexpr auto kDefaultTimeout = 20s;
constexpr auto kDefaultPushTimeout = 30s;
constexpr auto kDefaultRedeemTimeout = 5s;

// Text of nothing but blanks counts as empty, both for the base address and for answer bodies.
bool blank(std::string_view s) {
  return detail::TrimBlanks(s).empty();
}

// Standard form encoding, as a browser sends a form: unreserved bytes kept, a blank as "+", the rest %XX.
void formEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works byte by byte, so the UTF-8 letter "ş" (C5 9F) becomes "%C5%9F": C5 >> 4 is 12,
      // giving "C", and C5 & 15 is 5.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// "idempotency-key" → "Idempotency-Key".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Only a dash makes the next character upper case; everything else is lowered, so "X-ID"
    // becomes "X-Id".
    upper = c == '-';
  }
  return out;
}

// The cloud's error answer: code, message (a text or a list of texts) and error (read, not used).
struct ErrorAnswer {
  std::string Code;
  json::Value Message;
  std::string Err;
};
constexpr auto FieldTable(json::Of<ErrorAnswer>) {
  return json::table(json::field("code", &ErrorAnswer::Code), json::field("message", &ErrorAnswer::Message),
                     json::field("error", &ErrorAnswer::Err));
}

// Builds the Error for a status outside 2xx. Code and message come from the body when it decodes;
// whichever is still empty afterwards is derived from the status, so a plain HTML error page still
// gives a usable Error, though its text is not kept in Body.
Error fromAnswer(int status, const std::string& body) {
  Error e;
  e.Status = status;
  ErrorAnswer a;
  if (json::DecodeLenient(body, a)) {
    e.Code = a.Code;
    e.Body = body;
    if (a.Message.type == json::Value::Type::String) {
      e.Message = a.Message.text;
    } else if (a.Message.type == json::Value::Type::Array) {
      std::string joined;
      // A list is joined with blanks, ["a","b"] giving "a b". One item that is not a text discards
      // the whole list, and the status's reason phrase is used instead.
      bool allTexts = true;
      for (const json::Value& item : a.Message.items) {
        if (item.type != json::Value::Type::String) {
          allTexts = false;
          break;
        }
        if (!joined.empty()) joined.push_back(' ');
        joined += item.text;
      }
      if (allTexts) e.Message = std::move(joined);
    }
  }
  if (e.Code.empty()) e.Code = StatusCode(status);
  if (e.Message.empty()) e.Message = std::string(ReasonPhrase(status));
  return e;
}

// For calls that got no complete answer, or were never sent because no address is configured;
// Network sets them apart from answers the cloud did give.
Error networkError(std::string_view code, std::string_view message, std::optional<base::Err> cause = {}) {
  Error e;
  e.Code = std::string(code);
  e.Message = std::string(message);
  e.Network = true;
  e.Cause = std::move(cause);
  return e;
}

// For an answer that arrived but cannot be used: too large, empty, undecodable or incomplete.
// Network is not set here, and the status is kept.
Error badResponse(int status, std::string_view message, std::optional<base::Err> cause = {}) {
  Error e;
  e.Status = status;
  e.Code = std::string(kCodeBadResponse);
  e.Message = std::string(message);
  e.Cause = std::move(cause);
  return e;
}

// For a call stopped before sending because the id or secret is absent or unreadable; it sets
// neither a status nor Network.
Error credentialError(std::string_view message, std::optional<base::Err> cause = {}) {
  Error e;
  e.Code = std::string(kCodeCredentialMissing);
  e.Message = std::string(message);
  e.Cause = std::move(cause);
  return e;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  std::string base;
  // Must read BaseURL before options is moved into the client below. A refused address returns
  // here, before a client or its transport is made.
  if (!blank(options.BaseURL)) base = TRY(NormalizeURL(options.BaseURL));
  auto c = std::unique_ptr<Client>(new Client(std::move(options)));
  c->base_ = std::move(base);
  return c;
}

// Fills every default once, so the calls can use the options without checking them again. A zero
// or negative timeout counts as unset.
Client::Client(Options o) : o_(std::move(o)) {
  if (o_.Version.empty()) o_.Version = std::string(kDefaultVersion);
  if (o_.Platform.empty()) o_.Platform = std::string(kDefaultPlatform);
  if (o_.Timeout <= 0ms) o_.Timeout = kDefaultTimeout;
  if (o_.PushTimeout <= 0ms) o_.PushTimeout = kDefaultPushTimeout;
  if (o_.RedeemTimeout <= 0ms) o_.RedeemTimeout = kDefaultRedeemTimeout;
  http_ = o_.Transport;
  if (!http_) {
    CurlTransportOptions t;
    // ExtraRoots count only when RootCAs is absent, and neither is used when the caller supplies a
    // Transport.
    t.Roots = o_.RootCAs ? *o_.RootCAs : MakeRootPool(o_.ExtraRoots);
    http_ = NewCurlTransport(std::move(t));
  }
}

void Client::CloseIdle() {
  http_->CloseIdle();
}

base::Result<Client::Answer> Client::send(const domain::Context& ctx, const Call& c) {
  // Checked first, so an unconfigured client reads no credentials and touches no transport.
  if (base_.empty()) return base::Fail(networkError(kCodeNotConfigured, kMsgNotConfigured));

  HTTPRequest req;
  req.Method = std::string(c.Method);
  auto timeout = c.Timeout > 0ms ? c.Timeout : o_.Timeout;
  if (ctx.Deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline -
                                                                            std::chrono::steady_clock::now());
    // The context's deadline can shorten the timeout but never extend it: with 20 s allowed, 3 s
    // left gives 3 s and 45 s left gives 20 s. A deadline already past gives 1 ms rather than zero
    // or a negative time. The timeout is positive by now, which keeps clamp's bounds in order.
    timeout = std::clamp(left, 1ms, timeout);
  }
  req.Timeout = timeout;
  req.URL = base_ + std::string(c.Path);
  if (!c.Query.empty()) {
    req.URL.push_back('?');
    bool first = true;
    for (const auto& [k, v] : c.Query) {  // a std::map: keys in sorted order
      if (!first) req.URL.push_back('&');
      first = false;
      formEscape(req.URL, k);
      req.URL.push_back('=');
      formEscape(req.URL, v);
    }
  }
  req.Body = c.Body;

  req.Headers.emplace_back("Accept", "application/json");
  if (c.Body) req.Headers.emplace_back("Content-Type", "application/json");
  req.Headers.emplace_back("X-Velisto-App", "restaurant-hub/" + o_.Version);
  // Replaces a header of the same name instead of sending it twice. The comparison is exact, which
  // is why callers' names are brought to one letter case first.
  auto set = [&](std::string name, std::string value) {
    std::erase_if(req.Headers, [&](const auto& h) { return h.first == name; });
    req.Headers.emplace_back(std::move(name), std::move(value));
  };
  for (const auto& [k, v] : c.Headers) set(canonicalHeader(k), v);
  // Added last, so it wins over an Authorization header from the call. If the credentials cannot
  // be had, the request is not sent.
  if (c.Auth) {
    HubCredentials cr = TRY(credentials());
    set("Authorization", "PosHub " + cr.HubID + "." + cr.Secret);
  }

  const auto start = std::chrono::steady_clock::now();
  auto got = http_->RoundTrip(ctx, req, kMaxAnswerBytes);
  if (!got) {
    // Both failures carry the same code; only the message tells a failed send from an answer that
    // broke off while being read.
    if (got.error().At == TransportFailure::Stage::Send) {
      o_.Log.Debugf("cloud {} {}: {}", c.Method, c.Path, got.error().Text);
      return base::Fail(networkError(kCodeUnreachable, kMsgUnreachable, base::Err(got.error().Text)));
    }
    return base::Fail(networkError(kCodeUnreachable, kMsgUnreadable, base::Err(got.error().Text)));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  o_.Log.Debugf("cloud {} {} → {} ({} ms)", c.Method, c.Path, got->Status, ms);
  // Tested before the status, so an oversized error answer is not parsed either.
  if (got->Body.size() > kMaxAnswerBytes) return base::Fail(badResponse(got->Status, kMsgTooLarge));
  // Redirects such as 302 count as failures too.
  if (got->Status < 200 || got->Status > 299) return base::Fail(fromAnswer(got->Status, got->Body));
  return Answer{got->Status, std::move(got->Body)};
}

template <class T>
base::Result<T> Client::call(const domain::Context& ctx, const Call& c) {
  Answer a = TRY(send(ctx, c));
  // An empty 2xx body gets its own message, apart from one that fails to decode.
  if (blank(a.Body)) return base::Fail(badResponse(a.Status, kMsgEmpty));
  T out{};
  if (auto r = json::DecodeLenient(a.Body, out); !r)
    return base::Fail(badResponse(a.Status, kMsgUndecodable, r.error()));
  return out;
}

// Finds the id and secret for one call. A Credentials function bypasses everything below;
// otherwise the id comes from the engine or the last registration and the secret from the store,
// with the last secret read for that id as a reserve.
base::Result<HubCredentials> Client::credentials() {
  if (o_.Credentials) return o_.Credentials();
  if (o_.Engine == nullptr || o_.Secrets == nullptr)
    return base::Fail(credentialError(kMsgCredentialMissing));
  std::string hubID = o_.Engine->Identity().HubID;
  {
    std::lock_guard lock(mu_);
    // After a registration the engine may still report the old id or none, so the pending one is
    // used. Once both agree it is cleared, and later changes of the engine's identity are followed
    // again.
    if (!pendingHubID_.empty()) {
      if (pendingHubID_ == hubID) {
        pendingHubID_.clear();
      } else {
        hubID = pendingHubID_;
      }
    }
  }
  // Read between two separate lock scopes, because the mutex must not be held during store access.
  auto stored = o_.Secrets->HubSecret();
  if (!stored) return base::Fail(credentialError(kMsgCredentialUnreadable, stored.error()));
  std::string secret = stored->value_or("");
  std::string restore;
  {
    std::lock_guard lock(mu_);
    // A secret just read is remembered under its hub id. When the store has none, only a secret
    // remembered for the same id is taken, so one hub's secret is never paired with another hub's
    // id.
    if (!secret.empty() && !hubID.empty()) {
      secrets_[hubID] = secret;
    } else if (!hubID.empty()) {
      if (auto it = secrets_.find(hubID); it != secrets_.end() && !it->second.empty()) restore = it->second;
    }
  }
  if (!restore.empty()) {
    // The row went missing while the hub stayed the same: write back the secret this process last read.
    if (auto w = o_.Secrets->RestoreHubSecret(restore)) {
      o_.Log.Warnf("cloud: hubSecret meta kaydı yeniden yazıldı");
    } else {
      // A failed write is only logged: this call goes on with the remembered secret, and the next
      // call tries again if the store is still empty.
      o_.Log.Warnf("cloud: hubSecret geri yazılamadı: {}", w.error().text());
    }
    secret = std::move(restore);
  }
  if (hubID.empty() || secret.empty()) return base::Fail(credentialError(kMsgCredentialMissing));
  return HubCredentials{std::move(hubID), std::move(secret)};
}

// ---- the hub API ----

base::Result<HeartbeatResult> Client::Heartbeat(const domain::Context& ctx, HeartbeatInput input) {
  // The input is the client's own copy, so filling the gaps leaves the caller's record unchanged.
  if (input.Version.empty()) input.Version = o_.Version;
  if (input.Platform.empty()) input.Platform = o_.Platform;
  return call<HeartbeatResult>(ctx, {.Method = "POST",
                                     .Path = "/pos/hub/heartbeat",
                                     .Body = json::Write(input),
                                     .Auth = true,
                                     .Timeout = o_.Timeout});
}

base::Result<PushResult> Client::Push(const domain::Context& ctx, int64_t hubEpoch,
                                      const std::vector<json::RawJSON>& ops) {
  return call<PushResult>(ctx, {.Method = "POST",
                                .Path = "/pos/hub/push",
                                .Body = PushBody(hubEpoch, ops),
                                .Auth = true,
                                .Timeout = o_.PushTimeout});
}

base::Result<MasterResult> Client::Master(const domain::Context& ctx, std::string_view known) {
  auto a = TRY(call<MasterAnswer>(ctx, {.Method = "GET",
                                        .Path = "/pos/hub/master",
                                        .Query = {{"known", std::string(known)}},
                                        .Auth = true,
                                        .Timeout = o_.Timeout}));
  MasterResult out;
  out.Changed = a.Changed;
  out.MasterVersion = a.MasterVersion;
  if (!a.Changed) return out;
  // A changed answer is taken whole or refused, so callers never get data without a restaurant,
  // configuration or version. Empty product and staff lists are accepted. The 200 stands for any
  // 2xx, as call does not pass the status on.
  if (!a.Restaurant || !a.Config || a.MasterVersion.empty())
    return base::Fail(badResponse(200, "Ana veri yanıtı eksik."));
  domain::MasterData m;
  m.MasterVersion = a.MasterVersion;
  m.Restaurant = std::move(*a.Restaurant);
  m.Config = std::move(*a.Config);
  m.Products = std::move(a.Products);
  m.Staff = std::move(a.Staff);
  m.Normalize();
  out.Data = std::move(m);
  return out;
}

base::Result<CursorResult> Client::Cursor(const domain::Context& ctx) {
  return call<CursorResult>(
      ctx, {.Method = "GET", .Path = "/pos/hub/cursor", .Auth = true, .Timeout = o_.Timeout});
}

base::Result<domain::StateSnapshot> Client::StateSnapshot(const domain::Context& ctx) {
  auto s = TRY(call<domain::StateSnapshot>(
      ctx, {.Method = "GET", .Path = "/pos/hub/state", .Auth = true, .Timeout = o_.Timeout}));
  for (domain::Check& c : s.OpenChecks) c.Normalize();
  if (s.OpenShift) s.OpenShift->Normalize();
  return s;
}

base::Result<domain::StateSnapshot> Client::State(const domain::Context& ctx) {
  auto s = StateSnapshot(ctx);
  if (!s) return base::Fail(ToDomain(s.error()));
  return s;
}

base::Result<domain::RegisterHubResult> Client::RegisterHub(const domain::Context& ctx,
                                                            std::string_view registrationTicket,
                                                            const domain::RegisterHubInput& input) {
  RegisterRequest req{std::string(registrationTicket), input};
  if (req.Input.Platform.empty()) req.Input.Platform = o_.Platform;
  if (req.Input.Version.empty()) req.Input.Version = o_.Version;
  int64_t n = 0;
  if (o_.Secrets) {
    // The number is taken before sending and goes into the idempotency key, so each call has a new
    // key ending in "-1", "-2" and so on. If it cannot be stored, nothing is sent, and the failure
    // is marked as the hub's own rather than the cloud's.
    auto next = o_.Secrets->NextRegistrationAttempt(req.Input.InstallID);
    if (!next) {
      return base::Fail(base::Err::Carrying(domain::OwnStorageFailure{next.error()},
                                            "registration attempt not stored: " + next.error().text()));
    }
    n = *next;
  } else {
    std::lock_guard lock(mu_);
    // This count starts again with each new client.
    n = ++registerTries_[req.Input.InstallID];
  }
  // Sent without the hub credential; the ticket in the body takes its place.
  Call c{.Method = "POST",
         .Path = "/pos/hub/register",
         .Body = json::Write(req),
         .Auth = false,
         .Timeout = o_.Timeout};
  c.Headers.emplace_back("Idempotency-Key", "pirsol-setup-" + req.Input.InstallID + "-" + std::to_string(n));
  auto r = call<domain::RegisterHubResult>(ctx, c);
  if (!r) return base::Fail(ToDomain(r.error()));
  // Checked before the id is kept, so an incomplete answer cannot change which hub later calls
  // speak for.
  if (r->Hub.ID.empty() || r->Restaurant.ID.empty() || r->Hub.Epoch <= 0)
    return base::Fail(ToDomain(badResponse(200, "Kayıt yanıtı eksik.")));
  {
    std::lock_guard lock(mu_);
    // From here credentials uses this id, even before the engine's identity carries it.
    pendingHubID_ = r->Hub.ID;
  }
  return r;
}

base::Result<domain::VerifiedUser> Client::RedeemPairTicket(const domain::Context& ctx,
                                                            std::string_view pairTicket,
                                                            std::string_view deviceID) {
  auto r = call<domain::VerifiedUser>(
      ctx, {.Method = "POST",
            .Path = "/pos/hub/redeem-pair-ticket",
            .Body = json::Write(RedeemRequest{std::string(pairTicket), std::string(deviceID)}),
            .Auth = true,
            .Timeout = o_.RedeemTimeout});
  if (!r) return base::Fail(ToDomain(r.error()));
  return r;
}

}  // namespace hub::cloud
