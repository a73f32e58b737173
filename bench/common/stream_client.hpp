#pragma once
// One terminal's event stream over loopback: a WebSocket on /hub/v1/events, read on a thread of its own that
// counts the frames, keeps the seq of the last "op" frame, notes when the stream ends and, when asked, when
// each "op" frame arrived (by the text of its seq). A stalled stream never reads and asks for a small receive
// buffer, as a terminal that stopped reading.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hub::bench {

struct StreamClient {
  // The receive buffer of a stalled stream, so that the hub's writes to it back up soon.
  static constexpr int kStalledReceiveBuffer = 4096;

  StreamClient(std::uint16_t port, const std::string& token, const std::string& device, bool stalled,
               bool noteArrivals = true) {
    namespace asio = boost::asio;
    ws.next_layer().open(asio::ip::tcp::v4());
    if (stalled) ws.next_layer().set_option(asio::socket_base::receive_buffer_size(kStalledReceiveBuffer));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", fmt::format("/hub/v1/events?token={}&device={}", token, device));
    if (stalled) return;
    reader = std::jthread([this, noteArrivals] {
      boost::beast::flat_buffer b;
      for (;;) {
        boost::beast::error_code ec;
        ws.read(b, ec);
        if (ec) {
          ended = true;
          return;
        }
        const auto at = std::chrono::steady_clock::now();
        std::string_view text(static_cast<const char*>(b.data().data()), b.size());
        if (text.starts_with(R"({"type":"op","cursor":{"hubEpoch":)")) {
          const auto p = text.find(R"("seq":)");
          const auto e = text.find('}', p);
          const std::string seq(text.substr(p + 6, e - p - 6));
          lastSeq.store(std::stoll(seq), std::memory_order_relaxed);
          if (noteArrivals) {
            std::lock_guard lock(mu);
            seen.emplace(seq, at);
          }
        }
        frames.fetch_add(1, std::memory_order_relaxed);
        b.clear();
      }
    });
  }
  ~StreamClient() {
    boost::beast::error_code ec;
    ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  std::atomic<std::int64_t> frames{0};
  std::atomic<std::int64_t> lastSeq{0};  // of the last "op" frame
  std::atomic<bool> ended{false};        // the hub closed the stream (or the connection broke)
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> seen;  // under mu: seq text → arrival
  std::jthread reader;                                                // last: it reads the members above
};

}  // namespace hub::bench
