/*
 * Exercises device authentication, hub claiming, token creation and pairing checks against an
 * in-memory engine. Most tests follow one path: pair a device to get a token and a stored row,
 * build a service over the same engine, authenticate, then look at the returned actor or error
 * code and at the device events the engine recorded. Time stands still at one instant, so ages are
 * exact to the millisecond. Changing the engine's master data between two calls shows what the
 * service reads afresh on each request.
 */
#include "auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "domain/cloud_port.hpp"
#include "domain/instant.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/paired_device.hpp"

namespace hub::auth {
namespace {

using namespace std::chrono_literals;
using testing::ErrorIs;
using testing::FakeEngine;

constexpr std::string_view kDevice = "0190f1a2-0000-7000-8000-000000000001";
constexpr std::string_view kOtherDevice = "0190f1a2-0000-7000-8000-000000000002";
// Ages in the tests are offsets from this instant, and the fixture gives the engine the same value
// as its current time, so boundaries such as 59999ms against 60s cannot drift.
const domain::Instant kNow = domain::ParseInstant("2026-03-10T09:00:00.000Z").value();

// Role and status go in unchecked, which lets the fixture hold a lower-case "active" beside the
// regular spelling.
domain::StaffMember member(std::string id, std::string role, std::string status) {
  return {.UserID = std::move(id),
          .FullName = "Ayşe Yılmaz",
          .RestaurantStaffRole = std::move(role),
          .KitchenStationIDs = {},
          .Status = std::move(status),
          .UpdatedAt = ""};
}

// The result points to const data, so a test changes master data by installing another snapshot
// and not by editing the one in use.
std::shared_ptr<const domain::MasterData> master(std::string version,
                                                 std::vector<domain::StaffMember> staff) {
  auto m = std::make_shared<domain::MasterData>();
  m->MasterVersion = std::move(version);
  m->Staff = std::move(staff);
  return m;
}

domain::VerifiedUser verified(std::string id, std::string name, std::string role, std::string status) {
  return {.UserID = std::move(id),
          .FullName = std::move(name),
          .RestaurantStaffRole = std::move(role),
          .KitchenStationIDs = {},
          .Status = std::move(status)};
}

std::string at(domain::Instant t) {
  return domain::FormatInstant(t);
}

// The staff list holds one active waiter, one inactive, and one whose status differs from "ACTIVE"
// only in case.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    engine.Configure([](FakeEngine::Config& c) {
      c.Now = kNow;
      c.Master = master("v1", {member("u-waiter", "WAITER", "ACTIVE"), member("u-left", "WAITER", "INACTIVE"),
                               member("u-lower", "WAITER", "active")});
    });
  }
  // Each call builds a new service over the same engine and store, so a second call stands for a
  // restart: only what was written to the store carries over.
  Service make() {
    return Service(Options{.Engine = &engine,
                           .Devices = &engine.InMemoryStore().devices,
                           .Records = &engine.InMemoryStore().records});
  }
  testing::FakeDeviceRepo& devices() { return engine.InMemoryStore().devices; }
  // Returns a copy of the events recorded so far, so an element must be copied out before the
  // temporary list is destroyed at the end of the statement.
  std::vector<domain::DeviceEvent> revoked() const { return engine.Calls().RecordDevice; }

  // Services keep pointers into this engine and its store. As a fixture member it outlives the
  // services that the test bodies create.
  FakeEngine engine;
};

TEST_F(AuthTest, ValidTokenGivesTheActorOfItsUserAndDevice) {
  auto p = testing::PairDevice(devices(), "u-waiter", kDevice, at(kNow - 10s));
  auto svc = make();
  auto a = svc.Authenticate(p.Token, kDevice);
  ASSERT_OK(a);
  EXPECT_EQ(a->UserID, "u-waiter");
  EXPECT_EQ(a->DeviceID, kDevice);
  EXPECT_EQ(a->Role, "WAITER");
  EXPECT_TRUE(a->Has("POS_VIEW"));
  EXPECT_FALSE(a->Has("POS_PAYMENT"));
}

TEST_F(AuthTest, SettingsWidenTheRoleAtOnce) {
  auto p = testing::PairDevice(devices(), "u-waiter", kDevice, at(kNow));
  auto svc = make();
  // The service already exists when the setting changes, so the wider rights can only come from
  // master data read during Authenticate. The snapshot is copied, changed and swapped in, with its
  // version still "v1".
  engine.Configure([](FakeEngine::Config& c) {
    auto m = std::make_shared<domain::MasterData>(*c.Master);
    m->Config.Settings.WaitersCanTakePayment = true;
    c.Master = m;
  });
  auto a = svc.Authenticate(p.Token, kDevice);
  ASSERT_OK(a);
  EXPECT_TRUE(a->Has("POS_PAYMENT"));
}

// A failing device repository tells a lookup (HUB_STORAGE_ERROR) from a refusal made before one.
TEST_F(AuthTest, MalformedCredentialsAreRefusedWithoutALookup) {
  auto svc = make();
  devices().SetFailure(base::Err("disk gone"));
  struct Case {
    std::string token;
    std::string_view device;
    const char* code;
  };
  // The accepted token length runs from 5 to 256 bytes, prefix included: 4 + 252 = 256 reaches the
  // repository and yields its failure, while 4 + 253 = 257 is refused beforehand.
  const Case cases[] = {
      {"vdt_", kDevice, "HUB_TOKEN_INVALID"},                          // the prefix alone
      {"vdt_x", kDevice, "HUB_STORAGE_ERROR"},                         // 5 bytes: looked up
      {"vdt_" + std::string(252, 'a'), kDevice, "HUB_STORAGE_ERROR"},  // 256 bytes
      {"vdt_" + std::string(253, 'a'), kDevice, "HUB_TOKEN_INVALID"},  // 257 bytes
      {"xyz_" + std::string(43, 'a'), kDevice, "HUB_TOKEN_INVALID"},   // another prefix
      {"vdt_" + std::string(43, 'a'), "", "HUB_TOKEN_INVALID"},        // no device id
  };
  for (const auto& c : cases)
    EXPECT_THAT(svc.Authenticate(c.token, c.device), ErrorIs(c.code)) << c.token.size();
}

TEST_F(AuthTest, RefusalsAreAllTheSame401AndRevokeNothing) {
  auto p = testing::PairDevice(devices(), "u-waiter", kDevice, at(kNow));
  // The explicit row id keeps this row apart from the first one, which takes the helper's default
  // id "row-1".
  auto revokedRow = testing::PairDevice(devices(), "u-waiter", kDevice, at(kNow), "row-2");
  revokedRow.Row.RevokedAt = at(kNow - 1h);
  // The revocation time was set on the returned row, so it has to be put back for the repository
  // to hold it.
  devices().Put(revokedRow.Row);
  auto svc = make();
  EXPECT_THAT(svc.Authenticate(p.Token, kOtherDevice), ErrorIs("HUB_TOKEN_INVALID"));
  EXPECT_THAT(svc.Authenticate(revokedRow.Token, kDevice), ErrorIs("HUB_TOKEN_INVALID"));
  EXPECT_THAT(svc.Authenticate("vdt_" + std::string(43, 'q'), kDevice), ErrorIs("HUB_TOKEN_INVALID"));
  auto r = svc.Authenticate(p.Token, kOtherDevice);
  ASSERT_FALSE(r);
  EXPECT_EQ(domain::AsError(r.error())->Status, 401);
  EXPECT_EQ(domain::AsError(r.error())->Message, "Cihaz bağlantısı geçersiz; yeniden bağlanın.");
  // A token shown with another device's id is refused without unpairing the device it belongs to.
  EXPECT_TRUE(revoked().empty());
}

// The limit is exclusive: a row idle for exactly 30 days (2,592,000,000 ms) is still admitted, and
// one more millisecond gets it refused and revoked.
TEST_F(AuthTest, IdleExpiryRevokesOneMillisecondPastThirtyDays) {
  auto exact = testing::PairDevice(devices(), "u-waiter", kDevice, at(kNow - 24h * 30), "row-exact");
  auto past = testing::PairDevice(devices(), "u-waiter", kOtherDevice, at(kNow - 24h * 30 - 1ms), "row-past");
  auto svc = make();
  EXPECT_OK(svc.Authenticate(exact.Token, kDevice));
  EXPECT_THAT(svc.Authenticate(past.Token, kOtherDevice), ErrorIs("HUB_TOKEN_INVALID"));
  ASSERT_EQ(revoked().size(), 1u);
  const auto ev = revoked()[0];
  EXPECT_EQ(ev.Type, "DEVICE_REVOKED");
  EXPECT_EQ(ev.Reason, "IDLE");
  EXPECT_EQ(ev.RowID, "row-past");
  EXPECT_EQ(ev.ActorUserID, "u-waiter");
  // The event names the row's user, but the hub as the acting device, since the expiry is found by
  // the hub itself.
  EXPECT_EQ(ev.ActorDeviceID, "hub");
}

// Here the boundary is inclusive: after 59,999 ms the stored time stays as it was, and after
// exactly 60,000 ms it is rewritten to the current time.
TEST_F(AuthTest, LastSeenIsWrittenAtMostOncePerTouchInterval) {
  auto fresh = testing::PairDevice(devices(), "u-waiter", kDevice, at(kNow - 59999ms), "row-fresh");
  auto stale = testing::PairDevice(devices(), "u-waiter", kOtherDevice, at(kNow - 60s), "row-stale");
  auto svc = make();
  ASSERT_OK(svc.Authenticate(fresh.Token, kDevice));
  ASSERT_OK(svc.Authenticate(stale.Token, kOtherDevice));
  EXPECT_EQ(devices().Get("row-fresh").value()->LastSeenAt, at(kNow - 59999ms));
  EXPECT_EQ(devices().Get("row-stale").value()->LastSeenAt, at(kNow));
}

// No age can be computed from such text, so the row counts as neither idle nor fresh: the device
// is admitted and the current time replaces the text, from which later expiry can be measured.
TEST_F(AuthTest, UnparsableLastSeenNeverExpiresAndIsRewritten) {
  auto p = testing::PairDevice(devices(), "u-waiter", kDevice, "gestern");
  auto svc = make();
  ASSERT_OK(svc.Authenticate(p.Token, kDevice));
  EXPECT_TRUE(revoked().empty());
  EXPECT_EQ(devices().Get("row-1").value()->LastSeenAt, at(kNow));
}

TEST_F(AuthTest, InactiveUsersLoseTheirDevicesOnlyWhenMasterDataIsLoaded) {
  auto left = testing::PairDevice(devices(), "u-left", kDevice, at(kNow), "row-left");
  auto lower = testing::PairDevice(devices(), "u-lower", kOtherDevice, at(kNow), "row-lower");
  auto svc = make();
  EXPECT_THAT(svc.Authenticate(left.Token, kDevice), ErrorIs("HUB_TOKEN_INVALID"));
  // Status is compared by exact case, so "active" counts as inactive and costs the device its
  // pairing.
  EXPECT_THAT(svc.Authenticate(lower.Token, kOtherDevice), ErrorIs("HUB_TOKEN_INVALID"));  // "active"
  ASSERT_EQ(revoked().size(), 2u);
  EXPECT_EQ(revoked()[0].Reason, "USER_INACTIVE");

  // Without master data the user's status is unknown, so the request is refused but no revocation
  // is recorded.
  engine.Configure([](FakeEngine::Config& c) { c.Master = nullptr; });
  EXPECT_THAT(svc.Authenticate(left.Token, kDevice), ErrorIs("HUB_TOKEN_INVALID"));
  EXPECT_EQ(revoked().size(), 2u);  // nothing more without master data
}

TEST_F(AuthTest, ProvisionalEntryAdmitsUntilTheMasterVersionChanges) {
  auto p = testing::PairDevice(devices(), "u-left", kDevice, at(kNow));
  auto svc = make();
  // The entry outranks the staff list while it holds: "u-left" is INACTIVE and a WAITER there, yet
  // is admitted with the entry's role CASHIER, even though the entry was given as INACTIVE too.
  svc.addProvisional(verified("u-left", "Ali Veli", "CASHIER", "INACTIVE"));
  auto a = svc.Authenticate(p.Token, kDevice);
  ASSERT_OK(a);
  EXPECT_EQ(a->Role, "CASHIER");
  EXPECT_TRUE(revoked().empty());

  // The staff stay the same and only the version moves from "v1" to "v2". That alone ends the
  // entry, so the INACTIVE row decides again and the device is revoked.
  engine.Configure([](FakeEngine::Config& c) { c.Master = master("v2", c.Master->Staff); });
  EXPECT_THAT(svc.Authenticate(p.Token, kDevice), ErrorIs("HUB_TOKEN_INVALID"));
  ASSERT_EQ(revoked().size(), 1u);
  EXPECT_EQ(revoked()[0].Reason, "USER_INACTIVE");
}

TEST_F(AuthTest, WithoutMasterDataOnlyEntriesMadeWithoutItAdmit) {
  auto madeBefore = testing::PairDevice(devices(), "u-new", kDevice, at(kNow), "row-new");
  auto svc = make();
  svc.addProvisional(verified("u-new", "Yeni", "OWNER", "ACTIVE"));  // made under master "v1"
  engine.Configure([](FakeEngine::Config& c) { c.Master = nullptr; });
  EXPECT_THAT(svc.Authenticate(madeBefore.Token, kDevice), ErrorIs("HUB_TOKEN_INVALID"));
  // Adding the same user again replaces the tie to "v1" with one to absent master data, which now
  // matches the engine's state.
  svc.addProvisional(verified("u-new", "Yeni", "OWNER", "ACTIVE"));  // made without master data
  EXPECT_OK(svc.Authenticate(madeBefore.Token, kDevice));
  EXPECT_TRUE(revoked().empty());
}

// The inner block destroys the first service, so the next one can know the user only from the
// stored meta value.
TEST_F(AuthTest, ProvisionalRosterSurvivesARestartAndAnUnreadableOneIsEmpty) {
  {
    auto svc = make();
    svc.addProvisional(verified("u-new", "Yeni", "OWNER", "INACTIVE"));
  }
  const auto stored = engine.InMemoryStore().meta.Values().at("provisionalRoster");
  // The entry was given as INACTIVE but is stored as ACTIVE: the status passed in is not what gets
  // written.
  EXPECT_THAT(stored, ::testing::HasSubstr(R"("status":"ACTIVE")"));
  EXPECT_THAT(stored, ::testing::HasSubstr(R"("masterVersion":"v1")"));
  EXPECT_EQ(make().provisional().count("u-new"), 1u);

  // Cut-off JSON must leave a new service with an empty roster instead of stopping it.
  ASSERT_OK(engine.InMemoryStore().meta.Set("provisionalRoster", "[{"));
  EXPECT_TRUE(make().provisional().empty());
}

TEST_F(AuthTest, DefaultsOfTheOptions) {
  struct Case {
    std::chrono::milliseconds given, want;
  };
  // Zero means "not set" and becomes 3s, so a caller who wants no wait passes a negative value,
  // which becomes 0ms. Positive values are kept.
  for (auto [given, want] : {Case{0ms, 3s}, Case{-5ms, 0ms}, Case{250ms, 250ms}}) {
    Service svc(Options{.Engine = &engine,
                        .Devices = &engine.InMemoryStore().devices,
                        .Records = &engine.InMemoryStore().records,
                        .RosterWait = given});
    EXPECT_EQ(svc.options().RosterWait, want) << given.count();
  }
  Service svc(Options{.Engine = &engine,
                      .Devices = &engine.InMemoryStore().devices,
                      .Records = &engine.InMemoryStore().records});
  EXPECT_EQ(svc.options().IdleExpiry, std::chrono::hours(24 * 30));
  EXPECT_EQ(svc.options().TouchInterval, 60s);
  EXPECT_EQ(svc.options().HubPlatform, "windows-386");
}

// A cloud gateway whose registration fails as it is told; nothing else of it is reached.
class FailingRegistration final : public domain::CloudGateway {
 public:
  explicit FailingRegistration(base::Err failure) : failure_(std::move(failure)) {}
  bool Configured() override { return true; }
  base::Result<domain::VerifiedUser> RedeemPairTicket(const domain::Context&, std::string_view,
                                                      std::string_view) override {
    return base::Fail("not reached");
  }
  // Hands the chosen failure back unchanged, so its wraps and any storage marker inside reach
  // Claim as the test built them.
  base::Result<domain::RegisterHubResult> RegisterHub(const domain::Context&, std::string_view,
                                                      const domain::RegisterHubInput&) override {
    return base::Fail(failure_);
  }
  base::Result<domain::StateSnapshot> State(const domain::Context&) override {
    return base::Fail("not reached");
  }

 private:
  base::Err failure_;
};

// Whatever the gateway's failure does not mark as the hub's own storage is the cloud's: a failure without a
// record of either (as any new early return of a client would give) is a cloud not reached, never a storage
// error.
TEST_F(AuthTest, AClaimTellsTheHubsOwnStorageFailureFromTheClouds) {
  engine.Configure([](FakeEngine::Config& c) {
    c.Identity.State = std::string(domain::kHubUnregistered);
    c.Identity.InstallID = "kurulum-1";
  });
  // Status, code and message are joined into one text, so a single comparison covers all three.
  const std::string needsInternet =
      "503 HUB_SETUP_NEEDS_INTERNET Ana bilgisayar kurulumu için internet gerekli.";
  const domain::Error closed = domain::NewError("HUB_NOT_READY");
  // The text is taken before the cause is moved into the marker, because a moved-from error can no
  // longer be relied on for it.
  auto own = [](base::Err cause) {
    const std::string text = cause.text();
    return base::Err::Carrying(domain::OwnStorageFailure{std::move(cause)}, text);
  };
  struct Case {
    const char* name;
    base::Err failure;
    std::string want;
  };
  // The wrapped cases show that the marker is found beneath added context: a marked disk error
  // wrapped with "register" still gives 500, while an unmarked "timed out" gives 503.
  const Case cases[] = {
      {"a plain failure", base::Err("connect: ağa ulaşılamıyor"), needsInternet},
      {"a plain failure wrapped", base::Err("timed out").wrap("register"), needsInternet},
      {"its own storage", own(base::Err("disk I/O error (10)")),
       "500 HUB_STORAGE_ERROR Ana bilgisayar veritabanına yazılamadı."},
      {"its own storage wrapped", own(base::Err("disk I/O error (10)")).wrap("register"),
       "500 HUB_STORAGE_ERROR Ana bilgisayar veritabanına yazılamadı."},
      // The engine's own word for its storage passes as it is.
      {"its engine closed", own(base::Err(domain::NewError("HUB_NOT_READY")).wrap("engine: closed")),
       fmt::format("{} {} {}", closed.Status, closed.Code, closed.Message)},
  };
  for (const Case& c : cases) {
    // Declared before the service, which keeps a pointer to it, so it is destroyed after the
    // service.
    FailingRegistration cloud(c.failure);
    Service svc(Options{.Engine = &engine,
                        .Devices = &engine.InMemoryStore().devices,
                        .Records = &engine.InMemoryStore().records,
                        .Cloud = &cloud});
    auto r = svc.Claim({}, {.RegistrationTicket = "kayit-1",
                            .HubName = "Salon",
                            .DeviceID = std::string(kDevice),
                            .DeviceName = "Kasa",
                            .Platform = "web"});
    ASSERT_FALSE(r) << c.name;
    // The pointer is null when the error carries no domain error, hence the check before it is
    // read.
    const domain::Error* e = domain::AsError(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().text();
    EXPECT_EQ(fmt::format("{} {} {}", e->Status, e->Code, e->Message), c.want) << c.name;
  }
  // None of the failed claims may have given the hub an identity.
  EXPECT_TRUE(engine.Calls().ClaimIdentity.empty());
}

TEST(DeviceToken, HasThePrefixAndFortyThreeRandomCharacters) {
  auto t = NewToken();
  ASSERT_OK(t);
  // The prefix takes 4 of the 47 characters and the random part the other 43.
  EXPECT_EQ(t->size(), 47u);
  EXPECT_TRUE(t->starts_with(kTokenPrefix));
  EXPECT_NE(*t, NewToken().value());
  // This is the well-known SHA-256 example for "abc", which pins both the algorithm and the
  // lower-case hex form that stored hashes must match.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace hub::auth

namespace hub::auth {
namespace {

TEST(PairingChecks, TicketsAndDeviceFields) {
  EXPECT_TRUE(ValidTicket(std::string(512, 'a')));
  // One byte over the limit, an empty ticket, a leading space and a trailing newline are each
  // refused; whitespace is not trimmed away here, unlike in device names.
  for (const std::string& t : {std::string(513, 'a'), std::string(), std::string(" a"), std::string("a\n")})
    EXPECT_FALSE(ValidTicket(t)) << t.size();

  // Thirty copies make 60 UTF-16 units in 120 bytes and pass as a name; sixty copies make 120
  // units and fail.
  std::string emoji30, emoji60;
  for (int i = 0; i < 30; ++i) emoji30 += "\xF0\x9F\x8D\x95";  // each two UTF-16 units
  emoji60 = emoji30 + emoji30;
  struct Case {
    std::string id, name, platform;
    std::vector<std::string> paths;
  };
  const std::string id = "0190f1a2-0000-7000-8000-00000000000a";
  // A name of blanks only is empty once trimmed and so refused. Ids and platforms must be lower
  // case, and the issues come in field order, deviceId before platform, which the vector
  // comparison also checks.
  const Case cases[] = {
      {id, emoji30, "ios", {}},
      {id, emoji60, "ios", {"deviceName"}},
      {id, " \t ", "web", {"deviceName"}},
      {"0190F1A2-0000-7000-8000-00000000000A", "Kasa", "WEB", {"deviceId", "platform"}},
  };
  for (const auto& c : cases) {
    auto [trimmed, issues] = ValidateDevice(c.id, c.name, c.platform);
    std::vector<std::string> paths;
    for (const auto& i : issues) paths.push_back(i.Path);
    EXPECT_EQ(paths, c.paths) << c.name;
  }
  // Only the outer blanks go; the space inside the name stays.
  EXPECT_EQ(ValidateDevice(id, "  Kasa 2 ", "web").first, "Kasa 2");
}

}  // namespace
}  // namespace hub::auth
