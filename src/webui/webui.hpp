#pragma once
// What a browser on the restaurant's network sees of the hub outside the API: the POS web application's
// files, the setup page "/kurulum" with its shortcut downloads, and the proxy "/v1" to the cloud API. The
// host application builds one Handler in LAN mode and hands it to the LAN server as the streaming handler of
// every path outside "/hub/v1".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/roots.hpp"
#include "lanapi/request.hpp"
#include "lanapi/stream.hpp"
#include "logx/logger.hpp"
#include "webui/kurulum.hpp"
#include "webui/proxy.hpp"
#include "webui/static.hpp"

namespace hub::webui {

struct HandlerOptions {
  std::string Dir;                        // folder of the web application, used as given
  std::string CloudURL;                   // the proxy's cloud address; empty: the proxy answers 503
  int Port = 0;                           // the port asked for; 7480 when not positive (see SetPort)
  std::string Version;                    // shown on the setup page
  std::function<std::string()> HostName;  // DefaultHostName when empty
  std::function<std::vector<std::string>()> LANAddresses;  // DefaultLANAddresses when empty
  std::function<std::string()> NetworkProfile;             // "UNKNOWN" when empty
  std::optional<cloud::RootPool> RootCAs;     // the proxy's trust; the system's and carried roots
  std::shared_ptr<ProxyTransport> Transport;  // the proxy's outgoing transport; libcurl when empty
  logx::Logger Log;
};

class Handler {
 public:
  // Fails with the proxy's error when the cloud address is invalid.
  [[nodiscard]] static base::Result<std::unique_ptr<Handler>> New(HandlerOptions options);

  // The router: "/v1" to the proxy, "/kurulum" to the setup page, "/hub" a JSON 404, the rest to the files.
  void ServeHTTP(const lanapi::Request& r, lanapi::Stream& w) const;
  // The port the listener has bound: the setup page and its shortcuts name it from now on.
  void SetPort(int port) { kurulum_.BoundPort->store(port); }
  [[nodiscard]] base::Result<void> SetCloudURL(std::string_view address) {
    return proxy_->SetCloudURL(address);
  }

  const webui::Static& Static() const { return static_; }
  webui::Proxy& Proxy() { return *proxy_; }
  const webui::Kurulum& Kurulum() const { return kurulum_; }

 private:
  Handler(webui::Static s, std::unique_ptr<webui::Proxy> p, webui::Kurulum k)
      : static_(std::move(s)), proxy_(std::move(p)), kurulum_(std::move(k)) {}

  webui::Static static_;
  std::unique_ptr<webui::Proxy> proxy_;
  webui::Kurulum kurulum_;
};

// True when the whole name is 1 to 15 ASCII letters, digits and hyphens.
bool IsNetBIOSSafe(std::string_view name);
// The computer's host name when it can be read and is NetBIOS-safe, else empty.
std::string DefaultHostName();

// One address of a network interface, as the system lists it.
struct InterfaceAddress {
  bool Up = false, Loopback = false;
  std::string Address;  // the address in text form ("192.168.1.9", "::ffff:10.0.0.2", "fe80::1")
};
// The private IPv4 addresses (RFC 1918) among them, each once, sorted as text.
std::vector<std::string> PrivateIPv4(const std::vector<InterfaceAddress>& addresses);
// PrivateIPv4 of this computer's interfaces; empty when they cannot be listed.
std::vector<std::string> DefaultLANAddresses();

}  // namespace hub::webui
