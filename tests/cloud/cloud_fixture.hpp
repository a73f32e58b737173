#pragma once
// The cloud client's tests run against the fake cloud on loopback: a hub registered there, an engine whose
// identity and meta table hold that hub's credential, and a client that logs everything at DEBUG.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/client.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/log_capture.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "logx/logger.hpp"

namespace hub::testing {

inline constexpr std::string_view kHubSecret = "gizli-hub-sirri-0123456789";

// The cloud Error of a failed result; a record with the code "<none>" when there is none.
template <class T>
cloud::Error CloudErrorOf(const base::Result<T>& r) {
  if (r) return cloud::Error{.Code = "<succeeded>"};
  if (const cloud::Error* e = cloud::AsError(r.error())) return *e;
  return cloud::Error{.Code = "<none>", .Message = r.error().text()};
}

// The domain Error of a failed result, as a terminal would get it.
template <class T>
domain::Error DomainErrorOf(const base::Result<T>& r) {
  if (r) return domain::Error{.Code = "<succeeded>"};
  if (const domain::Error* e = domain::AsError(r.error())) return *e;
  return domain::Error{.Code = "<none>", .Message = r.error().text()};
}

class CloudTest : public ::testing::Test {
 protected:
  explicit CloudTest(FakeCloudOptions options = {}) : cloud(std::move(options)) {
    hub = cloud.Register(kHubSecret);
    SetIdentity(hub.ID);
    EXPECT_OK(engine.InMemoryStore().meta.Set("hubSecret", kHubSecret));
  }

  void SetIdentity(const std::string& hubID) {
    engine.Configure([&](FakeEngine::Config& c) { c.Identity.HubID = hubID; });
  }

  // A client of the fake cloud; fields of o that are set are kept.
  std::unique_ptr<cloud::Client> MakeClient(cloud::Options o = {}) {
    if (o.BaseURL.empty()) o.BaseURL = cloud.BaseURL();
    if (o.Engine == nullptr && !o.Credentials) {
      o.Engine = &engine;
      o.Secrets = &engine.InMemoryStore().records;
    }
    if (o.Version.empty()) o.Version = "1.2.3";
    o.Log = logx::New(log, logx::Level::Debug);
    auto c = cloud::Client::New(std::move(o));
    EXPECT_TRUE(c) << Describe(c);
    return c ? std::move(*c) : nullptr;
  }

  FakeCloud cloud;
  FakeEngine engine;
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  CloudHub hub;
  domain::Context ctx;
};

}  // namespace hub::testing
