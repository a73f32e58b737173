#pragma once
// The hub as the tills meet it: the real engine on a temporary file, the real authentication service, the LAN
// server on 127.0.0.1 and, when asked for, the real print service printing to TCP printers on loopback. Every
// actor of the sample restaurant has a paired device; requests go out in that actor's name.
//
//   PosHub hub;                      // the engine is READY; nothing listens yet
//   hub.H().StoreChecks(…);          // what must be in the file before the server starts
//   hub.Start();
//   auto a = hub.Get(hub.H().Waiter(), "/hub/v1/checks?limit=5");

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/http_client.hpp"
#include "lanapi/deadline.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"
#include "printing/bridge.hpp"
#include "printing/print_harness.hpp"
#include "printing/service.hpp"

namespace hub::lanapi {

struct PosSetup {
  bool Print = true;                          // a print service in the server
  bool Bridge = false;                        // a print agent bridge (the print service routes through it)
  bool Hosted = false;                        // hosted mode (the print service holds jobs for the agent)
  bool Waiters = false;                       // the setting that lets waiters see every table
  bool Test = false;                          // the test mode of the server
  std::chrono::milliseconds PingInterval{0};  // the server's; 25 s when zero
  std::chrono::milliseconds PongWait{0};      // the server's; 60 s when zero
  std::shared_ptr<TimerSource> Timers;        // the server's WebSocket timers; steady ones when empty
  std::function<void(domain::MasterData&)> EditMaster;  // changes to the sample master data, when set
  HttpOptions Http;  // the HTTP server's; Address and Log are the fixture's
};

class PosHub {
 public:
  explicit PosHub(PosSetup setup = {});
  ~PosHub();

  // Pairs every actor's device and starts the services and the server.
  void Start();

  testing::EngineHarness& H() { return *h_; }
  Server& LAN() { return *server_; }
  printing::Service* Print() { return print_.get(); }
  printing::Bridge* AgentBridge() { return bridge_.get(); }
  printing::testing::LoopbackPrinter& Till() { return till_; }
  printing::testing::LoopbackPrinter& KitchenPrinter() { return kitchen_; }
  std::uint16_t Port() const { return http_->Port(); }
  HttpServer& HTTP() { return *http_; }

  // The device token and id of an actor.
  std::string Token(const domain::Actor& a) const;
  // Each actor's own device (the sample actors share one device id).
  static std::string DeviceOf(const domain::Actor& a) { return "cihaz-" + a.UserID; }
  testing::HeaderList Auth(const domain::Actor& a) const;

  testing::HttpAnswer Get(const domain::Actor& a, std::string_view target);
  testing::HttpAnswer Post(const domain::Actor& a, std::string_view target, std::string_view body);
  // Writes the device row of a user straight into the database (for a device that is not an actor's).
  void PairRow(std::string_view rowID, std::string_view deviceID, std::string_view userID,
               std::string_view token);
  // Revokes every live device of a user, as a sign-out does.
  void RevokeUser(std::string_view userID);

 private:
  PosSetup setup_;
  printing::testing::LoopbackPrinter till_, kitchen_;
  std::unique_ptr<testing::EngineHarness> h_;
  std::shared_ptr<printing::Bridge> bridge_;
  std::shared_ptr<printing::Service> print_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  std::vector<std::pair<std::string, std::string>> tokens_;  // user id → token
};

}  // namespace hub::lanapi
