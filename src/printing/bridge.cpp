/*
 * Builds and reads the JSON frames exchanged with a print agent, and turns an agent's
 * acknowledgement into the result of a send. Bridge::Send registers a waiter under the job and
 * attempt, writes the job frame and sleeps. AgentSession::Handle, fed with the agent's frames,
 * finds that waiter, stores the acknowledgement and wakes the sender. Attach and Detach swap the
 * current session and end the old one, which also wakes senders waiting on it. A waiter must
 * therefore be registered before its frame goes out, and Handle must be able to run while Send is
 * blocked.
 */
#include "printing/bridge.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "printing/format.hpp"

namespace hub::printing {

namespace {

// ---- frames ----

struct helloMsg {
  std::string Type = "hello";
  int64_t Protocol = kAgentProtocol;
  int64_t AckTimeoutMs = 0;
};
constexpr auto FieldTable(json::Of<helloMsg>) {
  return json::table(json::field("type", &helloMsg::Type), json::field("protocol", &helloMsg::Protocol),
                     json::field("ackTimeoutMs", &helloMsg::AckTimeoutMs));
}

// Only the fields that fit Kind are filled by agentJobFrame; the empty ones are omitted, so a
// NETWORK printer's frame carries no windowsName.
struct agentConnection {
  std::string Kind;
  std::string Host;
  int64_t Port = 0;
  std::string WindowsName;
};
constexpr auto FieldTable(json::Of<agentConnection>) {
  return json::table(json::field("kind", &agentConnection::Kind),
                     json::field("host", &agentConnection::Host, json::OmitEmpty),
                     json::field("port", &agentConnection::Port, json::OmitEmpty),
                     json::field("windowsName", &agentConnection::WindowsName, json::OmitEmpty));
}

struct agentPrinter {
  std::string ID;
  std::string Name;
  agentConnection Connection;
};
constexpr auto FieldTable(json::Of<agentPrinter>) {
  return json::table(json::field("id", &agentPrinter::ID), json::field("name", &agentPrinter::Name),
                     json::field("connection", &agentPrinter::Connection));
}

struct agentJobMsg {
  std::string Type = "job";
  std::string JobID;
  int64_t Attempt = 0;
  std::string Kind;
  agentPrinter Printer;
  // The print bytes as Base64, because JSON text cannot carry arbitrary bytes.
  std::string Data;
};
constexpr auto FieldTable(json::Of<agentJobMsg>) {
  return json::table(json::field("type", &agentJobMsg::Type), json::field("jobId", &agentJobMsg::JobID),
                     json::field("attempt", &agentJobMsg::Attempt),
                     json::field("kind", &agentJobMsg::Kind, json::OmitEmpty),
                     json::field("printer", &agentJobMsg::Printer), json::field("data", &agentJobMsg::Data));
}

struct inboundPrinter {
  std::string Name;
  bool IsDefault = false;
};
constexpr auto FieldTable(json::Of<inboundPrinter>) {
  return json::table(json::field("name", &inboundPrinter::Name),
                     json::field("isDefault", &inboundPrinter::IsDefault));
}

// One struct takes all inbound frames; Handle looks at Type first and reads only the fields which
// belong to that type.
struct agentInbound {
  std::string Type;
  std::vector<inboundPrinter> Items;
  std::string JobID;
  int64_t Attempt = 0;
  bool Started = false;
  // Bridge::Send treats an absent error and an empty one alike: both mean the job was printed.
  std::optional<std::string> Error;
};
constexpr auto FieldTable(json::Of<agentInbound>) {
  return json::table(
      json::field("type", &agentInbound::Type), json::field("items", &agentInbound::Items),
      json::field("jobId", &agentInbound::JobID), json::field("attempt", &agentInbound::Attempt),
      json::field("started", &agentInbound::Started), json::field("error", &agentInbound::Error));
}

// Standard Base64 with padding.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended and spilling into
  // the neighbouring bits of v.
  auto at = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(in[k]); };
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[v >> shift & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and '=' fills the group up. "Hi" (0x48 0x69) gives v =
    // 0x486900, the indexes 18, 6 and 36, and so "SGk=".
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// "." and the digits of a remainder of width places, trailing zeros dropped; empty for none.
std::string fractionDigits(std::uint64_t rest, int width) {
  if (rest == 0) return {};
  // Padding to width keeps the leading zeros, which carry the value: rest 50 of width 3 is "050",
  // then ".05"; without them it would read ".5".
  std::string digits = fmt::format("{:0{}}", rest, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

// Takes the count as nanoseconds and picks the largest unit that fits below a second; from a
// second up it writes hours, minutes and seconds. 90 s gives secs = 90, h = 0, m = 1 and "1m30s".
std::string durationText(clock::Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const std::string sign = n < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive counterpart
  // does not fit in an int64.
  const std::uint64_t u =
      n < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1'000) return fmt::format("{}{}ns", sign, u);
  if (u < 1'000'000) return fmt::format("{}{}{}µs", sign, u / 1'000, fractionDigits(u % 1'000, 3));
  if (u < 1'000'000'000)
    return fmt::format("{}{}{}ms", sign, u / 1'000'000, fractionDigits(u % 1'000'000, 6));
  const std::uint64_t secs = u / 1'000'000'000, h = secs / 3600, m = secs / 60 % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Once there are hours the minutes are written even when zero, so 3600 s reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  return out + fmt::format("{}{}s", secs % 60, fractionDigits(u % 1'000'000'000, 9));
}

// The attempt is part of the key so that a late acknowledgement of "j7#1" cannot be taken for the
// answer to "j7#2".
std::string waiterKey(std::string_view jobID, int64_t attempt) {
  return fmt::format("{}#{}", jobID, attempt);
}

std::string agentErrorText(std::string_view text) {
  // Invalid sequences are simply left out; then the words joined by single blanks, cut at 300 code points.
  std::string valid;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const int n = base::DecodeUtf8(text, i, cp);
    if (n > 0) valid.append(text.substr(i, static_cast<std::size_t>(n)));
    // An invalid sequence advances by one byte, so decoding resumes at the next possible start and
    // the loop always moves on.
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  std::string out = oneLine(valid);
  std::size_t points = 0, at = 0;
  // Counting code points while advancing in bytes puts the cut on a character boundary: 300
  // two-byte letters end at byte 600.
  while (at < out.size() && points < kMaxAgentErrorText) {
    std::uint32_t cp = 0;
    at += static_cast<std::size_t>(base::DecodeUtf8(out, at, cp));
    ++points;
  }
  out.resize(at);
  if (out.empty()) return std::string(kMsgAgentFailed);
  return out;
}

std::string agentJobFrame(const AgentJob& job, const domain::Printer& printer, std::string_view bytes) {
  agentJobMsg m;
  m.JobID = job.ID;
  m.Attempt = job.Attempt;
  m.Kind = job.Kind;
  m.Printer.ID = printer.ID;
  m.Printer.Name = printer.Name;
  const domain::PrinterConnection& c = printer.Connection;
  m.Printer.Connection.Kind = c.Kind;
  if (c.Kind == "NETWORK") {
    m.Printer.Connection.Host = c.Host;
    // A port of 0 or below is replaced here, so the agent need not know the hub's default.
    m.Printer.Connection.Port = c.Port > 0 ? c.Port : kDefaultPrinterPort;
  } else if (c.Kind == "WINDOWS") {
    m.Printer.Connection.WindowsName = c.PrinterName;
  }
  m.Data = base64(bytes);
  return json::Write(m);
}

// ---- the session ----

std::shared_ptr<AgentSession::waiter> AgentSession::wait(const std::string& key) {
  auto w = std::make_shared<waiter>();
  std::lock_guard lock(mu_);
  // A second wait under the same key replaces the first waiter, which then receives no
  // acknowledgement.
  waiters_[key] = w;
  return w;
}

void AgentSession::unwait(const std::string& key, const std::shared_ptr<waiter>& w) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(key);
  // The pointer comparison leaves a newer waiter registered under the same key in place.
  if (it != waiters_.end() && it->second == w) waiters_.erase(it);
}

base::Result<std::optional<std::string>> AgentSession::Handle(std::string_view frame) {
  agentInbound in;
  if (auto r = json::DecodeLenient(frame, in); !r)
    return base::Fail(r.error().wrap("print agent: invalid frame"));
  if (in.Type == "ping") return std::optional<std::string>(std::string(kPongFrame));
  if (in.Type == "printers") {
    std::vector<domain::LocalPrinter> kept;
    for (inboundPrinter& p : in.Items) {
      if (kept.size() >= kMaxAgentPrinters) break;
      // Skipped entries do not count towards the limit, which applies to the kept ones. The name's
      // length is measured in bytes.
      if (p.Name.empty() || p.Name.size() > kMaxAgentPrinterName) continue;
      kept.push_back(domain::LocalPrinter{.Name = std::move(p.Name), .IsDefault = p.IsDefault});
    }
    std::lock_guard lock(b_.mu_);
    if (b_.cur_.get() == this) b_.printers_ = std::move(kept);  // a replaced session's list is dropped
    return std::optional<std::string>{};
  }
  if (in.Type == "ack") {
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(waiterKey(in.JobID, in.Attempt));
      // Copying the shared pointer keeps the waiter alive after the session lock is released, even
      // if the sender gives up and unregisters it meanwhile.
      if (it != waiters_.end()) w = it->second;
    }
    // Reached when the attempt has already timed out or was never sent on this session; the
    // acknowledgement is only logged.
    if (!w) {
      b_.log_.Debugf("yazıcı köprüsü: beklenmeyen onay job={} attempt={}", in.JobID, in.Attempt);
      return std::optional<std::string>{};
    }
    {
      std::lock_guard lock(w->mu);
      if (!w->got) w->got = ack{in.JobID, in.Attempt, in.Started, std::move(in.Error)};
    }
    // Signalled after got is set, so a sender woken by it finds the acknowledgement.
    w->arrived.request_stop();
  }
  // Acknowledgements and frames of unknown type need no answer.
  return std::optional<std::string>{};
}

// ---- the bridge ----

Bridge::Bridge(clock::Duration ackTimeout, logx::Logger log, std::shared_ptr<const clock::Clock> clk)
    : ackTimeout_(ackTimeout.count() > 0 ? ackTimeout
                                         : std::chrono::duration_cast<clock::Duration>(kDefaultAckTimeout)),
      log_(std::move(log)),
      clk_(clk ? std::move(clk) : clock::SystemClock()) {}

void Bridge::SetOnConnect(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onConnect_ = std::move(f);
}

std::shared_ptr<AgentSession> Bridge::Attach(std::shared_ptr<AgentConn> conn, AgentInfo info) {
  std::shared_ptr<AgentSession> s(new AgentSession(*this, std::move(conn), std::move(info), clk_->Now()));
  std::shared_ptr<AgentSession> old;
  std::function<void()> onConnect;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(cur_, s);
    // The list came from the previous agent; the new one starts empty until it reports its own
    // printers.
    printers_.clear();
    onConnect = onConnect_;
  }
  if (old) {
    // Ending the session wakes the senders waiting on it, which then report the lost connection
    // instead of sitting out the time-out.
    old->end();
    old->conn_->Close(kCloseReplaced, "replaced");
    log_.Infof("yazıcı köprüsü değişti: device={} yerine device={}", old->info_.DeviceID, s->info_.DeviceID);
  } else {
    log_.Infof("yazıcı köprüsü bağlandı: device={} user={}", s->info_.DeviceID, s->info_.UserID);
  }
  // Called from a copy without the lock: the mutex is not recursive, so a function that asks the
  // bridge whether it is connected would otherwise deadlock.
  if (onConnect) onConnect();
  return s;
}

void Bridge::Detach(const std::shared_ptr<AgentSession>& s) {
  if (!s) return;
  s->end();
  bool wasCurrent = false;
  {
    std::lock_guard lock(mu_);
    // A replaced session may be detached after its successor was attached; the successor and its
    // printers then stay untouched.
    if (cur_ == s) {
      cur_.reset();
      printers_.clear();
      wasCurrent = true;
    }
  }
  if (wasCurrent) log_.Infof("yazıcı köprüsü ayrıldı: device={}", s->info_.DeviceID);
}

bool Bridge::Connected() {
  std::lock_guard lock(mu_);
  return cur_ != nullptr;
}

std::vector<domain::LocalPrinter> Bridge::LocalPrinters() {
  std::lock_guard lock(mu_);
  return printers_;
}

BridgeStatus Bridge::Status() {
  std::lock_guard lock(mu_);
  BridgeStatus st;
  st.Connected = cur_ != nullptr;
  if (cur_) {
    st.DeviceID = cur_->info_.DeviceID;
    st.UserID = cur_->info_.UserID;
    st.ConnectedAt = cur_->connectedAt_;
  }
  st.LastJobAt = lastJobAt_;
  st.Printers = printers_.size();
  return st;
}

std::string Bridge::HelloFrame() const {
  helloMsg m;
  // Tells the agent how long the hub waits for an acknowledgement; the default of 30 s is sent as
  // 30000.
  m.AckTimeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(ackTimeout_).count();
  return json::Write(m);
}

SendResult Bridge::Send(const domain::Context& ctx, const AgentJob& job, const domain::Printer& printer,
                        std::string_view bytes) {
  std::shared_ptr<AgentSession> s;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the session alive through the whole wait, even if it is replaced or detached.
    s = cur_;
  }
  if (!s) return SendResult::Failed(false, errBridgeNotConnected);
  const std::string frame = agentJobFrame(job, printer, bytes);

  const std::string key = waiterKey(job.ID, job.Attempt);
  // Registered before the frame is written, since the acknowledgement may arrive before the
  // socket's Send returns.
  auto w = s->wait(key);
  struct unwaiter {
    AgentSession& s;
    const std::string& key;
    const std::shared_ptr<AgentSession::waiter>& w;
    ~unwaiter() { s.unwait(key, w); }
  } unwaitOnExit{*s, key, w};

  // A frame the socket never wrote lets the job go another way. One that may have left is the agent's to
  // print: its acknowledgement, the session's end or the time-out decide, as for a frame written in full.
  if (SendResult sent = s->conn_->Send(frame); !sent.ok() && !sent.Started) {
    // Not started and still marked as not connected: this is the combination on which
    // Service::send, outside hosted mode, turns to the printer's own connection.
    return SendResult::Failed(false,
                              base::Err(errBridgeNotConnected)
                                  .wrap(fmt::format("yazıcı köprüsüne yazılamadı ({})", sent.Error->text())));
  }

  // One wait, ended early by whichever comes first: the acknowledgement, the session's end or the stop.
  std::stop_source wake;
  // A stop callback runs at once when its stop was already requested, so an acknowledgement that
  // came during the write is not missed. The callbacks are declared after wake and so are
  // destroyed before it.
  std::stop_callback onAck(w->arrived.get_token(), [&] { wake.request_stop(); });
  std::stop_callback onEnd(s->Done(), [&] { wake.request_stop(); });
  std::stop_callback onStop(ctx.Stop, [&] { wake.request_stop(); });
  const bool timedOut = clk_->Sleep(ackTimeout_, wake.get_token());

  std::optional<AgentSession::ack> got;
  {
    std::lock_guard lock(w->mu);
    got = w->got;
  }
  // Checked before the session's end and the stop, so an acknowledgement that arrived just before
  // either still decides the result.
  if (got) {
    if (got->Error && !got->Error->empty())
      return SendResult::Failed(got->Started, base::Err(agentErrorText(*got->Error)));
    std::lock_guard lock(mu_);
    lastJobAt_ = clk_->Now();
    return SendResult::Printed();
  }
  // Started is true from here on: the frame may have reached the agent, and Service::send must not
  // print the same job again over the printer's own connection.
  if (s->Done().stop_requested()) return SendResult::Failed(true, base::Err(std::string(kMsgAgentLost)));
  if (ctx.Stop.stop_requested()) return SendResult::Failed(true, errCanceled);
  (void)timedOut;
  log_.Warnf("yazıcı köprüsü {} içinde onaylamadı: job={} attempt={}", durationText(ackTimeout_), job.ID,
             job.Attempt);
  return SendResult::Failed(true, base::Err(std::string(kMsgAgentNoAck)));
}

}  // namespace hub::printing
