#pragma once
// The hub's side of the print agent link: the one current agent session, the protocol's JSON frames, a job
// sent and its acknowledgement awaited, and the printers the agent reports.
//
// Locks: the bridge lock (mu_) and each session's lock are leaf locks and never held together; the old
// connection's Close and the on-connect function run after the bridge lock is released.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "logx/logger.hpp"
#include "printing/agent_port.hpp"

namespace hub::printing {

inline constexpr std::chrono::seconds kDefaultAckTimeout{30};
inline constexpr int kAgentProtocol = 1;
inline constexpr int kCloseReplaced = 4001;
inline constexpr std::size_t kMaxAgentPrinters = 200;
inline constexpr std::size_t kMaxAgentPrinterName = 220;  // bytes
inline constexpr std::size_t kMaxAgentErrorText = 300;    // code points
inline constexpr std::string_view kPongFrame = R"({"type":"pong"})";

inline constexpr std::string_view kMsgAgentNoAck = "Yazıcı köprüsü yanıt vermedi; fiş basılmış olabilir.";
inline constexpr std::string_view kMsgAgentLost = "Yazıcı köprüsü bağlantısı koptu; fiş basılmış olabilir.";
inline constexpr std::string_view kMsgAgentFailed = "Yazıcı köprüsü işi tamamlayamadı.";

// Whose token the agent presented.
struct AgentInfo {
  std::string DeviceID;
  std::string UserID;
};

// The bridge's state for the status endpoint.
struct BridgeStatus {
  bool Connected = false;
  std::string DeviceID;
  std::string UserID;
  clock::Time ConnectedAt{};
  clock::Time LastJobAt{};
  std::size_t Printers = 0;
};

class Bridge;

// One connected agent.
class AgentSession {
 public:
  // Processes one text frame from the agent: the answer to send back, if any. An invalid frame fails with
  // "print agent: invalid frame: …" and the connection stays open.
  [[nodiscard]] base::Result<std::optional<std::string>> Handle(std::string_view frame);
  // Stops once the session has ended (detached or replaced).
  std::stop_token Done() const { return done_.get_token(); }
  const AgentInfo& Info() const { return info_; }

 private:
  friend class Bridge;
  struct ack {
    std::string JobID;
    int64_t Attempt = 0;
    bool Started = false;
    std::optional<std::string> Error;
  };
  // A queue of capacity one for the acknowledgement of one attempt; a second one finds it full and is
  // dropped.
  struct waiter {
    std::mutex mu;  // guards got; taken alone
    std::optional<ack> got;
    std::stop_source arrived;
  };

  AgentSession(Bridge& b, std::shared_ptr<AgentConn> conn, AgentInfo info, clock::Time at)
      : b_(b), conn_(std::move(conn)), info_(std::move(info)), connectedAt_(at) {}

  void end() { done_.request_stop(); }
  std::shared_ptr<waiter> wait(const std::string& key);
  void unwait(const std::string& key, const std::shared_ptr<waiter>& w);

  Bridge& b_;
  std::shared_ptr<AgentConn> conn_;
  AgentInfo info_;
  clock::Time connectedAt_;
  std::stop_source done_;
  std::mutex mu_;  // the session lock; guards waiters_
  std::map<std::string, std::shared_ptr<waiter>> waiters_;
};

class Bridge final : public AgentTransport, public AgentPrinterLister {
 public:
  // A time-out not above 0 is 30 s; an empty clock is the system clock.
  Bridge(clock::Duration ackTimeout, logx::Logger log, std::shared_ptr<const clock::Clock> clk);

  // The function Attach calls after every attach (the print service's ReleaseHeld).
  void SetOnConnect(std::function<void()> f);
  // Makes the agent current, ending and closing (4001 "replaced") the one before.
  std::shared_ptr<AgentSession> Attach(std::shared_ptr<AgentConn> conn, AgentInfo info);
  // Ends the session and forgets it when it is current.
  void Detach(const std::shared_ptr<AgentSession>& s);
  BridgeStatus Status();
  // {"type":"hello","protocol":1,"ackTimeoutMs":…}
  std::string HelloFrame() const;

  bool Connected() override;
  SendResult Send(const domain::Context& ctx, const AgentJob& job, const domain::Printer& printer,
                  std::string_view bytes) override;
  std::vector<domain::LocalPrinter> LocalPrinters() override;

 private:
  friend class AgentSession;

  clock::Duration ackTimeout_;
  logx::Logger log_;
  std::shared_ptr<const clock::Clock> clk_;

  std::mutex mu_;  // the bridge lock; guards the four below
  std::shared_ptr<AgentSession> cur_;
  std::vector<domain::LocalPrinter> printers_;
  clock::Time lastJobAt_{};
  std::function<void()> onConnect_;
};

// The cleaned error text of an acknowledgement: trimmed, invalid UTF-8 dropped, white space runs joined into
// single blanks, at most 300 code points; "Yazıcı köprüsü işi tamamlayamadı." when nothing is left.
std::string agentErrorText(std::string_view text);
// The "job" frame of one attempt.
std::string agentJobFrame(const AgentJob& job, const domain::Printer& printer, std::string_view bytes);
// A span as the log writes it: "30s", "1.5s", "1m30s", "250ms".
std::string durationText(clock::Duration d);
// "<job id>#<attempt>".
std::string waiterKey(std::string_view jobID, int64_t attempt);

}  // namespace hub::printing
