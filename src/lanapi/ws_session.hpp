#pragma once
// One WebSocket session over a connection the HTTP transport handed over: what the event stream and the
// print agent's socket both stand on. It owns the strand's side of the socket: posting onto the strand (safe
// after the end), the read loop with its limit and a read deadline that each message and pong renews, a write
// deadline on every frame that each piece of it the socket takes renews, the keep-alive (a fresh
// authentication on the blocking executor at every tick, the class on top judging it, then a ping), the close
// handshake and one idempotent end. Internal to the LAN server.
//
// Frames go out through a bounded queue, one write at a time. Each queued frame reports once what became of
// it, and its sender may take it back as long as its write has not started: a frame whose sender stopped
// waiting never leaves later, and one whose bytes may have left is never reported as unsent.
//
// Everything runs on the connection's strand except Post, Cut, Outgoing::Withdraw and the class on top's
// Recheck.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lanapi/deadline.hpp"
#include "lanapi/websocket.hpp"

namespace hub::lanapi {

// What became of a frame handed to the session.
enum class Sent : std::uint8_t {
  Written,     // all of it went to the socket
  NotStarted,  // none of it was written and none of it ever will be: withdrawn, refused, or the session ended
  Failed,      // its write started and then failed or was cut: some of its bytes may have left
};

// A text frame's bytes, shared by every session that sends them.
using FrameText = std::shared_ptr<const std::string>;

// One text frame for the session's queue and the one who waits for it.
class Outgoing {
 public:
  // Runs once, on the strand, with the outcome and, unless written, why.
  using Done = std::function<void(Sent, std::string_view why)>;

  Outgoing(FrameText text, Done done);
  Outgoing(std::string text, Done done);
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // Takes the frame back unless its write has started: true when it will never be written. From any thread;
  // the frame still reports NotStarted, on the strand, once the session drops it.
  bool Withdraw();
  std::size_t Size() const { return text_->size(); }

 private:
  friend class WsSession;
  enum State : std::uint8_t { kWaiting, kWriting, kWithdrawn };
  bool start();  // false when withdrawn first
  void finish(Sent outcome, std::string_view why);

  FrameText text_;
  Done done_;
  std::atomic<std::uint8_t> state_{kWaiting};  // the one point where the sender and the writer meet
};

// What the class on top makes of a tick's fresh authentication.
struct KeepAlive {
  enum class Kind : std::uint8_t {
    Ping,      // all is well: a ping goes out
    Close,     // the close frame with Code and Reason
    Last,      // Frame in place of everything waiting, then, once written, the close frame
    Stopping,  // the hub stops: the keep-alive ends, and the connection is left for the stop to end
  };
  Kind What = Kind::Ping;
  std::uint16_t Code = 0;
  std::string Reason;
  std::string Frame;

  static KeepAlive Ping() { return {}; }
  static KeepAlive Close(std::uint16_t code, std::string_view reason) {
    return {.What = Kind::Close, .Code = code, .Reason = std::string(reason), .Frame = {}};
  }
  static KeepAlive Last(std::string frame, std::uint16_t code, std::string_view reason) {
    return {.What = Kind::Last, .Code = code, .Reason = std::string(reason), .Frame = std::move(frame)};
  }
  static KeepAlive Stopping() { return {.What = Kind::Stopping, .Code = 0, .Reason = {}, .Frame = {}}; }
};

// The class on top of a session. Called on the strand, except Recheck.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The opening handshake is done: the peer starts its course (and calls Listen when it reads).
  virtual void Opened() = 0;
  // A message arrived (after Listen).
  virtual void Received(bool text, std::string message) = 0;
  // At each tick, on the blocking executor: authenticate again and say what follows.
  virtual KeepAlive Recheck() = 0;
  // The session has ended, however it ended; called once, before the connection is cut.
  virtual void Ended() = 0;
};

struct WsOptions {
  std::size_t ReadLimit = 0;   // the largest message read
  std::size_t QueueLimit = 0;  // frames waiting to be written, beyond the one being written
  std::chrono::steady_clock::duration PongWait{};
  std::chrono::steady_clock::duration WriteTimeout{};
  std::chrono::steady_clock::duration PingInterval{};
  // The keep-alive waits until nothing is queued or being written, and the queue waits while the device is
  // authenticated again (the event stream's writer serves its ticker only between messages).
  bool KeepAliveWhenIdle = false;
  std::shared_ptr<TimerSource> Timers;  // steady timers on the strand when empty
};

class WsSession final : public std::enable_shared_from_this<WsSession> {
 public:
  // The session over the handed-over socket; ended runs once, last, when it has ended.
  static std::shared_ptr<WsSession> New(boost::asio::ip::tcp::socket socket, WsOptions options,
                                        std::shared_ptr<WsPeer> peer, boost::asio::any_io_executor blocking,
                                        std::function<void()> ended);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // Accepts the upgrade req asked for; the peer's Opened follows, or the end.
  void Accept(const boost::beast::http::request<boost::beast::http::string_body>& req);
  // Runs f on the strand unless the session has ended (false then); f may find it ended by the time it runs.
  // From any thread.
  bool Post(std::function<void()> f);
  // Ends the session from any thread (the server's close).
  void Cut();

  // ---- on the strand ----

  // Starts reading with the read deadline, and the keep-alive.
  void Listen();
  // Queues the frame; a full queue, a closing or an ended session answers NotStarted at once.
  void Send(std::shared_ptr<Outgoing> frame);
  // The close frame with the code and reason (after a ping on its way, beside a text frame being written),
  // then the end once the terminal answers or kWebSocketCloseTimeout has passed. Waiting frames are dropped.
  void Close(std::uint16_t code, std::string_view reason);
  // The keep-alive stops and the session ends within d, unless a close ends it sooner.
  void Linger(std::chrono::steady_clock::duration d);
  // Ends at once: the connection is cut, waiting frames report NotStarted, the one being written Failed.
  void End();
  // While held, the frames written wait in the socket and leave together once released: a sender with
  // several frames at hand sends them as one rather than one at a time. A close releases them first.
  void HoldWrites(bool on);
  bool Closing() const { return closing_ || ended_; }
  // A timer on the strand from the session's source, for a deadline of the class on top.
  std::unique_ptr<DeadlineTimer> NewTimer();

 private:
  class Poster;
  struct PendingClose {
    std::uint16_t Code;
    std::string Reason;
  };

  WsSession(boost::asio::ip::tcp::socket socket, WsOptions options, std::shared_ptr<WsPeer> peer,
            boost::asio::any_io_executor blocking, std::function<void()> ended);

  void readNext();
  void writeNext();
  void writeText(std::shared_ptr<Outgoing> f);
  void writePing();
  void sendClose(const PendingClose& why);
  bool idle() const { return !writing_ && queue_.empty(); }
  void dropWaiting(std::string_view why);

  std::function<void()> endOnExpiry();
  void armTicker();
  void stopKeepAlive();
  void ticked();
  void recheck();
  void judged(KeepAlive verdict);

  WsOptions opts_;
  boost::asio::any_io_executor strand_, blocking_;
  std::shared_ptr<Poster> poster_;
  std::shared_ptr<WsPeer> peer_;  // released at the end, which breaks the cycle with the class on top
  std::function<void()> onEnded_;
  WebSocket ws_;
  Deadline readDeadline_, writeDeadline_, closeDeadline_;
  std::unique_ptr<DeadlineTimer> ticker_;

  std::deque<std::shared_ptr<Outgoing>> queue_;
  std::optional<PendingClose> pendingClose_;
  bool writing_ = false;  // a text frame or a ping is on its way
  bool pinging_ = false;  // the one on its way is a ping
  bool listening_ = false;
  bool tickDue_ = false;    // a tick waits for the writer to be idle
  bool keepAlive_ = false;  // a recheck or its ping is under way: a tick meanwhile is dropped
  bool holding_ = false;    // the queue waits for the recheck (KeepAliveWhenIdle)
  bool pingDue_ = false;    // the verdict's ping goes out next
  bool lingering_ = false;  // the keep-alive has stopped
  bool closing_ = false;    // the close frame is on its way or waits for a ping
  bool ended_ = false;
  bool held_ = false;  // HoldWrites
};

}  // namespace hub::lanapi
