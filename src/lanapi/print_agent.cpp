// The remote print agent's WebSocket and its status. The socket carries the bridge's frames: the "hello" goes
// out first, then the agent is attached (replacing any earlier one, which the bridge closes with 4001), its
// frames are handed to its session and the answers written back, and every PingInterval the device is
// authenticated again before a ping. Everything of a connection runs on its strand; the print workers' job
// frames come in through Send from their own threads and wait for their write, one frame at a time, each with
// the write deadline. The close frame goes out beside a running write, as the WebSocket layer allows.

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "domain/instant.hpp"
#include "domain/permissions.hpp"
#include "json/json.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/events.hpp"
#include "lanapi/guards.hpp"
#include "lanapi/handlers.hpp"
#include "lanapi/read_params.hpp"
#include "lanapi/server.hpp"
#include "lanapi/upgrade.hpp"
#include "lanapi/websocket.hpp"
#include "printing/bridge.hpp"
#include "printing/service.hpp"

namespace hub::lanapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace d = domain;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAgentReadLimit = 65536;
// How long Send waits beyond the write deadline for the connection's strand to report the write.
constexpr auto kSendGrace = std::chrono::seconds(1);
constexpr std::string_view kReasonTokenInvalid = "HUB_TOKEN_INVALID";
constexpr std::string_view kReasonPermission = "POS_PERMISSION_REQUIRED";
constexpr std::string_view kErrSocketClosed = "lanapi: print agent socket closed";

bool CanRunPrintAgent(const d::Actor& a) {
  return a.HasAny(d::kPermHubManage, d::kPermPOSSettings, d::kPermCashShift);
}

struct Credentials {
  std::string Token, Device;
};

Credentials requestCredentials(const Request& r) {
  const std::string_view auth = r.Headers.Get("Authorization");
  if (auth.size() > 7 && EqualFold(auth.substr(0, 7), "Bearer "))
    return {std::string(TrimSpace(auth.substr(7))),
            std::string(TrimSpace(r.Headers.Get("X-Velisto-Device")))};
  return {QueryValue(r.RawQuery, "token"), QueryValue(r.RawQuery, "device")};
}

// A close frame asked for while a ping is on its way.
struct CloseFrame {
  std::uint16_t Code;
  std::string Reason;
};

// One frame waiting to be written and who waits for it.
struct Outgoing {
  bool Ping = false;
  std::string Data;
  std::function<void(base::Result<void>)> Done;
};

class AgentSocket final : public SocketUpgrade, public std::enable_shared_from_this<AgentSocket> {
 public:
  AgentSocket(Server& s, printing::Bridge& b, d::Actor a, Credentials c)
      : s_(s), bridge_(b), actor_(std::move(a)), cred_(std::move(c)) {}

  void Start(asio::ip::tcp::socket socket, beast::http::request<beast::http::string_body> req,
             asio::any_io_executor blocking, std::function<void()> ended) override {
    {
      std::lock_guard lock(postMu_);
      strand_ = socket.get_executor();
    }
    blocking_ = std::move(blocking);
    ended_ = std::move(ended);
    ws_.emplace(std::move(socket));
    readTimer_.emplace(*strand_);
    writeTimer_.emplace(*strand_);
    ticker_.emplace(*strand_);
    graceTimer_.emplace(*strand_);
    ws_->accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end();
      self->hello();
    });
  }

  void Cut() override {
    post([self = shared_from_this()] { self->end(); });
  }

  // ---- AgentConn, from any thread ----

  base::Result<void> send(std::string_view frame) {
    auto done = std::make_shared<std::promise<base::Result<void>>>();
    auto got = done->get_future();
    const bool posted = post([self = shared_from_this(), data = std::string(frame), done]() mutable {
      self->enqueue(Outgoing{.Ping = false, .Data = std::move(data), .Done = [done](base::Result<void> r) {
                               done->set_value(std::move(r));
                             }});
    });
    if (!posted) return base::Fail(std::string(kErrSocketClosed));
    if (got.wait_for(s_.config().WriteTimeout + kSendGrace) != std::future_status::ready)
      return base::Fail(std::string("lanapi: print agent write timed out"));
    return got.get();
  }

  void close(int code, std::string_view reason) {
    post([self = shared_from_this(), code, why = std::string(reason)] { self->closeWith(code, why); });
  }

 private:
  const Config& cfg() const { return s_.config(); }

  // Runs f on the strand unless the connection has ended; false when it has.
  template <class F>
  bool post(F f) {
    std::lock_guard lock(postMu_);
    if (!strand_) return false;
    asio::post(*strand_, std::move(f));
    return true;
  }

  // ---- the connection's course ----

  void hello() {
    enqueue(
        Outgoing{.Ping = false, .Data = bridge_.HelloFrame(), .Done = [self = shared_from_this()](auto r) {
                   if (!r) return self->end();
                   self->attach();
                 }});
  }

  // Attaching may release held jobs, so it runs off the strand.
  void attach() {
    asio::post(blocking_, [self = shared_from_this()] {
      auto session = self->bridge_.Attach(std::make_shared<Conn>(self),
                                          printing::AgentInfo{self->actor_.DeviceID, self->actor_.UserID});
      if (!self->post([self, session] { self->serve(session); })) self->bridge_.Detach(session);
    });
  }

  void serve(std::shared_ptr<printing::AgentSession> session) {
    session_ = std::move(session);
    if (ended_done_) return detach();
    ws_->setReadLimit(kAgentReadLimit);
    ws_->onPong([this] { touchRead(); });
    touchRead();
    armReadTimer();
    readNext();
    // The session ends when the agent is replaced (the bridge then sends 4001 through close) or detached.
    sessionEnded_.emplace(session_->Done(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->post([self] { self->sessionDone(); });
    });
    armTicker();
  }

  void sessionDone() {
    ticker_->cancel();
    graceTimer_->expires_after(kWebSocketCloseTimeout);
    graceTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->end();
    });
  }

  // ---- reader ----

  void touchRead() { readDeadline_ = Clock::now() + cfg().PongWait; }

  void armReadTimer() {
    readTimer_->expires_at(readDeadline_);
    readTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_done_) return;
      if (Clock::now() >= self->readDeadline_) return self->end();  // no message and no pong in time
      self->armReadTimer();
    });
  }

  void readNext() {
    ws_->read([self = shared_from_this()](beast::error_code ec, bool text, std::string message) {
      if (ec) return self->end();
      self->touchRead();
      if (text) self->handle(message);
      self->readNext();
    });
  }

  void handle(const std::string& frame) {
    auto answer = session_->Handle(frame);
    if (!answer) {
      s_.log().Debugf("lanapi: print agent device={}: {}", actor_.DeviceID, answer.error().text());
      return;
    }
    if (*answer)
      enqueue(
          Outgoing{.Ping = false, .Data = std::move(**answer), .Done = [self = shared_from_this()](auto r) {
                     if (!r) self->end();
                   }});
  }

  // ---- ticker: fresh authentication, then a ping ----

  void armTicker() {
    ticker_->expires_after(cfg().PingInterval);
    ticker_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_done_) return;
      asio::post(self->blocking_, [self] {
        auto fresh = self->cfg().Auth->Authenticate(self->cred_.Token, self->cred_.Device);
        self->post([self, fresh = std::move(fresh)] { self->tick(fresh); });
      });
    });
  }

  void tick(const base::Result<d::Actor>& fresh) {
    if (ended_done_ || closing_) return;
    if (!fresh) return closeWith(1008, kReasonTokenInvalid);
    if (!CanRunPrintAgent(*fresh)) {
      s_.log().Infof("lanapi: print agent of user={} lost its permission", actor_.UserID);
      return closeWith(1008, kReasonPermission);
    }
    enqueue(Outgoing{.Ping = true, .Data = {}, .Done = [self = shared_from_this()](auto r) {
                       if (!r) return self->end();
                       self->armTicker();
                     }});
  }

  // ---- writer: one frame at a time, each with the write deadline ----

  void enqueue(Outgoing o) {
    if (ended_done_) return o.Done(base::Fail(std::string(kErrSocketClosed)));
    out_.push_back(std::move(o));
    writeNext();
  }

  void writeNext() {
    if (writing_ || closing_ || out_.empty() || ended_done_) return;
    writing_ = true;
    writeTimer_->expires_after(cfg().WriteTimeout);
    writeTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->cutSocket();  // the write did not finish in time
    });
    auto finished = [self = shared_from_this()](beast::error_code ec) {
      self->writing_ = false;
      self->writeTimer_->cancel();
      Outgoing done = std::move(self->out_.front());
      self->out_.pop_front();
      if (ec)
        done.Done(base::Fail(fmt::format("lanapi: print agent write: {}", ec.message())));
      else
        done.Done({});
      if (auto close = std::exchange(self->pendingClose_, std::nullopt)) return self->sendClose(*close);
      self->writeNext();
    };
    if (out_.front().Ping) return ws_->ping(std::move(finished));
    ws_->writeText(out_.front().Data, std::move(finished));
  }

  // The close frame beside any running write, then the end; a failure to send it changes nothing.
  // A ping and a close frame may not be on their way at once: a close asked for during a ping follows it.
  void closeWith(int code, std::string_view reason) {
    if (closing_ || ended_done_) return;
    closing_ = true;
    graceTimer_->expires_after(kWebSocketCloseTimeout);
    graceTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->end();
    });
    CloseFrame why{static_cast<std::uint16_t>(code), std::string(reason)};
    if (writing_ && out_.front().Ping) {
      pendingClose_ = std::move(why);
      return;
    }
    sendClose(why);
  }

  void sendClose(const CloseFrame& why) {
    ws_->close(why.Code, why.Reason, [self = shared_from_this()](beast::error_code) { self->end(); });
  }

  void cutSocket() { ws_->cut(); }

  void detach() {
    if (auto s = std::exchange(session_, nullptr)) bridge_.Detach(s);
  }

  void end() {
    if (ended_done_) return;
    ended_done_ = true;
    readTimer_->cancel();
    writeTimer_->cancel();
    ticker_->cancel();
    graceTimer_->cancel();
    sessionEnded_.reset();
    detach();
    if (ws_) cutSocket();
    // Frames not written yet fail; the one being written fails with the cut socket.
    for (std::size_t i = writing_ ? 1 : 0; i < out_.size(); ++i)
      out_[i].Done(base::Fail(std::string(kErrSocketClosed)));
    out_.erase(out_.begin() + (writing_ ? 1 : 0), out_.end());
    {
      std::lock_guard lock(postMu_);
      strand_.reset();
    }
    if (auto done = std::exchange(ended_, nullptr)) done();
  }

  // The bridge's view of the socket; it may outlive the connection.
  class Conn final : public printing::AgentConn {
   public:
    explicit Conn(std::weak_ptr<AgentSocket> s) : s_(std::move(s)) {}
    base::Result<void> Send(std::string_view frame) override {
      if (auto s = s_.lock()) return s->send(frame);
      return base::Fail(std::string(kErrSocketClosed));
    }
    void Close(int code, std::string_view reason) override {
      if (auto s = s_.lock()) s->close(code, reason);
    }

   private:
    std::weak_ptr<AgentSocket> s_;
  };

  Server& s_;
  printing::Bridge& bridge_;
  const d::Actor actor_;
  const Credentials cred_;

  std::mutex postMu_;  // guards strand_, which is cleared when the connection ends; a leaf lock
  std::optional<asio::any_io_executor> strand_;
  asio::any_io_executor blocking_;
  std::function<void()> ended_;

  // The strand's own state.
  std::optional<WebSocket> ws_;
  std::optional<asio::steady_timer> readTimer_, writeTimer_, ticker_, graceTimer_;
  std::shared_ptr<printing::AgentSession> session_;
  std::optional<std::stop_callback<std::function<void()>>> sessionEnded_;
  std::deque<Outgoing> out_;
  Clock::time_point readDeadline_{};
  std::optional<CloseFrame> pendingClose_;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_done_ = false;
};

struct PrintAgentStatus {
  bool Available = false, Wanted = false, Hosted = false, Connected = false, ThisDevice = false;
  std::optional<std::string> ConnectedAt, LastJobAt;
  int64_t Printers = 0, HeldJobs = 0;
};

constexpr auto FieldTable(json::Of<PrintAgentStatus>) {
  return json::table(json::field("available", &PrintAgentStatus::Available),
                     json::field("wanted", &PrintAgentStatus::Wanted),
                     json::field("hosted", &PrintAgentStatus::Hosted),
                     json::field("connected", &PrintAgentStatus::Connected),
                     json::field("thisDevice", &PrintAgentStatus::ThisDevice),
                     json::field("connectedAt", &PrintAgentStatus::ConnectedAt),
                     json::field("lastJobAt", &PrintAgentStatus::LastJobAt),
                     json::field("printers", &PrintAgentStatus::Printers),
                     json::field("heldJobs", &PrintAgentStatus::HeldJobs));
}

std::string instantText(clock::Time t) {
  return d::FormatInstant(std::chrono::time_point_cast<std::chrono::milliseconds>(t));
}

}  // namespace

void handlePrintAgent(Server& s, Call& c) {
  printing::Bridge* bridge = s.config().PrintAgent;
  if (bridge == nullptr) return writeError(c.W, notFound());
  Credentials cred = requestCredentials(c.R);
  auto actor = s.config().Auth->Authenticate(cred.Token, cred.Device);
  if (!actor) return writeError(c.W, actor.error());
  if (!CanRunPrintAgent(*actor)) return writeError(c.W, forbidden());
  if (!IsWebSocketUpgrade(c.R)) return writeError(c.W, badRequest("", std::string(kMsgNotUpgrade)));
  if (!CheckOrigin(c.R, s.hosted() ? &s.origins() : nullptr))
    return writeError(c.W, originNotAllowed(s.hosted()));
  c.W.WriteHeader(101);
  c.W.TakeOver(std::make_shared<AgentSocket>(s, *bridge, std::move(*actor), std::move(cred)));
}

void handlePrintAgentStatus(Server& s, Call& c) {
  PrintAgentStatus body;
  body.Hosted = s.hosted();
  if (printing::Bridge* bridge = s.config().PrintAgent) {
    body.Available = body.Wanted = true;
    const printing::BridgeStatus st = bridge->Status();
    body.Connected = st.Connected;
    body.Printers = static_cast<int64_t>(st.Printers);
    body.ThisDevice = st.Connected && st.DeviceID == c.Actor->DeviceID;
    if (st.Connected) body.ConnectedAt = instantText(st.ConnectedAt);
    if (st.LastJobAt != clock::Time{}) body.LastJobAt = instantText(st.LastJobAt);
  }
  // Only the hub's own print service keeps jobs for a missing agent.
  if (auto* held = dynamic_cast<printing::Service*>(s.config().Print))
    body.HeldJobs = static_cast<int64_t>(held->HeldJobs().size());
  writeJSON(c.W, 200, body);
}

}  // namespace hub::lanapi
