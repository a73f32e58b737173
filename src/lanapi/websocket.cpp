/*
 * Runs Beast's WebSocket stream over a TCP socket and hands its results to plain std::function
 * callbacks. The stream writes through a thin layer around the socket, which reports each piece
 * taken, so the session above can renew its write deadline in mid-frame. Incoming messages gather
 * in one buffer that is emptied between reads, so a second read must wait for the first. The
 * callbacks refer to this object, which has to outlive the operations under way.
 */
#include "lanapi/websocket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <utility>

#include "platform/net.hpp"

namespace hub::lanapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The socket as the WebSocket stream uses it, telling of each piece of a write that the socket takes: a frame
// larger than the socket's buffers goes out in many, and each one is progress. The bytes are those the stream
// writes, one frame as one write.
class WatchedSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;

  explicit WatchedSocket(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() { return socket_; }
  void onWritten(std::function<void()> f) { written_ = std::move(f); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, beast::error_code ec = {}, std::size_t n = 0) mutable {
          // The composed operation enters this body twice: first to start the socket's write, then
          // with that write's result.
          if (!started) {
            started = true;
            return socket_.async_write_some(buffers, std::move(self));
          }
          // Reported before complete, which gives up the operation's state and may run a handler
          // that disarms the write deadline. A write that took nothing is no progress.
          if (n > 0 && written_) written_();
          self.complete(ec, n);
        },
        token, socket_);
  }

 private:
  asio::ip::tcp::socket socket_;
  std::function<void()> written_;
};

// The closing handshake and the closes on failure reach the socket itself.
void teardown(beast::role_type role, WatchedSocket& s, beast::error_code& ec) {
  websocket::teardown(role, s.socket(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

// Beast finds this overload through the argument's type when one of its own time-outs expires.
void beast_close_socket(WatchedSocket& s) {
  beast::error_code ignored;
  s.socket().close(ignored);
}

struct WebSocket::Impl {
  explicit Impl(asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<WatchedSocket> ws;
  // Beast appends to what is already here, so read() clears it after each message.
  beast::flat_buffer in;
};

namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr std::chrono::seconds kHandshakeTimeout{10};

}  // namespace

WebSocket::WebSocket(asio::ip::tcp::socket socket) : impl_(std::make_unique<Impl>(std::move(socket))) {
  impl_->ws.write_buffer_bytes(kWriteBuffer);
  setHandshakeTimeout(kHandshakeTimeout);
}

// Defined here because Impl is incomplete in the header.
WebSocket::~WebSocket() = default;

void WebSocket::setHandshakeTimeout(std::chrono::steady_clock::duration d) {
  // Beast's idle time-out and automatic pings stay off, as the session keeps its own read deadline
  // and ping timer. The duration also bounds the closing handshake.
  impl_->ws.set_option(websocket::stream_base::timeout{d, websocket::stream_base::none(), false});
}

void WebSocket::setReadLimit(std::size_t bytes) {
  impl_->ws.read_message_max(bytes);
}

void WebSocket::onPong(std::function<void()> f) {
  // Beast runs this callback only from within a read, so a pong goes unnoticed while no read is
  // pending.
  impl_->ws.control_callback([f = std::move(f)](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) f();
  });
}

void WebSocket::onWritten(std::function<void()> f) {
  impl_->ws.next_layer().onWritten(std::move(f));
}

void WebSocket::accept(const beast::http::request<beast::http::string_body>& req, Done done) {
  impl_->ws.async_accept(req, std::move(done));
}

void WebSocket::read(Received done) {
  impl_->ws.async_read(impl_->in, [this, done = std::move(done)](beast::error_code ec, std::size_t) {
    std::string message = ec ? std::string() : beast::buffers_to_string(impl_->in.data());
    // Cleared before done runs, because done may start the next read on the same buffer. The
    // message has been copied out by then, and a failed read delivers an empty one.
    impl_->in.clear();
    done(ec, !ec && impl_->ws.got_text(), std::move(message));
  });
}

void WebSocket::writeText(std::string_view data, Done done) {
  impl_->ws.text(true);
  impl_->ws.async_write(asio::buffer(data.data(), data.size()),
                        [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

void WebSocket::ping(Done done) {
  impl_->ws.async_ping({}, std::move(done));
}

void WebSocket::close(std::uint16_t code, std::string_view reason, Done done) {
  // The reason may be at most 123 bytes: a control frame carries 125, and the code takes two.
  const websocket::close_reason why(static_cast<websocket::close_code>(code),
                                    beast::string_view(reason.data(), reason.size()));
  impl_->ws.async_close(why, std::move(done));
}

// Cancelling first ends a write still under way at once: wine keeps a pending send through the close until
// the peer reads again.
void WebSocket::cut() {
  beast::error_code ignored;
  auto& socket = impl_->ws.next_layer().socket();
  socket.cancel(ignored);
  // Errors are ignored so that every step runs, even when the peer has already gone.
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

void WebSocket::cork(bool on) {
  auto& socket = impl_->ws.next_layer().socket();
  // A closed socket has no handle left to set the option on.
  if (socket.is_open()) platform::CorkTCP(static_cast<std::intptr_t>(socket.native_handle()), on);
}

}  // namespace hub::lanapi
