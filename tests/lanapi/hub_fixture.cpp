#include "hub_fixture.hpp"

#include <gtest/gtest.h>

#include "hubtest/matchers.hpp"
#include "json/json.hpp"

namespace hub::lanapi {

domain::SyncStatus StandInSync::Status() {
  // A test may call Report while a server thread asks for the status, so the whole struct is
  // copied under the lock.
  std::lock_guard lock(mu_);
  return status_;
}

void StandInSync::Report(domain::SyncStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void StandInSync::Wire(cloud::Client* client, engine::Engine* engine, auth::Service* auth) {
  client_ = client;
  engine_ = engine;
  auth_ = auth;
}

// Runs the whole pull on the caller's thread. The counter goes up first, so Pulls also counts
// triggers that PullOnTrigger or a missing client turns away. ASSERT_* returns from the function,
// so a roster the engine refused revokes no device.
void StandInSync::TriggerPull() {
  ++pulls_;
  if (!PullOnTrigger || client_ == nullptr) return;
  auto m = client_->Master(domain::Context{}, "");
  ASSERT_TRUE(m) << m.error().text();
  if (!m->Data) return;
  ASSERT_OK(engine_->ApplyMaster(*m->Data));
  ASSERT_OK(auth_->RevokeInactive(m->Data->Staff));
}

HubHarness::HubHarness(HubSetup setup)
    : engine_(testing::EngineHarness::Setup{.Ready = setup.Ready, .TestMode = setup.TestMode}),
      log_(std::make_shared<testing::LogCapture>()) {
  cloud_.SetMaster(testing::SampleMaster());
  auto log = logx::New(log_, logx::Level::Debug);
  auto client = cloud::Client::New(cloud::Options{.BaseURL = setup.CloudConfigured ? cloud_.BaseURL() : "",
                                                  .Version = "0.2.0",
                                                  .Engine = &engine_.E(),
                                                  .Secrets = &engine_.E().CloudCredentials(),
                                                  .Log = log});
  // ASSERT_* cannot be used in a constructor, so a failure is thrown. The destructor then does not
  // run, and http_, still null, is not touched.
  if (!client) throw std::runtime_error(client.error().text());
  client_ = std::move(*client);
  auth_ = std::make_unique<auth::Service>(auth::Options{
      .Engine = &engine_.E(),
      .Devices = &engine_.E().Devices(),
      .Records = &engine_.E().AuthRecords(),
      .Cloud = client_.get(),
      .Sync = setup.WithSync ? &sync_ : nullptr,
      .Log = log,
      .Version = "0.2.0",
      .OnClaimed = [this](const domain::HubIdentity&) { ++claimed_; },
      .RosterWait = setup.RosterWait,
      // Not owned: the engine harness outlives the service.
      .Timer = std::shared_ptr<const clock::Clock>(std::shared_ptr<void>(), &engine_.Adjustable())});
  // Needs client_ and auth_ to exist and takes no lock, so it has to run before Listen lets
  // requests in.
  sync_.Wire(client_.get(), &engine_.E(), auth_.get());
  server_ = std::make_unique<Server>(Config{.Engine = &engine_.E(),
                                            .Auth = auth_.get(),
                                            .Sync = setup.WithSync ? &sync_ : nullptr,
                                            .Log = log,
                                            .Version = "0.2.0",
                                            .TestMode = setup.TestMode,
                                            .HostName = "kasa-pc"});
  http_ = peer_.Listen(*server_, HttpOptions{}, log);
}

HubHarness::~HubHarness() {
  // peer_ is declared after http_ and would be destroyed first; closing here ends the serving
  // while all members still exist.
  http_->Close();
}

void HubHarness::PeerIs(std::string peer) {
  peer_.Set(std::move(peer));
}

domain::VerifiedUser HubHarness::UserOf(const domain::Actor& a) {
  return {.UserID = a.UserID,
          .FullName = a.FullName,
          .RestaurantStaffRole = a.Role,
          .KitchenStationIDs = a.StationIDs,
          .Status = "ACTIVE"};
}

std::string HubHarness::ClaimBody(std::string_view ticket, std::string_view deviceID) {
  return fmt::format(
      R"({{"registrationTicket":"{}","hubName":"  Merkez Kasa ","deviceId":"{}","deviceName":"Kasa 1","platform":"windows"}})",
      ticket, deviceID);
}

std::string HubHarness::PairBody(std::string_view ticket, std::string_view deviceID) {
  return fmt::format(
      R"({{"pairTicket":"{}","deviceId":"{}","deviceName":" Garson 1 ","platform":"android"}})", ticket,
      deviceID);
}

namespace {

// Cuts the token out of the raw body; 15 is the length of the searched text. In
// {"deviceToken":"abc"} the match is at 1, the value starts at 16 and the next quote is at 19,
// which leaves 3 characters.
std::string tokenOf(const testing::HttpAnswer& a) {
  const auto at = a.Body.find("\"deviceToken\":\"");
  if (at == std::string::npos) return "";
  const auto from = at + 15;
  return a.Body.substr(from, a.Body.find('"', from) - from);
}

}  // namespace

Terminal HubHarness::Claim(std::string deviceID) {
  // One counter serves Claim and PairOver, so no ticket repeats within a harness: a claim followed
  // by a pairing uses kayit-1 and esle-2.
  const std::string ticket = "kayit-" + std::to_string(++tickets_);
  cloud_.AddRegistrationTicket(ticket, UserOf(engine_.Owner()));
  auto a = Client().Send("POST", "/hub/v1/setup/claim", {}, ClaimBody(ticket, deviceID));
  EXPECT_EQ(a.Status, 200) << a.Body;
  return {tokenOf(a), std::move(deviceID)};
}

Terminal HubHarness::PairOver(const domain::VerifiedUser& user, std::string deviceID) {
  const std::string ticket = "esle-" + std::to_string(++tickets_);
  cloud_.AddPairTicket(ticket, user);
  auto a = Client().Send("POST", "/hub/v1/pair", {}, PairBody(ticket, deviceID));
  EXPECT_EQ(a.Status, 200) << a.Body;
  return {tokenOf(a), std::move(deviceID)};
}

Terminal HubHarness::Seat(const domain::Actor& a, std::string deviceID) {
  Terminal t{auth::NewToken().value(), std::move(deviceID)};
  domain::DeviceEvent ev;
  ev.Type = std::string(domain::kOpDevicePaired);
  ev.ActorUserID = ev.Device.UserID = a.UserID;
  ev.ActorDeviceID = ev.Device.DeviceID = t.DeviceID;
  // The engine gets only the hash; the plain token stays in the returned Terminal for AuthOf.
  ev.Device.TokenHash = auth::HashToken(t.Token);
  ev.Device.DeviceName = "Kasa";
  ev.Device.Platform = "web";
  EXPECT_OK(engine_.E().RecordDevice(ev));
  return t;
}

testing::HeaderList HubHarness::AuthOf(const Terminal& t) {
  return {{"Authorization", "Bearer " + t.Token}, {"X-Velisto-Device", t.DeviceID}};
}

}  // namespace hub::lanapi
