/*
 * Builds the state that fuzz inputs run against. The constructor first fills the engine with an
 * identity and master data, then stores the device, then creates the authentication service and
 * lastly the two servers, since each step takes pointers to what came before. Both servers share
 * one engine and one authentication service, so a change made through one is there for the other,
 * and for later inputs while the same World lives.
 */
#pragma once
// The LAN server of the fuzz targets: a LAN and a hosted server over the fake engine and the real
// authentication service, with one paired device whose token the corpus files carry.

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "hubtest/fake_engine.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/server.hpp"

namespace hub::fuzz {

// The token of the corpus files in fuzz/corpus/lanapi.
constexpr std::string_view kToken = "vdt_fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuz";
constexpr std::string_view kDevice = "0190f1a2-0000-7000-8000-00000000000a";

// Member order matters: destruction runs in reverse, so the servers go before the service and
// engine they point to. Keep a World at one address, as those pointers lead into it.
struct World {
  hub::testing::FakeEngine engine;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<lanapi::Server> lan, hosted;
  // Echoes the request path with status 200; the fuzz target passes it to Begin only when bit 0x40
  // of the mode byte is set.
  lanapi::Handler fallback = [](const lanapi::Request& r, lanapi::Response& w) {
    w.WriteHeader(200);
    w.Write(r.Path);
  };

  World() {
    engine.Configure([](hub::testing::FakeEngine::Config& c) {
      c.Identity = {.HubID = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f",
                    .RestaurantID = "r",
                    .Epoch = 1,
                    .State = "READY",
                    .InstallID = "i",
                    .PreviousHubID = "",
                    .ClaimedByUserID = ""};
      auto m = std::make_shared<domain::MasterData>();
      m->MasterVersion = "v1";
      // The device below carries this same user ID, "u", which ties it to an active OWNER.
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
    // The row holds only the hash, while requests carry kToken itself; a new kToken needs new
    // corpus files.
    d.TokenHash = auth::HashToken(kToken);
    d.LastSeenAt = "2026-03-10T09:00:00.000Z";
    engine.InMemoryStore().devices.Put(d);
    auth = std::make_unique<auth::Service>(auth::Options{.Engine = &engine,
                                                         .Devices = &engine.InMemoryStore().devices,
                                                         .Records = &engine.InMemoryStore().records});
    lan = std::make_unique<lanapi::Server>(
        lanapi::Config{.Engine = &engine, .Auth = auth.get(), .TestMode = true});
    hosted = std::make_unique<lanapi::Server>(
        lanapi::Config{.Engine = &engine,
                       .Auth = auth.get(),
                       .Hosted = lanapi::HostedOptions{.AllowedOrigins = {"https://pos.example.com"}}});
  }
};

}  // namespace hub::fuzz
