#pragma once
// The HTTP layer under the cloud client: one request in, one whole answer out. The client's own transport
// is libcurl over OpenSSL or Schannel (NewCurlTransport); a host may hand in another one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/roots.hpp"
#include "domain/context.hpp"

namespace hub::cloud {

struct HTTPRequest {
  std::string Method;                                        // "GET", "POST"
  std::string URL;                                           // the whole address, query included
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, one value each
  std::optional<std::string> Body;
  std::chrono::milliseconds Timeout{0};  // the whole exchange, connecting to the last byte of the answer
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;  // at most the limit given plus one byte: one byte more tells a body beyond the limit
};

// Why no answer came back. Its text never holds the query of the address.
struct TransportFailure {
  enum class Stage { Send, Read };
  Stage At = Stage::Send;  // Send: no answer at all (connect, TLS, time-out, cancelled); Read: the body broke
  std::string Text;
};

using TransportResult = std::expected<HTTPResponse, TransportFailure>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the answer, ending early when ctx is done. Reading stops after bodyLimit + 1
  // bytes. Safe to call from any thread at the same time.
  virtual TransportResult RoundTrip(const domain::Context& ctx, const HTTPRequest& request,
                                    std::size_t bodyLimit) = 0;
  // Closes the idle connections.
  virtual void CloseIdle() = 0;
};

// The settings of the client's own transport; zero values take the defaults.
struct CurlTransportOptions {
  std::optional<RootPool> Roots;                  // MakeRootPool({}) when empty
  std::chrono::milliseconds ConnectTimeout{0};    // 10 s for the TCP connection
  std::chrono::milliseconds HandshakeTimeout{0};  // 20 s more for TLS
  std::chrono::seconds KeepAlive{0};              // 30 s
  std::chrono::seconds IdleLife{0};               // 90 s
  std::size_t MaxIdle = 0;                        // 8
};

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options);

// The proxy for a request to this address as the environment sets it (HTTPS_PROXY or https_proxy for https,
// HTTP_PROXY or http_proxy for http, the upper-case name first; NO_PROXY or no_proxy lists exceptions); empty
// for a direct connection. Loopback hosts are never proxied. getenv is the environment's lookup.
std::string ProxyFor(std::string_view url, const std::function<const char*(const char*)>& getenv);

}  // namespace hub::cloud
