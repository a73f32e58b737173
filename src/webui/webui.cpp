/*
 * Builds the web handler from its options and routes each request by path prefix to the cloud
 * proxy, the setup page, a JSON 404 or the static files. Creation makes the proxy first and stops
 * there if that fails, then fills the setup page's data with defaults for empty callbacks. The
 * default address list passes from the system's interfaces, as text, through the RFC 1918 filter.
 */
#include "webui/webui.hpp"

#include <algorithm>
#include <array>

#include "lanapi/guards.hpp"
#include "platform/net.hpp"
#include "webui/static.hpp"

namespace hub::webui {

namespace {

bool rfc1918(const lanapi::IPAddr& a) {
  const auto& b = a.Bytes;
  // The mask keeps the second byte's top four bits, so 172.16 to 172.31 match: 31 & 0xF0 is 16,
  // but 32 & 0xF0 is 32.
  return a.V4 && (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168));
}

}  // namespace

base::Result<std::unique_ptr<Handler>> Handler::New(HandlerOptions o) {
  auto proxy = TRY(Proxy::New(o.CloudURL, std::move(o.Transport), std::move(o.RootCAs), o.Log));
  webui::Kurulum k;
  k.Port = o.Port;
  k.BoundPort = std::make_shared<std::atomic<int>>(0);
  k.Version = o.Version;
  k.HostName = o.HostName ? std::move(o.HostName) : DefaultHostName;
  k.LANAddresses = o.LANAddresses ? std::move(o.LANAddresses) : DefaultLANAddresses;
  k.NetworkProfile = o.NetworkProfile ? std::move(o.NetworkProfile) : [] { return std::string("UNKNOWN"); };
  return std::unique_ptr<Handler>(
      new Handler(webui::Static(std::move(o.Dir)), std::move(proxy), std::move(k)));
}

void Handler::ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const {
  if (PathUnder(r.Path, "/v1")) return proxy_->ServeHTTP(r, w);
  if (PathUnder(r.Path, "/kurulum")) return kurulum_.ServeHTTP(r, w);
  // Must come before the static files, whose index fallback could otherwise answer an unknown
  // "/hub" path.
  if (PathUnder(r.Path, "/hub")) return WriteJSONError(w, 404, "NOT_FOUND", "Bulunamadı.");
  static_.ServeHTTP(r, w);
}

bool IsNetBIOSSafe(std::string_view name) {
  // The empty name needs its own check, since all_of is true for an empty range.
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string DefaultHostName() {
  std::string name = platform::HostName();
  return IsNetBIOSSafe(name) ? name : "";
}

std::vector<std::string> PrivateIPv4(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    if (!a.Up || a.Loopback) continue;
    auto ip = lanapi::ParseIP(a.Address);  // an IPv4 address mapped into IPv6 comes back as IPv4
    if (!ip || !rfc1918(*ip)) continue;
    out.push_back(ip->String());
  }
  // unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> DefaultLANAddresses() {
  auto list = platform::InterfaceAddresses();
  if (!list) return {};
  std::vector<InterfaceAddress> all;
  for (const platform::NetAddress& a : *list) {
    if (a.Family == 0) continue;
    all.push_back({a.Up, a.Loopback, platform::FormatIP(a.Family == 4, a.Bytes)});
  }
  return PrivateIPv4(all);
}

}  // namespace hub::webui
