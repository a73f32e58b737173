#pragma once
// A LAN server on 127.0.0.1 with a fake engine behind a real authentication service, for the tests of the
// pipeline over real sockets. The peer the pipeline sees is set by the test, so LAN, private and public
// clients all connect over loopback.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth/auth.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/paired_device.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

inline constexpr std::string_view kHubID = "c3d2e1f0-a9b8-4c7d-8e6f-5a4b3c2d1e0f";
inline constexpr std::string_view kDeviceID = "0190f1a2-0000-7000-8000-00000000000a";

struct LanSetup {
  std::optional<HostedOptions> Hosted;
  bool TestMode = false;
  HttpOptions Http;  // Address, Peer and Log are the harness's
  // The event stream's limits and intervals (MaxConns, PingInterval, PongWait, SendBuffer, WriteTimeout).
  std::function<void(Config&)> Tune;
  std::function<domain::Instant()> AuthNow;  // the authentication service's clock; the engine's when empty
};

class LanHarness {
 public:
  explicit LanHarness(LanSetup setup = {});
  ~LanHarness();

  // The peer of every later connection ("ip:port"); empty for the real loopback peer.
  void PeerIs(std::string peer);
  std::uint16_t Port() const { return http_->Port(); }
  testing::HttpClient Client() const { return testing::HttpClient(Port()); }
  // A paired device of a user of the fake roster ("u-owner", "u-waiter", "u-cashier").
  testing::PairedDevice Pair(std::string_view userID, std::string rowID = "row-1");
  static testing::HeaderList AuthOf(const testing::PairedDevice& d);

  testing::FakeEngine& Engine() { return engine_; }
  Server& LAN() { return *server_; }
  HttpServer& HTTP() { return *http_; }
  testing::LogCapture& Log() { return *log_; }

 private:
  testing::FakeEngine engine_;
  std::shared_ptr<testing::LogCapture> log_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::mutex mu_;
  std::string peer_;
};

}  // namespace hub::lanapi
