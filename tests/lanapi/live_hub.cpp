/*
 * Runs the LAN server over a real engine for end-to-end tests. The constructor builds engine,
 * authentication service, server and socket in that order and lets the test step in twice: on the
 * engine before anything points to it, and on the config before the server takes it. Pair then
 * yields the credentials that Command sends as headers and EventsURL as query parameters.
 */
#include "live_hub.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "domain/device.hpp"
#include "domain/instant.hpp"
#include "ids/ids.hpp"

namespace hub::lanapi {

namespace {

// The sample restaurant, its kitchen cook assigned to the kitchen station, waiters restricted to their own
// tables.
domain::MasterData liveMaster() {
  domain::MasterData m = testing::SampleMaster();
  m.Config.Settings.WaiterSeesAllTables = false;
  for (auto& member : m.Staff)
    if (member.RestaurantStaffRole == domain::kRoleKitchen)
      member.KitchenStationIDs = {std::string(testing::sample::kStationKitchen)};
  return m;
}

}  // namespace

LiveHub::LiveHub(std::function<void(Config&)> tune, std::function<void(testing::EngineHarness&)> prepare)
    : h_(std::make_unique<testing::EngineHarness>(testing::EngineHarness::Setup{.Master = liveMaster()})) {
  // Reopening may replace the engine object, so this has to come before &h_->E() is handed out
  // below.
  if (prepare) prepare(*h_);
  auto log = logx::New(log_, logx::Level::Info);
  auth_ = std::make_unique<auth::Service>(auth::Options{
      .Engine = &h_->E(), .Devices = &h_->E().Devices(), .Records = &h_->E().AuthRecords(), .Log = log});
  Config cfg{.Engine = &h_->E(), .Auth = auth_.get(), .Log = log, .Version = "0.2.0", .HostName = "kasa-pc"};
  if (tune) tune(cfg);
  server_ = std::make_unique<Server>(std::move(cfg));
  auto http = HttpServer::Listen(*server_, HttpOptions{.Address = "127.0.0.1", .Log = log});
  if (!http) throw std::runtime_error(http.error().text());
  http_ = std::move(*http);
}

LiveHub::~LiveHub() {
  http_->Close();
}

Terminal LiveHub::Pair(const domain::Actor& who) {
  // The plain token is kept only here; the recorded event carries its hash.
  Terminal t{.Token = auth::NewToken().value(), .Device = ids::NewV7(), .UserID = who.UserID};
  const std::string now = domain::FormatInstant(h_->E().Now());
  domain::DeviceEvent e{.Type = std::string(domain::kOpDevicePaired),
                        .ActorUserID = who.UserID,
                        .ActorDeviceID = t.Device,
                        .Device = {.ID = ids::NewV7(),
                                   .DeviceID = t.Device,
                                   .UserID = who.UserID,
                                   .TokenHash = auth::HashToken(t.Token),
                                   .DeviceName = "Terminal",
                                   .Platform = "web",
                                   .CreatedAt = now,
                                   .LastSeenAt = now}};
  auto r = h_->E().RecordDevice(e);
  EXPECT_TRUE(r) << r.error().text();
  return t;
}

testing::HttpAnswer LiveHub::Command(testing::HttpClient& c, const Terminal& t, std::string_view body) {
  return c.Send("POST", "/hub/v1/commands",
                {{"Authorization", "Bearer " + t.Token}, {"X-Velisto-Device", t.Device}}, body);
}

std::string LiveHub::EventsURL(const Terminal& t, std::string_view after) {
  std::string u = "/hub/v1/events?token=" + t.Token + "&device=" + t.Device;
  // A cursor of "3.12" adds &after=3.12; without one the parameter is left out altogether.
  if (!after.empty()) u += "&after=" + std::string(after);
  return u;
}

std::string LiveHub::Envelope(std::string_view type, std::string_view payload, std::string commandID) {
  // Passing the id of an earlier command repeats that command, so a test of repeats gives its own
  // id and the others leave it empty.
  if (commandID.empty()) commandID = ids::NewV7();
  // The payload is inserted as raw JSON and must be valid by itself: type X, payload {} and id c1
  // give {"commandId":"c1","type":"X","payload":{}}.
  return fmt::format(R"({{"commandId":"{}","type":"{}","payload":{}}})", commandID, type, payload);
}

}  // namespace hub::lanapi
