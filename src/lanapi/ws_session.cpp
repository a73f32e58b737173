#include "lanapi/ws_session.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

namespace hub::lanapi {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Why a frame was not written, for its sender's messages.
constexpr std::string_view kEnded = "the connection has closed";
constexpr std::string_view kClosing = "the connection is closing";
constexpr std::string_view kQueueFull = "too many frames waiting";
constexpr std::string_view kWithdrawn = "withdrawn";
constexpr std::string_view kDropped = "dropped for the last frame";

}  // namespace

// ---- a queued frame ----

Outgoing::Outgoing(FrameText text, Done done) : text_(std::move(text)), done_(std::move(done)) {}

Outgoing::Outgoing(std::string text, Done done)
    : Outgoing(std::make_shared<const std::string>(std::move(text)), std::move(done)) {}

bool Outgoing::Withdraw() {
  std::uint8_t s = kWaiting;
  return state_.compare_exchange_strong(s, kWithdrawn) || s == kWithdrawn;
}

bool Outgoing::start() {
  std::uint8_t s = kWaiting;
  return state_.compare_exchange_strong(s, kWriting);
}

void Outgoing::finish(Sent outcome, std::string_view why) {
  if (auto done = std::exchange(done_, nullptr)) done(outcome, why);
}

// ---- posting ----

// Posts to the strand until the session has ended; whatever may post late (a subscription's notify, a print
// worker) holds it, so nothing reaches an executor whose connection is gone.
class WsSession::Poster {
 public:
  explicit Poster(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  bool post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    if (!ex_) return false;
    asio::post(*ex_, std::move(f));
    return true;
  }
  void stop() {
    std::lock_guard lock(mu_);
    ex_.reset();
  }

 private:
  std::mutex mu_;  // a leaf lock
  std::optional<asio::any_io_executor> ex_;
};

// ---- the session ----

std::shared_ptr<WsSession> WsSession::New(asio::ip::tcp::socket socket, WsOptions options,
                                          std::shared_ptr<WsPeer> peer, asio::any_io_executor blocking,
                                          std::function<void()> ended) {
  return std::shared_ptr<WsSession>(new WsSession(std::move(socket), std::move(options), std::move(peer),
                                                  std::move(blocking), std::move(ended)));
}

WsSession::WsSession(asio::ip::tcp::socket socket, WsOptions options, std::shared_ptr<WsPeer> peer,
                     asio::any_io_executor blocking, std::function<void()> ended)
    : opts_(std::move(options)),
      strand_(socket.get_executor()),
      blocking_(std::move(blocking)),
      poster_(std::make_shared<Poster>(strand_)),
      peer_(std::move(peer)),
      onEnded_(std::move(ended)),
      ws_(std::move(socket)),
      readDeadline_(MakeDeadlineTimer(opts_.Timers.get(), strand_)),
      writeDeadline_(MakeDeadlineTimer(opts_.Timers.get(), strand_)),
      closeDeadline_(MakeDeadlineTimer(opts_.Timers.get(), strand_)),
      ticker_(MakeDeadlineTimer(opts_.Timers.get(), strand_)) {
  // A frame must keep moving, not be written whole, within the write time-out: a large one on a slow link
  // takes many of them. Runs inside a write, which holds the session.
  ws_.onWritten([this] { writeDeadline_.Renew(); });
}

WsSession::~WsSession() = default;

void WsSession::Accept(const beast::http::request<beast::http::string_body>& req) {
  ws_.accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (self->ended_) return;
    if (ec) return self->End();
    self->peer_->Opened();
  });
}

bool WsSession::Post(std::function<void()> f) {
  return poster_->post(std::move(f));
}

void WsSession::Cut() {
  Post([self = shared_from_this()] { self->End(); });
}

std::unique_ptr<DeadlineTimer> WsSession::NewTimer() {
  return MakeDeadlineTimer(opts_.Timers.get(), strand_);
}

// What a deadline runs when it passes: the end. It holds the session weakly, as the deadline's timer does.
std::function<void()> WsSession::endOnExpiry() {
  return [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->End();
  };
}

// ---- reading ----

void WsSession::Listen() {
  if (ended_ || listening_) return;
  listening_ = true;
  ws_.setReadLimit(opts_.ReadLimit);
  ws_.onPong([this] { readDeadline_.Renew(); });     // runs inside a read, which holds the session
  readDeadline_.Arm(opts_.PongWait, endOnExpiry());  // no message and no pong in time
  readNext();
  armTicker();
}

void WsSession::readNext() {
  ws_.read([self = shared_from_this()](beast::error_code ec, bool text, std::string message) {
    if (ec) return self->End();
    self->readDeadline_.Renew();
    if (self->ended_) return;
    self->peer_->Received(text, std::move(message));
    if (!self->ended_) self->readNext();
  });
}

// ---- writing: one frame at a time, each under the write deadline, which its progress renews ----

void WsSession::Send(std::shared_ptr<Outgoing> frame) {
  if (ended_) return frame->finish(Sent::NotStarted, kEnded);
  if (closing_) return frame->finish(Sent::NotStarted, kClosing);
  if (queue_.size() >= opts_.QueueLimit) return frame->finish(Sent::NotStarted, kQueueFull);
  queue_.push_back(std::move(frame));
  writeNext();
}

void WsSession::writeNext() {
  // A completion run below may queue or write again itself: every turn looks at the state afresh.
  for (;;) {
    if (writing_ || holding_ || closing_ || ended_) return;
    if (pingDue_) return writePing();
    if (queue_.empty()) break;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    if (f->start()) return writeText(std::move(f));
    f->finish(Sent::NotStarted, kWithdrawn);
  }
  if (tickDue_ && opts_.KeepAliveWhenIdle) recheck();
}

void WsSession::writeText(std::shared_ptr<Outgoing> f) {
  writing_ = true;
  writeDeadline_.Arm(opts_.WriteTimeout, endOnExpiry());  // the write stopped moving
  const std::string& text = *f->text_;                    // the completion holds the frame until then
  ws_.writeText(text, [self = shared_from_this(), f = std::move(f)](beast::error_code ec) {
    self->writing_ = false;
    self->writeDeadline_.Disarm();
    if (ec) {
      f->finish(Sent::Failed, ec.message());
      return self->End();
    }
    f->finish(Sent::Written, {});
    self->writeNext();
  });
}

void WsSession::writePing() {
  pingDue_ = false;
  writing_ = pinging_ = true;
  writeDeadline_.Arm(opts_.WriteTimeout, endOnExpiry());
  ws_.ping([self = shared_from_this()](beast::error_code ec) {
    self->writing_ = self->pinging_ = self->keepAlive_ = false;
    self->writeDeadline_.Disarm();
    if (ec) return self->End();
    if (auto close = std::exchange(self->pendingClose_, std::nullopt)) return self->sendClose(*close);
    self->writeNext();
  });
}

void WsSession::dropWaiting(std::string_view why) {
  auto waiting = std::exchange(queue_, {});
  for (auto& f : waiting) f->finish(Sent::NotStarted, why);
}

// ---- closing and the end ----

void WsSession::Close(std::uint16_t code, std::string_view reason) {
  if (closing_ || ended_) return;
  closing_ = true;
  tickDue_ = pingDue_ = holding_ = false;
  closeDeadline_.Arm(kWebSocketCloseTimeout, endOnExpiry());
  dropWaiting(kClosing);
  PendingClose why{code, std::string(reason)};
  // A ping and a close frame may not be on their way at once; a text frame and a close frame may.
  if (pinging_) {
    pendingClose_ = std::move(why);
    return;
  }
  sendClose(why);
}

void WsSession::HoldWrites(bool on) {
  if (on == held_ || ended_) return;
  held_ = on;
  ws_.cork(on);
}

void WsSession::sendClose(const PendingClose& why) {
  HoldWrites(false);  // the close frame, and whatever was held before it, leave now
  // A failure to send it changes nothing: the connection is cut right after.
  ws_.close(why.Code, why.Reason, [self = shared_from_this()](beast::error_code) { self->End(); });
}

void WsSession::Linger(std::chrono::steady_clock::duration d) {
  stopKeepAlive();
  if (!ended_ && !closeDeadline_.Armed()) closeDeadline_.Arm(d, endOnExpiry());
}

void WsSession::End() {
  if (ended_) return;
  auto self = shared_from_this();  // the class on top may let go of the session below
  ended_ = true;
  poster_->stop();
  readDeadline_.Disarm();
  writeDeadline_.Disarm();
  closeDeadline_.Disarm();
  ticker_->ExpiresAt(ticker_->Now());  // ends the tick's wait as cancelled
  if (auto peer = std::exchange(peer_, nullptr)) peer->Ended();
  ws_.cut();
  dropWaiting(kEnded);  // the frame being written fails with the cut connection
  if (auto done = std::exchange(onEnded_, nullptr)) done();
}

// ---- the keep-alive ----

void WsSession::armTicker() {
  ticker_->ExpiresAt(ticker_->Now() + opts_.PingInterval);
  ticker_->Wait([weak = weak_from_this()](bool expired) {
    auto self = weak.lock();
    if (self && expired) self->ticked();
  });
}

void WsSession::stopKeepAlive() {
  lingering_ = true;
  tickDue_ = false;
  ticker_->ExpiresAt(ticker_->Now());  // ends the tick's wait as cancelled
}

void WsSession::ticked() {
  if (ended_ || closing_ || lingering_) return;  // a completion that was already on its way at the end
  armTicker();
  if (keepAlive_) return;  // the last one is still under way
  tickDue_ = true;
  if (!opts_.KeepAliveWhenIdle || idle()) recheck();
}

void WsSession::recheck() {
  tickDue_ = false;
  keepAlive_ = true;
  if (opts_.KeepAliveWhenIdle) holding_ = true;
  asio::post(blocking_, [self = shared_from_this(), peer = peer_] {
    KeepAlive verdict = peer->Recheck();
    self->Post([self, verdict = std::move(verdict)]() mutable { self->judged(std::move(verdict)); });
  });
}

void WsSession::judged(KeepAlive verdict) {
  holding_ = false;
  if (ended_ || closing_ || lingering_) {
    keepAlive_ = false;
    return writeNext();
  }
  switch (verdict.What) {
    case KeepAlive::Kind::Ping:
      pingDue_ = true;  // ahead of what waits; keepAlive_ stays set until it is written
      break;
    case KeepAlive::Kind::Close:
      keepAlive_ = false;
      return Close(verdict.Code, verdict.Reason);
    case KeepAlive::Kind::Stopping:
      keepAlive_ = false;
      stopKeepAlive();
      break;
    case KeepAlive::Kind::Last: {
      keepAlive_ = false;
      dropWaiting(kDropped);
      queue_.push_front(std::make_shared<Outgoing>(
          std::move(verdict.Frame), [weak = weak_from_this(), code = verdict.Code,
                                     reason = std::move(verdict.Reason)](Sent s, std::string_view) {
            auto self = weak.lock();
            if (self && s == Sent::Written) self->Close(code, reason);
          }));
      break;
    }
  }
  writeNext();
}

}  // namespace hub::lanapi
