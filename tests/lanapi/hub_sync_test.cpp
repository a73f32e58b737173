// Sync status, manual sync, clock confirmation and the test route over real sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/instant.hpp"
#include "hub_fixture.hpp"
#include "hubtest/matchers.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The server gets no sync service here, so the cloud fields stay null or false while backlog,
// master version and hub status come from the engine. Two of the three pending operations are the
// devices seated below.
TEST(HubSync, StatusWithoutASyncServiceFollowsTheEngine) {
  HubHarness h(HubSetup{.WithSync = false, .Ready = true});
  const Terminal waiter = h.Seat(h.E().Waiter(), std::string(kDevA));
  const Terminal owner = h.Seat(h.E().Owner(), std::string(kDevB));
  auto a = h.Client().Send("GET", "/hub/v1/sync-status", HubHarness::AuthOf(waiter));
  EXPECT_EQ(Answer(a),
            R"(200 {"cloudOnline":false,"lastCloudContactAt":null,"pendingOps":3,"lastPushAt":null,)"
            R"("pushBlocked":null,"masterVersion":")" +
                testing::SampleMaster().MasterVersion +
                R"(","lastPullAt":null,"hubStatus":"READY","clockSkewSeconds":0,"clockSuspect":false,)"
                R"("clockSuspectReason":"","cursorVerified":false,"networkProfile":"UNKNOWN"})"
                "\n");
  // Sent as the owner, because a cashier would get the 403 of the role check instead of the 503.
  EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/sync/now", HubHarness::AuthOf(owner))),
            R"(503 {"code":"SYNC_NOT_AVAILABLE","message":"Bulut senkronu çalışmıyor."})"
            "\n");
}

TEST(HubSync, StatusOfTheSyncServiceKeepsTheEnginesBacklogAndClock) {
  HubHarness h(HubSetup{.Ready = true});
  const Terminal owner = h.Seat(h.E().Owner(), std::string(kDevA));
  const Terminal cashier = h.Seat(h.E().Cashier(), std::string(kDevB));
  // PendingOps 99 and the suspect clock contradict the engine, which has 3 and false, so the
  // answer shows which source each field is taken from.
  h.Sync().Report({.CloudOnline = true,
                   .LastCloudContactAt = "2026-03-10T08:59:00.000Z",
                   .PendingOps = 99,
                   .HubStatus = "SUPERSEDED",
                   .ClockSuspect = true,
                   .ClockSuspectReason = "x",
                   .CursorVerified = true,
                   .NetworkProfile = "PRIVATE"});
  auto a = h.Client().Send("GET", "/hub/v1/sync-status", HubHarness::AuthOf(cashier));
  EXPECT_THAT(
      a.Body,
      HasSubstr(R"("cloudOnline":true,"lastCloudContactAt":"2026-03-10T08:59:00.000Z","pendingOps":3,)"));
  // Hub status, cursor check and network profile follow the report; the clock fields follow the
  // engine.
  EXPECT_THAT(a.Body,
              HasSubstr(R"("hubStatus":"SUPERSEDED","clockSkewSeconds":0,"clockSuspect":false,)"
                        R"("clockSuspectReason":"","cursorVerified":true,"networkProfile":"PRIVATE"})"));
  // A manual sync only signals the service; a cashier may not ask for it.
  EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/sync/now", HubHarness::AuthOf(cashier))),
            R"(403 {"code":"POS_PERMISSION_REQUIRED","message":"Bu işlem için yetkiniz yok."})"
            "\n");
  auto now = h.Client().Send("POST", "/hub/v1/sync/now", HubHarness::AuthOf(owner));
  EXPECT_EQ(Answer(now), "202 ");
  EXPECT_EQ(now.Header("Cache-Control"), "no-store");
  // One, although two requests were sent: the cashier's refused one did not reach the service.
  EXPECT_EQ(h.Sync().Nows(), 1);
}

TEST(HubClock, ConfirmationWithinTwoMinutesOfTheHubsTime) {
  HubHarness h(HubSetup{.Ready = true});
  const Terminal owner = h.Seat(h.E().Owner(), std::string(kDevA));
  const Terminal cashier = h.Seat(h.E().Cashier(), std::string(kDevB));
  // Read once as the base of each offset. The exact edges below hold only while the hub's clock
  // does not advance between requests.
  const auto hubNow = h.E().E().Now();
  auto confirm = [&](const std::string& shown, const Terminal& t = {}) {
    // A call without a terminal passes an empty one, whose missing token selects the owner.
    const Terminal& who = t.Token.empty() ? owner : t;
    return Answer(h.Client().Send("POST", "/hub/v1/clock/confirm", HubHarness::AuthOf(who),
                                  R"({"shownTime":")" + shown + "\"}"));
  };
  const std::string mismatch =
      R"(409 {"code":"CLOCK_CONFIRM_MISMATCH","message":"Onaylanan saat ana bilgisayarın saatiyle uyuşmuyor; ekranı yenileyip tekrar deneyin."})"
      "\n";
  const std::string badTime =
      R"(400 {"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[{"path":"shownTime","message":"Saat geçersiz."}]})"
      "\n";
  // The limit is inclusive on both sides: 120 seconds early or late is accepted, 121 is a
  // mismatch.
  for (auto d : {-120s, -119s, 119s, 120s})
    EXPECT_EQ(confirm(domain::FormatInstant(hubNow + d)), "204 ") << d.count();
  for (auto d : {-121s, 121s}) EXPECT_EQ(confirm(domain::FormatInstant(hubNow + d)), mismatch) << d.count();
  // The hub's noon in Istanbul, written with the offset; a time without a zone; an oversized text.
  EXPECT_EQ(confirm("2026-03-10T12:00:30+03:00"), "204 ");
  // Without a zone the text names no instant, so it fails as a malformed field with 400 instead of
  // the 409 of a differing time.
  EXPECT_EQ(confirm("2026-03-10T09:00:00"), badTime);
  // Thirty zeros after the point do not change the instant; it is the text itself that is refused.
  EXPECT_EQ(confirm("2026-03-10T09:00:00." + std::string(30, '0') + "Z"), badTime);
  EXPECT_TRUE(h.Log().Contains("INFO lanapi: hub clock confirmed by user=" + h.E().Owner().UserID));
  // A cashier is refused before the body is read, even an empty one.
  EXPECT_EQ(Answer(h.Client().Send("POST", "/hub/v1/clock/confirm", HubHarness::AuthOf(cashier))),
            R"(403 {"code":"POS_PERMISSION_REQUIRED","message":"Bu işlem için yetkiniz yok."})"
            "\n");
}

// The route is called without credentials: what opens it is test mode together with a local peer,
// and each of the two is taken away in turn.
TEST(HubTestRoute, ResetsThePushMarkOnlyInTestModeAndFromTheHubItself) {
  HubHarness h(HubSetup{.TestMode = true, .Ready = true});
  // Moves the push mark off zero first, so the reset has something to undo.
  ASSERT_OK(h.E().E().AckPushed(1));
  auto reset = [&](std::string_view body) {
    return Answer(h.Client().Send("POST", "/hub/v1/test/reset-push-cursor", {}, body));
  };
  EXPECT_EQ(reset(R"({"seq":0})"), "204 ");
  // With the mark at 0 the whole log is pending, so the count equals the newest sequence number;
  // with the mark left at 1 it would be one less.
  EXPECT_EQ(h.E().E().SyncInfo().PendingOps, h.E().E().SyncInfo().Cursor.Seq);
  EXPECT_TRUE(h.Log().Contains("INFO lanapi: TEST push cursor reset to 0"));
  const std::string badSeq =
      R"(400 {"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[{"path":"seq","message":"Sıra numarası geçersiz."}]})"
      "\n";
  for (auto body : {R"({"seq":-1})", R"({"seq":null})", "{}"}) EXPECT_EQ(reset(body), badSeq) << body;
  // Reaches the next request because h.Client() makes a new client, and with it a new connection,
  // for each call.
  h.PeerIs("192.168.1.20:5000");
  EXPECT_EQ(reset(R"({"seq":0})"),
            "404 "
            R"({"code":"NOT_FOUND","message":"Bulunamadı."})"
            "\n");

  // Local peer and valid body again, so only the missing test mode explains the 404.
  HubHarness off(HubSetup{.Ready = true});
  EXPECT_EQ(off.Client().Send("POST", "/hub/v1/test/reset-push-cursor", {}, R"({"seq":0})").Status, 404);
}

}  // namespace
}  // namespace hub::lanapi
