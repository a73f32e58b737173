#pragma once
// One keep-alive connection of a blocking HTTP client over loopback: the GET requests the LAN benchmarks send
// (with the seeded device's credentials when a token is given) and the commands a terminal posts.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hubtest/ready_hub.hpp"

namespace hub::bench {

struct Conn {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock{ioc};
  boost::beast::flat_buffer buf;
  explicit Conn(std::uint16_t port) { sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }
  // The answer's body; an answer other than 200 throws.
  std::string roundTrip(const boost::beast::http::request<boost::beast::http::empty_body>& req) {
    boost::beast::http::write(sock, req);
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(sock, buf, res);
    if (res.result_int() != 200)
      throw std::runtime_error(fmt::format("status {}: {}", res.result_int(), res.body()));
    return std::move(res.body());
  }
  // POSTs a command as the device and returns the answer's body; an answer other than 200 throws.
  std::string command(const std::string& token, std::string_view device, std::string body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{http::verb::post, "/hub/v1/commands", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token);
    req.set("X-Velisto-Device", device);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200)
      throw std::runtime_error(fmt::format("status {}: {}", res.result_int(), res.body()));
    return std::move(res.body());
  }
};

inline boost::beast::http::request<boost::beast::http::empty_body> request(std::string_view target,
                                                                           const std::string& token) {
  namespace http = boost::beast::http;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) {
    req.set(http::field::authorization, "Bearer " + token);
    req.set("X-Velisto-Device", testing::kDevice);
  }
  return req;
}

}  // namespace hub::bench
