// The cloud proxy's own transport: libcurl (over OpenSSL; over Schannel on Windows), streaming both ways,
// its connections kept in lanes (cloud/curl_lanes.hpp). Each relay runs its lane's loop on the request's
// thread, so the browser's departure wakes it at once; the body is pulled from the browser as libcurl sends
// it and each piece of the answer is written to the browser before libcurl reads on.

#include <array>
#include <cstdlib>
#include <vector>

#include "cloud/curl_lanes.hpp"
#include "cloud/transport.hpp"
#include "webui/proxy.hpp"

namespace hub::webui {

namespace {

using namespace std::chrono_literals;

// libcurl reads these options through varargs as long, so the constants must keep that type.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kHandshakeTimeoutMs = 10'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleLifeSeconds = 90;
constexpr std::size_t kIdleLanes = 8;  // two connections each: 16 idle in all, about 8 to one host
constexpr long kLaneConnections = 2;

// One relay's state while libcurl runs.
struct Relay {
  // Both pointers are borrowed from the call that runs the transfer, and the callbacks use them
  // only while that call is on the stack.
  const ProxyRequest* req = nullptr;
  ProxySink* sink = nullptr;
  lanapi::Headers fields;
  long status = 0;
  bool headSent = false;
  bool sinkGone = false;
  bool bodyFailed = false;

  // Sends status and fields once: on the first body piece, or at the end of an answer without a
  // body. The flag is set before the call, so a sink that refuses the head is not asked again.
  bool sendHead() {
    if (headSent) return true;
    headSent = true;
    if (!sink->Head(static_cast<int>(status), fields)) sinkGone = true;
    return !sinkGone;
  }
};

// libcurl hands over one whole header line at a time, without a terminating NUL. Returning
// anything but len would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Relay*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new answer begins: an interim one's fields are dropped
    r->fields = {};
    const auto sp = line.find(' ');
    // Takes three characters after the first space, so "HTTP/1.1 200 OK" and "HTTP/2 200" both
    // give 200.
    r->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  // The blank line ending a head triggers nothing, because a final answer may still follow an
  // interim one.
  if (line.empty()) return len;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    r->fields.Add(std::string(line.substr(0, colon)), std::string(lanapi::TrimSpace(line.substr(colon + 1))));
  return len;
}

// By the first body piece the final head is complete, so it can go out here. Returning 0 for a
// non-empty piece stops the transfer, and sinkGone tells Relay why.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Relay*>(user);
  const size_t len = size * n;
  if (!r->sendHead()) return 0;
  if (!r->sink->Body(std::string_view(data, len))) {
    r->sinkGone = true;
    return 0;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* r = static_cast<Relay*>(user);
  auto got = r->req->ReadBody(std::span<char>(buf, size * n));
  // To libcurl a count of 0 means the body has ended, so a failed read needs the abort code or a
  // truncated body would pass for a whole one.
  if (!got) {
    r->bodyFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

class CurlRelay final : public ProxyTransport {
 public:
  explicit CurlRelay(cloud::RootPool roots)
      : roots_(std::move(roots)),
        lanes_(kIdleLanes, kLaneConnections, std::chrono::seconds(kIdleLifeSeconds)) {}

  // Returns nothing on success, else a short reason. Error statuses and redirects count as success
  // and go to the browser as they are, since libcurl follows no redirect unless told to.
  std::optional<std::string> Relay(const ProxyRequest& req, ProxySink& sink) override {
    cloud::CurlLanes::Lane lane = lanes_.Take();
    if (lane.easy == nullptr) return "curl: no handle";
    // The struct keyword is needed: inside this class the plain name Relay means the method.
    struct Relay st;
    st.req = &req;
    st.sink = &sink;
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = nullptr;
    bool accept = false;
    for (const auto& [k, v] : req.Headers) {
      headers = curl_slist_append(headers, (k + ": " + v).c_str());
      accept = accept || lanapi::EqualFold(k, "Accept");
    }
    if (!accept) headers = curl_slist_append(headers, "Accept:");  // libcurl's own "*/*" is not the browser's

    CURL* e = lane.easy;
    // Drops the options of the lane's previous request but keeps its live connections. Every
    // option below, the trust roots included, must therefore be set again for each request.
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path goes as the browser wrote it
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (req.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req.HasBody) {
      // POST switches on the sending of a body; for PUT and others the custom request then
      // replaces just the method word.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &st);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.Length ? *req.Length : -1));
    } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      // An explicit body of zero length makes libcurl announce Content-Length 0, which a custom
      // method name alone would not.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    } else if (req.Method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
    // Without this a forward proxy's answer to CONNECT would reach onHeader as if the cloud had
    // sent it.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl has one limit for connecting and the TLS handshake, so the two are added to 20,000
    // ms. No limit is set on the whole transfer, so long answers can keep streaming.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs + kHandshakeTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleLifeSeconds);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    cloud::TrustOnly(e, roots_);
    const std::string proxy = cloud::ProxyFor(req.URL, [](const char* name) { return std::getenv(name); });
    // Setting this option, even to an empty string, keeps libcurl from looking up proxy variables
    // in the environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

    const CURLcode code = cloud::CurlLanes::Run(req.Stop, lane).code;
    curl_slist_free_all(headers);
    // The handle can outlive this call in its lane, while errbuf is on this stack.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_OK) {
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &st.status);
      lanes_.GiveBack(lane);
      // Covers answers for which onWrite never ran, such as those to HEAD or with status 204.
      if (!st.sendHead()) return "client gone";
      return std::nullopt;
    }
    cloud::CurlLanes::Destroy(lane);  // a broken transfer's connection is not kept
    // The flags come first because a callback's abort reaches here as a general libcurl error that
    // hides the real cause.
    if (st.sinkGone) return "client gone";
    if (st.bodyFailed) return "request body could not be read";
    if (req.Stop.stop_requested()) return "request cancelled";
    return errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  }

 private:
  cloud::RootPool roots_;
  cloud::CurlLanes lanes_;
};

}  // namespace

std::shared_ptr<ProxyTransport> NewProxyTransport(std::optional<cloud::RootPool> roots) {
  return std::make_shared<CurlRelay>(roots ? std::move(*roots) : cloud::MakeRootPool({}));
}

}  // namespace hub::webui
