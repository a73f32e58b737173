// The cloud client over TLS: the fake cloud serves a certificate of a root made at test start, which the
// client trusts only when the root is handed in as an extra root.

#include <gtest/gtest.h>

#include "cloud/roots.hpp"
#include "cloud_fixture.hpp"
#include "platform/system.hpp"

namespace hub::testing {
namespace {

const TestPKI& PKI() {
  static const TestPKI pki = MakeTestPKI();
  return pki;
}

class TLSTest : public CloudTest {
 protected:
  TLSTest()
      : CloudTest(FakeCloudOptions{.TLS = platform::kWindows ? std::nullopt : std::optional(PKI())}) {}
};

// The test certificates are made with OpenSSL, which the Windows build does not have.
constexpr const char* kNoTestPKI = "no OpenSSL on Windows to make the test certificates and serve TLS";

TEST_F(TLSTest, TrustsTheCloudThroughAnExtraRootOnly) {
  if constexpr (platform::kWindows) GTEST_SKIP() << kNoTestPKI;
  auto root = cloud::Certificate::FromPEM(PKI().RootPEM);
  ASSERT_OK(root);
  ASSERT_TRUE(cloud.BaseURL().starts_with("https://localhost:"));
  auto trusting = MakeClient({.ExtraRoots = {*root}});
  auto hb = trusting->Heartbeat(ctx, {});
  ASSERT_OK(hb);
  EXPECT_EQ(hb->HubStatus, "ACTIVE");
  ASSERT_OK(trusting->Cursor(ctx));  // on the connection kept from the first call
  trusting->CloseIdle();
  ASSERT_OK(trusting->Cursor(ctx));  // on a new one
  EXPECT_EQ(cloud.Requests("/pos/hub/heartbeat").at(0).Header("Authorization"),
            "PosHub " + hub.ID + "." + std::string(kHubSecret));

  // The system's and the carried roots do not know the test root: the call never reaches the handler.
  auto stranger = MakeClient();
  const cloud::Error e = CloudErrorOf(stranger->Heartbeat(ctx, {}));
  EXPECT_EQ(e.Code, "CLOUD_UNREACHABLE");
  EXPECT_TRUE(e.Network);
  EXPECT_EQ(cloud.Requests("/pos/hub/heartbeat").size(), 1u);
}

TEST(RootPool, CarriesThePublicRootList) {
  EXPECT_GT(cloud::CarriedRootCount(), 100u);
  const cloud::RootPool carried = cloud::MakeRootPool({}, /*withSystem=*/false);
  EXPECT_EQ(carried.Size(), cloud::CarriedRootCount());
  if constexpr (platform::kWindows) GTEST_SKIP() << kNoTestPKI;
  auto root = cloud::Certificate::FromPEM(PKI().RootPEM);
  ASSERT_OK(root);
  EXPECT_EQ(cloud::MakeRootPool({*root, cloud::Certificate{}}, false).Size(), cloud::CarriedRootCount() + 1);
  EXPECT_THAT(cloud::Certificate::FromPEM("not a certificate"), FailsWith("sertifika okunamadı"));
}

}  // namespace
}  // namespace hub::testing
