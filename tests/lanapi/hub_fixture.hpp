#pragma once
// The whole way of a terminal's pairing and claim over real sockets: the LAN server on 127.0.0.1, the real
// authentication service and cloud client, a real engine on a temporary file and the fake cloud on loopback.
// The sync service is a small stand-in that pulls the master data from the fake cloud when told to.
//
//   HubHarness h;                                   // an unclaimed hub; the cloud knows the sample
//   restaurant auto owner = h.Claim();                         // through "setup/claim"; READY after the pull
//   auto waiter = h.PairOver(h.E().Waiter(), "…");  // through "pair" with a fresh pair ticket

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "cloud/client.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/log_capture.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/server.hpp"
#include "peer_switch.hpp"

namespace hub::lanapi {

inline constexpr std::string_view kDevA = "0190f1a2-0000-7000-8000-00000000000a";
inline constexpr std::string_view kDevB = "0190f1a2-0000-7000-8000-00000000000b";

// "status body", so one comparison shows the whole answer.
inline std::string Answer(const testing::HttpAnswer& a) {
  return std::to_string(a.Status) + " " + a.Body;
}
// The answer of an error without issues, as Answer shows it.
inline std::string ErrorAnswer(int status, std::string_view code, std::string_view message) {
  return std::to_string(status) + R"( {"code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}\n";
}

// The sync service as the authentication service and the LAN server see it.
class StandInSync final : public domain::SyncControl {
 public:
  domain::SyncStatus Status() override;
  void TriggerNow() override { ++now_; }
  // Pulls the master data from the cloud, applies it and revokes the devices of staff who left, as the
  // pull loop does; synchronously, so the tests need not wait.
  void TriggerPull() override;

  void Wire(cloud::Client* client, engine::Engine* engine, auth::Service* auth);
  void Report(domain::SyncStatus status);
  int Nows() const { return now_.load(); }
  int Pulls() const { return pulls_.load(); }
  bool PullOnTrigger = true;

 private:
  cloud::Client* client_ = nullptr;
  engine::Engine* engine_ = nullptr;
  auth::Service* auth_ = nullptr;
  std::mutex mu_;
  domain::SyncStatus status_;
  std::atomic<int> now_{0}, pulls_{0};
};

struct HubSetup {
  bool TestMode = false;
  bool WithSync = true;
  bool CloudConfigured = true;
  std::chrono::milliseconds RosterWait{-1};  // no waiting unless a test asks for it
  bool Ready = false;                        // true: the engine fixture's READY hub (not known to the cloud)
};

// A terminal's credentials.
struct Terminal {
  std::string Token;
  std::string DeviceID;
};

class HubHarness {
 public:
  explicit HubHarness(HubSetup setup = {});
  ~HubHarness();

  testing::EngineHarness& E() { return engine_; }
  testing::FakeCloud& Cloud() { return cloud_; }
  auth::Service& Auth() { return *auth_; }
  StandInSync& Sync() { return sync_; }
  Server& LAN() { return *server_; }
  testing::LogCapture& Log() { return *log_; }
  int Claimed() const { return claimed_.load(); }

  // The peer of every later connection ("ip:port"); empty for the real loopback peer.
  void PeerIs(std::string peer);
  testing::HttpClient Client() const { return testing::HttpClient(http_->Port()); }

  // The cloud's word for a staff member of the sample restaurant.
  static domain::VerifiedUser UserOf(const domain::Actor& a);
  // A claim request body for the device.
  static std::string ClaimBody(std::string_view ticket, std::string_view deviceID);
  static std::string PairBody(std::string_view ticket, std::string_view deviceID);
  // Claims the hub for the owner through "setup/claim" (asserting success).
  Terminal Claim(std::string deviceID = "0190f1a2-0000-7000-8000-00000000000a");
  // Pairs a device of the user through "pair" with a fresh ticket (asserting success).
  Terminal PairOver(const domain::VerifiedUser& user, std::string deviceID);
  // Records a paired device of the actor straight through the engine, without the cloud.
  Terminal Seat(const domain::Actor& a, std::string deviceID);
  static testing::HeaderList AuthOf(const Terminal& t);

 private:
  testing::EngineHarness engine_;
  testing::FakeCloud cloud_;
  std::shared_ptr<testing::LogCapture> log_;
  std::unique_ptr<cloud::Client> client_;
  StandInSync sync_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  PeerSwitch peer_;
  std::atomic<int> claimed_{0};
  int tickets_ = 0;
};

}  // namespace hub::lanapi
