/*
 * Answers the same network questions through Winsock's text functions, the IP Helper adapter list
 * and the Windows computer name. InterfaceAddresses fetches all adapters into one buffer, then
 * flattens each adapter's unicast addresses into separate entries that share its name and flags.
 * Failures of the adapter query are returned as system error codes, while a failed name query
 * gives empty text.
 */
#include "platform/net.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>

namespace hub::platform {

// Windows' inet_pton and inet_ntop read and write the same strict forms as POSIX's; they need no started
// Winsock.

bool ParseIPv4(const std::string& text, std::array<std::uint8_t, 16>& bytes) {
  return ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1;
}

bool ParseIPv6(const std::string& text, std::array<std::uint8_t, 16>& bytes) {
  return ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

std::string FormatIP(bool v4, const std::array<std::uint8_t, 16>& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, const_cast<std::uint8_t*>(bytes.data()), buf, sizeof buf);
  return buf;
}

SysResult<std::vector<NetAddress>> InterfaceAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  // Starting from the overflow code makes the loop run at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small the call stores the size it needs, and the next round grows to
  // that. Adapters may appear between two calls, so one retry might not be enough; after four
  // tries the overflow is returned as the error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                              &size);
  }
  std::vector<NetAddress> out;
  // No adapter data is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return std::unexpected(std::error_code(static_cast<int>(rc), std::system_category()));
  // The adapters and their addresses are linked by pointers into buf, so it must not be resized or
  // freed during the walk.
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad != nullptr; ad = ad->Next) {
    NetAddress base;
    base.Interface = ad->AdapterName != nullptr ? ad->AdapterName : "";
    base.Up = ad->OperStatus == IfOperStatusUp;
    base.Loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    bool any = false;
    for (auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      NetAddress a = base;
      if (sa->sa_family == AF_INET) {
        a.Family = 4;
        std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        a.Family = 6;
        std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(std::move(a));
      any = true;
    }
    // An adapter that gave no IPv4 or IPv6 address still gets one entry, with Family 0.
    if (!any) out.push_back(std::move(base));
  }
  return out;
}

std::string HostName() {
  // The DNS host name without its domain, which is what gethostname gives elsewhere; read without Winsock.
  wchar_t name[256] = {};
  DWORD len = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &len)) return {};
  // On success len no longer counts the ending zero, so neither does n. This first call measures
  // the UTF-8 length and the second writes it.
  const int n = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

// Windows has no option that holds a socket's writes back; they go out as they come.
void CorkTCP(std::intptr_t, bool) {}

}  // namespace hub::platform
