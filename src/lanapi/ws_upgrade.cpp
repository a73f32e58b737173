#include "lanapi/ws_upgrade.hpp"

#include <utility>

namespace hub::lanapi {

void WsUpgrade::Start(boost::asio::ip::tcp::socket socket,
                      boost::beast::http::request<boost::beast::http::string_body> req,
                      boost::asio::any_io_executor blocking, std::function<void()> ended) {
  blocking_ = blocking;
  auto session = WsSession::New(std::move(socket),
                                WsOptions{.ReadLimit = limits_.ReadLimit,
                                          .QueueLimit = limits_.QueueLimit,
                                          .PongWait = cfg_.PongWait,
                                          .WriteTimeout = cfg_.WriteTimeout,
                                          .PingInterval = cfg_.PingInterval,
                                          .KeepAliveWhenIdle = limits_.KeepAliveWhenIdle,
                                          .Timers = cfg_.Timers},
                                sharedPeer(), std::move(blocking), std::move(ended));
  {
    std::lock_guard lock(sessionMu_);
    session_ = session;
  }
  session->Accept(req);
}

void WsUpgrade::Cut() {
  if (auto s = session()) s->Cut();
}

std::shared_ptr<WsSession> WsUpgrade::session() {
  std::lock_guard lock(sessionMu_);
  return session_;
}

}  // namespace hub::lanapi
