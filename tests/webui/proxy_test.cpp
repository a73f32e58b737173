#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "hubtest/fake_cloud.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/log_capture.hpp"
#include "hubtest/temp_dir.hpp"
#include "lan_fixture.hpp"
#include "platform/system.hpp"
#include "record_stream.hpp"
#include "webui/webui.hpp"

namespace hub::webui {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

constexpr std::size_t kLimit = static_cast<std::size_t>(kProxyBodyLimit);

// The web UI behind a real LAN server on 127.0.0.1, its proxy aimed at the fake cloud.
class ProxyTest : public ::testing::Test {
 protected:
  explicit ProxyTest(std::string cloudURL = "") {
    log_ = std::make_shared<testing::LogCapture>();
    handler_ = Handler::New({.Dir = tmp_.path().string(),
                             .CloudURL = cloudURL.empty() ? cloud_.BaseURL() : cloudURL,
                             .Log = logx::New(log_, logx::Level::Debug)})
                   .value();
    lanapi::LanSetup s;
    s.Http.StreamFallback = [h = handler_.get()](const lanapi::Request& r, lanapi::Stream& w) {
      h->ServeHTTP(r, w);
    };
    lan_ = std::make_unique<lanapi::LanHarness>(std::move(s));
  }

  testing::HttpAnswer send(std::string_view method, std::string_view target,
                           const testing::HeaderList& h = {}, std::string_view body = {}) {
    auto c = lan_->Client();
    return c.Send(method, target, h, body);
  }
  // Waits until no request is in progress on the LAN server.
  bool idle(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (lan_->HTTP().InFlight() > 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testing::TempDir tmp_;
  testing::FakeCloud cloud_;
  std::shared_ptr<testing::LogCapture> log_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<lanapi::LanHarness> lan_;
};

TEST_F(ProxyTest, PassesOnlyTheAllowedHeadersAndDropsCookiesBothWays) {
  lan_->PeerIs("192.168.1.5:40000");
  cloud_.Script("/pos/x", {.Status = 409,
                           .Body = R"({"code":"X"})",
                           .Headers = {{"Set-Cookie", "oturum=1"}, {"X-Bulut", "evet"}}});
  auto a = send("POST", "/v1/pos/x?a=1&b=%20",
                {{"Authorization", "Bearer t"},
                 {"Cookie", "oturum=1"},
                 {"X-Velisto-Device", "d-1"},
                 {"Origin", "http://kasa"},
                 {"X-Forwarded-For", "1.2.3.4"},
                 {"Content-Type", "application/json"}},
                R"({"a":1})");
  EXPECT_EQ(a.Status, 409);
  EXPECT_EQ(a.Body, R"({"code":"X"})");
  EXPECT_FALSE(a.Has("Set-Cookie"));
  EXPECT_EQ(a.Header("X-Bulut"), "evet");
  auto got = cloud_.Requests("/pos/x");
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.Target, "/v1/pos/x?a=1&b=%20");
  EXPECT_EQ(r.Body, R"({"a":1})");
  EXPECT_THAT(r.Header("Authorization"), Optional(std::string("Bearer t")));
  EXPECT_THAT(r.Header("X-Velisto-Device"), Optional(std::string("d-1")));
  EXPECT_THAT(r.Header("X-Velisto-App"), Optional(std::string("restaurant-v2-web")));
  EXPECT_THAT(r.Header("Content-Type"), Optional(std::string("application/json")));
  EXPECT_THAT(r.Header("Host"), Optional("127.0.0.1:" + std::to_string(cloud_.Port())));
  for (const char* gone : {"Cookie", "Origin", "X-Forwarded-For", "Accept"})
    EXPECT_EQ(r.Header(gone), std::nullopt) << gone;
}

TEST_F(ProxyTest, LinkLocalPeersAreForwardedAndPublicOnesRefused) {
  for (const char* peer : {"169.254.10.10:1000", "[fe80::1]:1000"}) {
    lan_->PeerIs(peer);
    EXPECT_EQ(send("GET", "/v1/pos/hub/state").Status, 401) << peer;  // the cloud's own answer
  }
  // The LAN server refuses a public peer first; the proxy refuses one of its own accord as well.
  RecordStream w;
  auto r = RequestFor("GET", "/v1/pos/hub/state");
  r.RemoteAddr = "203.0.113.7:1000";
  handler_->ServeHTTP(r, w);
  EXPECT_EQ(w.Status, 403);
  EXPECT_EQ(
      w.Body,
      R"({"code":"HUB_NETWORK_FORBIDDEN","message":"Ana bilgisayara yalnız yerel ağdan erişilebilir."})");
  EXPECT_EQ(cloud_.Requests("/pos/hub/state").size(), 2u);
}

TEST_F(ProxyTest, BodiesStreamBothWaysWithinTheLimit) {
  const std::string up(3 << 20, 'u');
  const std::string down(3 << 20, 'd');
  cloud_.Script("/big", {.Status = 200, .Body = down});
  // The upload in chunks of unknown total length, as a browser's stream would be sent.
  auto c = lan_->Client();
  std::string raw = "POST /v1/big HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < up.size(); at += 65536)
    raw += fmt::format("{:x}\r\n{}\r\n", std::min<std::size_t>(65536, up.size() - at), up.substr(at, 65536));
  raw += "0\r\n\r\n";
  c.SendRaw(raw);
  auto a = c.Read();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body.size(), down.size());
  EXPECT_TRUE(a.Body == down);
  auto got = cloud_.Requests("/big");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Body == up) << got[0].Body.size();
}

TEST_F(ProxyTest, BodiesOverFourMebibytesAreRefused) {
  {  // declared: refused before the cloud is asked
    auto c = lan_->Client();
    c.SendRaw(
        fmt::format("POST /v1/big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", kLimit + 1));
    auto a = c.Read();
    EXPECT_EQ(a.Status, 413);
    EXPECT_EQ(a.Body, R"({"code":"PAYLOAD_TOO_LARGE","message":"İstek çok büyük."})");
  }
  EXPECT_TRUE(cloud_.Requests("/big").empty());
  {  // chunked: cut off once it passes the limit
    auto c = lan_->Client();
    std::string raw = "POST /v1/big HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 5; ++i) raw += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    raw += "0\r\n\r\n";
    c.SendRaw(raw);
    auto a = c.Read();
    EXPECT_EQ(a.Status, 413);
    EXPECT_THAT(a.Body, HasSubstr("PAYLOAD_TOO_LARGE"));
  }
  // A body of exactly the limit goes through.
  auto a = send("POST", "/v1/big", {}, std::string(kLimit, 'y'));
  EXPECT_EQ(a.Status, 404);  // the cloud does not know the path
  const auto big = cloud_.Requests("/big");
  ASSERT_FALSE(big.empty());
  EXPECT_EQ(big.back().Body.size(), kLimit);
}

TEST_F(ProxyTest, TheBrowsersDepartureEndsTheTransferSilently) {
  cloud_.Script("/slow", {.Status = 200, .Body = "late", .Delay = std::chrono::seconds(5)});
  {
    auto c = lan_->Client();
    c.SendRaw("GET /v1/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(cloud_.WaitForRequests("/slow", 1));
  }  // the browser gives up
  EXPECT_TRUE(idle(std::chrono::seconds(2)));
  EXPECT_FALSE(log_->Contains("bulut vekili")) << log_->Text();
}

TEST_F(ProxyTest, CloudFailuresAreBadGateway) {
  cloud_.Script("/pos/hub/state", {.Drop = true});
  auto a = send("GET", "/v1/pos/hub/state");
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Body, R"({"code":"CLOUD_UNREACHABLE","message":"İnternet bağlantısı yok."})");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(log_->Contains("bulut vekili: GET /v1/pos/hub/state: ")) << log_->Text();

  ASSERT_TRUE(handler_->SetCloudURL("http://127.0.0.1:1/v1"));  // nobody listens there
  EXPECT_EQ(send("GET", "/v1/pos/hub/state").Status, 502);
  ASSERT_TRUE(handler_->SetCloudURL(""));
  auto none = send("GET", "/v1");
  EXPECT_EQ(none.Status, 503);
  EXPECT_EQ(none.Body, R"({"code":"CLOUD_NOT_CONFIGURED","message":"Bulut adresi ayarlanmamış."})");
  ASSERT_TRUE(handler_->SetCloudURL(cloud_.BaseURL()));
  EXPECT_EQ(send("GET", "/v1/pos/hub/state").Status, 401);
}

TEST_F(ProxyTest, OverTheLANServerHeadAnswersCarryNoBodyAndFilesKeepTheirLength) {
  std::ofstream(tmp_.path() / "index.html") << "<!doctype html>";
  auto c = lan_->Client();
  for (const char* target : {"/", "/kurulum/Velisto-Dava.url"}) {
    c.SendRaw(fmt::format("HEAD {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target));
    auto head = c.Read(true);
    EXPECT_EQ(head.Status, 200) << target;
    EXPECT_EQ(head.Body, "") << target;
    auto get = c.Send("GET", target);  // the same connection goes on
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.Body.size())) << target;
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type")) << target;
  }
  auto ranged = c.Send("GET", "/", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(ranged.Status, 206);
  EXPECT_EQ(ranged.Body, "doct");
}

TEST(ProxyTLS, TheCloudIsTrustedOnlyThroughTheGivenRoots) {
  if constexpr (platform::kWindows)
    GTEST_SKIP() << "no OpenSSL on Windows to make the test certificates and serve TLS";
  const auto pki = testing::MakeTestPKI();
  testing::FakeCloud cloud({.TLS = pki});
  auto ours = cloud::MakeRootPool({cloud::Certificate::FromPEM(pki.RootPEM).value()}, false);
  for (const bool trusted : {true, false}) {
    HandlerOptions o{.CloudURL = cloud.BaseURL()};
    if (trusted) o.RootCAs = ours;
    auto h = Handler::New(std::move(o)).value();
    RecordStream w;
    h->ServeHTTP(RequestFor("GET", "/v1/pos/hub/state"), w);
    EXPECT_EQ(w.Status, trusted ? 401 : 502) << w.Body;  // the cloud's refusal, or no answer at all
  }
}

TEST(ProxyAddress, CloudURLRules) {
  struct Case {
    std::string in, want;  // want: the stored address, or the refusal's text
  };
  const std::vector<Case> cases = {
      {" https://bulut.example/api/v1/ ", "https://bulut.example/api/v1"},
      {"HTTP://10.0.0.2:8080/v1", "http://10.0.0.2:8080/v1"},
      {"https://bulut.example/v2", "Bulut adresi /v1 ile bitmeli."},
      {"https://bulut.example/v1?x=1", "Bulut adresi kullanıcı adı, sorgu veya parça içeremez."},
      {"https://ali:sifre@bulut.example/v1", "Bulut adresi kullanıcı adı, sorgu veya parça içeremez."},
      {"https://bulut.example/v1#a", "Bulut adresi kullanıcı adı, sorgu veya parça içeremez."},
      {"ftp://bulut.example/v1", "Bulut adresi geçersiz: http(s)://…/v1 biçiminde olmalı."},
      {"bulut.example/v1", "Bulut adresi geçersiz: http(s)://…/v1 biçiminde olmalı."},
  };
  for (const auto& c : cases) {
    auto t = ParseCloudURL(c.in);
    EXPECT_EQ(t ? t->String() : t.error().text(), c.want) << c.in;
  }
  auto p = Proxy::New("https://bulut.example/v1", nullptr, std::nullopt, {}).value();
  EXPECT_FALSE(p->SetCloudURL("https://bulut.example/v2"));
  EXPECT_EQ(p->currentTarget()->String(), "https://bulut.example/v1");  // kept
  ASSERT_TRUE(p->SetCloudURL("  "));
  EXPECT_FALSE(p->currentTarget());
  EXPECT_FALSE(Handler::New({.CloudURL = "ftp://x/v1"}));
}

TEST(ProxyAddress, RewriteMapsThePathUnderTheTarget) {
  const CloudTarget t = ParseCloudURL("https://bulut.example:8443/api/v1").value();
  EXPECT_EQ(Proxy::Rewrite(RequestFor("GET", "/v1/pos/hub/state?after=3.1"), t).URL,
            "https://bulut.example:8443/api/v1/pos/hub/state?after=3.1");
  EXPECT_EQ(Proxy::Rewrite(RequestFor("GET", "/v1"), t).URL, "https://bulut.example:8443/api/v1");
  EXPECT_EQ(Proxy::Rewrite(RequestFor("GET", "/v1/a%2Fb%20c"), t).URL,
            "https://bulut.example:8443/api/v1/a%2Fb%20c");
}

}  // namespace
}  // namespace hub::webui
