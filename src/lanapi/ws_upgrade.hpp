#pragma once
// What the event stream and the print agent's socket share: the upgrade that takes its connection over as a
// WebSocket session (ws_session.hpp), with the server's pong wait, write time-out, keep-alive interval and
// timers beside its own limits, and keeps the session for the server's cut; and what a tick's failed
// authentication of the device calls for. Internal to the LAN server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "lanapi/server.hpp"
#include "lanapi/upgrade.hpp"
#include "lanapi/ws_session.hpp"

namespace hub::lanapi {

// What sets one kind of socket apart from the other.
struct WsLimits {
  std::size_t ReadLimit = 0;   // the largest message read
  std::size_t QueueLimit = 0;  // frames waiting to be written, beyond the one being written
  bool KeepAliveWhenIdle = false;
};

class WsUpgrade : public SocketUpgrade, public WsPeer {
 public:
  // On the connection's strand: makes the session over the socket and accepts the upgrade req asked for, or
  // refuses it as malformed (a Sec-WebSocket-Key that is not the base64 text of 16 bytes among the rest); the
  // peer's Opened follows, or the end.
  void Start(boost::asio::ip::tcp::socket socket,
             boost::beast::http::request<boost::beast::http::string_body> req,
             boost::asio::any_io_executor blocking, std::function<void()> ended) final;
  // From any thread; nothing before Start.
  void Cut() final;

 protected:
  WsUpgrade(const Config& cfg, WsLimits limits) : cfg_(cfg), limits_(limits) {}

  // The class on top, as the session holds it until it ends.
  virtual std::shared_ptr<WsPeer> sharedPeer() = 0;

  const Config& cfg() const { return cfg_; }
  // The session from any thread; none before Start.
  std::shared_ptr<WsSession> session();

  // Set by Start on the strand, which reads them without the lock from then on.
  std::shared_ptr<WsSession> session_;
  boost::asio::any_io_executor blocking_;  // runs what may wait on the database

 private:
  const Config& cfg_;
  const WsLimits limits_;
  std::mutex sessionMu_;  // guards session_ while Start sets it; a leaf lock
};

// What follows a tick whose authentication of the device failed. Only a refusal (a revoked, signed-out,
// expired or unknown device) closes with 1008 "HUB_TOKEN_INVALID", which tells the device to pair again. A
// device that could not be read may well still be paired: it closes with 1011 "HUB_STORAGE_ERROR", so the
// device connects again, and its opening meets what the hub answers every request meanwhile. The engine
// closed under the lookup is the hub's own stop, which ends the connection itself (an event stream with its
// messages and 1000, the agent's socket with the server's close): the keep-alive only ends.
KeepAlive AfterFailedRecheck(const base::Err& e);

}  // namespace hub::lanapi
