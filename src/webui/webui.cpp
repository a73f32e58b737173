#include "webui/webui.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "lanapi/guards.hpp"
#include "webui/static.hpp"

namespace hub::webui {

namespace {

bool rfc1918(const lanapi::IPAddr& a) {
  const auto& b = a.Bytes;
  return a.V4 && (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168));
}

}  // namespace

base::Result<std::unique_ptr<Handler>> Handler::New(HandlerOptions o) {
  auto proxy = TRY(Proxy::New(o.CloudURL, std::move(o.Transport), std::move(o.RootCAs), o.Log));
  webui::Kurulum k;
  k.Port = o.Port;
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
  if (PathUnder(r.Path, "/hub")) return WriteJSONError(w, 404, "NOT_FOUND", "Bulunamadı.");
  static_.ServeHTTP(r, w);
}

bool IsNetBIOSSafe(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string DefaultHostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  std::string name(buf.data());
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
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> DefaultLANAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> all;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    std::array<char, 64> text{};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text.data(), text.size());
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text.data(),
                  text.size());
    } else {
      continue;
    }
    all.push_back({(i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, text.data()});
  }
  ::freeifaddrs(list);
  return PrivateIPv4(all);
}

}  // namespace hub::webui
