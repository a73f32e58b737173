// The print agent bridge through its connection port: frames field by field, one current session and its
// replacement, acknowledgements, the acknowledgement time-out on the manual clock, and the printer list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "hubtest/log_capture.hpp"
#include "print_harness.hpp"
#include "printing/bridge.hpp"

namespace hub::printing {
namespace {

using namespace std::chrono_literals;

// The socket side of one agent: keeps every frame the bridge writes, and the close.
class FakeConn final : public AgentConn {
 public:
  // Keeps a copy of the frame and wakes AwaitFrames. Once FailWrites has been called the frame is
  // not kept, and the result says that nothing started.
  SendResult Send(std::string_view frame) override {
    std::lock_guard lock(mu_);
    if (fail_) return SendResult::Failed(false, base::Err(*fail_));
    frames_.emplace_back(frame);
    cv_.notify_all();
    return SendResult::Printed();
  }
  void Close(int code, std::string_view reason) override {
    std::lock_guard lock(mu_);
    closes_.emplace_back(code, std::string(reason));
  }
  // Every later Send fails with this text; nothing resets it, and frames already kept stay.
  void FailWrites(std::string why) {
    std::lock_guard lock(mu_);
    fail_ = std::move(why);
  }
  // Waits until at least n frames have been written or the limit runs out, then returns a copy of
  // all of them. A time-out does not fail the test by itself: the caller sees it only as a shorter
  // list.
  std::vector<std::string> AwaitFrames(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testing::kWaitLimit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::vector<std::pair<int, std::string>> Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> fail_;
  std::vector<std::string> frames_;
  std::vector<std::pair<int, std::string>> closes_;
};

// The member order matters: bridge is initialised from log and clock, so both must be declared
// before it.
struct BridgeRig {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(testing::Start());
  std::shared_ptr<hub::testing::LogCapture> log = std::make_shared<hub::testing::LogCapture>();
  // A time-out of 0s selects the default of 30 seconds, which the hello frame shows as 30000 ms.
  Bridge bridge{0s, logx::New(log, logx::Level::Debug), clock};

  std::pair<std::shared_ptr<FakeConn>, std::shared_ptr<AgentSession>> Attach(std::string device) {
    auto c = std::make_shared<FakeConn>();
    auto s = bridge.Attach(c, AgentInfo{.DeviceID = std::move(device), .UserID = "u1"});
    return {c, s};
  }
  // One attempt on its own thread, as a print worker makes it.
  std::future<SendResult> SendAsync(std::string jobID, int64_t attempt, domain::Context ctx = {}) {
    // The job's values are copied into the thread but the rig is reached through this, so the rig
    // must outlive the attempt. A future from std::async blocks in its destructor until the thread
    // ends, and the tests declare it after the rig, so it goes first.
    return std::async(std::launch::async, [this, jobID, attempt, ctx] {
      return bridge.Send(ctx, AgentJob{.ID = jobID, .Attempt = attempt, .Kind = "KITCHEN"},
                         testing::NetworkPrinter("p1", 0), "\x1B@hi");
    });
  }
};

// rest is pasted in as raw JSON members, so a caller can choose started and error freely; the
// default is a successful print. Doubled braces are fmt's way of writing a single one.
std::string ack(std::string_view job, int attempt, std::string_view rest = R"("started":true,"error":null)") {
  return fmt::format(R"({{"type":"ack","jobId":"{}","attempt":{},{}}})", job, attempt, rest);
}

TEST(AgentFrames, HelloAndJobFramesFieldByField) {
  BridgeRig rig;
  EXPECT_EQ(rig.bridge.HelloFrame(), R"({"type":"hello","protocol":1,"ackTimeoutMs":30000})");
  Bridge quick(1500ms, {}, rig.clock);
  EXPECT_EQ(quick.HelloFrame(), R"({"type":"hello","protocol":1,"ackTimeoutMs":1500})");

  domain::Printer net = testing::NetworkPrinter("p1", 0, "Mutfak");
  net.Connection.Host = "192.168.1.50";
  // Four data bytes leave one over in Base64's groups of three, hence the two padding signs.
  EXPECT_EQ(agentJobFrame(AgentJob{.ID = "j1", .Attempt = 2, .Kind = "KITCHEN"}, net, "abcd"),
            R"({"type":"job","jobId":"j1","attempt":2,"kind":"KITCHEN","printer":{"id":"p1","name":"Mutfak",)"
            R"("connection":{"kind":"NETWORK","host":"192.168.1.50","port":9100}},"data":"YWJjZA=="})");
  domain::Printer win;
  win.ID = "p2";
  win.Name = "Kasa";
  // Host and port are filled in on purpose: a WINDOWS connection must send only its windowsName.
  // The empty job kind is left out of the frame rather than sent as an empty string.
  win.Connection =
      domain::PrinterConnection{.Kind = "WINDOWS", .Host = "x", .Port = 9100, .PrinterName = "POS-80"};
  EXPECT_EQ(agentJobFrame(AgentJob{.ID = "j2", .Attempt = 1, .Kind = ""}, win, "ab"),
            R"({"type":"job","jobId":"j2","attempt":1,"printer":{"id":"p2","name":"Kasa",)"
            R"("connection":{"kind":"WINDOWS","windowsName":"POS-80"}},"data":"YWI="})");
  // The printer name is still set here, yet a USB connection sends its kind alone. The data needs
  // its explicit length of 3, since a plain literal would end at the zero byte.
  win.Connection.Kind = "USB";
  EXPECT_EQ(
      agentJobFrame(AgentJob{.ID = "j3", .Attempt = 1, .Kind = "TEST"}, win, std::string("\xFF\x00\x01", 3)),
      R"({"type":"job","jobId":"j3","attempt":1,"kind":"TEST","printer":{"id":"p2","name":"Kasa",)"
      R"("connection":{"kind":"USB"}},"data":"/wAB"})");
}

TEST(AgentFrames, PingUnknownAndInvalidFrames) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  // The outer result says whether the frame was valid, the inner optional whether there is a reply
  // to write. Extra members are ignored.
  auto pong = s->Handle(R"({"type":"ping","extra":1})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, std::optional<std::string>(R"({"type":"pong"})"));
  // An unknown type is no error, it just has no reply; text that is not JSON is an error.
  auto other = s->Handle(R"({"type":"status"})");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto bad = s->Handle("not json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("print agent: invalid frame: "));
}

TEST(AgentFrames, ThePrinterListKeepsTwoHundredNamedItemsOfAtMost220Bytes) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  std::string items;
  // Items 0 to 9 have no name and are dropped without using up the limit. The 200 kept are
  // therefore items 10 to 209, named P11 to P210, and the last 40 are cut.
  for (int i = 0; i < 250; ++i) {
    if (i) items += ",";
    items += fmt::format(R"({{"name":"{}","isDefault":{}}})", i < 10 ? "" : fmt::format("P{}", i + 1),
                         i == 10 ? "true" : "false");
  }
  ASSERT_TRUE(s->Handle(R"({"type":"printers","items":[)" + items + "]}"));
  auto list = rig.bridge.LocalPrinters();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().Name, "P11");
  EXPECT_TRUE(list.front().IsDefault);
  EXPECT_EQ(list.back().Name, "P210");

  // A name one byte too long drops its item instead of being shortened. The new report also
  // replaces the earlier 200 names, so one printer is left.
  const std::string n220(220, 'a'), n221(221, 'b');
  ASSERT_TRUE(s->Handle(
      fmt::format(R"({{"type":"printers","items":[{{"name":"{}"}},{{"name":"{}"}}]}})", n221, n220)));
  list = rig.bridge.LocalPrinters();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, n220);
  EXPECT_EQ(rig.bridge.Status().Printers, 1u);
}

TEST(AgentBridge, WithoutAnAgentNothingStarts) {
  BridgeRig rig;
  EXPECT_FALSE(rig.bridge.Connected());
  SendResult r = rig.bridge.Send({}, AgentJob{.ID = "j1", .Attempt = 1, .Kind = ""},
                                 testing::NetworkPrinter("p", 0), "x");
  EXPECT_FALSE(r.Started);
  EXPECT_TRUE(r.Error->is(errBridgeNotConnected));
}

TEST(AgentBridge, AnAcknowledgementEndsTheAttempt) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  auto sent = rig.SendAsync("j1", 1);
  // The job frame must be out before the acknowledgement is handed in; otherwise no attempt might
  // be waiting for it, and the send would wait on a clock that nobody moves on.
  conn->AwaitFrames(1);
  // Moves the clock between the write and the acknowledgement, well inside the 30 seconds, so
  // LastJobAt can be told apart from the time of the write.
  rig.clock->Advance(5s);
  // An empty error text counts as success, just as null does.
  ASSERT_TRUE(s->Handle(ack("j1", 1, R"("started":true,"error":"")")));
  SendResult r = sent.get();
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(rig.bridge.Status().LastJobAt, rig.clock->Now());
  // A late second acknowledgement for the same attempt is only logged.
  ASSERT_TRUE(s->Handle(ack("j1", 1)));
  EXPECT_TRUE(rig.log->Contains("DEBUG yazıcı köprüsü: beklenmeyen onay job=j1 attempt=1"))
      << rig.log->Text();
}

TEST(AgentBridge, AnErrorAcknowledgementCarriesTheAgentsCleanedText) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  auto sent = rig.SendAsync("j1", 1);
  conn->AwaitFrames(1);
  // Tabs, line breaks and repeated spaces each become one space, and the ends are trimmed. A
  // failed job leaves LastJobAt unset.
  ASSERT_TRUE(s->Handle(ack("j1", 1, R"("started":false,"error":"  Kağıt \t bitti\n  yazıcı  kapalı ")")));
  SendResult r = sent.get();
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(r.Error->text(), "Kağıt bitti yazıcı kapalı");
  EXPECT_EQ(rig.bridge.Status().LastJobAt, clock::Time{});
}

TEST(AgentBridge, AnotherAttemptsAckIsIgnoredAndTheTimeOutSaysItMayHavePrinted) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  auto sent = rig.SendAsync("j1", 2);
  conn->AwaitFrames(1);
  // The job matches but the attempt does not: 1 arrives while 2 is waiting. It must not end the
  // wait, or a late answer to an earlier attempt would settle a retry.
  ASSERT_TRUE(s->Handle(ack("j1", 1)));
  // The attempt must already be sleeping on the clock before it is advanced; a wait that began
  // after the advance would not see those 30 seconds pass.
  rig.clock->AwaitSleepers(1);
  rig.clock->Advance(30s);
  SendResult r = sent.get();
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.Error->text(), "Yazıcı köprüsü yanıt vermedi; fiş basılmış olabilir.");
  EXPECT_TRUE(rig.log->Contains("DEBUG yazıcı köprüsü: beklenmeyen onay job=j1 attempt=1"));
  EXPECT_TRUE(rig.log->Contains("WARN yazıcı köprüsü 30s içinde onaylamadı: job=j1 attempt=2"))
      << rig.log->Text();
}

TEST(AgentBridge, AStopWhileWaitingEndsTheAttemptAsStarted) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  std::stop_source stop;
  auto sent = rig.SendAsync("j1", 1, domain::Context{stop.get_token(), std::nullopt});
  conn->AwaitFrames(1);
  // The clock stands still, so only the stop can end this wait. The frame is already written, so
  // the attempt counts as started.
  stop.request_stop();
  SendResult r = sent.get();
  EXPECT_TRUE(r.Started);
  EXPECT_TRUE(r.Error->is(errCanceled));
}

TEST(AgentBridge, AFrameThatCannotBeWrittenIsTheNotConnectedError) {
  BridgeRig rig;
  auto [conn, s] = rig.Attach("d1");
  // The session is still attached, so this reaches the write itself and not the check for a
  // missing agent. The error keeps the cause in its text and still matches errBridgeNotConnected.
  conn->FailWrites("broken pipe");
  SendResult r = rig.bridge.Send({}, AgentJob{.ID = "j1", .Attempt = 1, .Kind = ""},
                                 testing::NetworkPrinter("p", 0), "x");
  EXPECT_FALSE(r.Started);
  EXPECT_TRUE(r.Error->is(errBridgeNotConnected));
  EXPECT_EQ(r.Error->text(), "yazıcı köprüsüne yazılamadı (broken pipe): Yazıcı köprüsü bağlı değil.");
}

TEST(AgentBridge, ASecondAgentReplacesTheFirst) {
  BridgeRig rig;
  int connects = 0;
  // Set before the first Attach so that both connections are counted, the replacement included.
  rig.bridge.SetOnConnect([&] { ++connects; });
  auto [first, s1] = rig.Attach("d1");
  ASSERT_TRUE(s1->Handle(R"({"type":"printers","items":[{"name":"POS"}]})"));
  auto sent = rig.SendAsync("j1", 1);
  first->AwaitFrames(1);

  // Attaching the second agent alone ends the attempt waiting on the first; the clock is not
  // moved. Its frame had been written, so it is reported as started.
  auto [second, s2] = rig.Attach("d2");
  SendResult r = sent.get();
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.Error->text(), "Yazıcı köprüsü bağlantısı koptu; fiş basılmış olabilir.");
  EXPECT_THAT(first->Closes(), ::testing::ElementsAre(std::pair{4001, std::string("replaced")}));
  EXPECT_TRUE(s1->Done().stop_requested());
  EXPECT_TRUE(rig.bridge.LocalPrinters().empty()) << "empty until the new agent reports";
  // A replaced session still accepts frames without an error, but they no longer change the
  // bridge's state.
  ASSERT_TRUE(s1->Handle(R"({"type":"printers","items":[{"name":"old"}]})"));
  EXPECT_TRUE(rig.bridge.LocalPrinters().empty()) << "a replaced session's list is dropped";
  EXPECT_EQ(connects, 2);
  EXPECT_TRUE(rig.log->Contains("INFO yazıcı köprüsü değişti: device=d1 yerine device=d2"));

  // Detaching the replaced session changes nothing; detaching the current one leaves no agent.
  rig.bridge.Detach(s1);
  EXPECT_TRUE(rig.bridge.Connected());
  EXPECT_EQ(rig.bridge.Status().DeviceID, "d2");
  EXPECT_EQ(rig.bridge.Status().ConnectedAt, rig.clock->Now());
  rig.bridge.Detach(s2);
  EXPECT_FALSE(rig.bridge.Connected());
  EXPECT_EQ(rig.bridge.Status().DeviceID, "");
  EXPECT_TRUE(rig.log->Contains("INFO yazıcı köprüsü ayrıldı: device=d2"));
  // Detaching s1 was ignored because it was no longer the current session, so its departure is not
  // logged either.
  EXPECT_FALSE(rig.log->Contains("ayrıldı: device=d1"));
}

// From a second upwards the text runs from the largest unit down and keeps a zero in between, as
// in 2h0m5s. Below a second it uses one unit with a fraction, so 1500 microseconds read 1.5ms.
TEST(DurationText, WritesSpansAsTheLogShowsThem) {
  EXPECT_EQ(durationText(30s), "30s");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(90s), "1m30s");
  EXPECT_EQ(durationText(2h + 5s), "2h0m5s");
  EXPECT_EQ(durationText(250ms), "250ms");
  EXPECT_EQ(durationText(1500us), "1.5ms");
  EXPECT_EQ(durationText(0s), "0s");
}

TEST(AgentErrorText, CleansTheAgentsText) {
  // Empty text and text of white space alone both fall back to a fixed message, so a failure is
  // not shown blank.
  EXPECT_EQ(agentErrorText(""), "Yazıcı köprüsü işi tamamlayamadı.");
  EXPECT_EQ(agentErrorText(" \t\n "), "Yazıcı köprüsü işi tamamlayamadı.");
  // Bytes that are not valid UTF-8 are removed, not replaced by a mark.
  EXPECT_EQ(agentErrorText("ka\xFF\xFEğıt  bitti"), "kağıt bitti");
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit counts code points, not bytes: 150 letters, one space and 149 of the two-byte ş make
  // 300 code points but 449 bytes.
  EXPECT_EQ(agentErrorText(std::string(150, 'a') + " " + repeat("ş", 200)),
            std::string(150, 'a') + " " + repeat("ş", 149))
      << "300 code points";
}

}  // namespace
}  // namespace hub::printing
