#pragma once
// The sync service beside an in-process hub (common/lan_hub.hpp), as the host application wires it when a
// cloud address is configured: the cloud client and the sync service's five tasks against the tests' fake
// cloud on loopback, which knows the hub as a claim leaves it (kLanHub, epoch 1, the secret written here) and
// acknowledges every push. Made after the hub and destroyed before it.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "auth/auth.hpp"
#include "cloud/client.hpp"
#include "common/bench_cloud.hpp"
#include "common/lan_hub.hpp"
#include "sync/sync.hpp"

namespace hub::bench {

class LanSync {
 public:
  explicit LanSync(LanHub& h) : cloud_(BenchCloud()) {
    const std::string secret = auth::NewToken().value();
    if (auto r = h.engine->CloudCredentials().RestoreHubSecret(secret); !r)
      throw std::runtime_error(r.error().text());
    if (cloud_->Register(secret, "kurulum-bench", kLanHub).Epoch != 1)
      throw std::runtime_error("the cloud gave another epoch than the hub's");
    auto client = cloud::Client::New({.BaseURL = cloud_->BaseURL(),
                                      .Version = "0.2.0",
                                      .Engine = h.engine.get(),
                                      .Secrets = &h.engine->CloudCredentials()});
    if (!client) throw std::runtime_error(client.error().text());
    client_ = std::move(*client);
    port_ = std::make_unique<sync::ClientCloud>(*client_);
    syncer_ = std::make_unique<sync::Syncer>(sync::Options{.Engine = h.engine.get(),
                                                           .Ledger = &h.engine->Ledger(),
                                                           .Cloud = port_.get(),
                                                           .Port = h.http->Port(),
                                                           .Version = "0.2.0"});
    thread_ = std::jthread([this](std::stop_token stop) { syncer_->Run(stop); });
    if (!cloud_->WaitForRequests("/pos/hub/cursor", 1, kCloudWait) ||
        !cloud_->WaitForRequests("/pos/hub/heartbeat", 1, kCloudWait))
      throw std::runtime_error("the sync service did not reach the cloud");
  }
  ~LanSync() {
    thread_.request_stop();
    thread_.join();
  }
  LanSync(const LanSync&) = delete;
  LanSync& operator=(const LanSync&) = delete;

  // How many pushes the cloud has answered.
  std::size_t Pushes() const { return cloud_->Requests("/pos/hub/push").size(); }

 private:
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::unique_ptr<cloud::Client> client_;
  std::unique_ptr<sync::ClientCloud> port_;
  std::unique_ptr<sync::Syncer> syncer_;
  std::jthread thread_;  // last: it runs the service above
};

}  // namespace hub::bench
