#include "lanapi/ws_upgrade.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

#include "domain/errors.hpp"

namespace hub::lanapi {

namespace {

// Whether the key is one the protocol allows: the base64 text of 16 bytes, that is 22 characters of the
// alphabet and the padding "==".
bool isSixteenByteKey(std::string_view key) {
  const auto inAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  return key.size() == 24 && key.ends_with("==") && std::ranges::all_of(key.substr(0, 22), inAlphabet);
}

// A key longer than any that Beast takes: Beast itself checks no more than a key's length, and refuses this
// one as invalid.
constexpr std::string_view kRefusedKey = "not the base64 text of 16 bytes";
static_assert(kRefusedKey.size() > 24);

}  // namespace

void WsUpgrade::Start(boost::asio::ip::tcp::socket socket,
                      boost::beast::http::request<boost::beast::http::string_body> req,
                      boost::asio::any_io_executor blocking, std::function<void()> ended) {
  blocking_ = blocking;
  // Any other key is refused the way Beast refuses every malformed upgrade, by the same road: a 400 with its
  // reason, and the session's end.
  namespace http = boost::beast::http;
  if (auto key = req.find(http::field::sec_websocket_key); key != req.end() && !isSixteenByteKey(key->value()))
    req.set(http::field::sec_websocket_key, kRefusedKey);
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
