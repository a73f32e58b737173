#pragma once
// The hub's only caller of the restaurant cloud's hub API. One client is made at start-up and shared: the
// authentication service holds it as CloudGateway (registration, pair tickets, the state snapshot, failures
// mapped to the shared error), the sync service calls heartbeat, push, master and cursor and sees the cloud
// Error unmapped, because it classifies failures itself.
//
// Every call goes through one executor (send): headers, credentials, the 32 MiB answer cap and the failure
// values. Log lines name the method and the path below the base address, never the query, a header, the
// credential or an answer body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cloud/api.hpp"
#include "cloud/error.hpp"
#include "cloud/roots.hpp"
#include "cloud/transport.hpp"
#include "domain/cloud_port.hpp"
#include "domain/engine_port.hpp"
#include "logx/logger.hpp"

namespace hub::cloud {

// The hub's cloud credential: its id and secret.
struct HubCredentials {
  std::string HubID;
  std::string Secret;
};
using CredentialsFunc = std::function<base::Result<HubCredentials>()>;

// Zero values take the defaults.
struct Options {
  std::string BaseURL;                          // unconfigured when blank
  std::string Version;                          // "0.0.0"
  std::string Platform;                         // "windows-386"
  domain::Engine* Engine = nullptr;             // the hub id; not owned
  domain::CloudCredentials* Secrets = nullptr;  // the hub secret beside Engine; not owned
  CredentialsFunc Credentials;                  // when set, the only source of credentials
  logx::Logger Log;                             // writes nothing when absent
  std::vector<Certificate> ExtraRoots;
  std::optional<RootPool> RootCAs;              // MakeRootPool(ExtraRoots)
  std::shared_ptr<cloud::Transport> Transport;  // the client's own libcurl transport
  std::chrono::milliseconds Timeout{0};         // 20 s
  std::chrono::milliseconds PushTimeout{0};     // 30 s
  std::chrono::milliseconds RedeemTimeout{0};   // 5 s
};

// The largest answer body read: exactly this many bytes are accepted, one more is "Bulut yanıtı çok büyük.".
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

class Client final : public domain::CloudGateway {
 public:
  // A blank BaseURL makes an unconfigured client; an address NormalizeURL refuses is its failure.
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> New(Options options);

  bool Configured() override { return !base_.empty(); }
  // Closes the idle connections.
  void CloseIdle();

  // ---- the sync service's calls: the cloud Error unmapped ----
  [[nodiscard]] base::Result<HeartbeatResult> Heartbeat(const domain::Context& ctx, HeartbeatInput input);
  [[nodiscard]] base::Result<PushResult> Push(const domain::Context& ctx, int64_t hubEpoch,
                                              const std::vector<json::RawJSON>& ops);
  [[nodiscard]] base::Result<MasterResult> Master(const domain::Context& ctx, std::string_view known);
  [[nodiscard]] base::Result<CursorResult> Cursor(const domain::Context& ctx);
  // The state read without the mapping of failures.
  [[nodiscard]] base::Result<domain::StateSnapshot> StateSnapshot(const domain::Context& ctx);

  // ---- CloudGateway: failures mapped with ToDomain; the hub's own storage failure carries
  // domain::OwnStorageFailure ----
  base::Result<domain::VerifiedUser> RedeemPairTicket(const domain::Context& ctx, std::string_view pairTicket,
                                                      std::string_view deviceID) override;
  base::Result<domain::RegisterHubResult> RegisterHub(const domain::Context& ctx,
                                                      std::string_view registrationTicket,
                                                      const domain::RegisterHubInput& input) override;
  base::Result<domain::StateSnapshot> State(const domain::Context& ctx) override;

 private:
  struct Call {
    std::string_view Method;
    std::string_view Path;
    std::map<std::string, std::string> Query;
    std::optional<std::string> Body;  // JSON
    bool Auth = false;
    std::chrono::milliseconds Timeout{0};
    std::vector<std::pair<std::string, std::string>> Headers;
  };
  struct Answer {
    int Status = 0;
    std::string Body;
  };

  explicit Client(Options o);
  // Steps 1 to 11 of every call: a 2xx answer with its body, or the cloud Error.
  [[nodiscard]] base::Result<Answer> send(const domain::Context& ctx, const Call& call);
  // Sends and decodes a 2xx answer into T.
  template <class T>
  [[nodiscard]] base::Result<T> call(const domain::Context& ctx, const Call& c);
  [[nodiscard]] base::Result<HubCredentials> credentials();

  Options o_;
  std::string base_;
  std::shared_ptr<cloud::Transport> http_;

  std::mutex mu_;  // guards the three below; never held across a network call or a meta-table access
  std::string pendingHubID_;  // from the last registration, until the engine's identity carries it
  std::map<std::string, int64_t> registerTries_;  // by install id, when no Secrets keep the count
  std::map<std::string, std::string> secrets_;    // the last hub secret read, by hub id
};

}  // namespace hub::cloud
