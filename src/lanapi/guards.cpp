/*
 * Decides from a request's remote address, path and headers who is calling and whether the call
 * may go on. Addresses pass through ParseIP, which gives a mapped IPv6 address its IPv4 form, so
 * the range tests need no case for it. SplitHostPort parts a host from its port, and text that
 * does not split is used whole. Host names are lower-cased and lose one trailing dot before
 * comparison. Hosted origins are brought to one spelling by NormalizeOrigin, and the allowed sets
 * must hold that same spelling because they are searched by exact match.
 */
#include "lanapi/guards.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstring>

#include "platform/net.hpp"

namespace hub::lanapi {

namespace {

// Folds A to Z by hand, so the result does not depend on the locale and bytes above 127 pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty text does not count as digits, which makes AllowedHost refuse "hub.local:" with its
// empty port.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---- addresses ----

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  IPAddr a;
  std::string addr(text);
  // The colon picks the parser: IPv4 text has none, IPv6 text has at least two.
  if (addr.find(':') == std::string::npos) {
    if (!platform::ParseIPv4(addr, a.Bytes)) return std::nullopt;
    return a;
  }
  // The zone is cut off before parsing: "fe80::1%eth0" leaves "fe80::1" to parse and "eth0" as
  // Zone, while a bare "%" at the end is an error.
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    a.Zone = addr.substr(pct + 1);
    addr.resize(pct);
    if (a.Zone.empty()) return std::nullopt;
  }
  if (!platform::ParseIPv6(addr, a.Bytes)) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.Bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::array<std::uint8_t, 16> v4{};
    std::memcpy(v4.data(), a.Bytes.data() + 12, 4);
    a.Bytes = v4;
    a.Zone.clear();
    return a;
  }
  a.V4 = false;
  return a;
}

std::string IPAddr::String() const {
  std::string out = platform::FormatIP(V4, Bytes);
  if (!Zone.empty()) out += "%" + Zone;
  return out;
}

bool IPAddr::IsLoopback() const {
  if (V4) return Bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Bytes == kOne;
}

bool IPAddr::IsPrivate() const {
  if (IsLoopback()) return true;
  const auto& b = Bytes;
  // The mask 0xf0 keeps the upper half of the second byte, so 172.16 to 172.31 match (31 & 0xf0 is
  // 16) and 172.32 does not.
  if (V4)
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  // Clearing the lowest bit lets both fc and fd match; keeping the top two bits of the second byte
  // covers fe80 to febf.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool IsPrivateAddr(const IPAddr& a) {
  return a.IsPrivate();
}

// Splits at the last colon. "[::1]:80" gives "::1" and "80"; a bare "::1" fails because its host
// part still holds a colon, and "[::1]" fails because no colon follows the bracket. The port is
// not checked and may be empty. Both parts are views into the argument, so its text must outlive
// them.
std::optional<HostPort> SplitHostPort(std::string_view hp) {
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (!hp.empty() && hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // The scans begin behind the host's own brackets (j is 1 and k is 5 for "[::1]:80"), so a
  // further bracket such as the second in "[[::1]:80" fails the split.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return HostPort{host, hp.substr(i + 1)};
}

std::optional<IPAddr> RemoteAddr(const Request& r) {
  std::string_view host = r.RemoteAddr;
  if (auto hp = SplitHostPort(host)) host = hp->Host;
  return ParseIP(host);
}

bool IsPrivateRemote(const Request& r) {
  // A remote address that does not parse counts as not private.
  auto a = RemoteAddr(r);
  return a && a->IsPrivate();
}

bool IsLoopbackRemote(const Request& r) {
  auto a = RemoteAddr(r);
  return a && a->IsLoopback();
}

// ---- host names ----

bool ValidHostName(std::string_view name) {
  if (name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label comes from an empty name, a leading or trailing dot, or two dots in a row.
    // Callers therefore drop the trailing dot of a full name first.
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {

std::string dropTrailingDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

bool AllowedHost(std::string_view host, std::string_view configured) {
  if (host.empty()) return true;
  std::string_view name = host;
  // With a port, the split has already removed any brackets; the other branch handles a bracketed
  // address without a port.
  if (auto hp = SplitHostPort(host)) {
    if (!allDigits(hp->Port)) return false;
    name = hp->Host;
  } else if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string n = dropTrailingDot(lower(name));
  if (n.empty()) return false;
  // Must come before the name check, since the colons of an IPv6 address would fail ValidHostName.
  if (ParseIP(n)) return true;
  if (!ValidHostName(n)) return false;
  if (n == "localhost" || n.ends_with(".localhost") || n.find('.') == std::string::npos) return true;
  // An empty configured name matches nothing. By now n holds no colon, so a configured value with
  // a port cannot match either.
  if (const std::string c = dropTrailingDot(lower(configured)); !c.empty() && c == n) return true;
  // The character before the suffix must be a dot: in "kasa.lan" it is the one at 8 - 3 - 1 = 4,
  // while "kasa.mylan" has a "y" there and is refused.
  for (auto suffix : kLanSuffixes)
    if (n.size() > suffix.size() + 1 && n.ends_with(suffix) && n[n.size() - suffix.size() - 1] == '.')
      return true;
  return false;
}

// ---- origins ----

base::Result<std::string> NormalizeOrigin(std::string_view text) {
  const std::string given(text);
  const auto invalid = [&] { return base::Fail("Köken geçersiz: " + given); };
  const auto wrongForm = [&] { return base::Fail("Köken geçersiz (http(s)://ad[:port] olmalı): " + given); };
  auto parsed = boost::urls::parse_uri_reference(TrimSpace(text));
  if (!parsed) return invalid();
  const auto& u = *parsed;
  const std::string scheme = lower(u.scheme());
  if (scheme != "http" && scheme != "https") return wrongForm();
  if (!u.has_authority() || u.encoded_host_and_port().empty() || u.has_userinfo() || u.has_query() ||
      u.has_fragment())
    return wrongForm();
  if (const auto path = u.encoded_path(); !path.empty() && path != "/") return wrongForm();
  std::string host = lower(u.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return invalid();
  std::string port(u.port());
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  if (!port.empty() && !allDigits(port)) return invalid();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool CheckOrigin(const Request& r, const OriginSet* hosted) {
  const auto origin = r.Headers.Get("Origin");
  if (!r.Headers.Has("Origin")) return true;
  if (hosted != nullptr) {
    auto n = NormalizeOrigin(origin);
    return n && hosted->contains(*n);
  }
  // An Origin of "null" parses as a relative reference without a host, so the empty check below
  // refuses it; that check also stops an empty origin from equalling an empty Host.
  auto parsed = boost::urls::parse_uri_reference(origin);
  if (!parsed) return false;
  const std::string_view hostPort = parsed->encoded_host_and_port();
  return !hostPort.empty() && EqualFold(hostPort, r.Headers.Get("Host"));
}

bool HostedRouteDisabled(std::string_view path) {
  // Removes the 7 bytes of "/hub/v1", then the outer slashes: "/hub/v1/setup/claim/" becomes
  // "setup/claim" and is disabled, while "setups" would not be.
  if (path.starts_with("/hub/v1")) path.remove_prefix(7);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == "setup" || path == "test" || path.starts_with("setup/") || path.starts_with("test/");
}

CorsOutcome Cors(const Request& r, const OriginSet& allowed, Headers& answer) {
  // Set even when no Origin came, so that a cache does not hand an answer made for one origin to
  // another.
  answer.Append("Vary", "Origin");
  if (!r.Headers.Has("Origin")) return CorsOutcome::Proceed;
  const auto origin = r.Headers.Get("Origin");
  auto n = NormalizeOrigin(origin);
  if (!n || !allowed.contains(*n)) return CorsOutcome::Refused;
  // Echoes the Origin as sent and not its normalised form, because the browser compares this field
  // with its own spelling.
  answer.Set("Access-Control-Allow-Origin", std::string(origin));
  // OPTIONS without a requested method is no preflight and goes on to the route table.
  if (r.Method == "OPTIONS" && !r.Headers.Get("Access-Control-Request-Method").empty()) {
    answer.Append("Vary", "Access-Control-Request-Method");
    answer.Append("Vary", "Access-Control-Request-Headers");
    answer.Set("Access-Control-Allow-Methods", "GET, HEAD, POST");
    answer.Set("Access-Control-Allow-Headers",
               "Authorization, X-Velisto-Device, Idempotency-Key, Content-Type");
    answer.Set("Access-Control-Max-Age", "600");
    return CorsOutcome::Preflight;
  }
  answer.Set("Access-Control-Expose-Headers", "Retry-After");
  return CorsOutcome::Proceed;
}

// ---- the client behind the proxy ----

std::optional<IPAddr> ParseHop(std::string_view hop) {
  // The whole text is tried first, since a bare IPv6 address has colons that SplitHostPort would
  // refuse.
  if (auto a = ParseIP(hop)) return a;
  if (auto hp = SplitHostPort(hop))
    if (auto a = ParseIP(hp->Host)) return a;
  if (hop.starts_with('[')) hop.remove_prefix(1);
  if (hop.ends_with(']')) hop.remove_suffix(1);
  return ParseIP(hop);
}

std::optional<IPAddr> ClientAddr(const Request& r, bool hosted) {
  auto peer = RemoteAddr(r);
  // The forwarded header counts only when the peer is a loopback address in hosted mode; otherwise
  // the connection's own address is the answer.
  if (!hosted || !peer || !peer->IsLoopback()) return peer;
  const auto values = r.Headers.Values("X-Forwarded-For");
  if (values.empty()) return peer;
  std::string_view last = values.back();
  if (TrimSpace(last).empty()) return peer;
  // "a, b" leaves " b". A field ending in a comma leaves an empty hop, which gives no address and
  // does not fall back to the peer.
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  return ParseHop(TrimSpace(last));
}

}  // namespace hub::lanapi
