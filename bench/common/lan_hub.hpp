#pragma once
// The hub in the benchmark's own process, as the host application wires it: engine, authentication, LAN
// server and HTTP transport (the host's thread counts) on a real file seeded READY, with the roster of
// common/staff.hpp and devices paired through the engine, as a pairing records them.

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/ready_hub.hpp"
#include "common/staff.hpp"
#include "domain/master.hpp"
#include "engine/engine.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"

namespace hub::bench {

inline constexpr int kLanIOThreads = 2;

struct LanHub {
  Folder folder;
  std::vector<std::string> tokens;  // device i's
  std::string token;                // device 0's
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<lanapi::Server> lan;
  std::unique_ptr<lanapi::HttpServer> http;

  explicit LanHub(int devices, bool mixedRoles = true) {
    SeedReady(folder.file(), kLanHub, LanMenu());
    engine::Options o;
    o.DBPath = folder.file();
    auto e = engine::Engine::Open(std::move(o));
    if (!e) throw std::runtime_error(e.error().text());
    engine = std::move(*e);
    for (int i = 0; i < devices; ++i) {
      tokens.push_back(auth::NewToken().value());
      domain::DeviceEvent paired;  // as a pairing records it
      paired.Type = "DEVICE_PAIRED";
      paired.ActorUserID = std::string(kLanStaff[mixedRoles ? i % 4 : 0].UserID);
      paired.Device.DeviceID = LanDeviceID(i);
      paired.Device.UserID = paired.ActorUserID;
      paired.Device.TokenHash = auth::HashToken(tokens.back());
      paired.Device.DeviceName = "Kasa";
      paired.Device.Platform = "web";
      if (auto r = engine->RecordDevice(paired); !r) throw std::runtime_error(r.error().text());
    }
    token = tokens.at(0);
    auth = std::make_unique<auth::Service>(auth::Options{.Engine = engine.get(), .Devices = &engine->Devices(), .Records = &engine->AuthRecords()});
    lan = std::make_unique<lanapi::Server>(
        lanapi::Config{.Engine = engine.get(), .Auth = auth.get(), .Version = "0.2.0"});
    auto h = lanapi::HttpServer::Listen(
        *lan, lanapi::HttpOptions{.Address = "127.0.0.1", .Port = 0, .IOThreads = kLanIOThreads});
    if (!h) throw std::runtime_error(h.error().text());
    http = std::move(*h);
  }
  ~LanHub() { http->Close(); }
  LanHub(const LanHub&) = delete;
  LanHub& operator=(const LanHub&) = delete;
};

}  // namespace hub::bench
