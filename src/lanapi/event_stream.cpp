// One event stream on a WebSocket session (ws_session.hpp). Everything of a stream runs on its connection's
// strand: the forwarder (woken by the subscription, never a thread blocked on it) and the writer, which hands
// the session one message at a time; what may wait on the database (the device's fresh authentication, the
// next page of a replay) runs on the blocking executor and comes back. The session reads (the terminal's
// messages are only a sign of life), pings, closes and ends.
//
// A replay is read as the socket drains: the forwarder takes the next missed operation only while what the
// stream holds unsent is under the replay window, so a terminal on a slow link costs the hub a window's worth
// of memory however far behind it starts. Live events are always taken; the send queue bounds them.

#include "lanapi/event_stream.hpp"

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

#include "lanapi/events.hpp"
#include "lanapi/ws_session.hpp"
#include "lanapi/ws_upgrade.hpp"

namespace hub::lanapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::size_t kReadLimit = 4096;
constexpr std::string_view kSnapshotReason = "snapshot-required";
// Events handled before the forwarder lets the strand's other work in.
constexpr int kForwardBatch = 32;
// The writer hands the session one message at a time; the rest wait in the send queue.
constexpr std::size_t kSessionQueue = 1;

class EventStream final : public WsUpgrade, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(Server& s, EventStreamSetup setup)
      : WsUpgrade(s.config(),
                  WsLimits{.ReadLimit = kReadLimit, .QueueLimit = kSessionQueue, .KeepAliveWhenIdle = true}),
        s_(s),
        setup_(std::move(setup)) {
    key_ = actorKey(setup_.Actor, s_.settings());
    actor_ = std::make_shared<const domain::Actor>(setup_.Actor);
  }

  ~EventStream() override { setup_.Sub->Close(); }

  // ---- the session's peer ----

  void Opened() override {
    // Every push and the finish run on the strand, between the writer's turns: the writer takes what was
    // queued right there, or once the forwarder's batch is queued, rather than in a turn of its own posted
    // for each message.
    queue_.emplace(static_cast<std::size_t>(cfg().SendBuffer), [this] {
      if (!forwarding_) writeNext();
    });
    session_->Listen();
    setup_.Sub->OnReady([weak = weak_from_this(), session = session_] {
      session->Post([weak] {
        if (auto self = weak.lock()) self->forward();
      });
    });
    forward();
  }

  void Received(bool, std::string) override {}  // only a sign of life, which the session has taken

  // The ticker's turn: the device must still be valid and the actor unchanged, then a ping.
  KeepAlive Recheck() override {
    auto changed = refresh();
    if (!changed) return AfterFailedRecheck(changed.error());
    if (*changed) {
      logRoleChanged();
      return KeepAlive::Last(*fixedSnapshotFrame(), 1000, kSnapshotReason);
    }
    return KeepAlive::Ping();
  }

  void Ended() override {
    ended_ = true;
    setup_.Sub->Close();
    setup_.Slot.reset();
  }

 private:
  std::shared_ptr<WsPeer> sharedPeer() override { return shared_from_this(); }

  // ---- forwarder ----

  // The events that are ready, then the writer for all of them at once.
  void forward() {
    forwarding_ = true;
    forwardBatch();
    forwarding_ = false;
    writeNext();
  }

  void forwardBatch() {
    if (fwdPaused_ || fetching_ || fwdDone_ || ended_) return;
    const auto settings = s_.sharedSettings();
    for (int n = 0; n < kForwardBatch; ++n) {
      if (replaying_ && held() >= kReplayWindow) {
        windowFull_ = true;  // the writer calls again as the socket drains
        return;
      }
      auto polled = setup_.Sub->Poll();
      if (polled.Ended) return forwardEnd();
      if (polled.Fetch) return fetch();
      if (!polled.Next) return;  // the subscription calls back when the next one is ready
      if (polled.Next->Type == domain::kEventMasterUpdated) return refreshAt(std::move(polled.Next));
      if (!emit(polled.Next, settings)) return;
    }
    session_->Post([self = shared_from_this()] { self->forward(); });
  }

  // The next page of a replay is read where waiting on the database is allowed.
  void fetch() {
    fetching_ = true;
    asio::post(blocking_, [self = shared_from_this()] {
      self->setup_.Sub->Fetch();
      self->session_->Post([self] {
        self->fetching_ = false;
        self->forward();
      });
    });
  }

  // What the stream holds unsent: the send queue and the message being written, each message at its cost.
  std::size_t held() {
    return queue_->bytes() + kMessageCost * queue_->size() + (writing_ ? writingBytes_ + kMessageCost : 0);
  }

  // A "master-updated" may change what the user sees: the actor is refreshed before the event is sent.
  void refreshAt(std::shared_ptr<const domain::Event> e) {
    fwdPaused_ = true;
    asio::post(blocking_, [self = shared_from_this(), e = std::move(e)]() mutable {
      auto changed = self->refresh();
      self->session_->Post([self, e = std::move(e), changed = std::move(changed)] {
        self->fwdPaused_ = false;
        if (self->fwdDone_ || self->ended_) return;
        if (changed && *changed) {
          self->logRoleChanged();
          self->queue_->push(fixedSnapshotFrame(), false, true, fixedSnapshotFrame());
          return self->forwardEnd();
        }
        if (self->emit(e, self->s_.sharedSettings())) self->forward();
      });
    });
  }

  // Queues the event's message; false when the forwarder has ended.
  bool emit(const std::shared_ptr<const domain::Event>& event,
            const std::shared_ptr<const domain::Settings>& settings) {
    const domain::Event& e = *event;
    std::shared_ptr<const domain::Actor> actor;
    {
      std::lock_guard lock(actorMu_);
      actor = actor_;
    }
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
    // The replay runs from the hello to the first event that is not a missed operation.
    if (e.Type == domain::kEventHello)
      replaying_ = true;
    else if (live || e.Type != domain::kEventOp)
      replaying_ = false;
    // A live operation's message is the one every stream that sees it alike sends; a replayed one is this
    // stream's own.
    FrameText msg;
    if (live) {
      msg = s_.opFrames().Of(event, viewOf(actor, settings), *actor, *settings);
    } else if (auto text = projectEvent(*actor, *settings, e)) {
      text->shrink_to_fit();  // the room its writing left is held as long as the message
      msg = std::make_shared<const std::string>(std::move(*text));
    }
    if (!msg) return true;
    switch (queue_->push(std::move(msg), live, last, fixedSnapshotFrame())) {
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

  // The stream's view for the shared messages, made again only when the actor or the settings change.
  const std::string& viewOf(const std::shared_ptr<const domain::Actor>& actor,
                            const std::shared_ptr<const domain::Settings>& s) {
    const bool sameSettings = !viewSettings_.owner_before(s) && !s.owner_before(viewSettings_);
    if (actor != viewActor_ || !sameSettings) {
      view_ = OpFrames::ViewOf(*actor, *s);
      viewActor_ = actor;
      viewSettings_ = s;
    }
    return view_;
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
    auto actor = std::make_shared<const domain::Actor>(std::move(*fresh));
    std::lock_guard lock(actorMu_);
    if (key != key_) return true;
    actor_ = std::move(actor);
    return false;
  }

  void logRoleChanged() {
    s_.log().Infof("lanapi: role of user={} changed; event stream re-bootstraps", setup_.Actor.UserID);
  }

  // ---- writer ----

  void writeNext() {
    if (writing_ || ended_ || session_->Closing()) return;
    auto popped = queue_->pop();
    // Messages that wait together leave together: the socket holds the bytes of each until the last has been
    // written, so a batch costs the connection one send to the terminal rather than one for each message.
    if (popped.More) session_->HoldWrites(true);
    if (!popped.Next) {
      session_->HoldWrites(false);
      if (popped.Closing) session_->Close(1000, "");
      return;
    }
    writing_ = true;
    writingBytes_ = popped.Next->Data->size();
    const bool last = popped.Next->Last;
    session_->Send(std::make_shared<Outgoing>(std::move(popped.Next->Data),
                                              [self = shared_from_this(), last](Sent sent, std::string_view) {
                                                self->writing_ = false;
                                                self->writingBytes_ = 0;
                                                if (sent != Sent::Written)
                                                  return;  // the session has ended, or closes without it
                                                if (last) return self->session_->Close(1000, kSnapshotReason);
                                                if (self->windowFull_ && self->held() < kReplayWindow) {
                                                  self->windowFull_ = false;
                                                  self->forward();
                                                }
                                                self->writeNext();
                                              }));
  }

  Server& s_;
  EventStreamSetup setup_;
  std::mutex actorMu_;                          // guards actor_ and key_
  std::shared_ptr<const domain::Actor> actor_;  // replaced whole, never changed
  std::string key_;

  std::optional<SendQueue> queue_;
  int64_t helloSeq_ = -1;
  // The strand's own state.
  std::size_t writingBytes_ = 0;  // the message the session writes
  bool writing_ = false;
  bool replaying_ = false;   // the hello has passed and only missed operations have followed
  bool windowFull_ = false;  // the forwarder waits for the writer to drain the replay window
  bool fetching_ = false;    // the next page of the replay is being read
  bool fwdPaused_ = false;   // the forwarder waits for a refresh of the actor
  bool fwdDone_ = false;     // the forwarder has ended and the queue is closing
  bool forwarding_ = false;  // the forwarder queues a batch: the writer waits for the whole of it
  bool ended_ = false;
  // The view of viewActor_ under the settings of viewSettings_: compared by owner, which no later master
  // data can share while the reference is held, and never read through.
  std::string view_;
  std::shared_ptr<const domain::Actor> viewActor_;
  std::weak_ptr<const domain::Settings> viewSettings_;
};

}  // namespace

std::shared_ptr<Upgrade> NewEventStream(Server& s, EventStreamSetup setup) {
  return std::make_shared<EventStream>(s, std::move(setup));
}

}  // namespace hub::lanapi
