// The system's TCP client for network printers: one connection per attempt, each with its own I/O loop, so
// a connect or a write can be bounded by a deadline and ended by the print service's stop.

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "printing/transport.hpp"

namespace hub::printing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// The earlier of a deadline and the context's own.
steady::time_point until(steady::time_point t, const domain::Context& ctx) {
  // A context without a deadline leaves the time as it is. With a time-out 3 s away and a context
  // deadline 1 s away the result is the latter, and the caller later reports either one as an i/o
  // timeout.
  return ctx.Deadline ? std::min(t, *ctx.Deadline) : t;
}

// Owns the loop together with the socket that runs on it. No thread drives the loop between calls:
// each write runs it on the calling thread until its own handlers are done.
class tcpConn final : public NetConn {
 public:
  tcpConn(std::unique_ptr<asio::io_context> ioc, tcp::socket sock, std::string addr)
      : ioc_(std::move(ioc)), sock_(std::move(sock)), addr_(std::move(addr)) {}

  base::Result<void> WriteAll(std::string_view bytes, steady::time_point deadline,
                              const domain::Context& ctx) override {
    // Asio's set-up calls can throw, for instance when a timer cannot be created; callers of
    // NetConn expect a result, so an exception ends here.
    try {
      return write(bytes, deadline, ctx);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("write tcp {}: {}", addr_, e.what()));
    }
  }

  base::Result<void> write(std::string_view bytes, steady::time_point deadline, const domain::Context& ctx) {
    // The loop is left stopped once it runs out of work, after the dial or an earlier write.
    // Without the restart, run() would return at once and the write would end as "aborted".
    ioc_->restart();
    // Empty until the write's handler has run; afterwards it holds the outcome, where a false
    // error code means success.
    std::optional<boost::system::error_code> done;
    bool late = false;
    asio::steady_timer timer(*ioc_, until(deadline, ctx));
    asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const boost::system::error_code& ec, std::size_t) {
                        done = ec;
                        // Ends the wait early. Otherwise run() would have work left and block
                        // until the deadline even after a quick write.
                        timer.cancel();
                      });
    timer.async_wait([&](const boost::system::error_code& ec) {
      // An error here means the wait was cancelled because the write had finished, so it is not a
      // time-out.
      if (ec) return;
      late = true;
      boost::system::error_code ignored;
      sock_.cancel(ignored);
    });
    std::stop_callback onStop(ctx.Stop, [this] {
      // The callback runs on the thread that requests the stop, or right here if it was already
      // requested. Posting moves the cancellation onto the loop, so the socket is not touched by
      // two threads at once.
      asio::post(*ioc_, [this] {
        boost::system::error_code ignored;
        sock_.cancel(ignored);
      });
    });
    // The handlers above run only inside this call, so the order in which they were set up does
    // not matter, and the locals they refer to outlive them.
    ioc_->run();
    // Success is tested before the time-out and the stop: a write that completes just as the timer
    // expires has still sent all its bytes.
    if (done && !*done) return {};
    if (late) return base::Fail(fmt::format("write tcp {}: i/o timeout", addr_));
    if (ctx.Stop.stop_requested()) return base::Fail(errCanceled);
    return base::Fail(fmt::format("write tcp {}: {}", addr_, done ? done->message() : "aborted"));
  }

  base::Result<void> Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
    if (ec) return base::Fail(fmt::format("close tcp {}: {}", addr_, ec.message()));
    return {};
  }

 private:
  // Declared before the socket so that it is destroyed after it: the socket needs its loop until
  // the end.
  std::unique_ptr<asio::io_context> ioc_;
  tcp::socket sock_;
  std::string addr_;
};

// Has no fields; all state of an attempt is local to dial, so one instance can serve concurrent
// callers.
class systemDialer final : public Dialer {
 public:
  base::Result<std::unique_ptr<NetConn>> Dial(const domain::Context& ctx, std::string_view address,
                                              std::chrono::milliseconds timeout) override {
    try {
      return dial(ctx, address, timeout);
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("dial tcp {}: {}", address, e.what()));
    }
  }

  base::Result<std::unique_ptr<NetConn>> dial(const domain::Context& ctx, std::string_view address,
                                              std::chrono::milliseconds timeout) {
    // A stopped caller connects nowhere. Checked first: Windows may complete a loopback connect before the
    // stop's cancellation below gets its turn, and print to a printer that nobody wants printed to any more.
    if (ctx.Stop.stop_requested()) return base::Fail(errCanceled);
    // "host:port" or "[v6]:port".
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(fmt::format("dial tcp {}: missing port", address));
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    // For "[v6]:9100" the last colon splits off "9100", and the brackets around the remaining
    // "[v6]" are dropped to leave "v6", the form the address parser and the resolver take.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto ioc = std::make_unique<asio::io_context>();
    tcp::resolver resolver(*ioc);
    tcp::socket sock(*ioc);
    std::optional<boost::system::error_code> done;
    bool late = false;
    asio::steady_timer timer(*ioc, until(steady::now() + timeout, ctx));
    // Shared by both routes below: a literal gives one endpoint, a lookup may give several, which
    // are tried in turn until one connects.
    auto connect = [&](const auto& endpoints) {
      asio::async_connect(sock, endpoints, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
        done = ec;
        timer.cancel();
      });
    };
    // An address literal (the usual printer setting) needs no lookup, and so no resolver thread.
    boost::system::error_code notLiteral;
    const auto literal = asio::ip::make_address(host, notLiteral);
    char* portEnd = nullptr;
    const unsigned long portNumber = std::strtoul(port.c_str(), &portEnd, 10);
    // The port must be a number to its last character and fit 16 bits: "9100" passes, while a
    // service name or 70000 goes to the resolver, which settles it or reports the error.
    if (!notLiteral && portEnd != nullptr && *portEnd == '\0' && portNumber <= 65535) {
      connect(std::array{tcp::endpoint(literal, static_cast<unsigned short>(portNumber))});
    } else {
      resolver.async_resolve(host, port,
                             [&](const boost::system::error_code& ec, tcp::resolver::results_type eps) {
                               if (ec) {
                                 // A failed lookup is the final outcome: no connect follows, so
                                 // the timer must be cancelled here for run() to return.
                                 done = ec;
                                 timer.cancel();
                                 return;
                               }
                               connect(eps);
                             });
    }
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      late = true;
      boost::system::error_code ignored;
      // Either the lookup or the connect may be the one pending when time runs out, so both are
      // cancelled.
      resolver.cancel();
      sock.cancel(ignored);
    });
    // Held in an optional so that it can be ended before the function returns, while the loop,
    // resolver and socket its handler names still exist.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    onStop.emplace(ctx.Stop, std::function<void()>([&] {
                     asio::post(*ioc, [&] {
                       boost::system::error_code ignored;
                       resolver.cancel();
                       sock.cancel(ignored);
                     });
                   }));
    ioc->run();
    // A stop that came after the loop ended may have posted its handler: run it while what it names lives.
    onStop.reset();
    // Ending the callback above waits for one running on another thread, so nothing more can be
    // posted. The loop has stopped by now and must be restarted, or poll() would skip a handler
    // that is still queued.
    ioc->restart();
    ioc->poll();
    if (done && !*done) {
      ioc->restart();
      // Only ownership of the loop moves, not the loop itself, so the socket stays valid. The
      // timer and resolver also still refer to it when they are destroyed on return, and the
      // connection keeps it alive for them.
      return std::unique_ptr<NetConn>(new tcpConn(std::move(ioc), std::move(sock), std::string(address)));
    }
    if (late) return base::Fail(fmt::format("dial tcp {}: i/o timeout", address));
    if (ctx.Stop.stop_requested()) return base::Fail(errCanceled);
    return base::Fail(fmt::format("dial tcp {}: {}", address, done ? done->message() : "aborted"));
  }
};

}  // namespace

// Created at the first call, once even under concurrent first calls, and shared from then on.
std::shared_ptr<Dialer> SystemDialer() {
  static const std::shared_ptr<Dialer> d = std::make_shared<systemDialer>();
  return d;
}

}  // namespace hub::printing
