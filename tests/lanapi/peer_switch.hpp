#pragma once
// A LAN server listening on 127.0.0.1 whose peer the test chooses, so LAN, private and public clients all
// connect over loopback.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lanapi/http_server.hpp"

namespace hub::lanapi {

class PeerSwitch {
 public:
  // The peer of every later connection ("ip:port"); empty for the real loopback peer.
  void Set(std::string peer) {
    std::lock_guard lock(mu_);
    peer_ = std::move(peer);
  }

  // Serves on 127.0.0.1 with a free port; throws when it cannot bind. The switch must outlive the server.
  std::unique_ptr<HttpServer> Listen(Server& server, HttpOptions o, logx::Logger log) {
    o.Address = "127.0.0.1";
    o.Port = 0;
    o.Log = std::move(log);
    o.Peer = [this](std::string_view real) {
      std::lock_guard lock(mu_);
      return peer_.empty() ? std::string(real) : peer_;
    };
    auto h = HttpServer::Listen(server, std::move(o));
    if (!h) throw std::runtime_error(h.error().text());
    return std::move(*h);
  }

 private:
  std::mutex mu_;
  std::string peer_;
};

}  // namespace hub::lanapi
