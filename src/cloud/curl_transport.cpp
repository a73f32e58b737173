// The cloud client's own transport: libcurl (over OpenSSL; over Schannel on Windows), its connections kept
// in lanes (curl_lanes.hpp). DNS answers and TLS sessions are shared by all lanes under locks.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "cloud/ascii.hpp"
#include "cloud/curl_lanes.hpp"
#include "cloud/transport.hpp"
#include "cloud/url.hpp"

namespace hub::cloud {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 20s;
constexpr auto kKeepAlive = 30s;
constexpr auto kIdleLife = 90s;
// Four idle lanes of at most two cached connections each: 8 idle connections in all, and as one lane runs
// one call at a time, about 4 to one host.
constexpr std::size_t kMaxIdleLanes = 4;
constexpr long kLaneConnections = 2;

// "Post", "Get": the method as the HTTP layer's messages name it.
std::string methodWord(std::string_view method) {
  if (method.empty()) return "";
  return method.front() + detail::AsciiLower(method.substr(1));
}

std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

// Removes every copy of the address's query from a message of libcurl.
std::string redact(std::string text, std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return text;
  const std::string_view query = url.substr(q);
  for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at))
    text.erase(at, query.size());
  return text;
}

// What one call collects while libcurl runs.
struct Collect {
  std::string body;
  std::size_t cap = 0;  // the limit plus one byte
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  const size_t len = size * n;
  const size_t room = c->cap - std::min(c->cap, c->body.size());
  c->body.append(data, std::min(len, room));
  return len <= room ? len : 0;  // 0 ends the transfer: enough is read to know the body is too large
}

CurlTransportOptions withDefaults(CurlTransportOptions o) {
  if (!o.Roots) o.Roots = MakeRootPool({});
  if (o.ConnectTimeout <= 0ms) o.ConnectTimeout = kConnectTimeout;
  if (o.HandshakeTimeout <= 0ms) o.HandshakeTimeout = kHandshakeTimeout;
  if (o.KeepAlive <= 0s) o.KeepAlive = kKeepAlive;
  if (o.IdleLife <= 0s) o.IdleLife = kIdleLife;
  if (o.MaxIdle == 0) o.MaxIdle = kMaxIdleLanes;
  return o;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions o)
      : o_(withDefaults(std::move(o))), lanes_(o_.MaxIdle, kLaneConnections, o_.IdleLife) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlTransport() override {
    lanes_.CloseIdle();  // the lanes use the share: they end before it
    curl_share_cleanup(share_);
  }

  TransportResult RoundTrip(const domain::Context& ctx, const HTTPRequest& req,
                            std::size_t bodyLimit) override {
    CurlLanes::Lane lane = lanes_.Take();
    if (lane.easy == nullptr)
      return std::unexpected(TransportFailure{TransportFailure::Stage::Send, "curl: no handle"});
    Collect got;
    got.cap = bodyLimit + 1;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    headers = curl_slist_append(headers, "Expect:");  // never wait for a "100 Continue"

    CURL* e = lane.easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (req.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      const std::string& body = req.Body ? *req.Body : empty_;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    // The whole exchange is bounded by the call's time-out, the connection (TCP and TLS together, as libcurl
    // counts them) by the connect and handshake time-outs.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, req.Timeout.count())));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((o_.ConnectTimeout + o_.HandshakeTimeout).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o_.KeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o_.KeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o_.IdleLife.count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    TrustOnly(e, *o_.Roots);
    // The proxy is decided here, not by libcurl's own reading of the environment: "" means none.
    const std::string proxy = ProxyFor(req.URL, [](const char* name) { return std::getenv(name); });
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

    const CurlLanes::Outcome out = CurlLanes::Run(ctx.Stop, lane);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    lanes_.GiveBack(lane);

    const bool tooLarge = got.body.size() > bodyLimit;
    if (out.code == CURLE_OK || (out.code == CURLE_WRITE_ERROR && tooLarge)) {
      return HTTPResponse{static_cast<int>(status), std::move(got.body)};
    }
    std::string cause = out.cancelled       ? std::string("request cancelled")
                        : errbuf[0] != '\0' ? std::string(errbuf.data())
                                            : std::string(curl_easy_strerror(out.code));
    TransportFailure f;
    f.At = status > 0 ? TransportFailure::Stage::Read : TransportFailure::Stage::Send;
    f.Text =
        methodWord(req.Method) + " \"" + withoutQuery(req.URL) + "\": " + redact(std::move(cause), req.URL);
    return std::unexpected(std::move(f));
  }

  void CloseIdle() override { lanes_.CloseIdle(); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CurlTransportOptions o_;
  const std::string empty_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data; leaf locks
  CurlLanes lanes_;
};

// ---- the proxy of the environment ----

// Host and port of an absolute address; the port is the scheme's when none is written.
struct HostPort {
  std::string scheme, host, port;
};

HostPort splitAddress(std::string_view url) {
  HostPort hp;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return hp;
  hp.scheme = detail::AsciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      port = rest.substr(close + 2);
  } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  hp.host = detail::AsciiLower(host);
  if (!hp.host.empty() && hp.host.back() == '.') hp.host.pop_back();
  hp.port = port.empty() ? (hp.scheme == "https" ? "443" : "80") : std::string(port);
  return hp;
}

// One entry of NO_PROXY: "*", a host name (a leading "." or "*." matches only names below it; otherwise the
// name and the names below it), or an IP address; each with an optional ":port".
bool excluded(std::string_view entry, const HostPort& hp) {
  std::string e = detail::AsciiLower(detail::TrimBlanks(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  std::string port;
  if (e.front() == '[') {
    const auto close = e.find(']');
    if (close != std::string::npos && close + 1 < e.size() && e[close + 1] == ':') port = e.substr(close + 2);
    if (close != std::string::npos) e = e.substr(0, close + 1);
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    const auto c = e.find(':');
    port = e.substr(c + 1);
    e = e.substr(0, c);
  }
  if (!port.empty() && port != hp.port) return false;
  if (e.starts_with("*.")) e.erase(0, 1);
  const std::string& h = hp.host;
  auto unbracket = [](std::string s) {
    return s.size() >= 2 && s.front() == '[' && s.back() == ']' ? s.substr(1, s.size() - 2) : s;
  };
  if (unbracket(e) == unbracket(h)) return e.front() != '.';
  if (e.front() == '.') return h.ends_with(e);
  return h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.';
}

}  // namespace

std::string ProxyFor(std::string_view url, const std::function<const char*(const char*)>& getenv) {
  const HostPort hp = splitAddress(url);
  if (hp.host.empty() || IsLoopbackHost(hp.host)) return "";
  auto env = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      if (const char* v = getenv(name); v != nullptr && *v != '\0') return v;
    }
    return "";
  };
  std::string proxy =
      hp.scheme == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  const std::string noProxy = env("NO_PROXY", "no_proxy");
  for (std::size_t start = 0; start <= noProxy.size();) {
    const auto comma = std::min(noProxy.find(',', start), noProxy.size());
    if (excluded(std::string_view(noProxy).substr(start, comma - start), hp)) return "";
    start = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace hub::cloud
