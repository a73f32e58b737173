/*
 * Puts a LAN server with a real authentication service on top of an in-memory fake engine that is
 * already READY and has a roster of three. The engine is configured first, since the service and
 * the server borrow pointers to it and its stores, and the socket opens last. Pair writes a device
 * straight into the fake store, and AuthOf turns it into request headers.
 */
#include "lan_fixture.hpp"

#include <gtest/gtest.h>

#include "domain/instant.hpp"

namespace hub::lanapi {

namespace {

// Initializers run in the order written, so FullName still reads the role before the next field
// moves it away.
domain::StaffMember staff(std::string id, std::string role) {
  return {.UserID = std::move(id),
          .FullName = "Personel " + role,
          .RestaurantStaffRole = std::move(role),
          .KitchenStationIDs = {},
          .Status = "ACTIVE",
          .UpdatedAt = ""};
}

const domain::Instant kNow = domain::ParseInstant("2026-03-10T09:00:00.000Z").value();

}  // namespace

LanHarness::LanHarness(LanSetup setup) : log_(std::make_shared<testing::LogCapture>()) {
  engine_.Configure([](testing::FakeEngine::Config& c) {
    c.Now = kNow;
    c.Identity = {.HubID = std::string(kHubID),
                  .RestaurantID = "r-1",
                  .Epoch = 3,
                  .State = "READY",
                  .InstallID = "i-1",
                  .PreviousHubID = "",
                  .ClaimedByUserID = ""};
    auto m = std::make_shared<domain::MasterData>();
    m->MasterVersion = "v1";
    m->Staff = {staff("u-owner", "OWNER"), staff("u-waiter", "WAITER"), staff("u-cashier", "CASHIER")};
    c.Master = m;
  });
  auto log = logx::New(log_, logx::Level::Debug);
  auth_ = std::make_unique<auth::Service>(auth::Options{.Engine = &engine_,
                                                        .Devices = &engine_.InMemoryStore().devices,
                                                        .Records = &engine_.InMemoryStore().records,
                                                        .Log = log,
                                                        .Now = setup.AuthNow});
  Config cfg{.Engine = &engine_,
             .Auth = auth_.get(),
             .Log = log,
             .Version = "0.2.0",
             .TestMode = setup.TestMode,
             .HostName = "kasa-pc",
             .Hosted = setup.Hosted};
  // Runs last on the config, so it can override any field set above; after the move below a change
  // would no longer reach the server.
  if (setup.Tune) setup.Tune(cfg);
  server_ = std::make_unique<Server>(std::move(cfg));
  http_ = peer_.Listen(*server_, std::move(setup.Http), log);
}

LanHarness::~LanHarness() {
  http_->Close();
}

void LanHarness::PeerIs(std::string peer) {
  peer_.Set(std::move(peer));
}

// Each pairing uses the same kDeviceID; only the user and the row id vary.
testing::PairedDevice LanHarness::Pair(std::string_view userID, std::string rowID) {
  return testing::PairDevice(engine_.InMemoryStore().devices, userID, kDeviceID, domain::FormatInstant(kNow),
                             std::move(rowID));
}

testing::HeaderList LanHarness::AuthOf(const testing::PairedDevice& d) {
  return {{"Authorization", "Bearer " + d.Token}, {"X-Velisto-Device", d.Row.DeviceID}};
}

}  // namespace hub::lanapi
