// Authentication against the real engine and its database file: the token lookup and the last-seen write go
// through the store, the roster through the engine's master data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "auth/auth.hpp"
#include "clock/zone.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::auth {
namespace {

using namespace std::chrono_literals;

TEST(AuthOnTheEngine, PairedDeviceOfTheRosterIsItsActorAndIsTouched) {
  testing::EngineHarness h;
  const std::string token = NewToken().value();
  // Two minutes before the harness clock's start, so the last-seen time is more than a minute old
  // and the first request has to write a new one.
  const std::string seen = domain::FormatInstant(testing::EngineHarness::DefaultStart() - 2min);
  // The row goes in through a separate store handle while the engine is closed; the engine opened
  // again below then finds it in the file, as a hub does after a restart.
  h.Close();
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    domain::Device d;
    d.ID = "row-1";
    d.DeviceID = "0190f1a2-0000-7000-8000-00000000000a";
    d.UserID = h.Owner().UserID;
    // The row holds only the token's hash. The plain token stays in the test, which presents it as
    // the terminal would.
    d.TokenHash = HashToken(token);
    d.CreatedAt = seen;
    d.LastSeenAt = seen;
    ASSERT_OK(tx->InsertDevice(d));
    ASSERT_OK(tx->Commit());
    ASSERT_OK((*db)->Close());
  }
  ASSERT_OK(h.Open());
  // The service works through raw pointers into the engine, so it is built only after Open has
  // succeeded and while the harness still holds that engine.
  Service svc(Options{.Engine = &h.E(), .Devices = &h.E().Devices(), .Records = &h.E().AuthRecords()});
  auto a = svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000a");
  ASSERT_OK(a);
  EXPECT_EQ(a->UserID, h.Owner().UserID);
  EXPECT_EQ(a->Perms, h.Owner().Perms);
  // The clock has not moved since the start, so a successful request takes last_seen_at from start
  // - 2 min to exactly the start.
  EXPECT_EQ(h.QueryText("SELECT last_seen_at FROM devices WHERE id = 'row-1'"),
            domain::FormatInstant(testing::EngineHarness::DefaultStart()));
  // The token is right but the device id ends in b instead of a: a token is accepted only together
  // with the device it was paired for.
  EXPECT_THAT(svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000b"),
              testing::ErrorIs("HUB_TOKEN_INVALID"));
}

TEST(AuthOnTheEngine, PairedThroughTheEngineAndRevokedByItWhenIdle) {
  testing::EngineHarness h;
  const std::string token = NewToken().value();
  domain::DeviceEvent paired;
  paired.Type = "DEVICE_PAIRED";
  paired.ActorUserID = h.Waiter().UserID;
  paired.Device.DeviceID = "0190f1a2-0000-7000-8000-00000000000c";
  paired.Device.UserID = h.Waiter().UserID;
  paired.Device.TokenHash = HashToken(token);
  paired.Device.DeviceName = "El terminali";
  paired.Device.Platform = "android";
  ASSERT_OK(h.E().RecordDevice(paired));
  Service svc(Options{.Engine = &h.E(), .Devices = &h.E().Devices(), .Records = &h.E().AuthRecords()});
  ASSERT_OK(svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000c"));

  // One millisecond past the 30 days a device may stay idle. At exactly 30 days it would still be
  // live, as the sweep test below shows for its device B.
  h.Clock().Advance(std::chrono::hours(24 * 30) + 1ms);
  // No sweep runs in this test. The refused request itself revokes the idle device, which is why
  // the row then carries IDLE and exactly one DEVICE_REVOKED operation exists.
  EXPECT_THAT(svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000c"),
              testing::ErrorIs("HUB_TOKEN_INVALID"));
  EXPECT_EQ(h.QueryText("SELECT revoke_reason FROM devices"), "IDLE");
  EXPECT_EQ(h.QueryInt("SELECT count(*) FROM ops WHERE type = 'DEVICE_REVOKED'"), 1);
}

}  // namespace
}  // namespace hub::auth

// ---- device maintenance, on the engine's manual clock ----

namespace hub::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDevA = "0190f1a2-0000-7000-8000-00000000000a";
constexpr std::string_view kDevB = "0190f1a2-0000-7000-8000-00000000000b";
constexpr std::string_view kDevC = "0190f1a2-0000-7000-8000-00000000000c";

// A service wired to a fresh engine, its manual clock and a captured log. The order of the fields
// matters: svc is initialised from h and log, so they come before it, and it is destroyed before
// them.
struct Maintained {
  testing::EngineHarness h;
  std::shared_ptr<testing::LogCapture> log = std::make_shared<testing::LogCapture>();
  // Timer is built from an empty shared_ptr plus the address of the harness's clock, so it points
  // at the clock without owning it: nothing is deleted through it, and h must outlive svc.
  Service svc{
      Options{.Engine = &h.E(),
              .Devices = &h.E().Devices(),
              .Records = &h.E().AuthRecords(),
              .Log = logx::New(log, logx::Level::Debug),
              .Timer = std::shared_ptr<const clock::Clock>(std::shared_ptr<void>(), &h.Adjustable())}};

  // A live device of the actor, created and last seen now.
  std::string Seat(const domain::Actor& a, std::string_view deviceID) {
    // Pairs the device through the engine under the actor's own name and returns the plain token,
    // which the row does not hold. A failed pairing is reported with EXPECT, since ASSERT cannot
    // be used in a function that returns a value; the test then goes on with a token no device
    // has.
    std::string token = NewToken().value();
    domain::DeviceEvent ev;
    ev.Type = std::string(domain::kOpDevicePaired);
    ev.ActorUserID = ev.Device.UserID = a.UserID;
    ev.ActorDeviceID = ev.Device.DeviceID = std::string(deviceID);
    ev.Device.TokenHash = HashToken(token);
    ev.Device.DeviceName = "Kasa";
    ev.Device.Platform = "web";
    EXPECT_OK(h.E().RecordDevice(ev));
    return token;
  }
  // Gives the revoke reason, "live" for a row without one and "none" when no row has this device
  // id, so a device that was never stored cannot pass for a live one.
  std::string reasonOf(std::string_view deviceID) {
    return h
        .QueryText("SELECT coalesce(revoke_reason, 'live') FROM devices WHERE device_id = '" +
                   std::string(deviceID) + "'")
        .value_or("none");
  }
};

TEST(DeviceMaintenance, IdleSweepRevokesOnlyPastTheExpiry) {
  Maintained m;
  m.Seat(m.h.Waiter(), kDevA);
  // This millisecond is the whole difference between A and the other two: after the 30 days below,
  // A is just past the limit and B exactly on it.
  m.h.Clock().Advance(1ms);
  m.Seat(m.h.Cashier(), kDevB);
  m.Seat(m.h.Owner(), kDevC);
  // A last-seen value that is not a time gives no age to compare, and the sweep is expected to
  // leave such a device alone rather than revoke it.
  m.h.RunSQL("UPDATE devices SET last_seen_at = 'dün' WHERE device_id = '" + std::string(kDevC) + "'");
  m.h.Clock().Advance(24h * 30);
  auto revoked = m.svc.RevokeIdle();  // A is 30 days and 1 ms old; B exactly 30 days; C never
  ASSERT_OK(revoked);
  EXPECT_EQ(*revoked, 1);
  EXPECT_EQ(m.reasonOf(kDevA), "IDLE");
  EXPECT_EQ(m.reasonOf(kDevB), "live");
  EXPECT_EQ(m.reasonOf(kDevC), "live");
  const auto op = m.h.QueryText("SELECT json FROM ops WHERE type = 'DEVICE_REVOKED'").value_or("");
  // Nobody asked for this revocation, so its operation names the device's own user as the actor
  // and "hub" as the device it came from.
  EXPECT_THAT(op, ::testing::HasSubstr("\"actorUserId\":\"" + m.h.Waiter().UserID + "\""));
  EXPECT_THAT(op, ::testing::HasSubstr("\"deviceId\":\"hub\""));
}

TEST(DeviceMaintenance, DailySweepAtTenPastFiveHubTime) {
  Maintained m;
  // Midnight UTC. Istanbul is three hours ahead, so 05:10 there is day + 2h + 10min.
  const auto day = std::chrono::sys_days(std::chrono::year(2026) / 4 / 9);
  // Seen 1 ms before 05:10 Istanbul time 30 days ago: the start sweep at 05:09:59 leaves it, the 05:10 run
  // takes it.
  m.h.Clock().Set(clock::Time(day - 24h * 30 + 2h + 10min - 1ms));
  m.Seat(m.h.Waiter(), kDevA);
  // A is now 30 days less 999 ms old, so the sweep at the start must spare it. One second later it
  // is 30 days and 1 ms old, and the 05:10 run must take it.
  m.h.Clock().Set(clock::Time(day + 2h + 9min + 59s));
  // Subscribed before the maintenance thread starts, so that the revocation's event cannot pass
  // before anyone listens.
  auto sub = m.h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  std::jthread task([&](std::stop_token stop) { m.svc.RunMaintenance(stop); });
  // Waits until the loop sleeps on the manual clock, which means its start sweep is over. Were the
  // clock advanced earlier, that first sweep could already see 05:10 and revoke A itself.
  m.h.Clock().AwaitSleepers(1);
  EXPECT_EQ(m.reasonOf(kDevA), "live");
  m.h.Clock().Advance(1s);
  std::stop_source giveUp;
  // Bounds the wait below by 10 seconds of real time, since the manual clock never moves by
  // itself. The predicate is always false, so wait_for returns false on a timeout and on a stop
  // alike; giveUp is therefore also stopped on the normal path, when the receiving loop has
  // already ended.
  std::jthread watchdog([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, 10s, [] { return false; })) giveUp.request_stop();
  });
  std::shared_ptr<const domain::Event> ev;
  do {
    // Events of other operations are skipped. A null event means that the wait was given up or the
    // subscription ended, and the assertion below then fails the test instead of looping on.
    ev = (*sub)->Receive(giveUp.get_token());  // until the revocation's operation
    ASSERT_NE(ev, nullptr);
  } while (ev->OpType != domain::kOpDeviceRevoked);
  watchdog.request_stop();
  EXPECT_EQ(m.reasonOf(kDevA), "IDLE");
  // At exactly 05:10 the next run is the following day's.
  EXPECT_EQ(clock::NextDaily(clock::Time(std::chrono::sys_days(std::chrono::year(2026) / 4 / 9) + 2h + 10min),
                             clock::Istanbul(), 5h + 10min),
            clock::Time(std::chrono::sys_days(std::chrono::year(2026) / 4 / 10) + 2h + 10min));
  // Without the zone data the same hour holds three hours east of UTC.
  EXPECT_EQ(clock::NextDaily(clock::Time(std::chrono::sys_days(std::chrono::year(2026) / 4 / 9)),
                             clock::Istanbul([](std::string_view) { return nullptr; }), 5h + 10min),
            clock::Time(std::chrono::sys_days(std::chrono::year(2026) / 4 / 9) + 2h + 10min));
  m.h.Clock().AwaitSleepers(1);  // the sweep has logged and waits for the next day
  EXPECT_TRUE(m.log->Contains("INFO auth: idle sweep revoked 1 device(s)")) << m.log->Text();
  task.request_stop();
  task.join();  // returns at once: no sweep on stopping
  (*sub)->Close();
}

TEST(DeviceMaintenance, InactiveStaffLoseTheirDevicesAfterAMasterUpdate) {
  Maintained m;
  m.Seat(m.h.Waiter(), kDevA);
  m.Seat(m.h.Cashier(), kDevB);
  m.Seat(m.h.Owner(), kDevC);
  // A provisional user is kept both in memory and in the meta table; the update below must clear
  // both, so both are checked.
  m.svc.addProvisional(
      domain::VerifiedUser{.UserID = "u-yeni", .FullName = "Yeni", .RestaurantStaffRole = "WAITER"});
  ASSERT_TRUE(m.h.QueryText("SELECT value FROM meta WHERE key = 'provisionalRoster'"));
  // A copy of the roster: the edits below reach the service only through RevokeInactive, and the
  // engine's own master data stays as it was.
  auto staff = m.h.E().Master()->Staff;
  for (auto& s : staff)
    if (s.UserID == m.h.Cashier().UserID) s.Status = "INACTIVE";
  // Listed twice, first inactive and then active: active.
  auto waiter =
      std::find_if(staff.begin(), staff.end(), [&](auto& s) { return s.UserID == m.h.Waiter().UserID; });
  // Copied before the insert, which may move the vector's elements and leaves the waiter iterator
  // invalid.
  domain::StaffMember inactiveCopy = *waiter;
  inactiveCopy.Status = "INACTIVE";
  staff.insert(staff.begin(), inactiveCopy);
  const int64_t ops = m.h.QueryInt("SELECT count(*) FROM ops");
  ASSERT_OK(m.svc.RevokeInactive(staff));
  EXPECT_EQ(m.reasonOf(kDevA), "live");
  EXPECT_EQ(m.reasonOf(kDevB), "USER_INACTIVE");
  EXPECT_EQ(m.reasonOf(kDevC), "live");
  EXPECT_TRUE(m.svc.provisional().empty());
  EXPECT_EQ(m.h.QueryText("SELECT value FROM meta WHERE key = 'provisionalRoster'"), std::nullopt);
  // An empty list revokes every live device, and never a row revoked before.
  ASSERT_OK(m.svc.RevokeInactive({}));
  // Three operations in all since the count was taken: one for B in the first call, then one each
  // for A and C. B, already revoked, adds none in the second.
  EXPECT_EQ(m.reasonOf(kDevA), "USER_INACTIVE");
  EXPECT_EQ(m.h.QueryInt("SELECT count(*) FROM ops"), ops + 3);
}

// The device of a request's token, read once and kept, is refused from the moment any change of the device
// or its user is committed, whichever way it was made.
TEST(DeviceRevocation, EveryChangeOfADeviceOrItsUserRefusesItsTokenAtOnce) {
  struct Change {
    std::string what;
    std::function<void(Maintained&, const domain::Actor& signedIn)> make;
  };
  // Applies a new master version in which the user is either kept but INACTIVE (keep is true, so
  // erase_if removes nobody) or gone altogether (keep is false, so the loop after it finds no one
  // to change).
  auto withStaff = [](Maintained& m, std::string_view userID, bool keep) {
    domain::MasterData next = *m.h.E().Master();
    next.MasterVersion += "-2";
    std::erase_if(next.Staff, [&](const domain::StaffMember& s) { return !keep && s.UserID == userID; });
    for (auto& s : next.Staff)
      if (s.UserID == userID) s.Status = "INACTIVE";
    ASSERT_OK(m.h.E().ApplyMaster(next));
  };
  const std::vector<Change> changes = {
      {"revoked by a manager",
       [](Maintained& m, const domain::Actor&) {
         // RevokeDevice takes the row's id, not the device id. Each change runs on its own hub
         // with one seated device, so the query can only find that one.
         const auto row = m.h.QueryText("SELECT id FROM devices WHERE revoked_at IS NULL");
         ASSERT_TRUE(row);
         ASSERT_OK(m.svc.RevokeDevice(m.h.Owner(), *row));
       }},
      {"signed out", [](Maintained& m, const domain::Actor& a) { ASSERT_OK(m.svc.Unpair(a)); }},
      {"paired again with a new token",
       [](Maintained& m, const domain::Actor&) {
         const std::string fresh = m.Seat(m.h.Waiter(), kDevA);
         EXPECT_OK(m.svc.Authenticate(fresh, kDevA));
       }},
      {"its user made inactive",
       [&](Maintained& m, const domain::Actor&) { withStaff(m, m.h.Waiter().UserID, true); }},
      {"its user taken off the roster",
       [&](Maintained& m, const domain::Actor&) { withStaff(m, m.h.Waiter().UserID, false); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Maintained m;
    const std::string token = m.Seat(m.h.Waiter(), kDevA);
    // The sign-in comes before the change, so that the service has already read the device when
    // the change is made. Without it the last check would only prove that a first read sees the
    // new state.
    auto signedIn = m.svc.Authenticate(token, kDevA);
    ASSERT_OK(signedIn);
    ASSERT_OK(m.svc.Authenticate(token, kDevA));  // and again, as every request of the terminal does
    c.make(m, *signedIn);
    EXPECT_THAT(m.svc.Authenticate(token, kDevA), testing::ErrorIs("HUB_TOKEN_INVALID"));
    // The reason depends on how the change was made, so only the end of "live" is asked for here.
    EXPECT_NE(m.reasonOf(kDevA), "live");
  }
}

// Other requests go on while a manager revokes a device: each one that starts once the revocation has
// returned is refused, whatever the requests before it read and kept.
TEST(DeviceRevocation, EveryRequestThatStartsAfterARevocationIsRefused) {
  Maintained m;
  const std::string token = m.Seat(m.h.Waiter(), kDevA);
  const auto row = m.h.QueryText("SELECT id FROM devices");
  ASSERT_TRUE(row);
  constexpr int kTerminals = 4, kEachAfter = 10;
  std::atomic<int> before{0}, acceptedAfter{0};
  std::atomic<bool> revoked{false};
  {
    // The threads are joined at the end of this block, so acceptedAfter is final when it is
    // checked. Each terminal runs until it has made 10 late requests, 40 in all.
    std::vector<std::jthread> terminals;
    for (int i = 0; i < kTerminals; ++i) {
      terminals.emplace_back([&] {
        for (int after = 0; after < kEachAfter;) {
          // The flag is read before the request starts. Read afterwards, it could count as late a
          // request that began before the revocation and was rightly accepted.
          const bool late = revoked.load();
          const bool accepted = m.svc.Authenticate(token, kDevA).has_value();
          if (!late) {
            before.fetch_add(1);
            continue;
          }
          ++after;
          if (accepted) acceptedAfter.fetch_add(1);
        }
      });
    }
    while (before.load() < 4 * kTerminals) std::this_thread::yield();
    // An EXPECT, because leaving the test here would join terminals that loop until revoked is
    // set, and so hang. The flag is set only once RevokeDevice has returned.
    EXPECT_OK(m.svc.RevokeDevice(m.h.Owner(), *row));
    revoked.store(true);
  }
  EXPECT_EQ(acceptedAfter.load(), 0);
}

// A device's last-seen time, once written, is what the next request goes by: one write a minute.
TEST(DeviceRevocation, TheLastSeenTimeWrittenIsTheOneTheNextRequestSees) {
  Maintained m;
  const std::string token = m.Seat(m.h.Waiter(), kDevA);
  const auto lastSeen = [&] { return m.h.QueryText("SELECT last_seen_at FROM devices").value_or(""); };
  ASSERT_OK(m.svc.Authenticate(token, kDevA));
  m.h.Clock().Advance(61s);
  ASSERT_OK(m.svc.Authenticate(token, kDevA));
  const std::string written = lastSeen();
  EXPECT_EQ(written, domain::FormatInstant(m.h.E().Now()));
  // One second after the write, 62 after the pairing. A service still going by the pairing's time
  // would see more than a minute and write again.
  m.h.Clock().Advance(1s);
  ASSERT_OK(m.svc.Authenticate(token, kDevA));
  EXPECT_EQ(lastSeen(), written) << "written again a second later";
}

TEST(DeviceRevocation, TheHolderOfATokenRevokesItsDeviceOnce) {
  Maintained m;
  const std::string token = m.Seat(m.h.Waiter(), kDevA);
  ASSERT_OK(m.svc.RevokeToken(token));
  EXPECT_EQ(m.reasonOf(kDevA), "LOGOUT");
  const int64_t ops = m.h.QueryInt("SELECT count(*) FROM ops");
  ASSERT_OK(m.svc.RevokeToken(token));  // already revoked: nothing written
  EXPECT_EQ(m.h.QueryInt("SELECT count(*) FROM ops"), ops);
  // An unknown token is an error, unlike one whose device is already revoked: that one succeeds
  // here without a new operation, though Authenticate refuses it.
  EXPECT_THAT(m.svc.RevokeToken("vdt_yok"), testing::ErrorIs("HUB_TOKEN_INVALID"));
  EXPECT_THAT(m.svc.Authenticate(token, kDevA), testing::ErrorIs("HUB_TOKEN_INVALID"));
}

}  // namespace
}  // namespace hub::auth
