#pragma once
// A small stand-in for the restaurant's cloud account: a real HTTP server on 127.0.0.1 (plain or TLS) with
// the hub API under "/v1", for every test that needs the cloud. One restaurant, kept in memory:
//
//   FakeCloud cloud;                                        // http://127.0.0.1:<port>/v1
//   cloud.AddRegistrationTicket("kayit-1", owner);          // a ticket the owner's screen would show
//   auto hub = cloud.Register("sır");                       // or let the hub register itself
//   cloud.Script("/pos/hub/push", {.Status = 503});         // the next push fails
//   ASSERT_TRUE(cloud.WaitForRequests("/pos/hub/heartbeat", 2));
//
// Registration takes idempotency keys (a key seen before answers the same again) and gives every new hub the
// next epoch; every other call checks the hub credential ("PosHub <hub id>.<secret>" against the secret's
// hash sent at registration). Push keeps a real log per hub: it accepts the operation with seq last+1,
// answers an operation sent again with "DUPLICATE", and refuses the batch with 409 "POS_SEQ_GAP" (carrying
// expectedSeq) or "POS_OP_CONFLICT" as the cloud does. Every request is recorded for tests to wait on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/identity.hpp"
#include "domain/master.hpp"

namespace hub::testing {

// A root certificate and a server certificate for "localhost" and 127.0.0.1 signed by it, made afresh with
// OpenSSL for one test run; nothing of it is ever written to the repository.
struct TestPKI {
  std::string RootPEM;
  std::string ServerCertPEM;
  std::string ServerKeyPEM;
};
TestPKI MakeTestPKI();

struct FakeCloudOptions {
  std::optional<TestPKI> TLS;  // serve https with the server certificate; plain http when empty
  // false: requests are recorded without their bodies and the log keeps the operations' ids only, so that a
  // long run (a benchmark's day of pushes) holds no copy of every operation it sent
  bool KeepBodies = true;
};

// A scripted answer for one path; it takes the place of the normal handling.
struct CloudScript {
  int Status = 0;    // 0: the normal answer (after Delay)
  std::string Body;  // the answer's body for a scripted status
  std::chrono::milliseconds Delay{0};
  bool Drop = false;  // close the connection without answering (after Delay)
  int Times = 1;      // how many requests it serves; 0 or less: every one from now on
  std::vector<std::pair<std::string, std::string>> Headers;  // more fields of the scripted answer
};

struct CloudRequest {
  std::string Method;
  std::string Path;    // below "/v1", without the query ("/pos/hub/push")
  std::string Target;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The value of the header (case-insensitive name), or empty when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// A hub as the cloud knows it.
struct CloudHub {
  std::string ID;
  int64_t Epoch = 0;
  std::string SecretHash;
  std::string InstallID;
  std::string Name;
};

class FakeCloud {
 public:
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:<port>/v1", or "https://localhost:<port>/v1" with TLS.
  std::string BaseURL() const;
  uint16_t Port() const { return port_; }
  const std::string& RestaurantID() const;

  // ---- the restaurant ----
  void AddRegistrationTicket(std::string ticket, domain::VerifiedUser user);
  void AddPairTicket(std::string ticket, domain::VerifiedUser user);
  void SetMaster(domain::MasterData master);
  void SetState(domain::StateSnapshot state);
  // The heartbeat's serverTime is the system time plus this offset.
  void SetServerTimeOffset(std::chrono::milliseconds offset);
  // The heartbeat's and push's hubStatus; empty: "ACTIVE" for the latest hub, "SUPERSEDED" for older ones.
  void SetHubStatus(std::string status);
  // Registers a hub directly, as if it had registered itself; the new hub becomes the restaurant's hub. Its
  // id is hubID when one is given (a data folder seeded beforehand names its hub), else a new one.
  CloudHub Register(std::string_view secret, std::string_view installID = "kurulum-test",
                    std::string_view hubID = {});

  // ---- scripts ----
  void Script(std::string path, CloudScript script);
  void ClearScripts();

  // ---- what happened ----
  std::vector<CloudRequest> Requests() const;
  std::vector<CloudRequest> Requests(std::string_view path) const;
  // Waits until at least n requests of the path have arrived; false after the time limit.
  bool WaitForRequests(std::string_view path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::optional<CloudHub> ActiveHub() const;
  // The operations a hub's log holds, as they were sent (those that SeedLog put there are left out).
  std::vector<std::string> Log(std::string_view hubID) const;
  // The hub's log holds seq 1 to `through` already, as if pushed earlier, the last with the id lastOpID;
  // their texts are not kept, and an operation sent again among them counts as a duplicate.
  void SeedLog(std::string_view hubID, int64_t through, std::string lastOpID);

  struct Impl;  // the server and the restaurant's state (fake_cloud.cpp)

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace hub::testing
