// The HTTP connections at their edges, over real sockets: the connection cap against idle and half-sent
// connections, and the write deadline against clients that stop reading; also run under ThreadSanitizer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/gate.hpp"
#include "ids/ids.hpp"
#include "lan_fixture.hpp"
#include "lanapi/stream.hpp"
#include "platform/system.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpClient;

// Only a hang reaches it: a sanitizer on a loaded machine takes seconds for what takes milliseconds alone.
constexpr auto kCap = 2min;

// Waits, within a bound only a hang reaches, for the condition.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + kCap;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string command() {
  return fmt::format(R"({{"commandId":"{}","type":"CHECK_OPENED","payload":{{}}}})", ids::NewV7());
}

TEST(HttpConnections, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  LanSetup s;
  s.Http.MaxConnections = 3;
  // Only the cap closes a connection here: one it left open by mistake is not closed by a time-out before
  // the test looks.
  s.Http.ReadHeaderTimeout = s.Http.IdleTimeout = std::chrono::hours(1);
  LanHarness h(std::move(s));
  auto owner = h.Pair("u-owner");
  // The cap held by two connections still sending their header, then one idle between requests: its wait
  // starts once its answer is out, after the hub has taken the other two in.
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<HttpClient>(h.Port()));
    held.back()->SendRaw("GET /hub/v1/info HTTP/1.1\r\nHost: ka");
  }
  held.push_back(std::make_unique<HttpClient>(h.Port()));
  ASSERT_EQ(held.back()->Send("GET", "/hub/v1/info").Status, 200);
  // Each new terminal is served at once; the connection that waited longest goes for it, oldest first.
  std::vector<std::unique_ptr<HttpClient>> terminals;
  for (std::size_t i = 0; i < held.size(); ++i) {
    terminals.push_back(std::make_unique<HttpClient>(h.Port()));
    auto& t = *terminals.back();
    EXPECT_EQ(t.Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200) << "terminal " << i;
    EXPECT_EQ(t.Send("POST", "/hub/v1/commands", LanHarness::AuthOf(owner), command()).Status, 200)
        << "terminal " << i;
    EXPECT_NE(held[i]->AwaitClose(kCap), "open") << "connection " << i << " should have made room";
  }
}

TEST(HttpConnections, ANewConnectionIsRefusedOnlyWhenEveryOneIsBusy) {
  testing::Gate open;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  LanSetup s;
  s.Http.MaxConnections = 2;
  s.Http.Fallback = [&](const Request&, Response& w) {
    {
      std::lock_guard lock(mu);
      ++entered;
    }
    cv.notify_all();
    open.Wait();
    w.WriteHeader(200);
    w.Write("late");
  };
  LanHarness h(std::move(s));
  std::vector<std::jthread> busy;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&, i] { answers[i] = HttpClient(h.Port()).Send("GET", "/ui", {}, {}, kCap).Body; });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kCap, [&] { return entered == 2; }));
  }
  auto third = h.Client();
  auto refused = third.Read();
  EXPECT_EQ(refused.Status, 503);
  EXPECT_THAT(refused.Body, HasSubstr("HUB_TOO_MANY_CONNECTIONS"));
  EXPECT_THAT(refused.Body, HasSubstr("Ana bilgisayara çok fazla cihaz bağlı."));
  open.CountDown();
  busy.clear();
  EXPECT_EQ(answers, (std::vector<std::string>{"late", "late"})) << "the busy ones are served on";
}

// The heads of requests whose body of 64 bytes is still to come, neither needing a token: a pairing, whose
// body the API reads, and an upload to a path outside the API, whose body its handler reads as it relays it
// (as the web UI's proxy to the cloud does). The client waits for "100 Continue", so it knows that the hub is
// reading the body.
constexpr std::string_view kSlowPairing =
    "POST /hub/v1/pair HTTP/1.1\r\nHost: kasa-pc\r\nContent-Type: application/json\r\n"
    "Content-Length: 64\r\nExpect: 100-continue\r\n\r\n";
constexpr std::string_view kSlowUpload =
    "POST /v1/uploads HTTP/1.1\r\nHost: kasa-pc\r\nContent-Type: application/json\r\n"
    "Content-Length: 64\r\nExpect: 100-continue\r\n\r\n";

// Serves the paths outside the API as a relay does: the body is read piece by piece, then answered.
void relayBody(const Request&, Stream& w) {
  std::array<char, 256> buf{};
  for (;;) {
    const auto n = w.ReadBody(buf);
    if (!n) return;  // the connection broke
    if (*n == 0) return SendWhole(w, 200, {}, "relayed");
  }
}

// A connection from one peer that holds its place at the cap: the hub reads its body, which never comes.
std::unique_ptr<HttpClient> slowBody(std::uint16_t port, std::string_view head = kSlowPairing) {
  auto c = std::make_unique<HttpClient>(port);
  c->SendRaw(head);
  return c->ReadContinue(kCap) ? std::move(c) : nullptr;
}

// A body deadline no test reaches: only the cap closes a connection that is sending its body.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

// A terminal on another address than the peer that holds the cap.
constexpr std::string_view kTerminal = "127.0.0.2";

// A connection from another loopback address than 127.0.0.1, which the hub sees as another peer; none under
// wine, which cannot open one, and the test is skipped there.
std::unique_ptr<HttpClient> connectFrom(std::uint16_t port, std::string_view address) {
  try {
    return std::make_unique<HttpClient>(port, address);
  } catch (const std::exception&) {
    if (platform::kWindows) return nullptr;
    throw;
  }
}
constexpr std::string_view kNoSecondAddress = "no connection from a second loopback address under wine";

// Opens the gate where the test ends, also on a failed assertion, before the harness closes: its close waits
// for the handlers held at the gate.
struct OpenAtEnd {
  testing::Gate& Gate;
  ~OpenAtEnd() { Gate.CountDown(); }
};

TEST(HttpConnections, APeerHoldingTheCapWithSlowBodiesMakesRoomForTheTerminals) {
  for (const std::string_view head : {kSlowPairing, kSlowUpload}) {
    SCOPED_TRACE(head.substr(0, head.find('\r')));
    LanSetup s;
    s.Http.MaxConnections = 4;
    s.Http.BodyTimeout = kNever;
    s.Http.StreamFallback = relayBody;
    LanHarness h(std::move(s));
    auto owner = h.Pair("u-owner");
    auto kept = connectFrom(h.Port(), kTerminal);
    if (!kept) GTEST_SKIP() << kNoSecondAddress;
    // A terminal's kept-alive connection, idle between its requests.
    ASSERT_EQ(kept->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200);

    // One peer takes the rest of the cap with bodies it never sends, then opens one more, as it does again
    // for each connection cut: the room comes from its own connections, not from the terminal's idle one.
    std::vector<std::unique_ptr<HttpClient>> slow;
    for (int i = 0; i < 4; ++i) {
      slow.push_back(slowBody(h.Port(), head));
      ASSERT_TRUE(slow.back()) << "connection " << i << " got no 100 Continue";
    }
    EXPECT_EQ(kept->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200)
        << "the terminal's kept-alive connection was closed";

    // A terminal's new connection is served at once, its reads and its commands alike.
    HttpClient fresh(h.Port(), kTerminal);
    EXPECT_EQ(fresh.Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200);
    EXPECT_EQ(fresh.Send("POST", "/hub/v1/commands", LanHarness::AuthOf(owner), command()).Status, 200);
    EXPECT_NE(slow[0]->AwaitClose(kCap), "open")
        << "the peer's longest-waiting connection should have made room";
    EXPECT_NE(slow[1]->AwaitClose(kCap), "open");
    slow.clear();
    EXPECT_TRUE(eventually([&] { return h.HTTP().InFlight() == 0; })) << "the broken bodies' requests end";
  }
}

// A body that arrives in pieces, with the relay's work on each piece in between, keeps its rank at the cap
// from when it began: a peer that trickles its bodies cannot freshen them piece by piece, so of one peer's
// two slow bodies the one begun first still makes room, though a piece of it came last.
TEST(HttpConnections, ABodyArrivingInPiecesIsRankedFromItsStart) {
  std::atomic<int> pieces{0};
  LanSetup s;
  s.Http.MaxConnections = 2;
  s.Http.BodyTimeout = kNever;
  s.Http.StreamFallback = [&](const Request&, Stream& w) {
    std::array<char, 256> buf{};
    for (;;) {
      const auto n = w.ReadBody(buf);
      if (!n) return;
      if (*n == 0) return SendWhole(w, 200, {}, "relayed");
      pieces.fetch_add(1);
    }
  };
  LanHarness h(std::move(s));
  auto first = slowBody(h.Port(), kSlowUpload);
  ASSERT_TRUE(first) << "the first body got no 100 Continue";
  auto second = slowBody(h.Port(), kSlowUpload);
  ASSERT_TRUE(second) << "the second body got no 100 Continue";
  // A piece of the first body, the latest the hub has, and the relay waits for the rest of both.
  first->SendRaw(std::string(8, 'a'));
  ASSERT_TRUE(eventually([&] { return pieces.load() == 1 && h.HTTP().Connections().Receiving == 2; }));

  auto fresh = h.Client();
  EXPECT_EQ(fresh.Send("GET", "/hub/v1/info").Status, 200);
  second->SendRaw(std::string(64, 'b'));
  const auto a = second->Read(false, kCap);
  EXPECT_EQ(a.Status, 200) << "the body begun later made room, as if its peer's last piece began a body: "
                           << a.Error;
  if (a.Status == 200) {
    EXPECT_EQ(a.Body, "relayed");
    EXPECT_NE(first->AwaitClose(kCap), "open") << "the body begun first should have made room";
  }
}

// The head of a terminal's command whose body of `length` bytes is still to come: the client waits for
// "100 Continue", so it knows that the hub is reading the body.
std::string commandHead(const testing::PairedDevice& d, std::size_t length) {
  return fmt::format(
      "POST /hub/v1/commands HTTP/1.1\r\nHost: kasa-pc\r\nAuthorization: Bearer {}\r\n"
      "X-Velisto-Device: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Expect: 100-continue\r\n\r\n",
      d.Token, d.Row.DeviceID, length);
}

// At the cap a connection sending its body counts from when its body began, not from when it began to wait
// for its request, and within one peer an idle connection goes before it: a terminal's kept-alive connection
// that idled and then starts a command keeps it, where peers tie as within its own peer.
TEST(HttpConnections, ABodyInProgressCountsFromItsStartAndGoesAfterAnIdleConnection) {
  const struct {
    std::string_view Name;
    std::string_view IdleFrom;  // the idle connection's peer
    bool IdleFirst;             // it begins to idle before the terminal's body begins, else after
  } cases[] = {
      {"one connection a peer", "127.0.0.3", true},
      {"within one peer", kTerminal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LanSetup s;
    s.Http.MaxConnections = 2;
    s.Http.ReadHeaderTimeout = s.Http.IdleTimeout = s.Http.BodyTimeout = kNever;
    LanHarness h(std::move(s));
    auto owner = h.Pair("u-owner");
    // A request seen ended has its connection waiting for the next one: the order of the waits is the
    // test's.
    auto served = [&](HttpClient& client, int stillInFlight) {
      EXPECT_EQ(client.Send("GET", "/hub/v1/info").Status, 200);
      EXPECT_TRUE(eventually([&] { return h.HTTP().InFlight() == stillInFlight; }));
    };
    auto terminal = connectFrom(h.Port(), kTerminal);
    if (!terminal) GTEST_SKIP() << kNoSecondAddress;
    served(*terminal, 0);
    auto idle = connectFrom(h.Port(), c.IdleFrom);
    if (c.IdleFirst) served(*idle, 0);
    const std::string body = command();
    terminal->SendRaw(commandHead(owner, body.size()));
    ASSERT_TRUE(terminal->ReadContinue(kCap));
    if (!c.IdleFirst) served(*idle, 1);

    auto fresh = connectFrom(h.Port(), "127.0.0.4");
    EXPECT_EQ(fresh->Send("GET", "/hub/v1/info").Status, 200);
    terminal->SendRaw(body);
    const auto a = terminal->Read();
    EXPECT_EQ(a.Status, 200) << "the terminal's command was cut: " << a.Error;
    if (a.Status == 200) {
      EXPECT_NE(idle->AwaitClose(kCap), "open") << "the idle connection should have made room";
    }
  }
}

// In hosted mode every connection comes from the proxy on the loopback address: one that is still sending its
// body makes room as one waiting for a request does.
TEST(HttpConnections, BehindTheProxyASlowBodyMakesRoomToo) {
  LanSetup s;
  s.Hosted.emplace();
  s.Http.MaxConnections = 3;
  s.Http.BodyTimeout = kNever;
  LanHarness h(std::move(s));
  auto owner = h.Pair("u-owner");
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(slowBody(h.Port()));
    ASSERT_TRUE(slow.back()) << "connection " << i << " got no 100 Continue";
  }
  auto terminal = h.Client();
  EXPECT_EQ(terminal.Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200);
  EXPECT_NE(slow[0]->AwaitClose(kCap), "open") << "the longest-waiting connection should have made room";
  slow.clear();
  EXPECT_TRUE(eventually([&] { return h.HTTP().InFlight() == 0; })) << "the broken bodies' requests end";
}

// An answer far larger than the sockets' buffers between the hub and the client.
constexpr std::size_t kLongAnswer = 48 << 20;

LanSetup longAnswers(std::chrono::milliseconds writeTimeout) {
  LanSetup s;
  s.Http.WriteTimeout = writeTimeout;
  s.Http.Fallback = [](const Request&, Response& w) {
    w.WriteHeader(200);
    w.Write(std::string(kLongAnswer, 'x'));
  };
  return s;
}

TEST(HttpConnections, AClientThatStopsReadingIsCutAtTheWriteDeadline) {
  // Under wine a socket takes the whole answer into its buffers, so a write never waits for the reader.
  if (platform::kWindows) GTEST_SKIP() << "the send buffer of a socket under wine never fills";
  LanHarness h(longAnswers(300ms));
  auto c = h.Client();
  c.SendRaw("GET /export HTTP/1.1\r\nHost: kasa-pc\r\n\r\n");  // and never reads
  ASSERT_TRUE(eventually([&] { return h.Log().Contains("made no progress for 300ms; connection closed"); }))
      << h.Log().Text();
  EXPECT_TRUE(eventually([&] { return h.HTTP().InFlight() == 0; })) << "the request never ended";
  EXPECT_LT(c.ReadSome(kLongAnswer + 4096, kCap), kLongAnswer) << "the answer was cut";
}

// A slow reader that keeps reading is never cut, however long the whole answer takes. The deadline is far
// longer than the reader's pace, so that only a reader held up for seconds by a loaded machine could miss it.
TEST(HttpConnections, ALongAnswerThatKeepsMovingIsNotCut) {
  if (platform::kWindows) GTEST_SKIP() << "the send buffer of a socket under wine never fills";
  constexpr auto kDeadline = 3s;
  LanHarness h(longAnswers(kDeadline));
  auto c = h.Client();
  c.SendRaw("GET /export HTTP/1.1\r\nHost: kasa-pc\r\nConnection: close\r\n\r\n");
  std::size_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  while (got <= kLongAnswer) {  // the body and the head
    const std::size_t n = c.ReadSome(512 << 10, kCap);
    if (n == 0) break;
    got += n;
    // The slow reader's pace, 10 MB/s whatever a read returns (a Windows socket hands out less at a time),
    // each pause well inside the deadline.
    std::this_thread::sleep_for(std::chrono::microseconds(n / 10));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, kDeadline) << "the answer did not outlast one deadline";
  EXPECT_GT(got, kLongAnswer);
  EXPECT_FALSE(h.Log().Contains("made no progress")) << h.Log().Text();
}

// An answer far larger than the socket buffers between the hub and a client, made as it is sent.
class Filler final : public BodySource {
 public:
  explicit Filler(std::uint64_t size) : left_(size), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  std::optional<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min<std::uint64_t>(buf.size(), left_);
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t left_, size_;
};

// One peer's connections that its client keeps busy, sending its next requests before it has its answers or
// leaving its answers unread: the cap closes them for a terminal as it closes idle ones, from the peer that
// holds the most, the one kept busy longest first. One that its client does not read goes at once; one whose
// client reads has its answer in progress first.
TEST(HttpConnections, APeerKeepingItsConnectionsBusyMakesRoomForTheTerminals) {
  const struct {
    std::string_view Name;
    int Ahead;   // requests sent together on each connection
    bool Reads;  // the client reads its answers, each held until the test lets them go; else each is far
                 // larger than the sockets' buffers, and never read
  } floods[] = {
      {"sends ahead, never reads", 3, false},
      {"sends one, never reads", 1, false},
      {"sends ahead, reads", 3, true},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.Name);
    // Under wine a socket takes the whole answer into its buffers: one request whose answer is left unread
    // never keeps its connection busy there.
    if (platform::kWindows && f.Ahead == 1 && !f.Reads) continue;
    testing::Gate release;
    LanSetup s;
    s.Http.MaxConnections = 4;
    // Only the cap closes a connection here.
    s.Http.ReadHeaderTimeout = s.Http.IdleTimeout = s.Http.BodyTimeout = s.Http.WriteTimeout = kNever;
    s.Http.Fallback = [&](const Request&, Response& w) {
      if (f.Reads) {
        release.Wait();
        w.WriteHeader(200);
        w.Write("held");
        return;
      }
      w.Headers().Set("Content-Length", std::to_string(kLongAnswer));
      w.WriteHeader(200);
      w.Send(std::make_shared<Filler>(kLongAnswer));
    };
    LanHarness h(std::move(s));
    const OpenAtEnd opens{release};
    auto owner = h.Pair("u-owner");
    auto kept = connectFrom(h.Port(), kTerminal);
    if (!kept) GTEST_SKIP() << kNoSecondAddress;
    ASSERT_EQ(kept->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200);

    // The flood takes the rest of the cap, each connection seen kept busy by its client before the next.
    std::string ahead;
    for (int i = 0; i < f.Ahead; ++i) ahead += "GET /ui HTTP/1.1\r\nHost: kasa-pc\r\n\r\n";
    std::vector<std::unique_ptr<HttpClient>> flood;
    for (int i = 0; i < 3; ++i) {
      flood.push_back(std::make_unique<HttpClient>(h.Port()));
      flood.back()->SendRaw(ahead);
      ASSERT_TRUE(eventually([&] { return h.HTTP().Connections().Kept == i + 1; }))
          << "connection " << i << " was never seen kept busy by its client";
    }

    auto fresh = connectFrom(h.Port(), kTerminal);
    const auto a = fresh->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner));
    EXPECT_EQ(a.Status, 200) << "the terminal's new connection was refused: " << a.Body;
    EXPECT_EQ(kept->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200)
        << "the terminal's kept-alive connection was closed";
    release.CountDown();
    if (f.Reads) {
      const auto first = flood[0]->Read();
      EXPECT_EQ(first.Status, 200) << "the answer in progress was cut: " << first.Error;
      EXPECT_EQ(first.Body, "held");
      for (std::size_t i = 1; i < flood.size(); ++i)
        for (int k = 0; k < f.Ahead; ++k)
          EXPECT_EQ(flood[i]->Read().Status, 200) << "connection " << i << " is served on, request " << k;
    }
    EXPECT_NE(flood[0]->AwaitClose(kCap), "open") << "the connection kept busy longest should have made room";
  }
}

// The room comes from the peer that holds the most connections, whatever the others it holds are busy with:
// a peer whose connections are busy but for one idle gives up that one, where a terminal with fewer, all of
// them idle, would have lost one of its own.
TEST(HttpConnections, ThePeerHoldingTheMostGivesUpItsIdleConnectionThoughItsOthersAreBusy) {
  testing::Gate release;
  LanSetup s;
  s.Http.MaxConnections = 5;
  s.Http.ReadHeaderTimeout = s.Http.IdleTimeout = kNever;
  s.Http.Fallback = [&](const Request&, Response& w) {
    release.Wait();
    w.WriteHeader(200);
    w.Write("held");
  };
  LanHarness h(std::move(s));
  const OpenAtEnd opens{release};
  auto owner = h.Pair("u-owner");
  // The terminal's two kept-alive connections, idle.
  std::vector<std::unique_ptr<HttpClient>> terminal;
  for (int i = 0; i < 2; ++i) {
    terminal.push_back(connectFrom(h.Port(), kTerminal));
    if (!terminal.back()) GTEST_SKIP() << kNoSecondAddress;
    ASSERT_EQ(terminal.back()->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200);
  }
  // The other peer: two connections busy with requests whose answers are held, and one idle.
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<HttpClient>(h.Port()));
    busy.back()->SendRaw("GET /ui HTTP/1.1\r\nHost: kasa-pc\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return h.HTTP().Connections().Busy == 2; }));
  auto idle = h.Client();
  ASSERT_EQ(idle.Send("GET", "/hub/v1/info").Status, 200);
  ASSERT_TRUE(eventually([&] { return h.HTTP().InFlight() == 2; }));  // and its connection waits again

  auto fresh = connectFrom(h.Port(), kTerminal);
  EXPECT_EQ(fresh->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200);
  for (std::size_t i = 0; i < terminal.size(); ++i)
    EXPECT_EQ(terminal[i]->Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)).Status, 200)
        << "the terminal's kept-alive connection " << i << " was closed";
  EXPECT_NE(idle.AwaitClose(kCap), "open") << "the busy peer's idle connection should have made room";
  release.CountDown();
  for (auto& b : busy) EXPECT_EQ(b->Read().Status, 200) << "the busy ones are served on";
}

}  // namespace
}  // namespace hub::lanapi
