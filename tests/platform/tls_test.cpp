/*
 * Checks how PEM text becomes certificates and how a root set is built from them. Single
 * certificates, the count of a bundle and the merged set are tested on the same real root, so a
 * repeated certificate is easy to produce. The merged set takes a bundle, extra certificates and,
 * on request, the system's roots.
 */
#include "platform/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "hubtest/result_matchers.hpp"

namespace hub::platform {
namespace {

using hub::testing::FailsWith;

// A public root (ISRG Root X2), as the carried list holds it.
constexpr std::string_view kRoot = R"(-----BEGIN CERTIFICATE-----
MIICGzCCAaGgAwIBAgIQQdKd0XLq7qeAwSxs6S+HUjAKBggqhkjOPQQDAzBPMQsw
CQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJuZXQgU2VjdXJpdHkgUmVzZWFyY2gg
R3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBYMjAeFw0yMDA5MDQwMDAwMDBaFw00
MDA5MTcxNjAwMDBaME8xCzAJBgNVBAYTAlVTMSkwJwYDVQQKEyBJbnRlcm5ldCBT
ZWN1cml0eSBSZXNlYXJjaCBHcm91cDEVMBMGA1UEAxMMSVNSRyBSb290IFgyMHYw
EAYHKoZIzj0CAQYFK4EEACIDYgAEzZvVn4CDCuwJSvMWSj5cz3es3mcFDR0HttwW
+1qLFNvicWDEukWVEYmO6gbf9yoWHKS5xcUy4APgHoIYOIvXRdgKam7mAHf7AlF9
ItgKbppbd9/w+kHsOdx1ymgHDB/qo0IwQDAOBgNVHQ8BAf8EBAMCAQYwDwYDVR0T
AQH/BAUwAwEB/zAdBgNVHQ4EFgQUfEKWrt5LSDv6kviejM9ti6lyN5UwCgYIKoZI
zj0EAwMDaAAwZQIwe3lORlCEwkSHRhtFcP9Ymd70/aTSVaYgLXTWNLxBo1BfASdW
tL4ndQavEi51mI38AjEAi/V3bNTIZargCyzuFJ0nN6T5U6VR5CmD1/iQMVtCnwr1
/q4AaOeMSQ+2b1tbFfLn
-----END CERTIFICATE-----
)";

TEST(TlsRoots, ReadsCertificatesAndCountsEachRootOnce) {
  EXPECT_THAT(TlsCertificate::FromPEM("not a certificate"), FailsWith("sertifika okunamadı"));
  // Proper BEGIN and END markers are not enough: the body must also be a certificate.
  EXPECT_THAT(TlsCertificate::FromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
              FailsWith("sertifika okunamadı"));
  // Text ahead of the BEGIN line is skipped.
  auto root = TlsCertificate::FromPEM("text before it\n" + std::string(kRoot));
  ASSERT_OK(root);
  EXPECT_FALSE(root->Empty());
  EXPECT_TRUE(TlsCertificate{}.Empty());

  // The same root twice plus a broken block: the count is 2 because it does not look for repeats,
  // while the root set below holds 1.
  const std::string bundle = std::string(kRoot) + "a comment between\n" + std::string(kRoot) +
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(CountPEMCertificates(bundle), 2u) << "the broken one at the end does not count";
  EXPECT_EQ(CountPEMCertificates(""), 0u);

  // Without the system's roots: the bundle's and the extra ones, each once; an empty certificate adds
  // nothing.
  EXPECT_EQ(TlsRoots::Make(bundle, {*root, TlsCertificate{}}, false).Size(), 1u);
  EXPECT_EQ(TlsRoots::Make("", {}, false).Size(), 0u);
  // How many roots the system adds differs by machine, so only the lower bound given by the
  // bundle's own root is checked.
  EXPECT_GE(TlsRoots::Make(bundle, {}, true).Size(), 1u);
}

}  // namespace
}  // namespace hub::platform
