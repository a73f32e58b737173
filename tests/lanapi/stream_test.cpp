// The event stream over a real WebSocket on 127.0.0.1, fed by the fake engine: the refusals before the
// upgrade in their order, every message form, and every way a stream ends, byte for byte.

#include <gtest/gtest.h>

#ifdef __linux__
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "domain/instant.hpp"
#include "hubtest/ws_client.hpp"
#include "json/json.hpp"
#include "lan_fixture.hpp"
#include "lanapi/event_stream.hpp"
#include "lanapi/events.hpp"
#include "ws_keys.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;
using testing::WsFrame;

const testing::HeaderList kUpgrade = UpgradeWithKey(kSampleKey);

std::string eventsURL(const testing::PairedDevice& d, std::string_view after = "") {
  std::string u = "/hub/v1/events?token=" + d.Token + "&device=" + d.Row.DeviceID;
  if (!after.empty()) u += "&after=" + std::string(after);
  return u;
}

testing::HeaderList with(testing::HeaderList base, std::pair<std::string, std::string> extra) {
  base.push_back(std::move(extra));
  return base;
}

// A stream of the device, once the fake engine holds its subscription.
std::unique_ptr<WsClient> open(LanHarness& h, const testing::PairedDevice& d, int rcvbuf = 0) {
  const std::size_t before = h.Engine().Subscriptions().size();
  auto ws = WsClient::Connect(h.Port(), eventsURL(d), rcvbuf);
  EXPECT_TRUE(ws) << ws.error();
  if (!ws) return nullptr;
  h.Engine().AwaitSubscribers(before + 1);
  return std::move(*ws);
}

#ifdef __linux__
constexpr bool kListsSockets = true;

// The hub's end of the one connection open to its port in this process, or -1.
int hubEndOf(std::uint16_t port) {
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      struct stat st {};
      const int fd = std::atoi(e->d_name);
      sockaddr_in self{}, peer{};
      socklen_t n = sizeof self, m = sizeof peer;
      if (e->d_name[0] != '.' && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) == 0 && self.sin_family == AF_INET &&
          ntohs(self.sin_port) == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) == 0)
        found = fd;
    }
    closedir(d);
  }
  return found;
}

#else
constexpr bool kListsSockets = false;
#endif

// The hub's send buffer on the one connection open to its port made small, so that its writes wait as soon
// as a few KiB are unread, whatever the system lets a buffer grow to; the size the system set, or none where
// the hub's end is not found.
std::optional<int> narrowHubEnd(std::uint16_t port, int bytes) {
#ifdef __linux__
  const int fd = hubEndOf(port);
  int set = 0;
  socklen_t n = sizeof set;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &set, &n) != 0)
    return std::nullopt;
  return set;
#else
  (void)port;
  (void)bytes;
  return std::nullopt;
#endif
}

// Waits until no stream is open, up to a cap only a hang reaches.
bool streamsEnded(LanHarness& h) {
  const auto cap = std::chrono::steady_clock::now() + 2min;
  while (h.LAN().openStreams() != 0 && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(5ms);
  return h.LAN().openStreams() == 0;
}

domain::Event hello(int64_t seq) {
  return {.Type = "hello", .Cursor = {3, seq}};
}

TEST(EventStream, RefusalsComeInTheirOrder) {
  LanHarness h({.Tune = [](Config& c) { c.MaxConns = 1; }});
  auto owner = h.Pair("u-owner");
  auto c = h.Client();
  const std::string badToken = "/hub/v1/events?token=vdt_nope&device=" + owner.Row.DeviceID + "&after=.5";
  const struct {
    std::string Target;
    testing::HeaderList Headers;
    int Status;
    std::string Body;
  } cases[] = {
      {badToken,
       {},
       401,
       R"({"code":"HUB_TOKEN_INVALID","message":"Cihaz bağlantısı geçersiz; yeniden bağlanın."})"},
      {eventsURL(owner, "5."), kUpgrade, 400,
       R"({"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[{"path":"after","message":"İmleç geçersiz."}]})"},
      {eventsURL(owner, "1.2"),
       {},
       400,
       R"({"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[{"path":"","message":"WebSocket bağlantısı bekleniyor."}]})"},
      {eventsURL(owner), with(kUpgrade, {"Origin", "http://baska.example"}), 403,
       R"({"code":"HUB_LAN_ONLY","message":"Bu sayfadan ana bilgisayara bağlanılamaz."})"},
  };
  for (const auto& tc : cases) {
    auto a = c.Send("GET", tc.Target, tc.Headers);
    EXPECT_EQ(a.Status, tc.Status) << tc.Target;
    EXPECT_EQ(a.Body, tc.Body + "\n") << tc.Target;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  }

  auto first = open(h, owner);
  ASSERT_TRUE(first);
  auto over = h.Client().Send("GET", eventsURL(owner), kUpgrade);
  EXPECT_EQ(over.Status, 503);
  EXPECT_EQ(over.Body,
            R"({"code":"HUB_TOO_MANY_CONNECTIONS","message":"Ana bilgisayara çok fazla cihaz bağlı."})"
            "\n");
  EXPECT_TRUE(h.Log().Contains("lanapi: event stream limit (1) reached"));
  EXPECT_EQ(h.LAN().openStreams(), 1);
  first->Close();
  EXPECT_TRUE(streamsEnded(h)) << "the count goes back when a stream ends";

  h.Engine().Configure(
      [](testing::FakeEngine::Config& c) { c.SubscribeFailure = domain::NewError("HUB_STORAGE_ERROR"); });
  auto failed = h.Client().Send("GET", eventsURL(owner), kUpgrade);
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(h.LAN().openStreams(), 0);
}

// The upgrade's own checks come after the route's: a key that is not the base64 text of 16 bytes is refused
// by the WebSocket layer, and the stream it would have opened is gone with the connection.
TEST(EventStream, AnUpgradeWhoseKeyIsNotSixteenBytesIsRefused) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  for (const RefusedKey& k : kRefusedKeys) {
    auto c = h.Client();  // open while the count is awaited: the server ends the connection itself
    auto a = c.Send("GET", eventsURL(owner), UpgradeWithKey(k.Key));
    EXPECT_EQ(a.Status, 400) << k.Name;
    EXPECT_EQ(a.Body, k.Body) << k.Name;
    EXPECT_TRUE(streamsEnded(h)) << k.Name;
  }
  auto c = h.Client();
  auto taken = c.Send("GET", eventsURL(owner), UpgradeWithKey(kSampleKey));
  EXPECT_EQ(taken.Status, 101);
  EXPECT_EQ(taken.Header("Sec-WebSocket-Accept"), kSampleAccept);
}

TEST(EventStream, CursorsParse) {
  auto ok = ParseCursor("12.340");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (domain::Cursor{12, 340}));
  EXPECT_TRUE(ParseCursor("0.0"));
  for (std::string_view bad : {".5", "5.", "5", "1.2.3", "-1.4", "a.b", "1.-4", "", "99999999999999999999.1"})
    EXPECT_FALSE(ParseCursor(bad)) << bad;
}

TEST(EventStream, EveryMessageFormThenTheEngineCloses) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner);
  ASSERT_TRUE(ws);
  domain::OpAfter after;
  after.SoldOut = {domain::SoldOut{.ProductID = "p-1", .SoldOut = true, .At = "t", .ByUserID = "u-owner"}};
  domain::PrintJobView job{.ID = "j-1", .PrinterName = "Mutfak", .Kind = "KITCHEN_TICKET"};
  const domain::Event events[] = {
      hello(7),
      {.Type = "op",
       .Cursor = {3, 7},
       .OpType = "CHECK_OPENED",
       .ActorUserID = std::nullopt,
       .After = std::nullopt},
      {.Type = "op", .Cursor = {3, 8}, .OpType = "SOLD_OUT_SET", .ActorUserID = "u-owner", .After = after},
      {.Type = "sync", .CloudOnline = true, .PendingOps = 4, .ClockSuspect = false},
      {.Type = "superseded"},
      {.Type = "print-failed"},  // no job view: nothing
      {.Type = "print-failed", .Job = job},
      {.Type = "something-else"},
      {.Type = "master-updated", .MasterVersion = "v1"},
  };
  for (const auto& e : events) h.Engine().Deliver(e);
  const std::vector<std::string> want = {
      R"({"type":"hello","cursor":{"hubEpoch":3,"seq":7}})",
      R"({"type":"op","cursor":{"hubEpoch":3,"seq":7},"opType":"CHECK_OPENED","actorUserId":null,"after":{}})",
      R"({"type":"op","cursor":{"hubEpoch":3,"seq":8},"opType":"SOLD_OUT_SET","actorUserId":"u-owner","after":{"soldOut":[)" +
          json::Write(after.SoldOut[0]) + "]}}",
      R"({"type":"sync","cloudOnline":true,"pendingOps":4,"clockSuspect":false})",
      R"({"type":"superseded"})",
      R"({"type":"print-failed","jobId":"j-1","printerName":"Mutfak","kind":"KITCHEN_TICKET","checkNumber":null,"error":""})",
      R"({"type":"master-updated","masterVersion":"v1"})",
  };
  for (const auto& w : want) {
    auto f = ws->Next();
    ASSERT_EQ(f.What, WsFrame::Kind::Text) << w;
    EXPECT_EQ(f.Data, w);
  }
  h.Engine().CloseSubscriptions();
  EXPECT_TRUE(ws->Next().IsClose(1000, ""));
}

TEST(EventStream, TheEnginesSnapshotDemandIsTheLastMessage) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner);
  ASSERT_TRUE(ws);
  h.Engine().Deliver(hello(2));
  h.Engine().Deliver({.Type = "snapshot-required", .Reason = "EPOCH_CHANGED"});
  h.Engine().Deliver({.Type = "superseded"});
  EXPECT_EQ(ws->Next().Data, R"({"type":"hello","cursor":{"hubEpoch":3,"seq":2}})");
  EXPECT_EQ(ws->Next().Data, R"({"type":"snapshot-required","reason":"EPOCH_CHANGED"})");
  EXPECT_TRUE(ws->Next().IsClose(1000, "snapshot-required"));
}

// One check of the waiter (none: nobody's), with a fired line of each of the stations and an unsent one.
domain::Check checkOf(std::string id, std::optional<std::string> waiter, std::string_view stationA,
                      std::string_view stationB) {
  domain::Check c;
  c.ID = std::move(id);
  c.Number = 7;
  c.TableID = "masa-1";
  c.WaiterUserID = std::move(waiter);
  c.Status = "OPEN";
  int n = 0;
  for (auto [station, fired] : {std::pair{stationA, true}, {stationB, true}, {stationA, false}}) {
    domain::CheckLine l;
    l.ID = "l-" + std::to_string(++n);
    l.Name = "Ürün " + l.ID;
    l.Quantity = 1;
    l.StationID = std::string(station);
    l.SendState = fired ? std::string(domain::kSendFired) : "UNSENT";
    if (fired) {
      l.FireBatchID = "b-1";
      l.KitchenStatus = "NEW";
      l.FiredAt = "2026-03-10T09:00:00.000Z";
    }
    c.Lines.push_back(std::move(l));
  }
  return c;
}

// Streams of every way of seeing an operation, two of them alike, take a burst of live events: each stream
// receives, in order, its own user's message of every event, byte for byte, whichever stream encoded it.
TEST(EventStream, EveryStreamGetsItsOwnUsersMessageOfEachLiveEvent) {
  constexpr std::string_view kA = "istasyon-a", kB = "istasyon-b";
  LanHarness h;
  h.Engine().Configure([&](testing::FakeEngine::Config& c) {
    auto m = std::make_shared<domain::MasterData>(*c.Master);
    m->Config.Settings.WaiterSeesAllTables = false;
    auto member = [](std::string id, std::string role, std::vector<std::string> stations) {
      return domain::StaffMember{.UserID = std::move(id),
                                 .FullName = "Personel",
                                 .RestaurantStaffRole = std::move(role),
                                 .KitchenStationIDs = std::move(stations),
                                 .Status = "ACTIVE",
                                 .UpdatedAt = ""};
    };
    m->Staff.push_back(member("u-waiter-2", "WAITER", {}));
    m->Staff.push_back(member("u-kitchen-a", "KITCHEN", {std::string(kA)}));
    m->Staff.push_back(member("u-kitchen-b", "KITCHEN", {std::string(kB)}));
    c.Master = m;
  });
  const std::vector<std::string> users = {"u-owner",   "u-owner",     "u-waiter",   "u-waiter-2",
                                          "u-cashier", "u-kitchen-a", "u-kitchen-b"};
  std::vector<testing::PairedDevice> devices;
  std::vector<std::unique_ptr<WsClient>> streams;
  for (std::size_t i = 0; i < users.size(); ++i) {
    devices.push_back(h.Pair(users[i], "row-" + std::to_string(i)));
    streams.push_back(open(h, devices.back()));
    ASSERT_TRUE(streams.back());
  }

  std::vector<domain::Event> events = {hello(10)};
  auto op = [&](int64_t seq, domain::OpAfter after) {
    events.push_back({.Type = "op",
                      .Cursor = {3, seq},
                      .OpType = "CHECK_UPDATED",
                      .ActorUserID = "u-owner",
                      .After = std::move(after)});
  };
  domain::OpAfter a;
  a.Checks = {checkOf("c-1", "u-waiter", kA, kB)};
  op(11, a);
  a.Checks = {checkOf("c-2", "u-waiter-2", kB, kB), checkOf("c-3", std::nullopt, kA, kA)};
  a.Shifts = {domain::Shift{.ID = "s-1"}};
  op(12, a);
  events.push_back({.Type = "sync", .CloudOnline = true, .PendingOps = 2, .ClockSuspect = false});
  a = {};
  a.DayClosures = {domain::DayClosure{.ID = "g-1"}};
  a.StockLevels = {domain::StockLevel{.StockItemID = "st"}};
  a.SoldOut = {domain::SoldOut{.ProductID = "p", .SoldOut = true, .At = "", .ByUserID = ""}};
  op(13, a);
  a.Checks = {checkOf("c-1", "u-waiter", kA, kB)};
  op(14, a);
  for (const auto& e : events) h.Engine().Deliver(e);

  const domain::Settings settings = h.LAN().settings();
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto actor = h.LAN().config().Auth->Authenticate(devices[i].Token, devices[i].Row.DeviceID);
    ASSERT_TRUE(actor) << users[i];
    for (const auto& e : events) {
      const WsFrame f = streams[i]->Next();
      ASSERT_EQ(f.What, WsFrame::Kind::Text) << users[i];
      EXPECT_EQ(f.Data, projectEvent(*actor, settings, e).value()) << users[i] << " seq " << e.Cursor.Seq;
    }
  }
}

// Big messages fill the socket buffers, so the writer is held up while live messages keep coming.
domain::Event bigOp(int64_t seq) {
  domain::OpAfter after;
  for (int i = 0; i < 600; ++i)
    after.SoldOut.push_back({.ProductID = "urun-" + std::to_string(i),
                             .SoldOut = true,
                             .At = "",
                             .ByUserID = std::string(80, 'x')});
  return {.Type = "op", .Cursor = {3, seq}, .OpType = "SOLD_OUT_SET", .After = after};
}

// Sends far more big operations than the socket buffers hold to a terminal that reads nothing: the stream
// overflows, and the terminal then reads what was already on its way (the hello too, unless the overflow
// dropped it) followed by the snapshot frame.
void expectOverflowToTheSnapshotFrame(LanHarness& h, WsClient& slow) {
  h.Engine().Deliver(hello(0));
  constexpr int kSent = 200;
  for (int i = 1; i <= kSent; ++i) h.Engine().Deliver(bigOp(i));
  const auto cap = std::chrono::steady_clock::now() + 2min;
  while (!h.Log().Contains("overflowed") && std::chrono::steady_clock::now() < cap)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(h.Log().Contains("lanapi: event stream of user=u-owner overflowed; snapshot required"));

  int ops = 0;
  WsFrame f = slow.Next();
  if (f.Data.starts_with(R"({"type":"hello")")) f = slow.Next();
  for (; f.What == WsFrame::Kind::Text && f.Data.starts_with(R"({"type":"op")"); f = slow.Next()) ++ops;
  EXPECT_LT(ops, kSent);
  EXPECT_EQ(f.Data, R"({"type":"snapshot-required","reason":"CURSOR_TOO_OLD"})");
}

// The hub's send buffer holds a few KiB where its end is found, so the first operation's write waits for
// certain while the others come; nothing moves meanwhile, so no deadline may end the stream before it
// overflows.
TEST(EventStream, ASlowTerminalGetsTheSnapshotFrameInsteadOfTheBacklog) {
  LanHarness h({.Tune = [](Config& c) {
    c.SendBuffer = 4;
    c.WriteTimeout = c.PongWait = 10min;
  }});
  auto owner = h.Pair("u-owner");
  auto slow = open(h, owner, 4096);
  ASSERT_TRUE(slow);
  EXPECT_EQ(narrowHubEnd(h.Port(), 4096).has_value(), kListsSockets);
  expectOverflowToTheSnapshotFrame(h, *slow);
  // The close frame follows; the hub waits 1 s for the terminal's answer and then cuts the connection, so a
  // terminal still reading its backlog by then (a loaded machine) may find the connection gone instead.
  const WsFrame f = slow->Next();
  EXPECT_TRUE(f.IsClose(1000, "snapshot-required") || f.What == WsFrame::Kind::Broken)
      << static_cast<int>(f.What) << " " << f.Error;
}

// The hub's send buffer holds a few KiB where its end is found, so the first operation's write stops moving
// for certain, however large a buffer the system would let it grow to; elsewhere the operations are more than
// the system's buffers are expected to hold.
TEST(EventStream, ATerminalThatReadsNothingLosesTheConnectionAtTheWriteDeadline) {
  LanHarness h({.Tune = [](Config& c) { c.WriteTimeout = 300ms; }});
  auto owner = h.Pair("u-owner");
  auto slow = open(h, owner, 4096);
  ASSERT_TRUE(slow);
  const bool narrowed = narrowHubEnd(h.Port(), 4096).has_value();
  EXPECT_EQ(narrowed, kListsSockets);
  const int ops = narrowed ? 3 : 100;
  for (int i = 1; i <= ops; ++i) h.Engine().Deliver(bigOp(i));
  EXPECT_TRUE(streamsEnded(h)) << "cut at the failed write";
  WsFrame f;
  do f = slow->Next();
  while (f.What == WsFrame::Kind::Text);
  EXPECT_EQ(f.What, WsFrame::Kind::Broken) << "no close frame";
}

TEST(EventStream, APingChecksTheDeviceAgain) {
  LanHarness h({.Tune = [](Config& c) { c.PingInterval = 50ms; }});
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner);
  ASSERT_TRUE(ws);
  // Reading answers the pings: the stream stays.
  EXPECT_EQ(ws->Next(300ms).What, WsFrame::Kind::Timeout);
  ws = open(h, owner);
  ASSERT_TRUE(ws);
  auto row = owner.Row;
  row.RevokedAt = "2026-03-10T09:00:01.000Z";
  h.Engine().InMemoryStore().devices.Put(row);
  EXPECT_TRUE(ws->Next().IsClose(1008, "HUB_TOKEN_INVALID"));
}

TEST(EventStream, NoPongWithinTheWaitEndsTheStream) {
  LanHarness h({.Tune = [](Config& c) {
    c.PingInterval = 50ms;
    c.PongWait = 300ms;
  }});
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner);  // never reads, so it never answers a ping
  ASSERT_TRUE(ws);
  EXPECT_TRUE(streamsEnded(h));
  EXPECT_TRUE(h.Engine().Subscriptions()[0]->Closed()) << "the subscription ends with the stream";
}

// The send queue's bound, case by case: SendBuffer live messages wait whatever their bytes, the next live one
// replaces them all by the overflow frame, and what never counts.
TEST(SendQueue, LiveMessagesAreBoundedInNumberWhateverTheirBytes) {
  const FrameText overflow = std::make_shared<const std::string>("overflow");
  // Just under the largest operation the hub accepts (3 MiB); one frame shared, as streams share them.
  const FrameText largest = std::make_shared<const std::string>(3u << 20, 'x');
  const FrameText small = std::make_shared<const std::string>("op");
  struct Push {
    const FrameText* Data;
    bool Live;
    int Times;
  };
  const struct {
    std::string Name;
    std::vector<Push> Pushes;  // before the last
    int Pops;                  // after them
    Push Last;
    SendQueue::Pushed Outcome;
  } cases[] = {
      {"under the bound", {{&small, true, 3}}, 0, {&small, true, 1}, SendQueue::Pushed::Queued},
      {"the bound is full", {{&small, true, 4}}, 0, {&small, true, 1}, SendQueue::Pushed::Overflow},
      {"the largest messages fill it only by count",
       {{&largest, true, 3}},
       0,
       {&largest, true, 1},
       SendQueue::Pushed::Queued},
      {"the largest messages beyond it",
       {{&largest, true, 4}},
       0,
       {&small, true, 1},
       SendQueue::Pushed::Overflow},
      {"the written ones count no more",
       {{&small, true, 4}},
       1,
       {&small, true, 1},
       SendQueue::Pushed::Queued},
      {"messages not live never count",
       {{&largest, false, 10}, {&small, true, 3}},
       0,
       {&small, true, 1},
       SendQueue::Pushed::Queued},
      {"one not live beyond it still waits",
       {{&small, true, 4}},
       0,
       {&small, false, 1},
       SendQueue::Pushed::Queued},
  };
  for (const auto& tc : cases) {
    SendQueue q(4, [] {});
    std::size_t bytes = 0;
    for (const Push& p : tc.Pushes)
      for (int i = 0; i < p.Times; ++i) {
        ASSERT_EQ(q.push(*p.Data, p.Live, false, overflow), SendQueue::Pushed::Queued) << tc.Name;
        bytes += (*p.Data)->size();
      }
    for (int i = 0; i < tc.Pops; ++i) bytes -= q.pop().Next->Data->size();
    EXPECT_EQ(q.bytes(), bytes) << tc.Name;
    EXPECT_EQ(q.push(*tc.Last.Data, tc.Last.Live, false, overflow), tc.Outcome) << tc.Name;
    if (tc.Outcome != SendQueue::Pushed::Overflow) continue;
    auto only = q.pop();
    ASSERT_TRUE(only.Next) << tc.Name;
    EXPECT_EQ(only.Next->Data, overflow) << tc.Name;
    EXPECT_TRUE(only.Next->Last) << tc.Name;
    EXPECT_FALSE(q.pop().Next) << tc.Name << ": everything else was dropped";
    EXPECT_EQ(q.bytes(), 0u) << tc.Name;
  }
}

// Four operations of about 3 MiB each, just under the largest the hub accepts, wait while the terminal
// reads nothing: far fewer than SendBuffer, so none is dropped and the stream goes on.
TEST(EventStream, LiveMessagesOfTheLargestSizeWaitAsAnyOther) {
  constexpr int kOps = 4;
  // Nothing moves and no pong comes while the terminal reads nothing: the messages take a while to project on
  // a loaded machine, longer than the read deadline under ThreadSanitizer.
  LanHarness h({.Tune = [](Config& c) { c.WriteTimeout = c.PongWait = 10min; }});
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner, 4096);
  ASSERT_TRUE(ws);
  h.Engine().Deliver(hello(0));
  domain::OpAfter after;
  for (int i = 0; i < 2900; ++i)
    after.SoldOut.push_back({.ProductID = "urun-" + std::to_string(i),
                             .SoldOut = true,
                             .At = "",
                             .ByUserID = std::string(1000, 'x')});
  for (int seq = 1; seq <= kOps; ++seq)
    h.Engine().Deliver({.Type = "op", .Cursor = {3, seq}, .OpType = "SOLD_OUT_SET", .After = after});
  EXPECT_TRUE(ws->Next(2min).Data.starts_with(R"({"type":"hello")"));
  for (int seq = 1; seq <= kOps; ++seq) {
    const WsFrame f = ws->Next(2min);
    ASSERT_EQ(f.What, WsFrame::Kind::Text) << seq;
    ASSERT_TRUE(f.Data.starts_with(fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":3,"seq":{}}})", seq)))
        << seq << ": " << f.Data.substr(0, 60);
    EXPECT_GT(f.Data.size(), 3'000'000u);
    EXPECT_LT(f.Data.size(), 3u << 20);
  }
  EXPECT_FALSE(h.Log().Contains("overflowed"));
}

// The message of an operation as the streams share it: streams that see the operation alike, or whose users'
// views give the same bytes, hold one copy for as long as any of them holds it, however many large messages
// came between (a stream held up takes its operations long after the others); a view that gives other bytes
// has its own; and nothing is kept once the operation and every stream's copy are gone.
TEST(OpFrames, StreamsThatSeeAnOperationAlikeHoldOneCopyOfItsMessage) {
  OpFrames frames;
  domain::Settings settings = domain::DefaultSettings();
  settings.WaiterSeesAllTables = false;
  const domain::Actor owner = testing::MakeActor("OWNER", "u-owner", "Sahip");
  const domain::Actor owner2 = testing::MakeActor("OWNER", "u-owner-2", "Ortak");
  const domain::Actor cashier = testing::MakeActor("CASHIER", "u-cashier", "Kasiyer");
  const domain::Actor waiter = testing::MakeActor("WAITER", "u-waiter", "Garson");
  // A check of 500 lines the waiter does not serve: about 200 KB as the owner sees it.
  auto op = [](int64_t seq) {
    domain::Check c = checkOf("c-" + std::to_string(seq), "u-waiter-2", "a", "b");
    while (c.Lines.size() < 500) c.Lines.push_back(c.Lines[c.Lines.size() % 3]);
    domain::OpAfter after;
    after.Checks = {c};
    return std::make_shared<const domain::Event>(
        domain::Event{.Type = "op", .Cursor = {3, seq}, .OpType = "CHECK_UPDATED", .After = after});
  };

  auto first = op(1);
  FrameText held = frames.Of(first, owner, settings);  // in a stalled stream's queue
  ASSERT_GT(held->size(), 150'000u);
  // More than the newest messages that are kept whatever holds them, of operations that other streams may
  // still take.
  std::vector<std::shared_ptr<const domain::Event>> later;
  for (int64_t seq = 2; seq <= 16; ++seq) {
    later.push_back(op(seq));
    (void)frames.Of(later.back(), owner, settings);
  }
  EXPECT_EQ(frames.Of(first, owner2, settings).get(), held.get()) << "another owner's stream, held up";
  EXPECT_EQ(frames.Of(first, cashier, settings).get(), held.get())
      << "another role whose view gives the same bytes";
  const FrameText occupancy = frames.Of(first, waiter, settings);
  EXPECT_NE(occupancy.get(), held.get());
  EXPECT_LT(occupancy->size(), 1000u);

  const std::weak_ptr<const std::string> gone = held;
  held.reset();
  first.reset();
  (void)frames.Of(op(17), owner, settings);
  EXPECT_TRUE(gone.expired()) << "kept after the operation and every stream's copy had gone";
}

TEST(EventStream, AReplayIsTakenFromTheSubscriptionOnlyAsTheTerminalReads) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  // Beside the stream's replay window, what the terminal has not read may sit in the connection's buffers:
  // the hub's send buffer, made small where the hub's end is found (elsewhere one may grow to 4 MiB), and the
  // terminal's receive buffer of this much.
  constexpr int kReceiveBuffer = 64 * 1024;
  auto ws = open(h, owner, kReceiveBuffer);
  ASSERT_TRUE(ws);
  const std::optional<int> narrowed = narrowHubEnd(h.Port(), kReceiveBuffer);
  EXPECT_EQ(narrowed.has_value(), kListsSockets);
  const std::size_t buffered =
      static_cast<std::size_t>(narrowed.value_or(4 << 20)) + 2 * kReceiveBuffer + (256u << 10);
  auto sub = h.Engine().Subscriptions().back();

  constexpr int64_t kMissed = 4000;  // three times as many bytes as can be buffered
  std::vector<std::shared_ptr<const domain::Event>> missed;
  for (int64_t seq = 1; seq <= kMissed; ++seq) missed.push_back(testing::MissedOp(seq));
  // Each message holds at least its sold-out marks, which the owner sees.
  const std::size_t size = json::Write(missed.front()->After->SoldOut).size();
  ASSERT_GT(size, 2500u);
  const std::size_t ahead = buffered / size + 1;  // the most the stream may have taken beyond what was read
  ASSERT_GT(static_cast<std::size_t>(kMissed), 2 * ahead);

  h.Engine().Deliver(hello(kMissed));
  sub->Replay(missed, 100);
  EXPECT_EQ(ws->Next().Data, R"({"type":"hello","cursor":{"hubEpoch":3,"seq":4000}})");
  // The terminal reads nothing: the stream takes a window's worth, then no more than the buffers hold.
  const auto cap = std::chrono::steady_clock::now() + 2min;
  while (sub->HandedOut() < 10 && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(1ms);
  EXPECT_GE(sub->HandedOut(), 10u);
  EXPECT_LE(sub->HandedOut(), 1 + ahead);

  // As the terminal reads, the replay comes, every operation once and in order, never far ahead.
  for (int64_t seq = 1; seq <= kMissed; ++seq) {
    const WsFrame f = ws->Next();
    ASSERT_EQ(f.What, WsFrame::Kind::Text) << seq;
    ASSERT_TRUE(f.Data.starts_with(fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":3,"seq":{}}})", seq)))
        << seq << ": " << f.Data.substr(0, 60);
    ASSERT_LE(sub->HandedOut(), 1 + static_cast<std::size_t>(seq) + ahead) << seq;
  }
  EXPECT_EQ(sub->Fetches(), static_cast<std::size_t>(kMissed / 100));
  // Live events follow the replay with no gap and no repeat.
  h.Engine().Deliver({.Type = "op", .Cursor = {3, kMissed + 1}, .OpType = "CHECK_OPENED"});
  EXPECT_TRUE(ws->Next().Data.starts_with(R"({"type":"op","cursor":{"hubEpoch":3,"seq":4001})"));
}

#ifdef __linux__
// The socket's counts beyond the C library's tcp_info, which ends before those that the kernel appends to it
// (rates and bytes first, then segments), in an order the kernel never changes.
struct TcpCounts {
  tcp_info Base;
  std::uint64_t PacingRate, MaxPacingRate, BytesAcked, BytesReceived;
  std::uint32_t SegsOut, SegsIn;
};

std::optional<TcpCounts> tcpCounts(int fd) {
  TcpCounts info{};
  socklen_t n = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0 || n < sizeof info) return std::nullopt;
  return info;
}

// The segments the socket has sent.
std::uint32_t segmentsSent(int fd) {
  const auto info = tcpCounts(fd);
  return info ? info->SegsOut : 0;
}

// The bytes the socket has taken from the hub so far: those the terminal's end has acknowledged and those
// still queued on their way to it.
std::uint64_t bytesTaken(int fd) {
  int queued = 0;
  const auto info = tcpCounts(fd);
  if (!info || ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return info->BytesAcked + static_cast<std::uint64_t>(queued);
}

bool corked(int fd) {
  int v = 0;
  socklen_t n = sizeof v;
  return getsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, &n) == 0 && v != 0;
}

// Messages that wait together leave the hub together: a hundred small ones that the stream takes at once go
// out in a few segments, every one of them in order, and the socket holds nothing back once they are out.
TEST(EventStream, MessagesThatWaitTogetherLeaveTogether) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner);
  ASSERT_TRUE(ws);
  const int hub = hubEndOf(h.Port());
  ASSERT_GE(hub, 0);
  h.Engine().Deliver(hello(0));
  ASSERT_EQ(ws->Next().Data, R"({"type":"hello","cursor":{"hubEpoch":3,"seq":0}})");

  constexpr int kMessages = 100;
  std::vector<std::shared_ptr<const domain::Event>> burst;
  for (int seq = 1; seq <= kMessages; ++seq)
    burst.push_back(std::make_shared<const domain::Event>(
        domain::Event{.Type = "op", .Cursor = {3, seq}, .OpType = "CHECK_OPENED", .After = std::nullopt}));
  const std::uint32_t before = segmentsSent(hub);
  h.Engine().Subscriptions().back()->Replay(burst, kMessages);  // all of them ready at once
  for (int seq = 1; seq <= kMessages; ++seq) {
    const WsFrame f = ws->Next();
    ASSERT_EQ(f.Data,
              fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":3,"seq":{}}},"opType":"CHECK_OPENED",)"
                          R"("actorUserId":null,"after":{{}}}})",
                          seq));
  }
  EXPECT_LT(segmentsSent(hub) - before, static_cast<std::uint32_t>(kMessages / 4));
  // The last write's completion lets the socket go, on the hub's own thread: waited for, up to the cap.
  const auto cap = std::chrono::steady_clock::now() + 2min;
  while (corked(hub) && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(corked(hub)) << "nothing is held back once the messages are out";
}
// A replaying stream counts each message it holds unsent at its text and kMessageCost more: stalled with
// messages of about a hundred bytes, it holds what fits in the replay window at that cost beyond what the
// connection's buffers took, never the more than twice as many their text alone would let in.
TEST(EventStream, TheReplayWindowCountsEachMessagesCostBesideItsText) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  auto ws = open(h, owner, 4096);
  ASSERT_TRUE(ws);
  const int hub = hubEndOf(h.Port());
  ASSERT_GE(hub, 0);
  ASSERT_TRUE(narrowHubEnd(h.Port(), 4096));
  auto sub = h.Engine().Subscriptions().back();
  constexpr int64_t kFirst = 1000, kMissed = 3000;  // seqs of four digits: messages of one size
  constexpr int64_t kLast = kFirst + kMissed - 1;
  h.Engine().Deliver(hello(kLast));
  ASSERT_EQ(ws->Next().Data, fmt::format(R"({{"type":"hello","cursor":{{"hubEpoch":3,"seq":{}}}}})", kLast));
  const std::uint64_t before = bytesTaken(hub);  // the answer to the upgrade and the hello
  ASSERT_GT(before, 0u);

  auto message = [](int64_t seq) {
    return fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":3,"seq":{}}},"opType":"CHECK_OPENED",)"
                       R"("actorUserId":null,"after":{{}}}})",
                       seq);
  };
  const std::size_t size = message(kFirst).size();
  ASSERT_LT(size, 126u) << "a frame's header of two bytes";
  const std::size_t frame = size + 2;
  // The most messages the window lets the stream hold: it takes the next one while it holds less.
  const auto fits = static_cast<int64_t>((kReplayWindow + size + kMessageCost - 1) / (size + kMessageCost));
  ASSERT_GT(kReplayWindow / size, static_cast<std::size_t>(fits) + 20) << "their text alone fills it as soon";
  // What the stream holds: what it took from the subscription after the hello, less the whole frames the
  // socket took. Read in this order, never more than it held at the second reading.
  auto held = [&] {
    const auto taken = static_cast<int64_t>(sub->HandedOut()) - 1;
    return taken - static_cast<int64_t>((bytesTaken(hub) - before) / frame);
  };

  std::vector<std::shared_ptr<const domain::Event>> missed;
  for (int64_t seq = kFirst; seq <= kLast; ++seq)
    missed.push_back(std::make_shared<const domain::Event>(
        domain::Event{.Type = "op", .Cursor = {3, seq}, .OpType = "CHECK_OPENED", .After = std::nullopt}));
  sub->Replay(missed, 100);
  // The terminal reads nothing until the stream holds a full window.
  const auto cap = std::chrono::steady_clock::now() + 2min;
  while (held() < fits - 2 && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
  int64_t most = held();
  ASSERT_GE(most, fits - 2) << "the stream never filled its window";
  for (int64_t seq = kFirst; seq <= kLast; ++seq) {
    const WsFrame f = ws->Next();
    ASSERT_EQ(f.Data, message(seq));
    const int64_t now = held();
    most = std::max(most, now);
    ASSERT_LE(now, fits + 1) << "after seq " << seq << ": " << now << " messages of " << size
                             << " bytes held, where the window holds " << fits;
  }
  EXPECT_GE(most, fits - 2);
}
#endif

}  // namespace
}  // namespace hub::lanapi
