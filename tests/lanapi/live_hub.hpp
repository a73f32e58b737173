#pragma once
// A LAN server on 127.0.0.1 over the real engine and the real authentication service, with terminals paired
// through the engine, for the end-to-end tests of the command endpoint and the event stream.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/http_client.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"

namespace hub::lanapi {

// A paired terminal: its token and device id.
struct Terminal {
  std::string Token;
  std::string Device;
  std::string UserID;
};

class LiveHub {
 public:
  // prepare runs on the engine harness before the server is made (it may reopen the engine).
  explicit LiveHub(std::function<void(Config&)> tune = {},
                   std::function<void(testing::EngineHarness&)> prepare = {});
  ~LiveHub();

  testing::EngineHarness& H() { return *h_; }
  std::uint16_t Port() const { return http_->Port(); }
  Server& LAN() { return *server_; }
  // What the LAN server and the authentication service logged.
  testing::LogCapture& Log() { return *log_; }

  // Pairs a new device for the staff member through the engine.
  Terminal Pair(const domain::Actor& who);
  // POST /hub/v1/commands with the terminal's credentials.
  testing::HttpAnswer Command(testing::HttpClient& c, const Terminal& t, std::string_view body);
  static std::string EventsURL(const Terminal& t, std::string_view after = "");
  // A command envelope with a fresh command id unless one is given.
  static std::string Envelope(std::string_view type, std::string_view payload, std::string commandID = "");

 private:
  std::unique_ptr<testing::EngineHarness> h_;
  std::shared_ptr<testing::LogCapture> log_ = std::make_shared<testing::LogCapture>();
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace hub::lanapi
