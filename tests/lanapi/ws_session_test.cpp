// The write deadline of a WebSocket session over real sockets, on timers the test moves by hand: a frame must
// make progress within the write time-out, not be written whole within it, and its bytes on the wire stay
// what they were whatever pieces the socket takes them in. Both sockets' buffers are small, so a frame of a
// few hundred KiB stays under way until the client reads it. Also run under ThreadSanitizer.

#include "lanapi/ws_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "manual_timers.hpp"
#include "platform/system.hpp"

namespace hub::lanapi {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kFrameWriteTimeout = 10s;
// Only a hang reaches it.
constexpr auto kHang = std::chrono::minutes(2);

// The peer of the session: it only says that the session opened and ended.
class QuietPeer final : public WsPeer {
 public:
  std::promise<void> opened;
  std::atomic<bool> ended{false};

  void Opened() override { opened.set_value(); }
  void Received(bool, std::string) override {}
  KeepAlive Recheck() override { return KeepAlive::Ping(); }
  void Ended() override { ended = true; }
};

// A session on a connection of its own and the client at its other end, which reads only when told to.
class SessionRig {
 public:
  SessionRig() {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.open(tcp::v4());
    client_.set_option(asio::socket_base::receive_buffer_size(4096));
    client_.connect(acceptor.local_endpoint());
    tcp::socket server(acceptor.accept(asio::make_strand(ioc_)));
    server.set_option(asio::socket_base::send_buffer_size(4096));
    asio::socket_base::send_buffer_size sent;
    server.get_option(sent);
    asio::socket_base::receive_buffer_size received;
    client_.get_option(received);
    held_ = static_cast<std::size_t>(sent.value() + received.value());

    session_ = WsSession::New(std::move(server),
                              WsOptions{.ReadLimit = 4096,
                                        .QueueLimit = 4,
                                        .PongWait = std::chrono::hours(1),
                                        .WriteTimeout = kFrameWriteTimeout,
                                        .PingInterval = std::chrono::hours(1),
                                        .KeepAliveWhenIdle = false,
                                        .Timers = timers},
                              peer_, blocking_.get_executor(), [this] { gone_ = true; });
    io_ = std::jthread([this] { ioc_.run(); });

    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    session_->Post([s = session_, req] { s->Accept(req); });
    // The answer to the upgrade; nothing else is sent before the test sends it a frame.
    std::string answer;
    asio::async_read_until(client_, asio::dynamic_buffer(answer), "\r\n\r\n",
                           [](boost::system::error_code, std::size_t) {});
    runClient();
    opened_ = answer.ends_with("\r\n\r\n") &&
              peer_->opened.get_future().wait_for(kHang) == std::future_status::ready;
  }

  ~SessionRig() {
    session_->Cut();
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (!gone_ && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    work_.reset();
    ioc_.stop();
  }

  // More bytes than the two sockets' buffers hold, by a wide margin: once the client has read this many, the
  // session's write has taken a step since the client began.
  std::size_t Step() const { return 8 * held_; }

  // Queues the text frame; the future says what became of it.
  std::future<Sent> Send(std::string text) {
    auto outcome = std::make_shared<std::promise<Sent>>();
    auto f = outcome->get_future();
    auto frame = std::make_shared<Outgoing>(std::move(text),
                                            [outcome](Sent s, std::string_view) { outcome->set_value(s); });
    session_->Post([s = session_, frame] { s->Send(frame); });
    return f;
  }

  // Reads n bytes, or what came before the connection ended (nothing once it has: a read after the end
  // would never complete).
  std::string Read(std::size_t n) {
    if (closed_) return {};
    std::string got(n, '\0');
    std::size_t read = 0;
    asio::async_read(client_, asio::buffer(got), asio::transfer_exactly(n),
                     [&](boost::system::error_code, std::size_t k) { read = k; });
    runClient();
    got.resize(read);
    closed_ = read < n;
    return got;
  }

  // Whether the upgrade was answered and the session opened.
  bool Opened() const { return opened_; }
  bool Ended() const { return peer_->ended; }

  const std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();

 private:
  // Runs the client's operation until it ends, or cancels it when only a hang would keep it going.
  void runClient() {
    client_ioc_.restart();
    client_ioc_.run_for(kHang);
    if (client_ioc_.stopped()) return;
    boost::system::error_code ignored;
    client_.cancel(ignored);
    client_ioc_.restart();
    client_ioc_.run();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  asio::thread_pool blocking_{1};
  asio::io_context client_ioc_;
  tcp::socket client_{client_ioc_};
  std::size_t held_ = 0;
  bool opened_ = false;
  bool closed_ = false;
  std::shared_ptr<QuietPeer> peer_ = std::make_shared<QuietPeer>();
  std::atomic<bool> gone_{false};
  std::shared_ptr<WsSession> session_;
  std::jthread io_;
};

// The bytes of a text message as the session has always sent it: in frames of at most 8 KiB (its write
// buffer), unmasked, the first a text frame, the others its continuation, the last one final.
std::string wireOf(const std::string& payload) {
  constexpr std::size_t kFrame = 8192;
  std::string wire;
  for (std::size_t at = 0; at < payload.size(); at += kFrame) {
    const std::size_t n = std::min(kFrame, payload.size() - at);
    const bool last = at + n == payload.size();
    wire.push_back(static_cast<char>((last ? 0x80 : 0x00) | (at == 0 ? 0x01 : 0x00)));
    if (n < 126) {
      wire.push_back(static_cast<char>(n));
    } else {
      wire.push_back('\x7e');
      wire.push_back(static_cast<char>(n >> 8));
      wire.push_back(static_cast<char>(n & 0xff));
    }
    wire.append(payload, at, n);
  }
  return wire;
}

std::string receiptText(std::size_t n) {
  std::string p;
  p.reserve(n);
  for (std::size_t i = 0; p.size() < n; ++i) p += "fiş " + std::to_string(i) + " ";
  p.resize(n);
  return p;
}

TEST(WsSessionWrites, AFrameThatKeepsMovingIsNeverCut) {
  if (platform::kWindows) GTEST_SKIP() << "the send buffer of a socket under wine never fills";
  SessionRig r;
  ASSERT_TRUE(r.Opened());
  const std::string payload = receiptText(4 * r.Step());
  const std::string expected = wireOf(payload);
  auto outcome = r.Send(payload);
  std::string wire;
  // Each time the client has read a step's worth, the time moves on by less than the write time-out; in all
  // it moves past it.
  for (int i = 0; i < 3; ++i) {
    wire += r.Read(r.Step());
    r.timers->Advance(kFrameWriteTimeout * 6 / 10);
  }
  wire += r.Read(expected.size() - wire.size());
  EXPECT_EQ(wire.size(), expected.size()) << "the frame was cut";
  EXPECT_TRUE(wire == expected) << "the bytes on the wire are not those of the message";
  ASSERT_EQ(outcome.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Sent::Written);
  EXPECT_FALSE(r.Ended());
}

// The client reads nothing: the write takes its steps until the buffers are full, then none, and the deadline
// cuts it. A step that completed only after the time moved counts from then: the deadline's timer then waits
// again, a write time-out later, and the time moves on once more.
TEST(WsSessionWrites, AFrameThatStopsIsCutAtTheWriteDeadline) {
  if (platform::kWindows) GTEST_SKIP() << "the send buffer of a socket under wine never fills";
  SessionRig r;
  ASSERT_TRUE(r.Opened());
  auto outcome = r.Send(receiptText(4 * r.Step()));
  auto moved = std::chrono::steady_clock::duration::zero();
  while (outcome.wait_for(0s) != std::future_status::ready) {
    ASSERT_LT(moved, 5 * kFrameWriteTimeout) << "the write was never cut";
    r.timers->Advance(kFrameWriteTimeout);
    moved += kFrameWriteTimeout;
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (outcome.wait_for(0s) != std::future_status::ready &&
           !r.timers->AwaitWaitsAt(moved + kFrameWriteTimeout, 1, 0s)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "neither cut nor waiting again";
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(outcome.get(), Sent::Failed);
  EXPECT_TRUE(r.Ended());
}

}  // namespace
}  // namespace hub::lanapi
