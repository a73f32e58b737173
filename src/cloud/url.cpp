/*
 * Decides which address the cloud client may be given and whether a host is this computer or on
 * the local network. Hosts are judged by their text alone, without a DNS lookup: the name
 * localhost or a literal IP address in a known range. NormalizeURL checks an address step by step,
 * returns the message of the first failed check, and uses the local-host test to permit plain
 * http.
 */
#include "cloud/url.hpp"

#include "cloud/ascii.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace hub::cloud {

namespace {

constexpr std::string_view kMsgURLMissing = "Bulut adresi (cloudUrl) ayarlanmamış.";
constexpr std::string_view kMsgURLInvalid = "Bulut adresi geçersiz.";
constexpr std::string_view kMsgURLExtras = "Bulut adresi kullanıcı bilgisi, sorgu veya parça içeremez.";
constexpr std::string_view kMsgURLScheme = "Bulut adresi http(s) ile başlamalı.";
constexpr std::string_view kMsgURLVersion = "Bulut adresi /v1 ile bitmeli.";
constexpr std::string_view kMsgURLPlainHTTP =
    "Bulut adresi https olmalı (http yalnız yerel ağ adreslerinde kullanılabilir).";

// The address as 16 bytes; an IPv4 address (also one mapped into IPv6) comes back as its 4 bytes.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  IP ip;
  if (auto a = boost::urls::parse_ipv4_address(host)) {
    auto bytes = a->to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.b.begin());
    ip.v4 = true;
    return ip;
  }
  auto a = boost::urls::parse_ipv6_address(host);
  if (!a) return std::nullopt;
  auto bytes = a->to_bytes();
  std::copy(bytes.begin(), bytes.end(), ip.b.begin());
  if (a->is_v4_mapped()) {
    std::copy(bytes.begin() + 12, bytes.end(), ip.b.begin());
    ip.v4 = true;
  }
  return ip;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.b[i] != 0) return false;
  return ip.b[15] == 1;
}

std::string hostKey(std::string_view host) {
  // One final dot only marks a fully qualified name, so "LOCALHOST." is compared as "localhost".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return detail::AsciiLower(host);
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const std::string h = hostKey(host);
  if (h == "localhost") return true;
  auto ip = parseIP(h);
  return ip && isLoopback(*ip);
}

bool IsLocalHost(std::string_view host) {
  const std::string h = hostKey(host);
  if (h == "localhost") return true;
  auto ip = parseIP(h);
  if (!ip) return false;
  if (isLoopback(*ip)) return true;
  const auto& b = ip->b;
  if (ip->v4) {
    // The mask keeps the top four bits of the second byte: 172.20 gives 16 and passes, 172.32
    // gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  // fd00:: passes because 0xfd & 0xfe is 0xfc. feb0:: passes because 0xb0 & 0xc0 is 0x80, while
  // fec0:: gives 0xc0 and does not.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

base::Result<std::string> NormalizeURL(std::string_view text) {
  text = detail::TrimBlanks(text);
  if (text.empty()) return base::Fail(std::string(kMsgURLMissing));
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
    return base::Fail(std::string(kMsgURLInvalid));
  const boost::urls::url_view& u = *parsed;
  // A bare "?" is refused as a query, while an empty fragment passes and is left out of the
  // rebuilt address.
  if (u.has_userinfo() || u.has_query() || !u.encoded_fragment().empty())
    return base::Fail(std::string(kMsgURLExtras));
  const std::string scheme = detail::AsciiLower(u.scheme());
  if (scheme != "https" && scheme != "http") return base::Fail(std::string(kMsgURLScheme));
  std::string path(u.encoded_path());
  // One slash is dropped: /api/v1/ becomes /api/v1, but /v1// becomes /v1/ and fails the next
  // check.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.ends_with("/v1")) return base::Fail(std::string(kMsgURLVersion));
  if (scheme == "http" && !IsLocalHost(u.encoded_host())) return base::Fail(std::string(kMsgURLPlainHTTP));
  // Only the scheme is lowered; host and port stay as written.
  return scheme + "://" + std::string(u.encoded_host_and_port()) + path;
}

}  // namespace hub::cloud
