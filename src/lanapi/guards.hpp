#pragma once
// The network, host-name and hosted-mode guards: whether a peer and a Host header belong to the restaurant's
// own network, which browser origins a hosted hub accepts, which client stands behind the reverse proxy, and
// which paths a hosted hub serves at all. Every guard is a pure function of the request and fixed settings,
// so they run on every request at once without locks.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lanapi/request.hpp"

namespace hub::lanapi {

// An IP address of either version. An IPv6 address that maps an IPv4 address is held as that IPv4 address.
struct IPAddr {
  bool V4 = true;
  std::array<std::uint8_t, 16> Bytes{};  // the first 4 for IPv4
  std::string Zone;                      // an IPv6 zone, without the "%"

  // Dotted decimal, or the shortest IPv6 form with "%zone" when there is one.
  std::string String() const;
  bool IsLoopback() const;  // 127.0.0.0/8, ::1
  bool IsPrivate() const;   // loopback, RFC 1918, fc00::/7, 169.254.0.0/16, fe80::/10
  bool operator==(const IPAddr&) const = default;
};

// The address of a text (an IPv6 zone allowed), unmapped; none when it is not an address.
std::optional<IPAddr> ParseIP(std::string_view text);
// "host:port" split as a URL authority is: a bracketed IPv6 host, exactly one colon otherwise.
struct HostPort {
  std::string_view Host;
  std::string_view Port;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);

bool IsPrivateAddr(const IPAddr& a);
// The peer of the connection: the host part of the remote address (the whole text when it has no port).
std::optional<IPAddr> RemoteAddr(const Request& r);
bool IsPrivateRemote(const Request& r);
bool IsLoopbackRemote(const Request& r);

// The LAN name suffixes, in their order.
inline constexpr std::array<std::string_view, 8> kLanSuffixes = {
    "local", "lan", "home", "home.arpa", "internal", "intranet", "localdomain", "corp"};

// Whether the Host header names this hub: empty, an IP literal, localhost, a single label, the configured
// host name or a name under a LAN suffix.
bool AllowedHost(std::string_view host, std::string_view configured);
// Whether a lower-case name has the form of a host name.
bool ValidHostName(std::string_view name);
// The origin as "scheme://host[:port]", lower-cased, without a default port; errors are Turkish texts for
// whoever configures hosted mode.
base::Result<std::string> NormalizeOrigin(std::string_view text);
using OriginSet = std::set<std::string, std::less<>>;
// The WebSocket origin check. LAN mode (hosted == nullptr): the Origin's host and port equal the Host
// header; hosted mode: the normalised Origin is allowed. A request without Origin passes.
bool CheckOrigin(const Request& r, const OriginSet* hosted);
// True for paths a hosted hub never serves: "setup" and "test" and everything below them.
bool HostedRouteDisabled(std::string_view path);

// What the hosted CORS check decided.
enum class CorsOutcome : std::uint8_t {
  Proceed,    // go on to the route table (CORS answer fields already set)
  Refused,    // 403 "HUB_ORIGIN_NOT_ALLOWED"
  Preflight,  // answered 204 with the CORS fields
};
// Sets the CORS fields of the answer for a hosted hub and says how the pipeline goes on; it writes no status.
CorsOutcome Cors(const Request& r, const OriginSet& allowed, Headers& answer);

// The client behind a request, for rate limiting. In hosted mode, behind the proxy on a loopback address,
// it is the hop that the proxy appended to X-Forwarded-For (the rightmost of the last field: every hop to
// its left was written by the client itself); a hop that does not parse gives no address.
std::optional<IPAddr> ClientAddr(const Request& r, bool hosted);
// One X-Forwarded-For hop: an address, an address with a port, or a bracketed address.
std::optional<IPAddr> ParseHop(std::string_view hop);

}  // namespace hub::lanapi
