// The command endpoint and the event stream end to end: real sockets on 127.0.0.1, the real engine on a
// SQLite file, devices paired through the engine and authenticated by the real service.

#include <gtest/gtest.h>

#include <fmt/format.h>

#ifdef __linux__
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/result_matchers.hpp"
#include "hubtest/ws_client.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "live_hub.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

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

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;

#ifdef __linux__
// The log holds operations 1…last of epoch 1, each a sold-out list of a few KiB, which the owner sees.
void SeedSoldOutOps(EngineHarness& h, int64_t last) {
  testing::SeedOps(h, last, [](domain::Op& op) {
    op.Type = std::string(domain::kOpProductSoldOutSet);
    op.ActorUserID = "u1";
    for (int i = 0; i < 40; ++i)
      op.After.SoldOut.push_back(
          {.ProductID = fmt::format("urun-{}-{}", op.Seq, i), .SoldOut = true, .At = "", .ByUserID = "u1"});
  });
}

// The two ends, in this process, of the one connection to the hub's port: the terminal's socket and the
// hub's; -1 for an end not found.
struct Ends {
  int Terminal = -1, Hub = -1;
};

uint16_t portOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                     : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return r == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

Ends connectionEnds(uint16_t hubPort) {
  std::vector<int> sockets;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) sockets.push_back(fd);
    }
    closedir(d);
  }
  Ends ends;
  for (int fd : sockets)
    if (portOf(fd, true) == hubPort) ends.Terminal = fd;
  if (ends.Terminal < 0) return ends;
  const uint16_t terminalPort = portOf(ends.Terminal, false);
  for (int fd : sockets)
    if (portOf(fd, false) == hubPort && portOf(fd, true) == terminalPort) ends.Hub = fd;
  return ends;
}

// The bytes waiting in the kernel between the two ends: unsent or unacknowledged at the hub's, unread at the
// terminal's.
std::size_t inTheKernel(const Ends& ends) {
  int out = 0, in = 0;
  if (ioctl(ends.Hub, SIOCOUTQ, &out) != 0 || ioctl(ends.Terminal, FIONREAD, &in) != 0) return 0;
  return static_cast<std::size_t>(out) + static_cast<std::size_t>(in);
}
#endif

// A replay many pages long to a terminal on a small receive buffer, which first reads nothing until the
// connection's kernel buffers hold a good part of it and then reads as fast as it can. Before each page is
// read from the log, what the stream has taken of the replay and not yet given to the socket is measured:
// the operations handed out (all those before the page) less what the terminal has read and what the
// kernel holds between the two ends. It never passes the stream's replay window and one message, beside
// what the terminal's WebSocket reader has taken off the socket but not yet returned (its 4 KiB read buffer
// and the message it is reading). Every operation arrives once and in order, then a live one committed
// during the replay.
TEST(EventStreamLive, AReplayMovesAtTheTerminalsPace) {
#ifndef __linux__
  GTEST_SKIP() << "the kernel's socket queues are read through Linux ioctls";
#else
  constexpr int64_t kMissed = 800;                  // about 2 MB: beyond what the kernel holds
  constexpr std::size_t kReplayWindow = 32 * 1024;  // the event stream's (lanapi/event_stream.cpp)
  constexpr std::size_t kReaderBuffer = 4096;       // the terminal's WebSocket read buffer
  constexpr std::size_t kKernelFirst = 256 * 1024;  // what the kernel holds before the terminal reads
  constexpr int kReceiveBuffer = 4096;
  constexpr auto kKernelWait = 20s;
  ASSERT_GT(kMissed, 8 * engine::kReplayPageOps);

  LiveHub hub({}, [](EngineHarness& h) { SeedSoldOutOps(h, kMissed); });
  if (HasFatalFailure()) return;
  auto owner = hub.Pair(hub.H().Owner());  // operation kMissed + 1
  engine::Engine& e = hub.H().E();

  struct Taken {
    int64_t After = 0;         // the operations handed out before this page
    std::size_t Read = 0;      // the bytes of the messages the terminal had read
    std::size_t InKernel = 0;  // between the two ends
  };
  std::mutex mu;
  std::vector<Taken> taken;  // under mu
  std::atomic<bool> ready{false};
  Ends ends;  // set before ready
  std::atomic<std::size_t> readBytes{0};
  struct Unhook {
    engine::Engine& E;
    ~Unhook() { engine::Probe::BeforeReplayRead(E, {}); }
  } unhook{e};  // before the members the seam reads go
  engine::Probe::BeforeReplayRead(e, [&](int64_t after) {
    if (!ready.load()) return;  // the first page, read before the terminal's socket is known
    // The kernel before what was read: a byte that moves between the two is counted twice, never missed.
    const std::size_t kernel = inTheKernel(ends);
    const std::size_t read = readBytes.load();
    std::lock_guard lock(mu);
    taken.push_back({after, read, kernel});
  });

  auto ws = WsClient::Connect(hub.Port(), LiveHub::EventsURL(owner, "1.0"), kReceiveBuffer);
  ASSERT_TRUE(ws) << ws.error();
  ends = connectionEnds(hub.Port());
  ASSERT_GE(ends.Terminal, 0);
  ASSERT_GE(ends.Hub, 0);
  ready = true;

  // Nothing is read until the kernel holds a good part of the replay.
  const auto cap = std::chrono::steady_clock::now() + kKernelWait;
  while (inTheKernel(ends) < kKernelFirst && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(inTheKernel(ends), kKernelFirst);

  WsFrame f = (*ws)->Next();
  EXPECT_EQ(f.Data, fmt::format(R"({{"type":"hello","cursor":{{"hubEpoch":1,"seq":{}}}}})", kMissed + 1));
  const std::size_t helloBytes = f.Data.size();
  readBytes += helloBytes;
  testing::HttpClient c(hub.Port());
  auto live = hub.Command(c, owner, LiveHub::Envelope("CHECK_OPENED", openPayload()));
  ASSERT_EQ(live.Status, 200) << live.Body;

  std::vector<std::size_t> sizes(kMissed + 2);  // the message of each operation
  for (int64_t seq = 1; seq <= kMissed + 1; ++seq) {
    f = (*ws)->Next();
    ASSERT_EQ(f.What, WsFrame::Kind::Text) << seq;
    ASSERT_TRUE(f.Data.starts_with(fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":1,"seq":{}}})", seq)))
        << seq << ": " << f.Data.substr(0, 60);
    if (seq <= kMissed) {  // the owner's message carries the operation's own sold-out marks
      const auto marks = json::Parse(f.Data);
      ASSERT_TRUE(marks) << seq;
      const auto& soldOut = at(at(*marks, "after"), "soldOut").items;
      ASSERT_EQ(soldOut.size(), 40u) << seq;
      ASSERT_EQ(at(soldOut.back(), "productId").text, fmt::format("urun-{}-39", seq));
    }
    sizes[seq] = f.Data.size();
    readBytes += f.Data.size();
  }
  f = (*ws)->Next();
  EXPECT_TRUE(
      f.Data.starts_with(fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":1,"seq":{}}})", kMissed + 2)))
      << "the live operation follows: " << f.Data.substr(0, 60);

  std::vector<std::size_t> upTo(sizes.size());  // the bytes of operations 1…seq, the hello's before them
  upTo[0] = helloBytes;
  for (std::size_t seq = 1; seq < sizes.size(); ++seq) upTo[seq] = upTo[seq - 1] + sizes[seq];
  const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  const std::size_t bound = kReplayWindow + largest + kReaderBuffer + largest;
  std::lock_guard lock(mu);
  EXPECT_GE(taken.size(), static_cast<std::size_t>(kMissed / engine::kReplayPageOps)) << "pages read";
  for (const Taken& t : taken) {
    const std::size_t out = t.Read + t.InKernel;
    const std::size_t held = upTo.at(static_cast<std::size_t>(t.After)) > out ? upTo[t.After] - out : 0;
    ASSERT_LE(held, bound) << "before the page after " << t.After << " the terminal had read " << t.Read
                           << " bytes and the kernel held " << t.InKernel;
  }
#endif
}

}  // namespace
}  // namespace hub::lanapi

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;

constexpr auto kCap = 2min;  // the suite's cap on waiting for an event

#ifdef __linux__
// A check the owner opened with `lines` lines: every later operation on it carries it whole, some 700 bytes
// a line in the owner's message.
std::string checkOfLines(EngineHarness& h, int lines) {
  const std::string id = h.OpenCheck(h.Owner());
  for (int added = 0; added < lines; added += 50) {
    std::vector<testing::LineSpec> batch;
    for (int i = added; i < std::min(lines, added + 50); ++i)
      batch.push_back({.ProductID = i % 2 ? sample::kAyran : sample::kCorba, .Quantity = 1 + i % 3});
    h.AddLines(h.Owner(), id, batch);
  }
  return id;
}

// The n-th operation on the check, which carries it whole; its seq.
int64_t touch(EngineHarness& h, std::string_view check, int n) {
  auto r = h.Exec(h.Owner(), "CHECK_DETAILS_UPDATED",
                  fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, 1 + n % 9));
  if (!r) ADD_FAILURE() << testing::DescribeError(r.error());
  return r ? r->Seq : 0;
}

int64_t seqOf(const std::string& message) {
  const auto v = json::Parse(message);
  return v ? std::stoll(at(at(*v, "cursor"), "seq").text) : -1;
}

// The terminal's stream over a link whose buffers hold little: its receive buffer and the hub's send buffer
// small, so that a message of a few KB already waits in the stream while the terminal reads nothing.
std::unique_ptr<WsClient> narrowStream(LiveHub& hub, const Terminal& t) {
  constexpr int kSmallBuffer = 4096;
  auto ws = WsClient::Connect(hub.Port(), LiveHub::EventsURL(t), kSmallBuffer);
  EXPECT_TRUE(ws) << ws.error();
  if (!ws) return nullptr;
  const Ends ends = connectionEnds(hub.Port());
  EXPECT_GE(ends.Hub, 0);
  EXPECT_EQ(setsockopt(ends.Hub, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer), 0);
  return std::move(*ws);
}

// Commands come back to back on a check of 500 lines (about 350 KB in each of the owner's messages) while
// the terminal is busy and takes none of them: the eight live messages wait, far fewer than SendBuffer, so
// the stream is never cut, whatever their bytes; the terminal then reads every one in order.
TEST(EventStreamLive, ATerminalBehindByFewerThanSendBufferMessagesIsNeverCut) {
  constexpr int kCommands = 8;
  // No byte moves and no pong comes while the terminal is busy: the burst may outlast the write deadline and
  // the read deadline on a loaded machine.
  LiveHub hub([](Config& c) { c.WriteTimeout = c.PongWait = 10min; });
  auto owner = hub.Pair(hub.H().Owner());
  const std::string check = checkOfLines(hub.H(), 500);
  auto ws = narrowStream(hub, owner);
  ASSERT_TRUE(ws);

  std::vector<int64_t> seqs;
  for (int n = 0; n < kCommands; ++n) seqs.push_back(touch(hub.H(), check, n));
  const WsFrame hello = ws->Next(kCap);
  ASSERT_TRUE(hello.Data.starts_with(R"({"type":"hello")")) << hello.Data;
  for (int64_t seq : seqs) {
    const WsFrame f = ws->Next(kCap);
    ASSERT_EQ(f.What, WsFrame::Kind::Text) << seq;
    ASSERT_GT(f.Data.size(), 300'000u) << f.Data.substr(0, 80);
    ASSERT_TRUE(f.Data.starts_with(R"({"type":"op")")) << f.Data.substr(0, 80);
    EXPECT_EQ(seqOf(f.Data), seq);
  }
  EXPECT_FALSE(hub.Log().Contains("overflowed")) << hub.Log().Text();
}

// A terminal that reads nothing, on a link whose buffers hold little, while operations come one after
// another: the stream takes each one, and the one that would be the 257th live message waiting replaces them
// all by the snapshot frame, whatever the messages' bytes. When the terminal reads at last it gets the
// hello, the operations that had left or were leaving, the snapshot frame and the close. The forwarder takes
// nothing more once the stream overflowed, so what the subscription still holds tells which operation
// overflowed it.
TEST(EventStreamLive, TheTwoHundredFiftySeventhWaitingMessageOfAStalledTerminalIsTheSnapshotFrame) {
  constexpr int kCommands = 300;
  for (int lines : {1, 100}) {  // messages of about 1.5 KB and 70 KB
    SCOPED_TRACE(fmt::format("a check of {} lines", lines));
    // Nothing moves while the terminal reads nothing: no deadline may end the stream before it overflows.
    LiveHub hub([](Config& c) { c.WriteTimeout = c.PongWait = 10min; });
    auto owner = hub.Pair(hub.H().Owner());
    const std::string check = checkOfLines(hub.H(), lines);
    const int64_t helloSeq = hub.H().E().SyncInfo().Cursor.Seq;
    auto ws = narrowStream(hub, owner);
    ASSERT_TRUE(ws);

    for (int n = 0; n < kCommands; ++n) ASSERT_EQ(touch(hub.H(), check, n), helloSeq + 1 + n);
    const auto cap = std::chrono::steady_clock::now() + kCap;
    while (!hub.Log().Contains("overflowed") && std::chrono::steady_clock::now() < cap)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(hub.Log().Contains("lanapi: event stream of user=" + owner.UserID +
                                   " overflowed; snapshot required"));
    const std::vector<std::size_t> untaken = engine::Probe::Untaken(hub.H().E());
    ASSERT_EQ(untaken.size(), 1u);
    const int64_t overflowed = helloSeq + kCommands - static_cast<int64_t>(untaken[0]);

    WsFrame f = ws->Next(kCap);
    EXPECT_EQ(f.Data, fmt::format(R"({{"type":"hello","cursor":{{"hubEpoch":1,"seq":{}}}}})", helloSeq));
    int64_t left = 0;  // the operations written or being written when the stream overflowed
    for (f = ws->Next(kCap); f.What == WsFrame::Kind::Text && f.Data.starts_with(R"({"type":"op")");
         f = ws->Next(kCap))
      ASSERT_EQ(seqOf(f.Data), helloSeq + ++left);
    EXPECT_EQ(f.Data, R"({"type":"snapshot-required","reason":"CURSOR_TOO_OLD"})");
    EXPECT_TRUE(ws->Next(kCap).IsClose(1000, "snapshot-required"));
    EXPECT_GE(left, 1);
    EXPECT_EQ(overflowed, helloSeq + left + 257) << "256 live messages waited behind the " << left << " sent";
  }
}
#endif

}  // namespace
}  // namespace hub::lanapi
