#pragma once
// Small steps of tests that look at what a program left on disk or on the loopback interface.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace hub::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that nobody listens on: it was bound and closed again, so a connect is refused and a
// listener may take it.
inline int ClosedLoopbackPort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace hub::testing
