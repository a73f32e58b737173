// The keep-alive's fresh authentication of the device when it does not answer with an actor, on both of the
// server's WebSockets over real sockets: only a refusal tells the device to pair again (1008, kept by the
// endpoints' own tests); a device that could not be read is told to connect again, and the engine that the
// hub's stop has closed leaves each socket to end as the stop ends it. The test moves the keep-alive's time
// by hand, so the tick comes exactly when the failure is in place.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "domain/errors.hpp"
#include "hubtest/ws_client.hpp"
#include "lan_fixture.hpp"
#include "manual_timers.hpp"
#include "printing/bridge.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;
using testing::WsFrame;

constexpr std::string_view kAgentHello = R"({"type":"hello","protocol":1,"ackTimeoutMs":30000})";
// Under the write time-out (10 s), so that moving to a tick never passes a write's deadline.
constexpr auto kTick = 3s;

// What the device lookup answers once the engine has closed.
base::Err engineClosed() {
  return base::Err(domain::NewError("HUB_NOT_READY")).wrap("engine: closed");
}

std::string describe(const WsFrame& f) {
  return fmt::format("kind {} code {} reason \"{}\" data {} error {}", static_cast<int>(f.What), f.Code,
                     f.Reason, f.Data.substr(0, 80), f.Error);
}

// A LAN server with a print agent bridge, its sockets on timers the test moves.
struct Rig {
  Rig()
      : bridge(clock::Duration(0), logx::Logger{}, nullptr),
        h({.Tune =
               [this](Config& c) {
                 c.Timers = timers;
                 c.PingInterval = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
                 c.PrintAgent = &bridge;
               }}),
        owner(h.Pair("u-owner")) {}

  std::unique_ptr<WsClient> events() {
    auto ws =
        WsClient::Connect(h.Port(), "/hub/v1/events?token=" + owner.Token + "&device=" + owner.Row.DeviceID);
    EXPECT_TRUE(ws) << ws.error();
    if (!ws) return nullptr;
    h.Engine().AwaitSubscribers(1);
    return std::move(*ws);
  }
  std::unique_ptr<WsClient> agent() {
    auto ws = WsClient::Connect(h.Port(),
                                "/hub/v1/print-agent?token=" + owner.Token + "&device=" + owner.Row.DeviceID);
    EXPECT_TRUE(ws) << ws.error();
    if (!ws) return nullptr;
    EXPECT_EQ((*ws)->Next().Data, kAgentHello);
    return std::move(*ws);
  }
  // Once the socket listens (for the agent: its hello written), the tick with the lookup failing.
  void tickFailing(base::Err failure) {
    ASSERT_TRUE(timers->AwaitWaitsAt(kTick, 1)) << "the keep-alive was armed";
    h.Engine().InMemoryStore().devices.SetFailure(std::move(failure));
    timers->Advance(kTick);
  }

  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  printing::Bridge bridge;
  LanHarness h;
  testing::PairedDevice owner;
};

// The device is still paired, and a failure of the hub's own is no reason to pair it again: it is told to
// connect again, when its next opening meets the hub's answer to every request, and the failure is logged.
TEST(KeepAliveRecheck, ADeviceThatCannotBeReadIsToldToConnectAgainNotToPairAgain) {
  for (const bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "print agent" : "event stream");
    Rig rig;
    auto ws = agent ? rig.agent() : rig.events();
    ASSERT_TRUE(ws);
    rig.tickFailing(base::Err("disk I/O error"));
    const WsFrame f = ws->Next();
    EXPECT_TRUE(f.IsClose(1011, "HUB_STORAGE_ERROR")) << describe(f);
    EXPECT_TRUE(rig.h.Log().Contains("ERROR auth: device lookup: disk I/O error")) << rig.h.Log().Text();
  }
}

// The tick met the engine closed and the stream's subscription not yet: the stream goes on with what it is
// sent until the engine's close ends it, as it ends every stream.
TEST(KeepAliveRecheck, AnEventStreamThatMeetsTheStopEndsAsTheStopEndsIt) {
  Rig rig;
  auto ws = rig.events();
  ASSERT_TRUE(ws);
  rig.tickFailing(engineClosed());
  // Held while the device is authenticated again; dropped by a close in its place.
  rig.h.Engine().Deliver({.Type = "sync", .CloudOnline = true, .PendingOps = 0, .ClockSuspect = false});
  const WsFrame sent = ws->Next();
  EXPECT_EQ(sent.Data, R"({"type":"sync","cloudOnline":true,"pendingOps":0,"clockSuspect":false})")
      << describe(sent);
  rig.h.Engine().CloseSubscriptions();
  const WsFrame end = ws->Next();
  EXPECT_TRUE(end.IsClose(1000, "")) << describe(end);
  EXPECT_FALSE(rig.h.Log().Contains("ERROR")) << rig.h.Log().Text();
}

// The agent's socket is cut with the server's close, as at every stop; the keep-alive stops meanwhile.
TEST(KeepAliveRecheck, AnAgentThatMeetsTheStopEndsAsTheStopEndsIt) {
  Rig rig;
  auto ws = rig.agent();
  ASSERT_TRUE(ws);
  // The agent reads as an agent does: a close frame in its place would be answered, and seen.
  auto end = std::async(std::launch::async, [&] { return ws->Next(printing::testing::kWaitLimit); });
  rig.tickFailing(engineClosed());
  // Once the lookup has failed, the tick has armed the next one: the verdict, or the end, takes it back.
  ASSERT_TRUE(rig.h.Engine().InMemoryStore().devices.AwaitFailed(1, printing::testing::kWaitLimit));
  EXPECT_TRUE(rig.timers->AwaitWaitsAt(2 * kTick, 0)) << "the keep-alive stopped";
  rig.h.HTTP().Close();
  const WsFrame f = end.get();
  EXPECT_EQ(f.What, WsFrame::Kind::Broken) << describe(f);
  EXPECT_FALSE(rig.h.Log().Contains("ERROR")) << rig.h.Log().Text();
}

}  // namespace
}  // namespace hub::lanapi
