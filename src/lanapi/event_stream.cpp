// One event stream over the server's WebSocket. Everything of a stream runs on its connection's strand: the
// reader, the forwarder (woken by the subscription, never a thread blocked on it) and the writer; only the
// device's fresh authentication, which may wait on the database, runs on the blocking executor and comes
// back. The program's own frames all come from the writer, one at a time; Beast answers the terminal's pings
// and close frames itself beside them.

#include "lanapi/event_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "lanapi/events.hpp"
#include "lanapi/upgrade.hpp"
#include "lanapi/websocket.hpp"

namespace hub::lanapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadLimit = 4096;
constexpr std::string_view kSnapshotReason = "snapshot-required";
constexpr std::string_view kTokenInvalidReason = "HUB_TOKEN_INVALID";
// Events handled before the forwarder lets the strand's other work in.
constexpr int kForwardBatch = 32;

// Posts to the stream's strand until the stream has ended; the subscription's notify holds it, so a late
// notify never reaches an executor that is gone.
class Poster {
 public:
  explicit Poster(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  template <class F>
  void post(F f) {
    std::lock_guard lock(mu_);
    if (ex_) asio::post(*ex_, std::move(f));
  }
  void stop() {
    std::lock_guard lock(mu_);
    ex_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;
};

class EventStream final : public SocketUpgrade, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(Server& s, EventStreamSetup setup) : s_(s), setup_(std::move(setup)) {
    key_ = actorKey(setup_.Actor, s_.settings());
    actor_ = setup_.Actor;
  }

  ~EventStream() override {
    setup_.Sub->Close();
    if (poster_) poster_->stop();
  }

  void Start(asio::ip::tcp::socket socket, beast::http::request<beast::http::string_body> req,
             asio::any_io_executor blocking, std::function<void()> ended) override {
    strand_ = socket.get_executor();
    blocking_ = std::move(blocking);
    ended_ = std::move(ended);
    poster_ = std::make_shared<Poster>(strand_);
    ws_.emplace(std::move(socket));
    ws_->setReadLimit(kReadLimit);
    readTimer_.emplace(strand_);
    writeTimer_.emplace(strand_);
    ticker_.emplace(strand_);
    ws_->accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      self->serve();
    });
  }

  void Cut() override {
    if (!poster_) return;
    poster_->post([self = shared_from_this()] { self->end(); });
  }

 private:
  const Config& cfg() const { return s_.config(); }

  // ---- set-up ----

  void serve() {
    queue_.emplace(static_cast<std::size_t>(cfg().SendBuffer), [weak = weak_from_this(), p = poster_] {
      auto self = weak.lock();
      if (!self || self->wakePending_.exchange(true)) return;
      p->post([self] {
        self->wakePending_ = false;
        self->writeNext();
      });
    });
    ws_->onPong([this] { touchRead(); });
    touchRead();
    armReadTimer();
    readNext();
    setup_.Sub->OnReady([weak = weak_from_this(), p = poster_] {
      p->post([weak] {
        if (auto self = weak.lock()) self->forward();
      });
    });
    forward();
    armTicker();
  }

  // ---- reader ----

  void touchRead() { readDeadline_ = Clock::now() + cfg().PongWait; }

  void armReadTimer() {
    readTimer_->expires_at(readDeadline_);
    readTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_done_) return;
      if (Clock::now() >= self->readDeadline_) return self->cutSocket();  // no pong and no message in time
      self->armReadTimer();
    });
  }

  void readNext() {
    // What the terminal says is only a sign of life.
    ws_->read([self = shared_from_this()](beast::error_code ec, bool, std::string) {
      if (ec) return self->readFailed();
      self->touchRead();
      self->readNext();
    });
  }

  void readFailed() {
    stopped_ = true;
    forward();
    if (!writing_ && !refreshing_) writeNext();
  }

  // ---- forwarder ----

  void forward() {
    if (fwdPaused_ || fwdDone_ || ended_done_) return;
    const domain::Settings settings = s_.settings();
    for (int n = 0; n < kForwardBatch; ++n) {
      if (stopped_) return forwardEnd();
      auto polled = setup_.Sub->Poll();
      if (polled.Ended) return forwardEnd();
      if (!polled.Next) return;  // the subscription calls back when the next one is ready
      if (polled.Next->Type == domain::kEventMasterUpdated) return refreshAt(std::move(polled.Next));
      if (!emit(*polled.Next, settings)) return;
    }
    asio::post(strand_, [self = shared_from_this()] { self->forward(); });
  }

  // A "master-updated" may change what the user sees: the actor is refreshed before the event is sent.
  void refreshAt(std::shared_ptr<const domain::Event> e) {
    fwdPaused_ = true;
    asio::post(blocking_, [self = shared_from_this(), e = std::move(e)]() mutable {
      auto changed = self->refresh();
      asio::post(self->strand_, [self, e = std::move(e), changed = std::move(changed)] {
        self->fwdPaused_ = false;
        if (self->fwdDone_ || self->ended_done_) return;
        if (changed && *changed) {
          self->logRoleChanged();
          self->queue_->push(fixedSnapshotFrame(), false, true, fixedSnapshotFrame());
          return self->forwardEnd();
        }
        if (self->emit(*e, self->s_.settings())) self->forward();
      });
    });
  }

  // Queues the event's message; false when the forwarder has ended.
  bool emit(const domain::Event& e, const domain::Settings& settings) {
    domain::Actor actor;
    {
      std::lock_guard lock(actorMu_);
      actor = actor_;
    }
    auto msg = projectEvent(actor, settings, e);
    if (!msg) return true;
    bool live = true, last = false;
    if (e.Type == domain::kEventHello) {
      helloSeq_ = e.Cursor.Seq;
      live = false;
    } else if (e.Type == domain::kEventOp) {
      live = helloSeq_ >= 0 && e.Cursor.Seq > helloSeq_;
    } else if (e.Type == domain::kEventSnapshotRequired) {
      live = false;
      last = true;
    }
    switch (queue_->push(std::move(*msg), live, last, fixedSnapshotFrame())) {
      case SendQueue::Pushed::Queued:
        if (!last) return true;
        break;  // nothing can follow the last message
      case SendQueue::Pushed::Closing:
        break;
      case SendQueue::Pushed::Overflow:
        s_.log().Warnf("lanapi: event stream of user={} overflowed; snapshot required", setup_.Actor.UserID);
        break;
    }
    forwardEnd();
    return false;
  }

  void forwardEnd() {
    if (fwdDone_) return;
    fwdDone_ = true;
    queue_->finish();
  }

  // ---- the actor ----

  // Authenticates the device again: whether the actor key changed, or the authentication's error.
  base::Result<bool> refresh() {
    auto fresh = cfg().Auth->Authenticate(setup_.Token, setup_.Device);
    if (!fresh) return base::Fail(fresh.error());
    const std::string key = actorKey(*fresh, s_.settings());
    std::lock_guard lock(actorMu_);
    if (key != key_) return true;
    actor_ = std::move(*fresh);
    return false;
  }

  void logRoleChanged() {
    s_.log().Infof("lanapi: role of user={} changed; event stream re-bootstraps", setup_.Actor.UserID);
  }

  // ---- writer ----

  void writeNext() {
    if (writing_ || refreshing_ || closing_ || ended_done_) return;
    auto popped = queue_->pop();
    if (popped.Next) {
      const bool last = popped.Next->Last;
      return writeText(std::move(popped.Next->Data), [this, last] {
        if (last) return closeWith(1000, kSnapshotReason);
        writeNext();
      });
    }
    if (stopped_) return end();
    if (popped.Closing) return closeWith(1000, "");
    if (tickPending_) ping();
  }

  template <class Then>
  void writeText(std::string data, Then then) {
    writing_ = true;
    out_ = std::move(data);
    armWriteDeadline();
    ws_->writeText(out_, [self = shared_from_this(), then](beast::error_code ec) {
      self->writing_ = false;
      self->writeTimer_->cancel();
      if (ec) return self->end();
      then();
    });
  }

  void armWriteDeadline() {
    writeTimer_->expires_after(cfg().WriteTimeout);
    writeTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->cutSocket();  // the write did not finish in time
    });
  }

  void armTicker() {
    ticker_->expires_after(cfg().PingInterval);
    ticker_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_done_) return;
      self->tickPending_ = true;
      self->armTicker();
      self->writeNext();
    });
  }

  // The ticker's turn: the device must still be valid and the actor unchanged, then a ping.
  void ping() {
    tickPending_ = false;
    refreshing_ = true;
    asio::post(blocking_, [self = shared_from_this()] {
      auto changed = self->refresh();
      asio::post(self->strand_, [self, changed = std::move(changed)] {
        self->refreshing_ = false;
        if (self->ended_done_) return;
        if (!changed) return self->closeWith(1008, kTokenInvalidReason);
        if (*changed) {
          self->logRoleChanged();
          return self->writeText(fixedSnapshotFrame(), [self] { self->closeWith(1000, kSnapshotReason); });
        }
        self->writing_ = true;
        self->armWriteDeadline();
        self->ws_->ping([self](beast::error_code ec) {
          self->writing_ = false;
          self->writeTimer_->cancel();
          if (ec) return self->end();
          self->writeNext();
        });
      });
    });
  }

  // The close frame, then the end; a failure to send it changes nothing.
  void closeWith(std::uint16_t code, std::string_view reason) {
    if (closing_ || ended_done_) return;
    closing_ = true;
    ws_->setHandshakeTimeout(kWebSocketCloseTimeout);
    ws_->close(code, reason, [self = shared_from_this()](beast::error_code) { self->end(); });
  }

  void cutSocket() { ws_->cut(); }

  void end() {
    if (ended_done_) return;
    ended_done_ = true;
    stopped_ = true;
    setup_.Sub->Close();
    poster_->stop();
    readTimer_->cancel();
    writeTimer_->cancel();
    ticker_->cancel();
    if (ws_) cutSocket();
    setup_.Slot.reset();
    if (auto done = std::exchange(ended_, nullptr)) done();
  }

  Server& s_;
  EventStreamSetup setup_;
  std::mutex actorMu_;  // guards actor_ and key_
  domain::Actor actor_;
  std::string key_;

  asio::any_io_executor strand_, blocking_;
  std::function<void()> ended_;
  std::shared_ptr<Poster> poster_;
  std::optional<WebSocket> ws_;
  std::optional<SendQueue> queue_;
  std::optional<asio::steady_timer> readTimer_, writeTimer_, ticker_;
  std::string out_;  // the frame being written
  Clock::time_point readDeadline_{};
  std::atomic<bool> wakePending_{false};
  int64_t helloSeq_ = -1;
  // The strand's own state.
  bool stopped_ = false;     // reading failed
  bool fwdPaused_ = false;   // the forwarder waits for a refresh of the actor
  bool fwdDone_ = false;     // the forwarder has ended and the queue is closing
  bool writing_ = false;     // a text frame or ping is being written
  bool refreshing_ = false;  // the ticker's refresh is running
  bool tickPending_ = false;
  bool closing_ = false;  // the close frame is on its way
  bool ended_done_ = false;
};

}  // namespace

std::shared_ptr<Upgrade> NewEventStream(Server& s, EventStreamSetup setup) {
  return std::make_shared<EventStream>(s, std::move(setup));
}

}  // namespace hub::lanapi
