// The request executor against the fake cloud over plain HTTP: headers, answer limits, failure values,
// credentials, cancellation, and what reaches the log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "cloud_fixture.hpp"
#include "hubtest/env.hpp"

namespace hub::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to CloudTest; it only gives these tests a suite name of their own.
class ClientTest : public CloudTest {};

TEST_F(ClientTest, UnconfiguredClientFailsEveryCallWithoutNetwork) {
  // An address of nothing but white space counts as not set. New still succeeds, so a hub can
  // start without a cloud, and each call fails instead.
  auto made = cloud::Client::New({.BaseURL = "  \t"});
  ASSERT_OK(made);
  cloud::Client& c = **made;
  EXPECT_FALSE(c.Configured());
  const cloud::Error e = CloudErrorOf(c.Cursor(ctx));
  EXPECT_EQ(e.Code, "CLOUD_NOT_CONFIGURED");
  EXPECT_EQ(e.Message, "Bulut adresi ayarlanmamış.");
  // Flagged as a network failure although nothing was sent; for a terminal it becomes a 503 like
  // other unreachable cases, but keeps its own code.
  EXPECT_TRUE(e.Network);
  EXPECT_EQ(e.Text(), "cloud: CLOUD_NOT_CONFIGURED");
  const domain::Error d = DomainErrorOf(c.State(ctx));
  EXPECT_EQ(d.Status, 503);
  EXPECT_EQ(d.Code, "CLOUD_NOT_CONFIGURED");
  EXPECT_EQ(d.Message, "Buluta ulaşılamıyor.");
  EXPECT_TRUE(cloud.Requests().empty());
  // A wrong scheme, unlike a missing address, is refused when the client is made.
  EXPECT_THAT(cloud::Client::New({.BaseURL = "ftp://x/v1"}),
              FailsWith("Bulut adresi http(s) ile başlamalı."));
}

TEST_F(ClientTest, SendsTheCommonHeadersAndTheCredential) {
  auto c = MakeClient();
  ASSERT_OK(c->Heartbeat(ctx, {}));
  ASSERT_OK(c->Master(ctx, ""));
  const auto hb = cloud.Requests("/pos/hub/heartbeat").at(0);
  EXPECT_EQ(hb.Method, "POST");
  EXPECT_EQ(hb.Target, "/v1/pos/hub/heartbeat");
  EXPECT_EQ(hb.Header("Accept"), "application/json");
  EXPECT_EQ(hb.Header("Content-Type"), "application/json");
  EXPECT_EQ(hb.Header("X-Velisto-App"), "restaurant-hub/1.2.3");
  EXPECT_EQ(hb.Header("Authorization"), "PosHub " + hub.ID + "." + std::string(kHubSecret));
  EXPECT_EQ(hb.Header("Expect"), std::nullopt);
  const auto m = cloud.Requests("/pos/hub/master").at(0);
  EXPECT_EQ(m.Method, "GET");
  // The parameter is sent even when no version is known, with an empty value.
  EXPECT_EQ(m.Target, "/v1/pos/hub/master?known=");
  EXPECT_EQ(m.Header("Content-Type"), std::nullopt);
  EXPECT_TRUE(m.Body.empty());

  // A large body is sent at once, without waiting for a "100 Continue".
  ASSERT_OK(
      c->Push(ctx, hub.Epoch,
              {json::RawJSON(R"({"seq":1,"opId":"op-1","pad":")" + std::string(2 << 20, 'x') + "\"}")}));
  // libcurl by itself may add "Expect: 100-continue" to a large upload, which is why the padding
  // is 2 << 20 bytes (2 MiB); the small heartbeat body above might not bring it out.
  EXPECT_EQ(cloud.Requests("/pos/hub/push").at(0).Header("Expect"), std::nullopt);
}

TEST_F(ClientTest, RefusalsKeepTheCloudsStatusCodeAndMessage) {
  // The fields up to bodyKept describe the cloud error from StateSnapshot; the last two describe
  // what State makes of the same answer for a terminal.
  struct Case {
    int status;
    std::string body, code, message;
    bool bodyKept;
    int domainStatus;
    std::string domainCode;
  };
  // A list of messages is joined with spaces; a message of the wrong type or no JSON gives HTTP_
  // plus the status and its standard phrase, which 599 lacks. 400, 403, 404 and 409 pass through
  // to the terminal, while 429, 502 and 599 become 503 CLOUD_UNREACHABLE, even where the cloud
  // sent a code such as SLOW_DOWN.
  const Case cases[] = {
      {404, R"({"code":"X","message":["a","b"]})", "X", "a b", true, 404, "X"},
      {403, R"({"code":"HUB_REVOKED","message":"Kapalı.","error":"forbidden"})", "HUB_REVOKED", "Kapalı.",
       true, 403, "HUB_REVOKED"},
      {400, R"({"message":7})", "HTTP_400", "Bad Request", true, 400, "HTTP_400"},
      {409, "düz metin", "HTTP_409", "Conflict", false, 409, "HTTP_409"},
      {502, "", "HTTP_502", "Bad Gateway", false, 503, "CLOUD_UNREACHABLE"},
      {429, R"({"code":"SLOW_DOWN","message":"Yavaş."})", "SLOW_DOWN", "Yavaş.", true, 503,
       "CLOUD_UNREACHABLE"},
      {599, "", "HTTP_599", "", false, 503, "CLOUD_UNREACHABLE"},
  };
  auto c = MakeClient();
  for (const Case& k : cases) {
    cloud.Script("/pos/hub/state", {.Status = k.status, .Body = k.body});
    const auto r = c->StateSnapshot(ctx);
    const cloud::Error e = CloudErrorOf(r);
    EXPECT_EQ(e.Status, k.status);
    EXPECT_EQ(e.Code, k.code) << k.status;
    EXPECT_EQ(e.Message, k.message) << k.status;
    EXPECT_FALSE(e.Network);
    // The body is kept when it is JSON, also when its message is unusable as in the 400 case;
    // plain text is dropped.
    EXPECT_EQ(e.Body, k.bodyKept ? k.body : "") << k.status;
    // Scripted again because the first call used up the answer.
    cloud.Script("/pos/hub/state", {.Status = k.status, .Body = k.body});
    const domain::Error d = DomainErrorOf(c->State(ctx));
    EXPECT_EQ(d.Status, k.domainStatus) << k.status;
    EXPECT_EQ(d.Code, k.domainCode) << k.status;
  }
}

TEST_F(ClientTest, UnusableSuccessfulAnswersAreBadResponses) {
  struct Case {
    int status;
    std::string body, message;
  };
  // 200, 201 and 204 all count as success, so the fault lies in the body: empty or blank, not
  // JSON, or JSON with text where lastSeq needs a number.
  const Case cases[] = {
      {200, "", "Bulut yanıtı boş."},
      {204, "", "Bulut yanıtı boş."},
      {200, " \n\t", "Bulut yanıtı boş."},
      {200, "<html>", "Bulut yanıtı çözümlenemedi."},
      {201, R"({"lastSeq":"on"})", "Bulut yanıtı çözümlenemedi."},
  };
  auto c = MakeClient();
  for (const Case& k : cases) {
    cloud.Script("/pos/hub/cursor", {.Status = k.status, .Body = k.body});
    const cloud::Error e = CloudErrorOf(c->Cursor(ctx));
    EXPECT_EQ(e.Status, k.status) << k.body;
    EXPECT_EQ(e.Code, "CLOUD_BAD_RESPONSE") << k.body;
    EXPECT_EQ(e.Message, k.message) << k.body;
    // The cloud did answer, so these failures must stay distinct from an unreachable cloud.
    EXPECT_TRUE(e.Reached()) << k.body;
  }
}

TEST_F(ClientTest, AnswersUpTo32MiBAreReadAndOneByteMoreIsTooLarge) {
  auto c = MakeClient();
  const std::string head = R"({"lastSeq":5,"pad":")";
  // The 2 stands for the closing quote and brace, so head, padding and ending add up to exactly
  // kMaxAnswerBytes.
  std::string exact = head + std::string(cloud::kMaxAnswerBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 32u * 1024 * 1024);
  cloud.Script("/pos/hub/cursor", {.Status = 200, .Body = exact});
  auto ok = c->Cursor(ctx);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->LastSeq, 5);

  // The extra byte goes inside the "pad" string, so the text stays valid JSON and its size is the
  // only reason left for a refusal.
  exact.insert(head.size(), "a");
  // The limit holds for failures too: an oversized 500 is reported as too large, not as HTTP_500.
  for (int status : {200, 500}) {
    cloud.Script("/pos/hub/cursor", {.Status = status, .Body = exact});
    const cloud::Error e = CloudErrorOf(c->Cursor(ctx));
    EXPECT_EQ(e.Status, status);
    EXPECT_EQ(e.Code, "CLOUD_BAD_RESPONSE");
    EXPECT_EQ(e.Message, "Bulut yanıtı çok büyük.");
  }
  ASSERT_OK(c->Cursor(ctx));  // the client goes on after cutting an answer short
}

TEST_F(ClientTest, NoAnswerIsUnreachable) {
  auto c = MakeClient();
  // One drop is enough here: this is the client's first request, so there is no reused connection
  // on which libcurl would try again.
  cloud.Script("/pos/hub/cursor", {.Drop = true});
  const cloud::Error dropped = CloudErrorOf(c->Cursor(ctx));
  EXPECT_EQ(dropped.Code, "CLOUD_UNREACHABLE");
  EXPECT_EQ(dropped.Message, "Buluta ulaşılamıyor.");
  EXPECT_TRUE(dropped.Network);
  // Status 0 means that no HTTP answer came at all.
  EXPECT_EQ(dropped.Status, 0);

  // A port nobody listens on: the fake cloud of a test that has ended.
  std::string closedBase;
  {
    // Destroyed at the end of the block, which leaves an address where connecting fails at once
    // instead of timing out.
    FakeCloud gone;
    closedBase = gone.BaseURL();
  }
  auto nobody = MakeClient({.BaseURL = closedBase});
  const cloud::Error refused = CloudErrorOf(nobody->Master(ctx, "v-gizli-surum"));
  EXPECT_EQ(refused.Code, "CLOUD_UNREACHABLE");
  ASSERT_TRUE(refused.Cause);
  EXPECT_NE(refused.Cause->text().find("Get \"" + closedBase + "/pos/hub/master\": "), std::string::npos)
      << refused.Cause->text();
  // The known version is part of the query, so neither the error text nor the log line may show
  // it.
  EXPECT_EQ(refused.Text().find("known"), std::string::npos) << refused.Text();
  EXPECT_TRUE(log->Contains("DEBUG cloud GET /pos/hub/master: Get \"" + closedBase + "/pos/hub/master\""))
      << log->Text();
}

// A proxy set in the environment (here one that nobody runs) is never used for the cloud on loopback, also
// not by libcurl's own reading of the environment.
TEST_F(ClientTest, ProxiesOfTheEnvironmentAreNotUsedForLoopback) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // Set before the client is made and left in place during the call, so reading them at either
  // moment would show up as a failure.
  for (const char* n : names) SetEnv(n, "http://127.0.0.1:9");
  auto c = MakeClient();
  const auto r = c->Cursor(ctx);
  // Cleared before the result is checked, so the variables do not reach later tests in this
  // process even when the call failed.
  for (const char* n : names) UnsetEnv(n);
  EXPECT_OK(r);
}

TEST_F(ClientTest, TimeOutsAndCancellationEndTheCall) {
  // 300 ms against a delay of 20 s: the call's own time-out has to end it, and the terminal sees
  // the same 503 as for an unreachable cloud.
  auto c = MakeClient({.RedeemTimeout = 300ms});
  cloud.Script("/pos/hub/redeem-pair-ticket", {.Delay = 20s});
  const domain::Error late = DomainErrorOf(c->RedeemPairTicket(ctx, "bilet", "cihaz-1"));
  EXPECT_EQ(late.Status, 503);
  EXPECT_EQ(late.Code, "CLOUD_UNREACHABLE");

  // The caller's deadline, shorter than the call's own time-out.
  cloud.Script("/pos/hub/cursor", {.Delay = 20s});
  domain::Context soon{.Deadline = std::chrono::steady_clock::now() + 300ms};
  EXPECT_EQ(CloudErrorOf(c->Cursor(soon)).Code, "CLOUD_UNREACHABLE");

  // A stop request ends a call the cloud has not answered yet.
  cloud.Script("/pos/hub/heartbeat", {.Delay = 20s});
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waits until the request has arrived, so the stop hits a call in flight and not one that has
    // yet to start.
    ASSERT_TRUE(cloud.WaitForRequests("/pos/hub/heartbeat", 1));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  const cloud::Error e = CloudErrorOf(c->Heartbeat({.Stop = stop.get_token()}, {}));
  // Ten seconds is half the scripted delay, so returning earlier shows that the stop ended the
  // call and not the cloud's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(e.Code, "CLOUD_UNREACHABLE");
  EXPECT_TRUE(e.Network);
  ASSERT_TRUE(e.Cause);
  EXPECT_NE(e.Cause->text().find("request cancelled"), std::string::npos) << e.Text();
}

TEST_F(ClientTest, MissingOrUnreadableCredentialsStopTheCallBeforeSending) {
  auto c = MakeClient();
  // Deleted before the client's first call, so it has no earlier secret to fall back on, unlike in
  // AVanishedSecretRowIsWrittenBackOnce.
  ASSERT_OK(engine.InMemoryStore().meta.Delete("hubSecret"));
  const auto missing = c->State(ctx);
  EXPECT_EQ(CloudErrorOf(c->Cursor(ctx)).Message, "Ana bilgisayar bulut kimliği eksik.");
  const domain::Error d = DomainErrorOf(missing);
  EXPECT_EQ(d.Status, 500);
  EXPECT_EQ(d.Code, "HUB_CREDENTIAL_MISSING");

  engine.InMemoryStore().meta.SetFailure(base::Err("disk I/O error"));
  // A store that cannot be read gives the same code as a missing secret but another message, and
  // does not count as a network failure.
  const cloud::Error unreadable = CloudErrorOf(c->Cursor(ctx));
  engine.InMemoryStore().meta.SetFailure(std::nullopt);
  EXPECT_EQ(unreadable.Code, "HUB_CREDENTIAL_MISSING");
  EXPECT_EQ(unreadable.Message, "Ana bilgisayar bulut kimliği okunamadı.");
  EXPECT_FALSE(unreadable.Network);
  EXPECT_TRUE(cloud.Requests().empty());

  // A credential function takes the place of engine and meta table; its failure comes back unchanged.
  auto own = MakeClient({.Credentials = [&]() -> base::Result<cloud::HubCredentials> {
    return cloud::HubCredentials{hub.ID, std::string(kHubSecret)};
  }});
  ASSERT_OK(own->Cursor(ctx));
  auto failing = MakeClient({.Credentials = []() -> base::Result<cloud::HubCredentials> {
    return base::Fail("anahtar kasası kilitli");
  }});
  EXPECT_THAT(failing->Cursor(ctx), FailsWith("anahtar kasası kilitli"));
  // The function's failure is not wrapped in a cloud error, so callers can still tell it apart.
  EXPECT_EQ(cloud::AsError(failing->Cursor(ctx).error()), nullptr);
}

TEST_F(ClientTest, AVanishedSecretRowIsWrittenBackOnce) {
  auto c = MakeClient();
  // This first call lets the client learn the secret. After the row is deleted, the second call is
  // signed from memory and restores the row; the third finds it in place, hence a single warning.
  ASSERT_OK(c->Cursor(ctx));
  ASSERT_OK(engine.InMemoryStore().meta.Delete("hubSecret"));
  ASSERT_OK(c->Cursor(ctx));
  ASSERT_OK(c->Cursor(ctx));
  const auto sent = cloud.Requests("/pos/hub/cursor");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Header("Authorization"), sent[0].Header("Authorization"));
  EXPECT_EQ(engine.InMemoryStore().meta.Values().at("hubSecret"), kHubSecret);
  int warnings = 0;
  for (const std::string& l : log->Lines())
    warnings += l.find("WARN cloud: hubSecret meta kaydı yeniden yazıldı") != std::string::npos;
  EXPECT_EQ(warnings, 1) << log->Text();
}

// Between registering and the identity being updated, the client signs with the id it got from the
// registration, so calls in that interval do not fail.
TEST_F(ClientTest, ARegisteredHubIDIsUsedUntilTheIdentityCarriesIt) {
  auto c = MakeClient();
  cloud.AddRegistrationTicket("kayit-bileti", {.UserID = "u-1", .RestaurantStaffRole = "OWNER"});
  auto reg = c->RegisterHub(ctx, "kayit-bileti",
                            {.InstallID = "kurulum-1", .SecretHash = ids::SHA256Hex("yeni-sir")});
  ASSERT_OK(reg);
  const std::string b = reg->Hub.ID;
  ASSERT_NE(b, hub.ID);
  // The secret is read from the store, so it must change along with the hub: the cloud knows the
  // new hub by the hash of "yeni-sir".
  ASSERT_OK(engine.InMemoryStore().meta.Set("hubSecret", "yeni-sir"));
  ASSERT_OK(c->Cursor(ctx));  // the identity still shows the old hub
  SetIdentity(b);
  ASSERT_OK(c->Cursor(ctx));  // now it carries the new one: the pending id is dropped
  SetIdentity("baska-hub");
  // Shows that the pending id is gone: were it still held, this call would be signed as b and
  // succeed, not get 401.
  EXPECT_EQ(CloudErrorOf(c->Cursor(ctx)).Status, 401);
  const auto sent = cloud.Requests("/pos/hub/cursor");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("Authorization"), "PosHub " + b + ".yeni-sir");
  EXPECT_EQ(sent[1].Header("Authorization"), "PosHub " + b + ".yeni-sir");
  EXPECT_EQ(sent[2].Header("Authorization"), "PosHub baska-hub.yeni-sir");
}

}  // namespace
}  // namespace hub::testing
