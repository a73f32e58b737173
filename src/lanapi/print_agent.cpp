// The remote print agent's WebSocket and its status. The socket is a WebSocket session (ws_session.hpp)
// carrying the bridge's frames: the agent is attached (replacing any earlier one, which the bridge closes
// with 4001) and its "hello" queued in one step on the strand, so an agent that has the hello is the bridge's
// current one and its job frames follow the hello. Then its frames are handed to its session and the answers
// written back, and every PingInterval the device is authenticated again before a ping. The print workers'
// job frames come in through Send from their own threads and wait their turn in the session's queue, one
// write at a time, each with the write deadline. The close frame goes out beside a running write, as the
// WebSocket layer allows.
//
// A worker waits for its frame only so long. A frame still waiting when the worker gives up is taken back
// and never written, so the job may go another way; a frame whose write has started may reach the agent, so
// it counts as started and the job never goes a second way.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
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
#include "lanapi/ws_session.hpp"
#include "lanapi/ws_upgrade.hpp"
#include "printing/bridge.hpp"
#include "printing/service.hpp"

namespace hub::lanapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace d = domain;

constexpr std::size_t kAgentReadLimit = 65536;
// Frames waiting for the socket: a job frame per printer's worker, the answers and the hello.
constexpr std::size_t kAgentQueue = 32;
constexpr std::string_view kReasonPermission = "POS_PERMISSION_REQUIRED";
constexpr std::string_view kErrSocketClosed = "lanapi: print agent socket closed";
constexpr std::string_view kErrTimedOut = "lanapi: print agent write timed out";
constexpr std::string_view kErrUnfinished = "lanapi: print agent write not finished in time";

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

// What one Send learns of its frame: the first word decides, later ones are dropped.
class SendWait {
 public:
  void Report(printing::SendResult r) {
    {
      std::lock_guard lock(mu_);
      if (got_) return;
      got_ = std::move(r);
    }
    cv_.notify_all();
  }
  std::optional<printing::SendResult> Await(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.has_value(); });
    return got_;
  }

 private:
  std::mutex mu_;  // a leaf lock
  std::condition_variable cv_;
  std::optional<printing::SendResult> got_;
};

printing::SendResult outcome(Sent sent, std::string_view why) {
  if (sent == Sent::Written) return printing::SendResult::Printed();
  return printing::SendResult::Failed(sent == Sent::Failed,
                                      base::Err(fmt::format("lanapi: print agent write: {}", why)));
}

class AgentSocket final : public WsUpgrade, public std::enable_shared_from_this<AgentSocket> {
 public:
  AgentSocket(Server& s, printing::Bridge& b, d::Actor a, Credentials c)
      : WsUpgrade(
            s.config(),
            WsLimits{.ReadLimit = kAgentReadLimit, .QueueLimit = kAgentQueue, .KeepAliveWhenIdle = false}),
        s_(s),
        bridge_(b),
        actor_(std::move(a)),
        cred_(std::move(c)) {}

  // ---- AgentConn, from any thread ----

  printing::SendResult send(std::string_view frame) {
    auto session = this->session();
    if (!session) return printing::SendResult::Failed(false, base::Err(std::string(kErrSocketClosed)));
    struct Patience {
      std::shared_ptr<Deadline> limit;  // on the strand; let go once the frame has reported
    };
    auto wait = std::make_shared<SendWait>();
    auto patience = std::make_shared<Patience>();
    auto out =
        std::make_shared<Outgoing>(std::string(frame), [wait, patience](Sent sent, std::string_view why) {
          if (auto limit = std::exchange(patience->limit, nullptr)) limit->Disarm();
          wait->Report(outcome(sent, why));
        });
    const auto waitFor = cfg().WriteTimeout + kAgentSendGrace;
    const bool posted = session->Post([session, out, wait, patience, waitFor] {
      // The sender's patience runs on the session's timers, so it is measured as the deadlines are.
      patience->limit = std::make_shared<Deadline>(session->NewTimer());
      patience->limit->Arm(waitFor, [weak = std::weak_ptr<Outgoing>(out), wait] {
        if (auto o = weak.lock()) wait->Report(gaveUp(*o));
      });
      session->Send(out);
    });
    if (!posted) return printing::SendResult::Failed(false, base::Err(std::string(kErrSocketClosed)));
    // Should the strand never answer, the sender decides for itself, as late as the frame could be written.
    if (auto r = wait->Await(waitFor + cfg().WriteTimeout + kAgentSendGrace)) return *r;
    return gaveUp(*out);
  }

  void close(int code, std::string_view reason) {
    if (auto s = session())
      s->Post([s, code, why = std::string(reason)] { s->Close(static_cast<std::uint16_t>(code), why); });
  }

  // ---- the session's peer ----

  // Attached here on the strand, not on the blocking executor: a job handed to the bridge once the agent has
  // the hello must find it attached, whatever the executor is busy with. The on-connect function only wakes
  // the print workers, whose frames reach the strand after this step and so queue behind the hello.
  void Opened() override {
    agent_ = bridge_.Attach(std::make_shared<Conn>(shared_from_this()),
                            printing::AgentInfo{actor_.DeviceID, actor_.UserID});
    write(bridge_.HelloFrame(), [self = shared_from_this()](Sent sent) {
      if (sent == Sent::Written) self->serve();
    });
  }

  void Received(bool text, std::string message) override {
    if (text) handle(message);
  }

  // The ticker's turn: the device must still be valid and allowed to run the agent, then a ping.
  KeepAlive Recheck() override {
    auto fresh = cfg().Auth->Authenticate(cred_.Token, cred_.Device);
    if (!fresh) return AfterFailedRecheck(fresh.error());
    if (!CanRunPrintAgent(*fresh)) {
      s_.log().Infof("lanapi: print agent of user={} lost its permission", actor_.UserID);
      return KeepAlive::Close(1008, kReasonPermission);
    }
    return KeepAlive::Ping();
  }

  void Ended() override {
    sessionEnded_.reset();
    detach();
  }

 private:
  std::shared_ptr<WsPeer> sharedPeer() override { return shared_from_this(); }

  // A frame taken back while it still waits was never written; one under way may have left.
  static printing::SendResult gaveUp(Outgoing& o) {
    if (o.Withdraw()) return printing::SendResult::Failed(false, base::Err(std::string(kErrTimedOut)));
    return printing::SendResult::Failed(true, base::Err(std::string(kErrUnfinished)));
  }

  // A frame of the socket's own (the hello, an answer): anything but written ends the connection, unless it
  // is closing anyway.
  void write(std::string frame, std::function<void(Sent)> then = {}) {
    session_->Send(std::make_shared<Outgoing>(
        std::move(frame), [self = shared_from_this(), then = std::move(then)](Sent sent, std::string_view) {
          if (sent != Sent::Written && !self->session_->Closing()) self->session_->End();
          if (then) then(sent);
        }));
  }

  // ---- the connection's course ----

  void serve() {
    if (!agent_) return;  // it ended while the hello was written
    session_->Listen();
    // The agent session ends when the agent is replaced (the bridge then sends 4001 through close) or
    // detached: the connection ends soon after, whatever the agent does.
    sessionEnded_.emplace(agent_->Done(), [weak = weak_from_this(), s = session_] {
      s->Post([weak] {
        if (auto self = weak.lock()) self->session_->Linger(kWebSocketCloseTimeout);
      });
    });
  }

  void handle(const std::string& frame) {
    auto answer = agent_->Handle(frame);
    if (!answer) {
      s_.log().Debugf("lanapi: print agent device={}: {}", actor_.DeviceID, answer.error().text());
      return;
    }
    if (*answer) write(std::move(**answer));
  }

  void detach() {
    if (auto s = std::exchange(agent_, nullptr)) bridge_.Detach(s);
  }

  // The bridge's view of the socket; it may outlive the connection.
  class Conn final : public printing::AgentConn {
   public:
    explicit Conn(std::weak_ptr<AgentSocket> s) : s_(std::move(s)) {}
    printing::SendResult Send(std::string_view frame) override {
      if (auto s = s_.lock()) return s->send(frame);
      return printing::SendResult::Failed(false, base::Err(std::string(kErrSocketClosed)));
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

  // The strand's own state.
  std::shared_ptr<printing::AgentSession> agent_;
  std::optional<std::stop_callback<std::function<void()>>> sessionEnded_;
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
