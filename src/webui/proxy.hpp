#pragma once
// The proxy "/v1" to the restaurant's cloud API for the POS screen on the LAN: an allow-list of request
// headers passed on, "X-Velisto-App" added, cookies dropped both ways, bodies streamed in both directions
// under a 4 MiB limit on what the browser sends, and a transfer that ends when the browser goes away.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cloud/roots.hpp"
#include "lanapi/request.hpp"
#include "lanapi/stream.hpp"
#include "logx/logger.hpp"

namespace hub::webui {

// The most a browser may send through the proxy.
inline constexpr std::int64_t kProxyBodyLimit = 4 * 1024 * 1024;

// One request to the cloud as the proxy sends it.
struct ProxyRequest {
  std::string Method;
  std::string URL;  // the whole address, query included
  std::vector<std::pair<std::string, std::string>> Headers;
  bool HasBody = false;
  std::optional<std::int64_t> Length;  // the declared length of the body; none: sent in chunks
  // The next bytes of the body: how many, 0 at its end, none when reading failed.
  std::function<std::optional<std::size_t>(std::span<char>)> ReadBody;
  std::stop_token Stop;  // the browser went away
};

// Where the cloud's answer goes as it arrives; false from either when the browser has gone.
class ProxySink {
 public:
  virtual ~ProxySink() = default;
  virtual bool Head(int status, const lanapi::Headers& fields) = 0;
  virtual bool Body(std::string_view bytes) = 0;
};

class ProxyTransport {
 public:
  virtual ~ProxyTransport() = default;
  // Relays one exchange; the failure's text when it broke (nothing reached, or the answer cut off).
  virtual std::optional<std::string> Relay(const ProxyRequest& request, ProxySink& sink) = 0;
};

// libcurl over OpenSSL (Schannel on Windows): proxies of the environment, 10 s to connect and 10 s for
// TLS 1.2 or newer trusting roots (the system's and the carried ones when empty), HTTP/2 when offered, 16
// idle connections (8 per host) kept 90 s, 1 s for a "100 Continue", and no overall time limit.
std::shared_ptr<ProxyTransport> NewProxyTransport(std::optional<cloud::RootPool> roots);

// A cloud address: http(s), a host, no user, query or fragment, the path ending in "/v1".
struct CloudTarget {
  std::string Scheme, Host;  // Host with its port, as written
  std::string Path;          // ends in "/v1", no trailing slash
  std::string String() const { return Scheme + "://" + Host + Path; }
};
[[nodiscard]] base::Result<CloudTarget> ParseCloudURL(std::string_view address);

class Proxy {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<Proxy>> New(std::string_view cloudURL,
                                                                std::shared_ptr<ProxyTransport> transport,
                                                                std::optional<cloud::RootPool> roots,
                                                                logx::Logger log);

  // A blank address clears the target; an invalid one leaves it and fails.
  [[nodiscard]] base::Result<void> SetCloudURL(std::string_view address);
  std::optional<CloudTarget> currentTarget() const;
  void ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const;

  // The outgoing request for an incoming one and a target (the body reader and stop are the caller's).
  static ProxyRequest Rewrite(const lanapi::Request& r, const CloudTarget& target);

 private:
  Proxy(std::shared_ptr<ProxyTransport> t, logx::Logger log) : rp_(std::move(t)), log_(std::move(log)) {}

  mutable std::shared_mutex mu_;  // guards target_; a leaf lock
  std::optional<CloudTarget> target_;
  std::shared_ptr<ProxyTransport> rp_;
  logx::Logger log_;
};

}  // namespace hub::webui
