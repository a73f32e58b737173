// Raw bytes as a client would send them, through the LAN server's request parsing and its whole pipeline:
// guards, route table, rate limiter, authentication and the handlers. The first byte picks the mode and the
// peer; a paired device with a known token lets inputs reach the authenticated routes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "hubtest/fake_engine.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"

namespace {

using namespace hub;

// The token of the corpus files in fuzz/corpus/lanapi.
constexpr std::string_view kToken = "vdt_fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuz";
constexpr std::string_view kDevice = "0190f1a2-0000-7000-8000-00000000000a";

struct World {
  testing::FakeEngine engine;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<lanapi::Server> lan, hosted;
  lanapi::Handler fallback = [](const lanapi::Request& r, lanapi::Response& w) {
    w.WriteHeader(200);
    w.Write(r.Path);
  };

  World() {
    engine.Configure([](testing::FakeEngine::Config& c) {
      c.Identity = {.HubID = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f",
                    .RestaurantID = "r",
                    .Epoch = 1,
                    .State = "READY",
                    .InstallID = "i",
                    .PreviousHubID = "",
                    .ClaimedByUserID = ""};
      auto m = std::make_shared<domain::MasterData>();
      m->MasterVersion = "v1";
      m->Staff = {{.UserID = "u",
                   .FullName = "F",
                   .RestaurantStaffRole = "OWNER",
                   .KitchenStationIDs = {},
                   .Status = "ACTIVE",
                   .UpdatedAt = ""}};
      c.Master = m;
    });
    domain::Device d;
    d.ID = "row";
    d.DeviceID = std::string(kDevice);
    d.UserID = "u";
    d.TokenHash = auth::HashToken(kToken);
    d.LastSeenAt = "2026-03-10T09:00:00.000Z";
    engine.InMemoryStore().devices.Put(d);
    auth = std::make_unique<auth::Service>(auth::Options{.Engine = &engine});
    lan = std::make_unique<lanapi::Server>(
        lanapi::Config{.Engine = &engine, .Auth = auth.get(), .TestMode = true});
    hosted = std::make_unique<lanapi::Server>(
        lanapi::Config{.Engine = &engine,
                       .Auth = auth.get(),
                       .Hosted = lanapi::HostedOptions{.AllowedOrigins = {"https://pos.example.com"}}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  static constexpr std::string_view kPeers[] = {"192.168.1.5:40000", "127.0.0.1:40000", "203.0.113.7:1",
                                                "[fe80::1%eth0]:2",  "[::1]:3",         "garbage"};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto req = lanapi::ParseRequest(bytes, kPeers[(mode >> 1) % std::size(kPeers)]);
  if (!req) return 0;
  lanapi::Server& server = (mode & 1) != 0 ? *world.hosted : *world.lan;
  auto ex = server.Begin(std::move(*req), (mode & 0x40) != 0 ? &world.fallback : nullptr);
  if (ex->Head()) ex->Finish();
  const auto& res = ex->response();
  if (res.status() < 100 || res.status() > 599) __builtin_trap();
  return 0;
}
