#pragma once
// What the hub asks of the system's network: the strict text forms of IP addresses ("192.0.2.1",
// "2001:db8::1", as inet_pton and inet_ntop read and write them on every system), the computer's name and
// the addresses of its interfaces.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fileio.hpp"

namespace hub::platform {

// The 4 bytes of an IPv4 address in dotted-decimal form; false for anything else.
bool ParseIPv4(const std::string& text, std::array<std::uint8_t, 16>& bytes);
// The 16 bytes of an IPv6 address (no zone); false for anything else.
bool ParseIPv6(const std::string& text, std::array<std::uint8_t, 16>& bytes);
// The text of the address: the first 4 bytes when v4.
std::string FormatIP(bool v4, const std::array<std::uint8_t, 16>& bytes);

// One address of a network interface, or the interface alone (Family 0) when it has no IP address.
struct NetAddress {
  std::string Interface;  // the system's name of the interface
  bool Up = false;
  bool Loopback = false;
  int Family = 0;                        // 4 or 6; 0: not an IP address
  std::array<std::uint8_t, 16> Bytes{};  // the first 4 for IPv4
};

// Every address of every interface, each interface's addresses together, in the system's order (getifaddrs
// on POSIX, GetAdaptersAddresses on Windows).
SysResult<std::vector<NetAddress>> InterfaceAddresses();

// The computer's host name; empty when the system gives none.
std::string HostName();

// While on, a connected TCP socket holds back what is written to it and sends it when turned off, in as few
// segments as it fits (TCP_CORK); where the system has no such option, writes go out as they come.
void CorkTCP(std::intptr_t socket, bool on);

}  // namespace hub::platform
