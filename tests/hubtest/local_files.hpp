#pragma once
// A small step of tests that look at the loopback interface. (What a program left on disk is read with
// ReadAll, in hubtest/temp_dir.hpp.)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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
