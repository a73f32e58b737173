#pragma once
// Small steps of tests that look at what a program left on disk or on the loopback interface.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hubtest/temp_dir.hpp"  // ReadAll

namespace hub::testing {

// A loopback port that nobody listens on: it was bound and closed again, so a connect is refused and a
// listener may take it.
inline int ClosedLoopbackPort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace hub::testing
