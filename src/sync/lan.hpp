#pragma once
// Where terminals can reach the hub: its private IPv4 addresses on interfaces that are up, and its host name
// when it is NetBIOS-shaped. The interface scan sits behind InterfaceSource, so tests hand in their own list.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/identity.hpp"

namespace hub::sync {

inline constexpr uint32_t kIfUp = 1;
inline constexpr uint32_t kIfLoopback = 2;

// One address of an interface.
struct InterfaceAddr {
  bool IP = true;              // false: an address of another kind (a link-layer one), never reported
  std::vector<uint8_t> Bytes;  // 4 bytes (IPv4) or 16 (IPv6)
};

// One network interface as the scan sees it.
struct InterfaceAddrs {
  uint32_t Flags = 0;  // kIfUp, kIfLoopback
  std::vector<InterfaceAddr> Addrs;
};

// The machine's interfaces in the order the system lists them; a failure when the list cannot be read.
using InterfaceSource = std::function<base::Result<std::vector<InterfaceAddrs>>()>;
base::Result<std::vector<InterfaceAddrs>> SystemInterfaces();

// At most this many addresses are reported.
inline constexpr std::size_t kMaxLanAddresses = 8;

// The selection: up, not loopback, IPv4 (also IPv4-mapped IPv6), private (10/8, 172.16/12, 192.168/16),
// each dotted text once, the first eight.
std::vector<domain::LanAddress> LanAddressesFrom(const std::vector<InterfaceAddrs>& interfaces, int64_t port);
// The selection on the source's list; empty when it cannot be read.
std::vector<domain::LanAddress> LanAddresses(int64_t port, const InterfaceSource& source = SystemInterfaces);

// The name unchanged when it is 1 to 15 ASCII letters, digits or hyphens; none otherwise.
std::optional<std::string> NetBIOSName(std::string_view name);
// The computer's host name when it is NetBIOS-shaped.
std::optional<std::string> HostName();

}  // namespace hub::sync
