#pragma once
// The configured cloud address, checked and written in one form: an absolute http(s) address whose path ends
// in "/v1", without user information, query or fragment; plain http only for hosts on this computer or the
// local network.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hub::cloud {

// The address trimmed, with a lower-cased scheme and one trailing "/" dropped; a plain failure with a Turkish
// message when it breaks a rule.
[[nodiscard]] base::Result<std::string> NormalizeURL(std::string_view text);

// "localhost" (one trailing dot and letter case aside), or an IP address (IPv6 in square brackets allowed)
// that is loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16, fe80::/10).
bool IsLocalHost(std::string_view host);

// Loopback only: "localhost" or a loopback address. Such hosts are never reached through a proxy.
bool IsLoopbackHost(std::string_view host);

}  // namespace hub::cloud
