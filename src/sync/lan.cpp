/*
 * Turns the system's flat list of network addresses into the few that a terminal on the local
 * network can use. SystemInterfaces groups the entries by interface and translates their flags,
 * and LanAddressesFrom filters those groups into dotted texts paired with the port. LanAddresses
 * joins the two through a replaceable source and turns a failed scan into an empty list. The host
 * name takes a separate path through one pattern check. No scan result is kept, so a changed
 * network shows at the next call.
 */
#include "sync/lan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>

#include "files/files.hpp"
#include "platform/net.hpp"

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
  // The mask keeps the upper four bits of the second byte: 172.31 gives 16 and is private, 172.32
  // gives 32 and is not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

base::Result<std::vector<InterfaceAddrs>> SystemInterfaces() {
  auto list = platform::InterfaceAddresses();
  if (!list) return base::Fail(files::PathError("getifaddrs", "", list.error()));
  // One entry per address; the interfaces keep the order of their first entry.
  std::vector<InterfaceAddrs> out;
  std::map<std::string, std::size_t> index;
  for (const platform::NetAddress& e : *list) {
    // out.size() is the position a new interface is about to take; for a known name try_emplace
    // keeps the old position. The flags therefore come from an interface's first entry.
    auto [pos, fresh] = index.try_emplace(e.Interface, out.size());
    if (fresh) {
      InterfaceAddrs i;
      if (e.Up) i.Flags |= kIfUp;
      if (e.Loopback) i.Flags |= kIfLoopback;
      out.push_back(std::move(i));
    }
    // Taken after the push_back above, which may move the elements of out.
    InterfaceAddrs& i = out[pos->second];
    InterfaceAddr a;
    if (e.Family == 4) {
      a.Bytes.assign(e.Bytes.begin(), e.Bytes.begin() + 4);
    } else if (e.Family == 6) {
      a.Bytes.assign(e.Bytes.begin(), e.Bytes.end());
    } else {
      a.IP = false;
    }
    i.Addrs.push_back(std::move(a));
  }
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
      // Comparing the text also drops an IPv4 address that appears again in its IPv4-mapped form.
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
  // Static, so the pattern is compiled once and not at each call.
  static const std::regex kPattern("^[A-Za-z0-9-]{1,15}$");
  if (!std::regex_match(name.begin(), name.end(), kPattern)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> HostName() {
  const std::string name = platform::HostName();
  if (name.empty()) return std::nullopt;
  return NetBIOSName(name);
}

}  // namespace hub::sync
