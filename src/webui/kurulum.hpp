#pragma once
// The setup page "/kurulum": which address a till opens, which browser to install, and ready-made shortcut
// files that start the POS screen in a browser set up for silent receipt printing. The LAN server passes
// these paths on without looking at the peer or the Host header, so a host read from the request reaches a
// page or a shortcut only when it is safe there.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lanapi/request.hpp"
#include "lanapi/stream.hpp"

namespace hub::webui {

inline constexpr int kDefaultPort = 7480;

class Kurulum {
 public:
  int Port = 0;  // 7480 when not positive
  // The port the listener has bound, once it is known; it takes the place of Port (a hub told to listen on
  // port 0 learns its port only after the listen).
  std::shared_ptr<std::atomic<int>> BoundPort;
  std::string Version;
  std::function<std::string()> HostName;
  std::function<std::vector<std::string>()> LANAddresses;
  std::function<std::string()> NetworkProfile;

  void ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const;

  int port() const {
    if (const int bound = BoundPort ? BoundPort->load() : 0; bound > 0) return bound;
    return Port > 0 ? Port : kDefaultPort;
  }
  // The NetBIOS-safe computer name, or empty.
  std::string hostName() const;
  // The IPv4 entries of LANAddresses in dotted form.
  std::vector<std::string> lanAddresses() const;
  // The host that the page and the shortcuts put into the POS address.
  std::string kasaHost(const lanapi::Request& r) const;
  // The page's HTML for a request.
  std::string Page(const lanapi::Request& r) const;

 private:
  void servePage(const lanapi::Request& r, lanapi::Stream& w) const;
};

// The IP address the browser used, from the Host header; empty when there is none that is safe.
std::string RequestIP(const lanapi::Request& r);
// Whether a host may be written into a shortcut.
bool SafeHost(std::string_view host);
// "http://host:port/", an IPv6 host in brackets.
std::string BaseURL(std::string_view host, int port);
// BaseURL with "?yazdirma=1", and "&cpu=1" for software drawing.
std::string KasaURL(std::string_view host, int port, bool softwareDrawing);
// The Supermium arguments for a POS address.
std::string SupermiumArgs(std::string_view address);
// The ".cmd" shortcut (25 lines ended by CR LF).
std::string KasaCmd(std::string_view host, int port, bool softwareDrawing);
// The ".url" shortcut.
std::string KasaURLFile(std::string_view host, int port);

}  // namespace hub::webui
