// The service's parts that are not the push: defaults, back-off, wake-up queues, status and contact, the
// heartbeat with its LAN identity, and the master pull.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "domain/instant.hpp"
#include "sync/lan.hpp"
#include "sync_fixture.hpp"

namespace hub::testing {
namespace {

using sync::PushOutcome;

// Each value goes to the four loop intervals, BlockedRetry and both size limits, so 0 and -1 are
// tried in the same places. The fixture's Defaults() does not touch these fields, so the values
// read back from options() were put there by the Syncer.
TEST_F(SyncTest, ZeroOrNegativeOptionsTakeTheDefaults) {
  for (const auto d : {0ms, -1ms}) {
    sync::Syncer s(
        Defaults({.Sync = {d, d, d, d}, .BlockedRetry = d, .MaxOps = d.count(), .MaxBytes = d.count()}));
    const sync::Options& o = s.options();
    EXPECT_EQ(o.Sync, (domain::SyncOptions{30s, 75s, 5s, 60s}));
    EXPECT_EQ(o.BlockedRetry, 10min);
    EXPECT_EQ(o.MaxOps, 200);
    EXPECT_EQ(o.MaxBytes, 524288);
    EXPECT_EQ(o.Platform, "windows-386");
  }
  // Units start at the largest one that is not zero and the smaller ones stay even at zero, so 10
  // minutes ends in 0s. A part of a second becomes a decimal fraction.
  EXPECT_EQ(sync::DurationText(10min), "10m0s");
  EXPECT_EQ(sync::DurationText(90min), "1h30m0s");
  EXPECT_EQ(sync::DurationText(1500ms), "1.5s");
}

// A random value r scales the step by 1 + 0.2 * (2r - 1), so 0.5 leaves it exact and the doubling
// can be compared without tolerance: 32 s is followed by 60 s, not 64 s.
TEST(Backoff, DoublesToTheMaximumWithJitterAndStartsAgainAfterReset) {
  double r = 0.5;
  sync::Backoff b(1s, 60s, 0.2, [&] { return r; });
  std::vector<std::chrono::nanoseconds> got;
  for (int i = 0; i < 9; ++i) got.push_back(b.Next());
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  // Jitter is applied after the cap: 60 s * 0.8 = 48 s here, and nearly 60 s * 1.2 = 72 s below. A
  // wait can therefore be longer than the stated maximum.
  r = 0.0;
  EXPECT_EQ(b.Next(), 48s);
  r = 0.999999;
  EXPECT_NEAR(std::chrono::duration<double>(b.Next()).count(), 72.0, 0.001);
  // Reset takes the step back to 1 s but leaves the jitter alone, so with r still close to 1 the
  // next wait is about 1.2 s.
  b.Reset();
  EXPECT_NEAR(std::chrono::duration<double>(b.Next()).count(), 1.2, 0.001);
  for (int i = 0; i < 40; ++i) (void)b.Next();  // the attempt count stops at 32: no overflow
  r = 0.5;
  EXPECT_EQ(b.Next(), 60s);
}

TEST(WakeQueue, HoldsOneTokenAndTheWaitWatchesOnlyTheFirstTwoQueues) {
  auto board = std::make_shared<sync::WakeBoard>();
  sync::WakeQueue a(board), b(board), c(board);
  a.Signal();
  a.Signal();
  EXPECT_TRUE(a.Take());
  EXPECT_FALSE(a.Take()) << "two signals left two tokens";

  std::stop_source stop;
  sync::WakeQueue* queues[] = {&a, &b, &c};
  // The token is there before the wait starts, so a watched third queue would end the wait at
  // once. The full 20 ms must pass, and Take() afterwards shows that the token was left in place.
  c.Signal();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sync::DefaultWait(stop.get_token(), 20ms, queues));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "the third queue ended the wait";
  EXPECT_TRUE(c.Take());

  std::jthread signaller([&] {
    std::this_thread::sleep_for(2ms);
    b.Signal();
  });
  // The 10 s limit is only a backstop: the signal on the second queue ends the wait after about 2
  // ms. The wait consumes the token that woke it, so Take() then finds none.
  EXPECT_TRUE(sync::DefaultWait(stop.get_token(), 10s, queues));
  EXPECT_FALSE(b.Take()) << "the wait did not take the token";
  signaller.join();

  std::jthread stopper([&] {
    std::this_thread::sleep_for(2ms);
    stop.request_stop();
  });
  EXPECT_FALSE(sync::DefaultWait(stop.get_token(), 10s, queues));
  // The stop source is already stopped here. Stop wins over a deadline that has passed, even with
  // no queues to watch, so the result is false where a plain timeout gives true.
  EXPECT_FALSE(sync::DefaultWait(stop.get_token(), 0s, {}));
}

// ---- status and contact ----

TEST_F(SyncTest, StatusBeforeAnyContactAndTheNetworkProfile) {
  std::string profile;
  // The callback captures profile by reference, and Status() calls it anew each time: the change
  // to PRIVATE below shows without building another service.
  auto& s = Make({.NetworkProfile = [&] { return profile; }});
  domain::SyncStatus st = s.Status();
  EXPECT_FALSE(st.LastCloudContactAt);
  EXPECT_EQ(st.HubStatus, "ACTIVE");
  EXPECT_EQ(st.NetworkProfile, "UNKNOWN");
  EXPECT_FALSE(st.PushBlocked);
  EXPECT_FALSE(st.LastPullAt);
  // The master version comes from the data the engine was set up with, so it is known although
  // LastPullAt is still unset.
  EXPECT_EQ(st.MasterVersion, "m-1");
  EXPECT_EQ(st.PendingOps, h.E().SyncInfo().PendingOps);
  profile = "PRIVATE";
  EXPECT_EQ(s.Status().NetworkProfile, "PRIVATE");
  // The skew is cut toward zero: -121.999 s reads -121.
  h.E().ApplyServerTime(std::chrono::time_point_cast<domain::Instant::duration>(h.Clock().Now() - 121999ms));
  EXPECT_EQ(s.Status().ClockSkewSeconds, -121);
}

struct ContactCase {
  const char* Name;
  CloudScript Script;
  // Expected both for the contact time in Status() and for the engine's CloudOnline, which must
  // agree.
  bool Contact;
  // A part of the captured log, level included, so a row also fixes whether the failure is logged
  // as WARN or DEBUG.
  std::string_view Log;
};

class HeartbeatContact : public SyncTest, public ::testing::WithParamInterface<ContactCase> {};

// HeartbeatOnce fails in every row. What differs is whether the failure still proves that the
// cloud was reached: a 404 with a code of its own does, while 429, 503 and a dropped connection do
// not.
TEST_P(HeartbeatContact, OnlyAnAnswerThatStandsCountsAsContact) {
  auto& s = Make();
  cloud.Script("/pos/hub/heartbeat", GetParam().Script);
  auto r = s.HeartbeatOnce({});
  EXPECT_FALSE(r);
  EXPECT_EQ(s.Status().LastCloudContactAt.has_value(), GetParam().Contact);
  EXPECT_EQ(h.E().SyncInfo().CloudOnline, GetParam().Contact) << "the engine is told only after a contact";
  EXPECT_TRUE(log->Contains(GetParam().Log)) << log->Text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeartbeatContact,
    ::testing::Values(ContactCase{"NotFound",
                                  {.Status = 404, .Body = R"({"code":"HUB_NOT_FOUND"})"},
                                  true,
                                  "WARN heartbeat: HUB_NOT_FOUND"},
                      ContactCase{"TooMany", {.Status = 429}, false, "DEBUG heartbeat: cloud: HTTP 429"},
                      ContactCase{"Unavailable", {.Status = 503}, false, "DEBUG heartbeat: cloud: HTTP 503"},
                      ContactCase{"Dropped",
                                  {.Drop = true, .Times = 0},
                                  false,
                                  "DEBUG heartbeat: cloud: CLOUD_UNREACHABLE"}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- heartbeat ----

TEST_F(SyncTest, HeartbeatSendsTheHubsPictureAndAppliesTheAnswer) {
  auto& s = Make();
  MakeOps(3);
  // Taken after the operations are made and before the input is built, so the sequence and pending
  // counts are compared with the engine's own figures. MakeOps opens one check and then only
  // updates it, hence one open check.
  const domain::SyncInfo info = h.E().SyncInfo();
  const cloud::HeartbeatInput in = s.HeartbeatInput();
  EXPECT_EQ(in.HubEpoch, 1);
  EXPECT_EQ(in.Platform, "windows-386");
  EXPECT_EQ(in.LanAddresses, (std::vector<domain::LanAddress>{{"192.168.1.20", 7480}}));
  EXPECT_EQ(in.HostName, "KASA-1");
  EXPECT_EQ(in.LastSeq, info.Cursor.Seq);
  EXPECT_EQ(in.PendingOps, info.PendingOps);
  EXPECT_EQ(in.OpenCheckCount, 1);
  EXPECT_EQ(in.Clock, "2026-03-10T09:00:00.000Z");

  // The cloud's clock runs ten minutes ahead: the hub's clock follows it.
  cloud.SetServerTimeOffset(std::chrono::duration_cast<std::chrono::milliseconds>(
      h.Clock().Now() - std::chrono::system_clock::now() + 10min));
  ASSERT_OK(s.HeartbeatOnce({}));
  // The scripted offset moves the cloud from wall time to the manual clock and adds 10 minutes, or
  // 600000 ms. The 5 s tolerance leaves room for the wall time that passes between computing the
  // offset and the answer.
  EXPECT_NEAR(static_cast<double>(h.E().ClockStatus().OffsetMs), 600000.0, 5000.0);
  EXPECT_TRUE(s.Status().LastCloudContactAt);
  ASSERT_EQ(cloud.Requests("/pos/hub/heartbeat").size(), 1u);
  EXPECT_THAT(
      cloud.Requests("/pos/hub/heartbeat")[0].Body,
      ::testing::HasSubstr(R"("lanAddresses":[{"ip":"192.168.1.20","port":7480}],"hostName":"KASA-1")"));
}

TEST_F(SyncTest, HeartbeatWithAnUnreadableServerTimeLeavesTheClockAndAppliesTheRest) {
  auto& s = Make();
  cloud.Script("/pos/hub/heartbeat",
               {.Status = 200, .Body = R"({"serverTime":"2026-03-10 09:00","hubStatus":"ACTIVE"})"});
  ASSERT_OK(s.HeartbeatOnce({}));
  EXPECT_TRUE(log->Contains("WARN heartbeat: serverTime çözümlenemedi"));
  EXPECT_EQ(h.E().ClockStatus().OffsetMs, 0);
  // A missing serverTime is not treated like an unreadable one: it brings no warning, which the
  // line count before and after the call shows.
  cloud.Script("/pos/hub/heartbeat", {.Status = 200, .Body = R"({"hubStatus":"ACTIVE"})"});
  const auto before = log->Lines().size();
  ASSERT_OK(s.HeartbeatOnce({}));
  EXPECT_EQ(log->Lines().size(), before + 1) << "only the client's debug line:\n" << log->Text();
}

TEST_F(SyncTest, SupersededAnswerMakesCommandsRefuseAndStaysAfterActive) {
  auto& s = Make();
  // The subscription has to exist before the first heartbeat, or the event counted below would not
  // be queued for it.
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  cloud.SetHubStatus("SUPERSEDED");
  ASSERT_OK(s.HeartbeatOnce({}));
  // The same answer a second time must not publish a second event; the count of 1 below depends on
  // this call.
  ASSERT_OK(s.HeartbeatOnce({}));
  EXPECT_EQ(h.E().Identity().State, "SUPERSEDED");
  EXPECT_THAT(
      h.Exec(
          h.Waiter(), "CHECK_OPENED",
          R"({"checkId":"0190a000-0000-7000-8000-000000000001","orderType":"TAKEAWAY","tableId":null,"guestCount":1})"),
      ErrorIs("HUB_SUPERSEDED"));
  int superseded = 0;
  for (const auto& e : Queued(**sub)) superseded += e->Type == "superseded";
  EXPECT_EQ(superseded, 1);

  cloud.SetHubStatus("ACTIVE");
  ASSERT_OK(s.HeartbeatOnce({}));
  EXPECT_EQ(s.Status().HubStatus, "SUPERSEDED") << "the engine's flag wins over the last answer";
  EXPECT_EQ(h.E().Identity().State, "SUPERSEDED");
}

TEST_F(SyncTest, HostedModeSendsNoAddressesAndNoHostName) {
  // Defaults() still supplies an address and a host name, so their absence from the input comes
  // from Hosted and not from missing sources.
  auto& s = Make({.Hosted = true});
  const cloud::HeartbeatInput in = s.HeartbeatInput();
  EXPECT_TRUE(in.LanAddresses.empty());
  EXPECT_FALSE(in.HostName);
  ASSERT_OK(s.HeartbeatOnce({}));
  EXPECT_THAT(cloud.Requests("/pos/hub/heartbeat")[0].Body,
              ::testing::HasSubstr(R"("lanAddresses":[],"hostName":null)"));
}

// ---- LAN identity ----

sync::InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {true, {a, b, c, d}};
}

TEST(LanAddresses, PrivateIPv4OfInterfacesThatAreUpOnceEachAtMostEight) {
  using sync::kIfLoopback;
  using sync::kIfUp;
  const sync::InterfaceAddr v6{true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const sync::InterfaceAddr mapped{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 0, 9}};
  const sync::InterfaceAddr link{false, {1, 2, 3, 4, 5, 6}};
  std::vector<sync::InterfaceAddrs> ifs = {
      {kIfUp | kIfLoopback, {V4(127, 0, 0, 1)}},
      {kIfUp, {link, V4(192, 168, 1, 20), v6, mapped, V4(100, 64, 0, 1), V4(169, 254, 3, 4)}},
      {0, {V4(10, 0, 0, 5)}},
      {kIfUp, {V4(192, 168, 1, 20), V4(172, 32, 0, 1), V4(172, 31, 255, 1)}},
  };
  EXPECT_EQ(sync::LanAddressesFrom(ifs, 7480),
            (std::vector<domain::LanAddress>{
                {"192.168.1.20", 7480}, {"172.16.0.9", 7480}, {"172.31.255.1", 7480}}));

  sync::InterfaceAddrs many{kIfUp, {}};
  // All ten are private and distinct, so only the limit of eight can drop any; the first eight are
  // kept in order, ending at 10.0.0.8.
  for (uint8_t i = 1; i <= 10; ++i) many.Addrs.push_back(V4(10, 0, 0, i));
  const auto eight = sync::LanAddressesFrom({many}, 1);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back().IP, "10.0.0.8");

  // A failed interface listing gives an empty address list instead of an error, so a heartbeat can
  // still be built.
  EXPECT_TRUE(sync::LanAddresses(1, [] {
                return base::Result<std::vector<sync::InterfaceAddrs>>(base::Fail("no"));
              }).empty());
  EXPECT_OK(sync::SystemInterfaces());
}

// The limit is 15 characters: the 15-letter name passes and the 16-letter one fails. Dots,
// underscores, spaces and letters outside ASCII are refused rather than replaced.
TEST(LanAddresses, OnlyNetBIOSShapedHostNamesAreSent) {
  EXPECT_EQ(sync::NetBIOSName("KASA-01"), "KASA-01");
  EXPECT_EQ(sync::NetBIOSName("ABCDEFGHIJKLMNO"), "ABCDEFGHIJKLMNO");
  for (std::string_view bad : {"kasa.local", "kasa_1", "ABCDEFGHIJKLMNOP", "", "kasa 1", "kasaı"}) {
    EXPECT_FALSE(sync::NetBIOSName(bad)) << bad;
  }
}

// ---- master pull ----

class RecordingAuth final : public domain::Authenticator {
 public:
  base::Result<domain::Actor> Authenticate(std::string_view, std::string_view) override {
    return base::Fail("no");
  }
  base::Result<void> RevokeInactive(const std::vector<domain::StaffMember>& staff) override {
    // Recorded before the failure is returned, so the test can count a call that failed.
    calls.push_back(staff);
    if (fail) return base::Fail("veritabanı kilitli");
    return {};
  }
  std::vector<std::vector<domain::StaffMember>> calls;
  bool fail = false;
};

TEST_F(SyncTest, PullAppliesChangedMasterDataAndRevokesInactiveStaff) {
  RecordingAuth auth;
  auth.fail = true;
  auto& s = Make({.Auth = &auth});
  ASSERT_OK(s.PullOnce({}));
  EXPECT_TRUE(auth.calls.empty()) << "an unchanged answer revoked";
  EXPECT_EQ(s.Status().LastPullAt, "2026-03-10T09:00:00.000Z");
  EXPECT_THAT(cloud.Requests("/pos/hub/master")[0].Target, ::testing::HasSubstr("known=m-1"));

  domain::MasterData next = SampleMaster();
  next.MasterVersion = "m-2";
  next.Staff.front().Status = "INACTIVE";
  cloud.SetMaster(next);
  // The manual clock moves a minute between pulls, so LastPullAt shows which pull set it: 09:01
  // after this one, and still 09:01 after the failed pull at 09:02.
  h.Clock().Advance(1min);
  ASSERT_OK(s.PullOnce({}));
  EXPECT_EQ(h.E().SyncInfo().MasterVersion, "m-2");
  ASSERT_EQ(auth.calls.size(), 1u);
  // The whole staff list is handed over, not just the inactive member.
  EXPECT_EQ(auth.calls[0], next.Staff);
  EXPECT_TRUE(log->Contains("INFO ana veri güncellendi (m-2)"));
  EXPECT_TRUE(log->Contains("WARN pull: pasif personelin oturumları kapatılamadı: veritabanı kilitli"));
  EXPECT_EQ(s.Status().LastPullAt, "2026-03-10T09:01:00.000Z") << "a failed revocation fails no pull";

  cloud.Script("/pos/hub/master", {.Status = 503});
  h.Clock().Advance(1min);
  EXPECT_EQ(CloudCode(s.PullOnce({})), "HTTP_503");
  EXPECT_EQ(s.Status().LastPullAt, "2026-03-10T09:01:00.000Z");
  cloud.Script("/pos/hub/master", {.Status = 200, .Body = R"({"changed":true,"masterVersion":"m-3"})"});
  EXPECT_EQ(CloudCode(s.PullOnce({})), "CLOUD_BAD_RESPONSE");
  EXPECT_TRUE(log->Contains("WARN pull: CLOUD_BAD_RESPONSE"));
}

TEST_F(SyncTest, PullOfAFreshHubMakesItReadyAndBacksOffOnlyWhileItWaitsForData) {
  EngineHarness fresh({.Ready = false});
  ASSERT_OK(fresh.E().ClaimIdentity(EngineHarness::SampleIdentity(), std::nullopt));
  ASSERT_EQ(fresh.E().Identity().State, "NO_MASTER_DATA");
  ManualWait freshWaits(fresh.Clock());
  // The service uses the locals above: it stops before they go, on a failed assertion too.
  const struct StopFirst {
    std::function<void()> stop;
    ~StopFirst() { stop(); }
  } stopFirst{[this] { Stop(); }};
  syncer = std::make_unique<sync::Syncer>([&] {
    sync::Options o = Defaults({.Wait = freshWaits.Func()});
    // Defaults() always sets the engine and ledger of the fixture, so both are replaced after the
    // call. Now must move to the fresh engine's clock as well, to agree with the waits.
    o.Engine = &fresh.E();
    o.Ledger = &fresh.E().Ledger();
    o.Now = [&] { return std::chrono::time_point_cast<domain::Instant::duration>(fresh.Clock().Now()); };
    return o;
  }());
  cloud.Script("/pos/hub/master", {.Status = 503, .Times = 0});
  Start();
  auto began = [&](std::chrono::nanoseconds d) {
    const auto all = freshWaits.Durations();
    return std::count(all.begin(), all.end(), d) > 0;
  };
  // The fixed Rand of 0.5 makes the retry waits exact. ManualWait computes a wait's end before it
  // records the duration, so once began(d) is true, advancing by d ends that wait; an earlier
  // advance would be lost to it.
  for (const auto d : {1s, 2s, 4s, 8s}) {
    ASSERT_TRUE(Eventually([&] { return began(d); })) << "no pull retry after " << d.count();
    fresh.Clock().Advance(d);
  }
  cloud.ClearScripts();
  // The retry after 8 s may have pulled before the scripts were cleared; its next wait must begin before the
  // clock moves past it.
  ASSERT_TRUE(Eventually([&] { return fresh.E().Identity().State == "READY" || began(16s); }));
  fresh.Clock().Advance(16s);
  ASSERT_TRUE(Eventually([&] { return fresh.E().Identity().State == "READY"; }));
  EXPECT_FALSE(fresh.E().SyncInfo().MasterVersion.empty());
  // Stopping joins the runner, so a pull that has just made the engine READY can finish logging
  // before the log is read.
  Stop();
  EXPECT_TRUE(log->Contains("ana veri güncellendi (m-1)"));
}

}  // namespace
}  // namespace hub::testing
