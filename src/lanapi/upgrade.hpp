#pragma once
// Between the HTTP transport and what takes a connection over: the transport hands the connection, with the
// request that asked for it, to the upgrade a handler left in its answer. Internal to the LAN server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>

#include "lanapi/request.hpp"

namespace hub::lanapi {

class SocketUpgrade : public Upgrade {
 public:
  // Called on the connection's strand: takes the connection, accepts the WebSocket with the request and
  // serves it. blocking runs work that may wait (authentication); ended runs once, when the connection has
  // closed.
  virtual void Start(boost::asio::ip::tcp::socket socket,
                     boost::beast::http::request<boost::beast::http::string_body> req,
                     boost::asio::any_io_executor blocking, std::function<void()> ended) = 0;
  // Cuts the connection, from any thread (the server's close).
  virtual void Cut() = 0;
};

}  // namespace hub::lanapi
