#include "hubtest/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;

  // Runs the context until the operation started before it ends or the limit passes; false on the limit.
  // On the limit the socket is closed, not only cancelled: a WebSocket read that fails goes on to tear the
  // connection down with a read of its own, which a cancel made before it does not reach.
  bool run(std::chrono::milliseconds limit, const bool& done) {
    ioc.restart();
    ioc.run_for(limit);
    if (done) return true;
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    ioc.restart();
    ioc.run();
    return false;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::Connect(std::uint16_t port,
                                                                        std::string_view target,
                                                                        int receiveBuffer) {
  auto impl = std::make_unique<Impl>();
  tcp::socket& sock = impl->ws.next_layer();
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::unexpected("connect: " + ec.message());
  websocket::response_type res;
  impl->ws.handshake(res, "127.0.0.1", std::string(target), ec);
  if (ec)
    return std::unexpected("handshake: " + ec.message() + " (status " + std::to_string(res.result_int()) +
                           ")");
  impl->ws.auto_fragment(false);
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsFrame WsClient::Next(std::chrono::milliseconds limit) {
  WsFrame f;
  bool done = false;
  beast::error_code ec;
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!impl_->run(limit, done)) return f;
  if (!ec) {
    f.What = WsFrame::Kind::Text;
    f.Data = beast::buffers_to_string(impl_->buffer.data());
  } else if (ec == websocket::error::closed) {
    f.What = WsFrame::Kind::Close;
    f.Code = static_cast<std::uint16_t>(impl_->ws.reason().code);
    const auto& r = impl_->ws.reason().reason;
    f.Reason.assign(r.data(), r.size());
  } else {
    f.What = WsFrame::Kind::Broken;
    f.Error = ec.message();
  }
  return f;
}

bool WsClient::Send(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

void WsClient::Close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace hub::testing
