#include "sync/lan.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>

#include "files/files.hpp"

namespace hub::sync {

namespace {

// The IPv4 form of an address: its 4 bytes, also of ::ffff:a.b.c.d; none for any other IPv6 address.
std::optional<std::array<uint8_t, 4>> ipv4Of(const InterfaceAddr& a) {
  if (!a.IP) return std::nullopt;
  if (a.Bytes.size() == 4) return std::array<uint8_t, 4>{a.Bytes[0], a.Bytes[1], a.Bytes[2], a.Bytes[3]};
  if (a.Bytes.size() != 16) return std::nullopt;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped.begin(), kMapped.end(), a.Bytes.begin())) return std::nullopt;
  return std::array<uint8_t, 4>{a.Bytes[12], a.Bytes[13], a.Bytes[14], a.Bytes[15]};
}

bool isPrivate(const std::array<uint8_t, 4>& b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

base::Result<std::vector<InterfaceAddrs>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(files::PathError("getifaddrs", "", errno));
  // getifaddrs gives one entry per address; the interfaces keep the order of their first entry.
  std::vector<InterfaceAddrs> out;
  std::map<std::string, std::size_t> index;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto [pos, fresh] = index.try_emplace(it->ifa_name, out.size());
    if (fresh) {
      InterfaceAddrs i;
      if (it->ifa_flags & IFF_UP) i.Flags |= kIfUp;
      if (it->ifa_flags & IFF_LOOPBACK) i.Flags |= kIfLoopback;
      out.push_back(std::move(i));
    }
    InterfaceAddrs& i = out[pos->second];
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.Bytes.assign(p, p + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.Bytes.assign(p, p + 16);
    } else {
      a.IP = false;
    }
    i.Addrs.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<domain::LanAddress> LanAddressesFrom(const std::vector<InterfaceAddrs>& interfaces,
                                                 int64_t port) {
  std::vector<domain::LanAddress> out;
  for (const InterfaceAddrs& i : interfaces) {
    if (!(i.Flags & kIfUp) || (i.Flags & kIfLoopback)) continue;
    for (const InterfaceAddr& a : i.Addrs) {
      const auto v4 = ipv4Of(a);
      if (!v4 || !isPrivate(*v4)) continue;
      std::string ip = fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
      if (std::any_of(out.begin(), out.end(), [&](const domain::LanAddress& l) { return l.IP == ip; }))
        continue;
      out.push_back(domain::LanAddress{std::move(ip), port});
      if (out.size() == kMaxLanAddresses) return out;
    }
  }
  return out;
}

std::vector<domain::LanAddress> LanAddresses(int64_t port, const InterfaceSource& source) {
  auto interfaces = source();
  if (!interfaces) return {};
  return LanAddressesFrom(*interfaces, port);
}

std::optional<std::string> NetBIOSName(std::string_view name) {
  static const std::regex kPattern("^[A-Za-z0-9-]{1,15}$");
  if (!std::regex_match(name.begin(), name.end(), kPattern)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> HostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  return NetBIOSName(buf.data());
}

}  // namespace hub::sync
