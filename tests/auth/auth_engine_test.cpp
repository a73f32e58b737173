// Authentication against the real engine and its database file: the token lookup and the last-seen write go
// through the store, the roster through the engine's master data.

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "domain/instant.hpp"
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
  const std::string seen = domain::FormatInstant(testing::EngineHarness::DefaultStart() - 2min);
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
    d.TokenHash = HashToken(token);
    d.CreatedAt = seen;
    d.LastSeenAt = seen;
    ASSERT_OK(tx->InsertDevice(d));
    ASSERT_OK(tx->Commit());
    ASSERT_OK((*db)->Close());
  }
  ASSERT_OK(h.Open());
  Service svc(Options{.Engine = &h.E()});
  auto a = svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000a");
  ASSERT_OK(a);
  EXPECT_EQ(a->UserID, h.Owner().UserID);
  EXPECT_EQ(a->Perms, h.Owner().Perms);
  EXPECT_EQ(h.QueryText("SELECT last_seen_at FROM devices WHERE id = 'row-1'"),
            domain::FormatInstant(testing::EngineHarness::DefaultStart()));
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
  Service svc(Options{.Engine = &h.E()});
  ASSERT_OK(svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000c"));

  h.Clock().Advance(std::chrono::hours(24 * 30) + 1ms);
  EXPECT_THAT(svc.Authenticate(token, "0190f1a2-0000-7000-8000-00000000000c"),
              testing::ErrorIs("HUB_TOKEN_INVALID"));
  EXPECT_EQ(h.QueryText("SELECT revoke_reason FROM devices"), "IDLE");
  EXPECT_EQ(h.QueryInt("SELECT count(*) FROM ops WHERE type = 'DEVICE_REVOKED'"), 1);
}

}  // namespace
}  // namespace hub::auth
