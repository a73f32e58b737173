/*
 * Relays "/v1" requests from browsers on the LAN to a configurable cloud address. ParseCloudURL
 * checks an address and splits it into a CloudTarget, which Proxy keeps under a lock so that
 * SetCloudURL can replace it while requests run. ServeHTTP copies the target, has Rewrite build
 * the outgoing request, attaches a counting body reader and calls the transport's Relay, which
 * hands the answer to ToBrowser piece by piece. How a failure is reported depends on its cause and
 * on whether the answer has already started.
 */
#include "webui/proxy.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <mutex>

#include "lanapi/guards.hpp"
#include "webui/serve.hpp"
#include "webui/static.hpp"

namespace hub::webui {

namespace {

constexpr std::string_view kBadAddress = "Bulut adresi geçersiz: http(s)://…/v1 biçiminde olmalı.";
constexpr std::string_view kNoExtras = "Bulut adresi kullanıcı adı, sorgu veya parça içeremez.";
constexpr std::string_view kNotV1 = "Bulut adresi /v1 ile bitmeli.";
constexpr std::string_view kAppHeader = "restaurant-v2-web";
// Fields not named here stay behind, among them Cookie and Host. Content-Length is also absent,
// because the length travels in ProxyRequest::Length.
constexpr std::array<std::string_view, 9> kAllowed = {"Authorization", "Idempotency-Key", "Last-Event-ID",
                                                      "Accept",        "Accept-Language", "Cache-Control",
                                                      "Content-Type",  "User-Agent",      "X-Velisto-Device"};
// Fields of one connection that a proxy never passes on (RFC 9110 section 7.6.1), and the cookies.
constexpr std::array<std::string_view, 10> kDroppedAnswerFields = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",    "Set-Cookie"};

std::string trimmed(std::string_view s) {
  return std::string(lanapi::TrimSpace(s));
}

// The path in its escaped form: unreserved characters, sub-delimiters, ":", "@" and "/" as they are.
std::string escapePath(std::string_view p) {
  // Expects a decoded path: "%" is not in the kept set, so "%2F" passed in would come out as
  // "%252F".
  std::string out;
  for (const char c : p) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

// Field names are case-insensitive in HTTP, so "set-cookie" has to match as well.
bool dropped(std::string_view name) {
  for (auto d : kDroppedAnswerFields)
    if (lanapi::EqualFold(d, name)) return true;
  return false;
}

// The browser's side of a relayed answer.
class ToBrowser final : public ProxySink {
 public:
  explicit ToBrowser(lanapi::Stream& w) : w_(w) {}
  bool Head(int status, const lanapi::Headers& fields) override {
    lanapi::Headers out;
    // Add rather than Set, so a field the cloud sends several times keeps all its values.
    for (const auto& [k, v] : fields.All())
      if (!dropped(k)) out.Add(k, v);
    return w_.Start(status, out);
  }
  bool Body(std::string_view bytes) override { return w_.Write(bytes); }

 private:
  lanapi::Stream& w_;
};

}  // namespace

base::Result<CloudTarget> ParseCloudURL(std::string_view address) {
  // The parsed URL is a view into this string, which therefore has to live until the target is
  // built.
  const std::string text = trimmed(address);
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority() || u->host().empty()) return base::Fail(std::string(kBadAddress));
  const std::string scheme = AsciiLower(u->scheme());
  if (scheme != "https" && scheme != "http") return base::Fail(std::string(kBadAddress));
  // A lone "?" with nothing after it is accepted and left out of the target; a fragment mark is
  // refused even when empty.
  if (u->has_userinfo() || (u->has_query() && !u->encoded_query().empty()) || u->has_fragment())
    return base::Fail(std::string(kNoExtras));
  // This is the decoded path, which Rewrite escapes again. Trailing slashes go before the test, so
  // "/api/v1//" is stored as "/api/v1".
  std::string path = u->path();
  while (path.ends_with('/')) path.pop_back();
  if (!path.ends_with("/v1")) return base::Fail(std::string(kNotV1));
  return CloudTarget{scheme, std::string(u->encoded_host_and_port()), path};
}

base::Result<std::unique_ptr<Proxy>> Proxy::New(std::string_view cloudURL,
                                                std::shared_ptr<ProxyTransport> transport,
                                                std::optional<cloud::RootPool> roots, logx::Logger log) {
  // The roots matter only here; with a transport supplied by the caller they are ignored.
  if (!transport) transport = NewProxyTransport(std::move(roots));
  std::unique_ptr<Proxy> p(new Proxy(std::move(transport), std::move(log)));
  // An invalid address makes creation fail, while a blank one succeeds and leaves a proxy that
  // answers 503 until an address is set.
  TRY(p->SetCloudURL(cloudURL));
  return p;
}

base::Result<void> Proxy::SetCloudURL(std::string_view address) {
  std::optional<CloudTarget> next;
  // Parsing comes before the lock: a bad address returns here with target_ untouched, and requests
  // wait only for the move below.
  if (!lanapi::TrimSpace(address).empty()) next = TRY(ParseCloudURL(address));
  std::unique_lock lock(mu_);
  target_ = std::move(next);
  return {};
}

std::optional<CloudTarget> Proxy::currentTarget() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so no lock is held during a relay that may last for a long time.
  return target_;
}

ProxyRequest Proxy::Rewrite(const lanapi::Request& r, const CloudTarget& t) {
  ProxyRequest out;
  out.Method = r.Method;
  std::string_view rest = r.Path;
  // The target's path already ends in "/v1", so the prefix is removed here: "/v1/orders/7" with
  // target path "/api/v1" becomes "/api/v1/orders/7".
  if (rest.starts_with("/v1")) rest.remove_prefix(3);
  // The browser's own escaping is kept when it spells the same path (an escaped "/" stays one).
  std::string escapedRest = escapePath(rest);
  // For the raw path "/v1/items/a%2Fb" the decoded form equals r.Path, so "%2F" survives; escaping
  // the decoded path would give "a/b", a different resource. A raw path that does not match is
  // ignored.
  if (std::string_view raw = r.RawPath; raw.starts_with("/v1") && PercentDecode(raw, false) == r.Path)
    escapedRest = std::string(raw.substr(3));
  out.URL = t.Scheme + "://" + t.Host + escapePath(t.Path) + escapedRest;
  if (!r.RawQuery.empty()) out.URL += "?" + r.RawQuery;
  for (const auto name : kAllowed)
    for (const auto v : r.Headers.Values(name)) out.Headers.emplace_back(std::string(name), std::string(v));
  // The allow-list lacks this field, so a value sent by the browser is not passed on and the cloud
  // sees this one alone.
  out.Headers.emplace_back("X-Velisto-App", std::string(kAppHeader));
  return out;
}

void Proxy::ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const {
  if (!lanapi::IsPrivateRemote(r))
    return WriteJSONError(w, 403, "HUB_NETWORK_FORBIDDEN",
                          "Ana bilgisayara yalnız yerel ağdan erişilebilir.");
  const auto target = currentTarget();  // one request keeps one target, whatever SetCloudURL does meanwhile
  if (!target) return WriteJSONError(w, 503, "CLOUD_NOT_CONFIGURED", "Bulut adresi ayarlanmamış.");
  std::optional<std::int64_t> length;
  if (const auto cl = lanapi::TrimSpace(r.Headers.Get("Content-Length")); !cl.empty()) {
    std::int64_t n = 0;
    // The transport has accepted the value as the body's length.
    if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc()) length = n;
    // Refuses a declared size before contacting the cloud: 4194304 bytes pass, 4194305 do not. A
    // body without a length is caught by the counter in ReadBody.
    if (length && *length > kProxyBodyLimit)
      return WriteJSONError(w, 413, "PAYLOAD_TOO_LARGE", "İstek çok büyük.");
  }
  ProxyRequest out = Rewrite(r, *target);
  out.Length = length;
  // A chunked body declares no length, so Transfer-Encoding is the only sign that there is one.
  out.HasBody = (length && *length > 0) || r.Headers.Has("Transfer-Encoding");
  out.Stop = w.Gone();
  std::int64_t read = 0;
  bool tooLarge = false;
  // Captures locals by reference, so the reader must not be called after Relay returns.
  out.ReadBody = [&](std::span<char> buf) -> std::optional<std::size_t> {
    // One byte past the limit is enough to know the body is too large.
    const auto room = static_cast<std::size_t>(kProxyBodyLimit + 1 - read);
    // While reading goes on, read is at most the limit, so room is at least 1. With room 0 at
    // exactly 4194304 bytes, the empty read would look like the end of the body and a cut-off
    // upload would pass as whole.
    auto n = w.ReadBody(buf.subspan(0, std::min(buf.size(), room)));
    if (!n) return std::nullopt;
    read += static_cast<std::int64_t>(*n);
    if (read > kProxyBodyLimit) {
      tooLarge = true;
      return std::nullopt;
    }
    return n;
  };
  ToBrowser sink(w);
  const auto failure = rp_->Relay(out, sink);
  if (!failure) return;
  // Tested first, because the refused read also makes the relay fail and would otherwise be
  // reported as an unreachable cloud.
  if (tooLarge && !w.Started()) return WriteJSONError(w, 413, "PAYLOAD_TOO_LARGE", "İstek çok büyük.");
  if (w.Gone().stop_requested()) return;  // the browser went away: nobody to answer
  log_.Warnf("bulut vekili: {} {}: {}", r.Method, r.Path, *failure);
  // Once the status has been sent no error answer can follow it, so the stream is aborted instead.
  if (w.Started()) return w.Abort();
  WriteJSONError(w, 502, "CLOUD_UNREACHABLE", "İnternet bağlantısı yok.");
}

}  // namespace hub::webui
