// The command endpoint and the event stream end to end: real sockets on 127.0.0.1, the real engine on a
// SQLite file, devices paired through the engine and authenticated by the real service.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "hubtest/ws_client.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "live_hub.hpp"

namespace hub::lanapi {
namespace {

using testing::EngineHarness;
using testing::WsClient;
using testing::WsFrame;
namespace sample = testing::sample;

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* f = v.Find(key);
  return f ? *f : none;
}
bool has(const json::Value& v, std::string_view key) {
  return v.Find(key) != nullptr;
}

// A CHECK_OPENED payload of a new check.
std::string openPayload(std::string_view table = "") {
  return fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":{},"guestCount":2}})", ids::NewV7(),
                     table.empty() ? std::string("null") : "\"" + std::string(table) + "\"");
}

std::string checkPayload(std::string_view checkID, std::string_view extra = "") {
  return fmt::format(R"({{"checkId":"{}"{}{}}})", checkID, extra.empty() ? "" : ",", extra);
}

// The check id of a successful CHECK_OPENED answer.
std::string openedCheck(const testing::HttpAnswer& a) {
  json::Value v = json::Parse(a.Body).value();
  return at(at(v, "checks").items.at(0), "id").text;
}

std::unique_ptr<WsClient> stream(LiveHub& hub, const Terminal& t, std::string_view after = "") {
  auto ws = WsClient::Connect(hub.Port(), LiveHub::EventsURL(t, after));
  EXPECT_TRUE(ws) << ws.error();
  return ws ? std::move(*ws) : nullptr;
}

json::Value frame(WsClient& ws) {
  WsFrame f = ws.Next();
  EXPECT_EQ(f.What, WsFrame::Kind::Text) << f.Error << f.Code << f.Reason;
  return json::Parse(f.Data).value_or(json::Value{});
}

TEST(CommandEndpoint, TheEnvelopeIsCheckedBeforeTheEngine) {
  LiveHub hub;
  auto owner = hub.Pair(hub.H().Owner());
  testing::HttpClient c(hub.Port());
  const std::string id = "0190f1a2-0000-7000-8000-0000000000aa";
  const std::string type64(64, 'A'), type65(65, 'A');
  std::string turkish33;
  for (int i = 0; i < 33; ++i) turkish33 += "ş";  // 66 bytes
  const std::string issuesOf = R"({"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[)";
  const std::string cmdIssue = R"({"path":"commandId","message":"İşlem kimliği geçersiz."})";
  const std::string typeIssue = R"({"path":"type","message":"İşlem türü geçersiz."})";
  const std::string payloadIssue = R"({"path":"payload","message":"İşlem verisi gerekli."})";
  const struct {
    std::string Body;
    std::string Want;  // the whole answer; empty: the engine judged it (no envelope issue)
  } cases[] = {
      {R"({"commandId":"x","type":""})", issuesOf + cmdIssue + "," + typeIssue + "," + payloadIssue + "]}"},
      {R"({"commandId":")" + id + R"(","type":")" + type65 + R"(","payload":{}})",
       issuesOf + typeIssue + "]}"},
      {R"({"commandId":")" + id + R"(","type":")" + turkish33 + R"(","payload":{}})",
       issuesOf + typeIssue + "]}"},
      {R"({"commandId":")" + id + R"(","type":"CHECK_OPENED","payload":null})",
       issuesOf + payloadIssue + "]}"},
      {R"({"commandId":")" + id + R"(","type":"CHECK_OPENED","payload":{},"extra":1})",
       R"({"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[{"path":"extra","message":"Bilinmeyen alan."}]})"},
      {R"({"commandId":")" + id + R"(","type":")" + type64 + R"(","payload":{}})", ""},
      {R"({"commandId":")" + id + R"(","type":"X","payload":[],"expectedVersion":null})", ""},
      {R"({"commandId":")" + id + R"(","type":"X","payload":0})", ""},
      {R"({"commandId":")" + id + R"(","type":"X","payload":""})", ""},
  };
  for (const auto& tc : cases) {
    auto a = hub.Command(c, owner, tc.Body);
    if (tc.Want.empty()) {
      EXPECT_EQ(a.Body.find("İşlem türü geçersiz."), std::string::npos) << tc.Body << "\n" << a.Body;
      EXPECT_EQ(a.Body.find("İşlem verisi gerekli."), std::string::npos) << tc.Body << "\n" << a.Body;
      EXPECT_NE(a.Status, 200) << a.Body;
    } else {
      EXPECT_EQ(a.Status, 400) << tc.Body;
      EXPECT_EQ(a.Body, tc.Want + "\n") << tc.Body;
    }
  }
}

TEST(CommandEndpoint, ResultsAndRefusalsAreProjectedForTheSender) {
  LiveHub hub;
  auto owner = hub.Pair(hub.H().Owner());
  auto waiter = hub.Pair(hub.H().Waiter());
  testing::HttpClient c(hub.Port());

  const std::string cmdID = "0190f1a2-0000-7000-8000-0000000000bb";
  const std::string open = LiveHub::Envelope("CHECK_OPENED", openPayload(), cmdID);
  auto first = hub.Command(c, owner, open);
  ASSERT_EQ(first.Status, 200) << first.Body;
  auto again = hub.Command(c, owner, open);
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Body, first.Body) << "the engine answers the stored result; projected the same way";
  const std::string check = openedCheck(first);
  json::Value v = json::Parse(first.Body).value();
  EXPECT_TRUE(has(v, "seq") && has(v, "opId") && has(v, "checks"));
  EXPECT_TRUE(first.Body.starts_with(R"({"seq":)"));

  // A version conflict carries the check to whoever may see it: the owner (full view) and the waiter whose
  // check it is; another waiter is refused by the engine before that.
  auto waiter2 = hub.Pair(hub.H().Waiter2());
  auto mine = hub.Command(c, waiter, LiveHub::Envelope("CHECK_OPENED", openPayload()));
  ASSERT_EQ(mine.Status, 200) << mine.Body;
  const std::string waiterCheck = openedCheck(mine);
  auto conflict = [&](const Terminal& t) {
    return hub.Command(
        c, t,
        fmt::format(
            R"({{"commandId":"{}","type":"CHECK_DETAILS_UPDATED","expectedVersion":99,"payload":{}}})",
            ids::NewV7(), checkPayload(waiterCheck)));
  };
  for (const Terminal* t : {&owner, &waiter}) {
    auto a = conflict(*t);
    EXPECT_EQ(a.Status, 409) << a.Body;
    EXPECT_NE(a.Body.find(R"("check":{)"), std::string::npos) << a.Body;
  }
  EXPECT_EQ(conflict(waiter2).Status, 403);
}

TEST(EventStreamLive, ReplayWindowAndItsReasons) {
  LiveHub hub;
  auto owner = hub.Pair(hub.H().Owner());
  testing::HttpClient c(hub.Port());
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(hub.Command(c, owner, LiveHub::Envelope("CHECK_OPENED", openPayload())).Status, 200);
  const domain::Cursor now = hub.H().E().SyncInfo().Cursor;

  auto ws = stream(hub, owner, fmt::format("{}.{}", now.Epoch, now.Seq - 10));
  ASSERT_TRUE(ws);
  json::Value hello = frame(*ws);
  EXPECT_EQ(at(hello, "type").text, "hello");
  EXPECT_EQ(at(at(hello, "cursor"), "seq").text, std::to_string(now.Seq));
  for (int64_t i = 1; i <= 10; ++i) {
    json::Value op = frame(*ws);
    EXPECT_EQ(at(op, "type").text, "op");
    EXPECT_EQ(at(at(op, "cursor"), "seq").text, std::to_string(now.Seq - 10 + i));
    EXPECT_EQ(at(op, "opType").text, "CHECK_OPENED");
  }
  ASSERT_EQ(hub.Command(c, owner, LiveHub::Envelope("CHECK_OPENED", openPayload())).Status, 200);
  EXPECT_EQ(at(at(frame(*ws), "cursor"), "seq").text, std::to_string(now.Seq + 1)) << "then live";

  const struct {
    std::string After, Reason;
  } ends[] = {
      {fmt::format("{}.0", now.Epoch + 1), "EPOCH_CHANGED"},
      {fmt::format("{}.{}", now.Epoch, now.Seq + 5), "CURSOR_AHEAD"},
  };
  for (const auto& e : ends) {
    auto s = stream(hub, owner, e.After);
    ASSERT_TRUE(s);
    EXPECT_EQ(at(frame(*s), "type").text, "hello");
    WsFrame f = s->Next();
    EXPECT_EQ(f.Data, R"({"type":"snapshot-required","reason":")" + e.Reason + R"("})");
    EXPECT_TRUE(s->Next().IsClose(1000, "snapshot-required")) << e.After;
  }
}

TEST(EventStreamLive, ACursorTooFarBehindAsksForASnapshot) {
  LiveHub hub({}, [](EngineHarness& h) { testing::SeedOps(h, 5010); });
  auto owner = hub.Pair(hub.H().Owner());  // operation 5011
  auto s = stream(hub, owner, "1.5");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Next().Data, R"({"type":"hello","cursor":{"hubEpoch":1,"seq":5011}})");
  EXPECT_EQ(s->Next().Data, R"({"type":"snapshot-required","reason":"CURSOR_TOO_OLD"})");
  EXPECT_TRUE(s->Next().IsClose(1000, "snapshot-required"));
}

// Two terminals of different roles: a waiter's command is answered and reaches the kitchen display's stream
// as the kitchen view of its own station's lines, and another waiter's as an occupancy row.
TEST(EventStreamLive, ACommandReachesEachTerminalProjectedForItsRole) {
  LiveHub hub;
  auto waiter = hub.Pair(hub.H().Waiter());
  auto kitchen = hub.Pair(hub.H().Kitchen());
  auto waiter2 = hub.Pair(hub.H().Waiter2());
  auto kws = stream(hub, kitchen);
  auto wws = stream(hub, waiter2);
  ASSERT_TRUE(kws && wws);
  EXPECT_EQ(at(frame(*kws), "type").text, "hello");
  EXPECT_EQ(at(frame(*wws), "type").text, "hello");

  testing::HttpClient c(hub.Port());
  auto opened = hub.Command(c, waiter, LiveHub::Envelope("CHECK_OPENED", openPayload(sample::kTable1)));
  ASSERT_EQ(opened.Status, 200) << opened.Body;
  const std::string check = openedCheck(opened);
  ASSERT_EQ(hub.Command(c, waiter,
                        LiveHub::Envelope(
                            "CHECK_LINES_ADDED",
                            EngineHarness::LinesJSON(
                                check, {{sample::kKofte, 1, {sample::kOptionMedium}}, {sample::kAyran, 2}})))
                .Status,
            200);
  auto fired = hub.Command(c, waiter, LiveHub::Envelope("CHECK_LINES_FIRED", checkPayload(check)));
  ASSERT_EQ(fired.Status, 200) << fired.Body;
  const std::string firedSeq = at(json::Parse(fired.Body).value(), "seq").text;

  // The kitchen sees nothing of the opening and the unsent lines, then only the köfte of its station.
  for (int i = 0; i < 2; ++i) {
    json::Value op = frame(*kws);
    EXPECT_EQ(at(op, "after").members.size(), 0u) << json::Write(op);
  }
  json::Value kop = frame(*kws);
  EXPECT_EQ(at(at(kop, "cursor"), "seq").text, firedSeq);
  EXPECT_EQ(at(kop, "opType").text, "CHECK_LINES_FIRED");
  ASSERT_TRUE(has(at(kop, "after"), "kitchenChecks")) << json::Write(kop);
  EXPECT_FALSE(has(at(kop, "after"), "checks"));
  const auto& view = at(at(kop, "after"), "kitchenChecks").items.at(0);
  ASSERT_EQ(at(view, "lines").items.size(), 1u);
  EXPECT_EQ(at(at(view, "lines").items[0], "name").text, "Izgara köfte");

  // The other waiter learns only that the table is taken.
  for (int i = 0; i < 3; ++i) {
    json::Value op = frame(*wws);
    EXPECT_FALSE(has(at(op, "after"), "checks"));
    ASSERT_TRUE(has(at(op, "after"), "occupancy")) << json::Write(op);
    std::vector<std::string> keys;
    for (const auto& m : at(op, "after").members) keys.push_back(m.key);
    EXPECT_EQ(keys, std::vector<std::string>{"occupancy"});
    keys.clear();
    for (const auto& m : at(at(op, "after"), "occupancy").items.at(0).members) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "tableId", "number", "status", "guestCount", "openedAt",
                                              "hubEpoch", "version"}));
  }
}

}  // namespace
}  // namespace hub::lanapi

namespace hub::lanapi {
namespace {

// Commands from several terminals at once while several streams follow: every stream sees every operation
// once, in order, and no command waits for a stream.
TEST(EventStreamLive, StreamsFollowConcurrentCommands) {
  LiveHub hub;
  auto owner = hub.Pair(hub.H().Owner());
  constexpr int kStreams = 6, kSenders = 3, kEach = 8;
  std::vector<std::unique_ptr<WsClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(stream(hub, owner));
    ASSERT_TRUE(streams.back());
  }
  std::vector<int64_t> first(kStreams);
  for (int i = 0; i < kStreams; ++i) first[i] = std::stoll(at(at(frame(*streams[i]), "cursor"), "seq").text);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&] {
      testing::HttpClient c(hub.Port());
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(hub.Command(c, owner, LiveHub::Envelope("CHECK_OPENED", openPayload())).Status, 200);
    });
  for (auto& t : senders) t.join();
  for (int i = 0; i < kStreams; ++i) {
    for (int n = 1; n <= kSenders * kEach; ++n) {
      json::Value op = frame(*streams[i]);
      ASSERT_EQ(at(at(op, "cursor"), "seq").text, std::to_string(first[i] + n)) << "stream " << i;
    }
  }
}

}  // namespace
}  // namespace hub::lanapi
