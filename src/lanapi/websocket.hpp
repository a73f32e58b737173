#pragma once
// The server's side of a WebSocket, over a connection the HTTP transport handed over. The WebSocket session
// (ws_session.hpp), which both of the LAN server's sockets stand on, uses it, so Beast's WebSocket code is
// generated once, in websocket.cpp, rather than once for every completion handler. Internal to the LAN
// server.
//
// Every call is made, and every completion runs, on the connection's executor (its strand); one read and one
// write (a text frame, a ping or the close frame) may be on their way at once.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hub::lanapi {

// How long the closing handshake may take, once a socket closes: the opening one may take 10 s.
inline constexpr std::chrono::seconds kWebSocketCloseTimeout{1};

class WebSocket {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  // A message that arrived: whether it was text, and its bytes.
  using Received = std::function<void(boost::system::error_code, bool text, std::string message)>;

  // Frames are assembled in a buffer of 8 KiB; the opening handshake may take 10 s.
  explicit WebSocket(boost::asio::ip::tcp::socket socket);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // How long the handshake under way or the next one may take.
  void setHandshakeTimeout(std::chrono::steady_clock::duration d);
  // The largest message read; a larger one fails the read.
  void setReadLimit(std::size_t bytes);
  // Called for each pong that arrives (pings and close frames are answered by the socket itself).
  void onPong(std::function<void()> f);
  // Called each time the socket takes bytes of a write, also part way through a frame: how a frame larger
  // than the socket's buffers shows that it moves.
  void onWritten(std::function<void()> f);

  // Accepts the upgrade req asked for, answering it.
  void accept(const boost::beast::http::request<boost::beast::http::string_body>& req, Done done);
  // Reads the next message.
  void read(Received done);
  // Writes one text frame; data must stay as it is until done runs.
  void writeText(std::string_view data, Done done);
  void ping(Done done);
  // Sends the close frame with code and reason and waits for the peer's.
  void close(std::uint16_t code, std::string_view reason, Done done);
  // Cuts the connection at once; pending operations complete with an error.
  void cut();
  // While on, the bytes of the frames written wait in the socket and leave together once it is turned off.
  void cork(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::lanapi
