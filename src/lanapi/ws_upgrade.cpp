#include "lanapi/ws_upgrade.hpp"

#include <string_view>
#include <utility>

#include "domain/errors.hpp"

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

KeepAlive AfterFailedRecheck(const base::Err& e) {
  const domain::Error* de = domain::AsError(e);
  const std::string_view code = de != nullptr ? std::string_view(de->Code) : std::string_view();
  if (code == "HUB_NOT_READY") return KeepAlive::Stopping();
  if (code == "HUB_STORAGE_ERROR") return KeepAlive::Close(1011, code);
  return KeepAlive::Close(1008, "HUB_TOKEN_INVALID");
}

}  // namespace hub::lanapi
