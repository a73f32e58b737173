/*
 * Answers the network questions with POSIX calls and keeps no state between them.
 * InterfaceAddresses walks the list from getifaddrs and copies each entry's name, flags and raw
 * address into a NetAddress. Those bytes stand in the order FormatIP reads, so an entry of Family
 * 4 can be printed with v4 true.
 */
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hub::platform {

bool ParseIPv4(const std::string& text, std::array<std::uint8_t, 16>& bytes) {
  return ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1;
}

bool ParseIPv6(const std::string& text, std::array<std::uint8_t, 16>& bytes) {
  return ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

std::string FormatIP(bool v4, const std::array<std::uint8_t, 16>& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

SysResult<std::vector<NetAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::vector<NetAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    NetAddress a;
    a.Interface = it->ifa_name != nullptr ? it->ifa_name : "";
    a.Up = (it->ifa_flags & IFF_UP) != 0;
    a.Loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may have no address or one of another family, such as a link-layer address; it is
    // still listed, with Family 0 and zero bytes.
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
      a.Family = 4;
      std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6) {
      a.Family = 6;
      std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::string HostName() {
  char buf[256] = {};
  // The last byte is kept out of the call, so the text ends in a zero even when a long name is
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

void CorkTCP(std::intptr_t socket, bool on) {
#ifdef TCP_CORK
  const int v = on ? 1 : 0;
  // A failure leaves the writes going out as they come, which is only slower.
  (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#else
  (void)socket;
  (void)on;
#endif
}

}  // namespace hub::platform
