// The pipeline over real sockets: guards, route table, authentication, rate limit, bodies and time-outs.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "ids/ids.hpp"
#include "lan_fixture.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/stream.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HeaderList;
using testing::HttpAnswer;

// Takes the text between the eight characters of "code":" and the next quote, without parsing the
// JSON. A body with no code gives an empty string, which is what the case tables below expect of a
// 200.
std::string codeOf(const HttpAnswer& a) {
  auto at = a.Body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  at += 8;
  return a.Body.substr(at, a.Body.find('"', at) - at);
}

// Works on its own copy of the list and appends, so a field already there under the same name
// stays beside the new one.
HeaderList with(HeaderList h, std::string k, std::string v) {
  h.emplace_back(std::move(k), std::move(v));
  return h;
}

TEST(LanServer, InfoAnswersEveryLanClientWithoutToken) {
  LanHarness h;
  auto a = h.Client().Send("GET", "/hub/v1/info");
  ASSERT_EQ(a.Status, 200) << a.Error << a.Body;
  // The body is compared whole, so the order of the fields and the newline at the end are part of
  // what clients get.
  EXPECT_EQ(a.Body, "{\"hubKey\":\"" + ids::HubKey(kHubID) +
                        "\",\"hubEpoch\":3,\"state\":\"READY\",\"version\":\"0.2.0\",\"serverTime\":"
                        "\"2026-03-10T09:00:00.000Z\",\"cloudOnline\":false,\"port\":7480}\n");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  // The answer reports the port it was told, 7480 above; after SetPort it names the one the
  // harness really listens on.
  h.LAN().SetPort(h.Port());
  EXPECT_THAT(h.Client().Send("GET", "/hub/v1/info").Body, HasSubstr("\"port\":" + std::to_string(h.Port())));
}

TEST(LanServer, PeerAndHostGuards) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  struct Case {
    const char* peer;
    const char* host;
    const char* path;
    int status;
    const char* code;
    const char* log;
  };
  const Case cases[] = {
      {"203.0.113.7:5000", "192.168.1.10:7480", "/hub/v1/me", 403, "HUB_LAN_ONLY",
       "WARN lanapi: rejected non-LAN client for /hub/v1/me"},
      {"100.64.0.1:5000", "kasa-pc", "/hub/v1/info", 403, "HUB_LAN_ONLY", nullptr},
      {"192.168.1.20:5000", "pos.example.com", "/hub/v1/info", 421, "HUB_HOST_NOT_ALLOWED",
       "WARN lanapi: rejected Host for /hub/v1/info"},
      {"192.168.1.20:5000", "kasa-pc:7480", "/hub/v1/me", 200, "", nullptr},
      {"[fe80::1%eth0]:5000", "kasa-pc.local", "/hub/v1/me", 200, "", nullptr},
      {"[::ffff:10.0.0.5]:5000", "[fe80::1]:7480", "/hub/v1/me", 200, "", nullptr},
  };
  for (const auto& c : cases) {
    h.PeerIs(c.peer);
    // A valid token goes with each request, so a refusal here comes from the guards and not from
    // authentication.
    auto a = h.Client().Send("GET", c.path, with(LanHarness::AuthOf(owner), "Host", c.host));
    EXPECT_EQ(a.Status, c.status) << c.peer << " " << a.Body;
    EXPECT_EQ(codeOf(a), c.code) << c.peer;
    if (c.log) {
      EXPECT_TRUE(h.Log().Contains(c.log)) << h.Log().Text();
    }
  }
}

// No request here carries a token, yet an unknown path gets 404 and a wrong method 405. The 401
// comes just for the last case, where both path and method fit a row.
TEST(LanServer, MethodComesBeforeEverythingElse) {
  LanHarness h;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/hub/v1/info", 405, "GET"},
      {"HEAD", "/hub/v1/commands", 405, "POST"},
      {"GET", "/hub/v1/devices/any-row/revoke", 405, "POST"},
      {"GET", "/hub/v1/pair", 405, "POST"},
      {"DELETE", "/hub/v1/me", 405, "GET"},
      {"GET", "/hub/v1/CHECKS", 404, ""},
      {"GET", "/hub/v1/checks//", 404, ""},
      {"GET", "/hub/v1", 404, ""},
      {"POST", "/hub/v1/test/reset-push-cursor", 404, ""},
      {"GET", "/kurulum", 404, ""},  // no fallback
      {"GET", "/hub/v1/me", 401, ""},
  };
  // Sharing the connection also checks that a refusal, the one to HEAD included, leaves nothing
  // behind that would spoil the next answer.
  auto c = h.Client();  // one keep-alive connection for all
  for (const auto& k : cases) {
    auto a = c.Send(k.method, k.path);
    EXPECT_EQ(a.Status, k.status) << k.method << " " << k.path << " " << a.Error;
    EXPECT_EQ(a.Header("Allow"), k.allow) << k.path;
  }
  EXPECT_THAT(
      h.Client().Send("GET", "/hub/v1/me").Body,
      HasSubstr(
          "\"code\":\"HUB_TOKEN_INVALID\",\"message\":\"Cihaz bağlantısı geçersiz; yeniden bağlanın.\""));
}

TEST(LanServer, BearerTokensAndPermissions) {
  LanHarness h;
  auto waiter = h.Pair("u-waiter", "row-w");
  auto owner = h.Pair("u-owner", "row-o");
  const std::string dev(kDeviceID);
  struct Case {
    std::string authorization;
    const char* path;
    int status;
    const char* code;
  };
  // The scheme matches in any letter case, and spaces around the token and the device id are
  // dropped. A good token under another scheme is still 401, while a known user without the
  // permission gets 403.
  const Case cases[] = {
      {"", "/hub/v1/me", 401, "HUB_TOKEN_INVALID"},
      {"Bearer ", "/hub/v1/me", 401, "HUB_TOKEN_INVALID"},
      {"Basic " + waiter.Token, "/hub/v1/me", 401, "HUB_TOKEN_INVALID"},
      {"BEARER   " + waiter.Token + "  ", "/hub/v1/me", 200, ""},
      {"bearer " + waiter.Token, "/hub/v1/devices", 403, "POS_PERMISSION_REQUIRED"},
      {"Bearer " + owner.Token, "/hub/v1/devices", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = h.Client().Send("GET", c.path,
                             {{"Authorization", c.authorization}, {"X-Velisto-Device", " " + dev + " "}});
    EXPECT_EQ(a.Status, c.status) << c.authorization << " " << a.Body;
    EXPECT_EQ(codeOf(a), c.code) << c.authorization;
  }
  auto me = h.Client().Send("GET", "/hub/v1/me", LanHarness::AuthOf(waiter));
  EXPECT_EQ(me.Body,
            "{\"userId\":\"u-waiter\",\"fullName\":\"Personel WAITER\",\"restaurantStaffRole\":\"WAITER\","
            "\"kitchenStationIds\":[],\"permissions\":[\"POS_VIEW\",\"POS_ORDER_ENTRY\"],\"deviceId\":\"" +
                dev + "\"}\n");
  // HEAD runs the GET route and sends its fields without the body, so Content-Length must equal
  // the size of the GET answer read above.
  auto head = h.Client().Send("HEAD", "/hub/v1/me", LanHarness::AuthOf(waiter));
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(me.Body.size()));
}

// The event stream takes its token in the query, so a logged query would put a credential in the
// log.
TEST(LanServer, AccessLineNamesThePathButNeverTheQuery) {
  LanHarness h;
  auto a = h.Client().Send("GET", "/hub/v1/info?token=vdt_secret&after=1.2");
  ASSERT_EQ(a.Status, 200);
  h.HTTP().Close();  // the access line is written when the exchange ends
  EXPECT_TRUE(h.Log().Contains("DEBUG lanapi: GET /hub/v1/info 200 ")) << h.Log().Text();
  EXPECT_FALSE(h.Log().Contains("vdt_secret")) << h.Log().Text();
}

TEST(LanServer, AFailingHandlerIsAnsweredAndLoggedAndTheServerGoesOn) {
  LanSetup s;
  // The return type has to be written out: a lambda that only throws would otherwise deduce void.
  s.AuthNow = []() -> domain::Instant { throw std::runtime_error("clock broke"); };
  LanHarness h(std::move(s));
  auto owner = h.Pair("u-owner");
  auto c = h.Client();
  auto a = c.Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner));
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(codeOf(a), "HUB_INTERNAL_ERROR");
  // The exception's text belongs in the log; the client sees just the general error code.
  EXPECT_THAT(a.Body, ::testing::Not(HasSubstr("clock broke")));
  EXPECT_EQ(c.Send("GET", "/hub/v1/info").Status, 200);  // same connection, still served
  h.HTTP().Close();
  EXPECT_TRUE(h.Log().Contains("ERROR lanapi: panic on GET /hub/v1/me: clock broke")) << h.Log().Text();
  EXPECT_TRUE(h.Log().Contains("DEBUG lanapi: GET /hub/v1/me 500 ")) << h.Log().Text();
}

// A path outside the API goes to the fallback, and its exception is caught a layer lower than a
// route's: the log line says WARN http instead of ERROR lanapi. The connection still serves the
// next request.
TEST(LanServer, AFailingWebUIHandlerIsAnsweredByTheHTTPLayer) {
  LanSetup s;
  s.Http.Fallback = [](const Request&, Response&) { throw std::runtime_error("template broke"); };
  LanHarness h(std::move(s));
  auto c = h.Client();
  EXPECT_EQ(c.Send("GET", "/kurulum").Status, 500);
  EXPECT_EQ(c.Send("GET", "/hub/v1/info").Status, 200);
  EXPECT_TRUE(h.Log().Contains("WARN http: panic serving 127.0.0.1:")) << h.Log().Text();
}

TEST(LanServer, BothFamiliesOnOneListener) {
  // The service and the server hold pointers to what is declared before them. Locals are destroyed
  // in reverse order, so the listener goes first and the engine last; keep this order.
  testing::FakeEngine engine;
  auth::Service a(auth::Options{.Engine = &engine,
                                .Devices = &engine.InMemoryStore().devices,
                                .Records = &engine.InMemoryStore().records});
  Server lan(Config{.Engine = &engine, .Auth = &a});
  // Port 0 lets the system choose a free port, which is read back from the listener for the
  // client.
  auto h = HttpServer::Listen(lan, HttpOptions{.Address = "::", .Port = 0});
  if (!h) GTEST_SKIP() << "no IPv6 here: " << h.error().text();
  auto c = testing::HttpClient((*h)->Port());  // connects over IPv4: the peer is a mapped address
  EXPECT_EQ(c.Send("GET", "/hub/v1/info").Status, 200);
}

TEST(LanServer, PercentDecodedPathsAndBadTargets) {
  LanHarness h;
  // %69 is the letter i, so the route is matched on the decoded path. In the next request zz is
  // not a hexadecimal pair, and the target is refused with 400 before any route is looked for.
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/%69nfo").Status, 200);
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/in%zzfo").Status, 400);
  auto big = h.Client();
  // The padding makes the header larger than the server accepts. The rest of such a request cannot
  // be told from a following one, so the connection has to end after the 431.
  big.SendRaw("GET /hub/v1/info HTTP/1.1\r\nHost: kasa-pc\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.Read().Status, 431);
  EXPECT_EQ(big.AwaitClose(5s), "eof");
}

// ---- hosted mode ----

LanSetup hostedSetup() {
  LanSetup s;
  s.Hosted = HostedOptions{.AllowedOrigins = {"https://POS.example.com:443/", "not an origin"}};
  return s;
}

TEST(LanServerHosted, ServesOnlyTheAPIWithoutSetupAndTest) {
  LanHarness h(hostedSetup());
  for (const char* p :
       {"/kurulum", "/", "/v1/x", "/hub/v1/setup/claim", "/hub/v1/setup/info", "/hub/v1/test/x"}) {
    // The claim is sent with POST, the method it has on a LAN hub, so that the 404 shows a missing
    // route and not a wrong method.
    auto a = h.Client().Send(p == std::string("/hub/v1/setup/claim") ? "POST" : "GET", p);
    EXPECT_EQ(a.Status, 404) << p;
    EXPECT_EQ(codeOf(a), "NOT_FOUND") << p;
  }
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/info").Status, 200);
}

TEST(LanServerHosted, HostAndOriginGuards) {
  LanHarness h(hostedSetup());
  h.PeerIs("10.1.1.1:999");  // not the proxy on loopback: the Host is judged
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/info", {{"Host", "pos.example.com"}}).Status, 421);
  // The Host that gave 421 a moment ago now gives 200, because the request counts as the proxy's
  // again.
  h.PeerIs("");
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/info", {{"Host", "pos.example.com"}}).Status, 200);

  // The Origin is judged even on the info route, which asks for no token.
  auto refused = h.Client().Send("GET", "/hub/v1/info", {{"Origin", "https://evil.example.com"}});
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(codeOf(refused), "HUB_ORIGIN_NOT_ALLOWED");

  // A preflight is an OPTIONS request with both Origin and Access-Control-Request-Method. It is
  // answered without a token, since browsers send none with it, and the allowed origin comes back
  // in its normalized form.
  auto pre =
      h.Client().Send("OPTIONS", "/hub/v1/commands",
                      {{"Origin", "https://pos.example.com"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.Status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "https://pos.example.com");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "600");
  EXPECT_EQ(pre.Header("Cache-Control"), "no-store");
  // Without Access-Control-Request-Method this is an ordinary OPTIONS request and gets 405. The
  // answer still carries the cross-origin fields: a page's script can read Retry-After only if it
  // is exposed.
  auto notPre = h.Client().Send("OPTIONS", "/hub/v1/commands", {{"Origin", "https://pos.example.com"}});
  EXPECT_EQ(notPre.Status, 405);
  EXPECT_EQ(notPre.Header("Access-Control-Expose-Headers"), "Retry-After");
}

TEST(LanServerHosted, PendingOpsOnlyForTheHostComputerItself) {
  LanHarness h(hostedSetup());
  h.Engine().Configure([](testing::FakeEngine::Config& c) { c.SyncInfo.PendingOps = 7; });
  // A loopback peer without X-Forwarded-For is the host computer itself. The same peer with that
  // field is the proxy speaking for someone else, and the count is left out.
  EXPECT_THAT(h.Client().Send("GET", "/hub/v1/info").Body, HasSubstr("\"pendingOps\":7"));
  EXPECT_THAT(h.Client().Send("GET", "/hub/v1/info", {{"X-Forwarded-For", "203.0.113.9"}}).Body,
              ::testing::Not(HasSubstr("pendingOps")));
}

// ---- the pairing and claim limiter ----

TEST(LanServerHosted, RateLimitFollowsTheHopTheProxyAppended) {
  LanHarness h(hostedSetup());
  // The empty object fails the pairing route's own checks, so 400 means that the limiter let the
  // request through and 429 that it did not.
  auto pair = [&](const std::string& xff) {
    return h.Client().Send("POST", "/hub/v1/pair", {{"X-Forwarded-For", xff}}, "{}");
  };
  // A client writing a new leftmost hop each time is still one client.
  for (int i = 0; i < 10; ++i) {
    auto a = pair("203.0.113." + std::to_string(i) + ", 198.51.100.7");
    ASSERT_EQ(a.Status, 400) << i << " " << a.Body;  // reached the handler
  }
  auto limited = pair("203.0.113.99, 198.51.100.7");
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(codeOf(limited), "HUB_RATE_LIMITED");
  EXPECT_EQ(limited.Header("Retry-After"), "60");
  EXPECT_TRUE(h.Log().Contains("WARN lanapi: /hub/v1/pair rate-limited for 198.51.100.7")) << h.Log().Text();
  // Another real client, whatever its leftmost hop says.
  EXPECT_EQ(pair("198.51.100.7, 198.51.100.8").Status, 400);
  // GET on the route is answered 405 and is not counted; the claim route shares the counts.
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/pair", {{"X-Forwarded-For", "198.51.100.7"}}).Status, 405);
}

TEST(LanServer, RateLimitIsSharedCountsBeforeTheBodyAndSparesTheHubItself) {
  LanHarness h;
  // The peer has to be another computer of the network, because requests from loopback are not
  // counted on a LAN hub. The loop then makes five claims and five pairings, which together use up
  // the ten attempts.
  h.PeerIs("192.168.1.30:4000");
  // Pairing and claim attempts share one count.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(h.Client().Send("POST", i % 2 ? "/hub/v1/pair" : "/hub/v1/setup/claim", {}, "{}").Status, 400)
        << i;
  // The eleventh asks to send a body first: it is refused without "100 Continue".
  auto c = h.Client();
  c.SendRaw(
      "POST /hub/v1/pair HTTP/1.1\r\nHost: kasa-pc\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The first thing read is the 429 itself. The limiter decides from the header alone, and as the
  // two announced bytes were never read the connection cannot be used again.
  auto a = c.Read();
  EXPECT_EQ(a.Status, 429);
  EXPECT_EQ(a.Header("Connection"), "close");
  h.PeerIs("127.0.0.1:4000");  // the hub's own computer is never limited on a LAN hub
  // Twelve attempts are more than the ten that another peer is allowed.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(h.Client().Send("POST", "/hub/v1/pair", {}, "{}").Status, 400) << i;
}

// ---- bodies ----

TEST(LanServer, BodyLimitIsOneMebibyte) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  auto c = h.Client();
  // Read whole, the body reaches the command's decoding: white space only is an empty body.
  EXPECT_EQ(
      c.Send("POST", "/hub/v1/commands", LanHarness::AuthOf(owner), std::string(kMaxBodyBytes, ' ')).Status,
      400);
  // One byte more than the limit turns the 400 into a 413, on the connection that has just carried
  // a body of exactly the limit.
  auto over =
      c.Send("POST", "/hub/v1/commands", LanHarness::AuthOf(owner), std::string(kMaxBodyBytes + 1, ' '));
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(codeOf(over), "REQUEST_TOO_LARGE");

  // A chunked body is cut at the limit as it arrives.
  auto chunked = h.Client();
  // No Content-Length announces the size here, so the server has to count while it reads. Each
  // chunk is 0x10000 or 65,536 bytes: sixteen make exactly 1,048,576 and the seventeenth goes past
  // the limit. The closing zero chunk is never sent, so the 413 must come without waiting for the
  // end of the body.
  std::string req = "POST /hub/v1/commands HTTP/1.1\r\nHost: kasa-pc\r\nAuthorization: Bearer " +
                    owner.Token + "\r\nX-Velisto-Device: " + std::string(kDeviceID) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) req += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  chunked.SendRaw(req);
  EXPECT_EQ(chunked.Read().Status, 413);
}

TEST(LanServer, ContinueIsSentOnlyWhenTheBodyWillBeRead) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  // The header is left open, without its blank line, so that each case can add its own fields and
  // finish it.
  const std::string head =
      "POST /hub/v1/commands HTTP/1.1\r\nHost: kasa-pc\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\nX-Velisto-Device: " +
      std::string(kDeviceID) + "\r\n";
  auto ok = h.Client();
  ok.SendRaw(head + "Authorization: Bearer " + owner.Token + "\r\n\r\n");
  // The body may be sent only after this. Had the server answered without asking for it, the test
  // would stop here.
  ASSERT_TRUE(ok.ReadContinue(5s));
  ok.SendRaw("{}");
  EXPECT_EQ(ok.Read().Status, 400) << "the envelope's own checks answer";

  auto refused = h.Client();
  // No token is given, so the 401 comes in place of the 100 Continue: the body of a refused
  // request is not asked for.
  refused.SendRaw(head + "\r\n");
  auto a = refused.Read();
  EXPECT_EQ(a.Status, 401);
  EXPECT_EQ(a.Header("Connection"), "close");
  refused.SendRaw("{}");  // the client sends its body anyway: the close must still be clean
  EXPECT_EQ(refused.AwaitClose(5s), "eof");
}

TEST(LanServer, UnreadBodyEndsWithALingeringClose) {
  // Closing a TCP socket while received bytes are unread makes the system send a reset, which can
  // destroy an answer the client has not read yet. The server therefore has to go on taking bytes
  // for a while; "eof" instead of a reset shows that it did. Of the 300,000 bytes announced just
  // 101,000 are ever sent.
  LanHarness h;
  auto c = h.Client();
  // A GET route reads no body: the answer comes, then a clean close while the client keeps writing.
  c.SendRaw("GET /hub/v1/info HTTP/1.1\r\nHost: kasa-pc\r\nContent-Length: 300000\r\n\r\n" +
            std::string(1000, 'a'));
  auto a = c.Read();
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Header("Connection"), "close");
  c.SendRaw(std::string(100000, 'b'));
  EXPECT_EQ(c.AwaitClose(5s), "eof");
}

TEST(LanServer, SlowBodyMeetsItsDeadline) {
  LanSetup s;
  s.Http.BodyTimeout = 300ms;
  LanHarness h(std::move(s));
  auto owner = h.Pair("u-owner");
  auto c = h.Client();
  // The header is complete, so the deadline that runs is the one for the body: 100 bytes are
  // announced and six arrive. The client is told with a 400 before the connection ends.
  c.SendRaw("POST /hub/v1/commands HTTP/1.1\r\nHost: kasa-pc\r\nAuthorization: Bearer " + owner.Token +
            "\r\nX-Velisto-Device: " + std::string(kDeviceID) + "\r\nContent-Length: 100\r\n\r\n{\"comm");
  auto a = c.Read(false, 5s);
  EXPECT_EQ(a.Status, 400) << a.Error;
  EXPECT_THAT(a.Body, HasSubstr("İstek okunamadı."));
  EXPECT_EQ(a.Header("Connection"), "close");
}

TEST(LanServer, HeaderAndIdleTimeOutsCloseTheConnection) {
  LanSetup s;
  s.Http.ReadHeaderTimeout = 200ms;
  s.Http.IdleTimeout = 300ms;
  LanHarness h(std::move(s));
  auto slow = h.Client();
  // The Host line breaks off and the blank line never comes, so the header's time-out ends this
  // connection. The idle one below has finished a request and is waiting for the next.
  slow.SendRaw("GET /hub/v1/info HTTP/1.1\r\nHost: ka");
  EXPECT_EQ(slow.AwaitClose(5s), "eof");
  auto idle = h.Client();
  ASSERT_EQ(idle.Send("GET", "/hub/v1/info").Status, 200);
  EXPECT_EQ(idle.AwaitClose(5s), "eof");
}

// ---- keeping the connection ----

// A file's bytes as the web UI hands them over, read as they are sent.
class TextSource final : public BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  // The size of the whole text, whatever has been read already.
  std::uint64_t Size() const override { return text_.size(); }
  // Hands out the next piece and moves on, giving 0 once the text is used up. at_ never passes the
  // size, so the subtraction cannot wrap. There is no way back to the start, so each answer needs
  // a source of its own.
  std::optional<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// An HTTP/1.0 client keeps its connection only when it asks for it, and then only when the answer says so:
// told nothing, it waits for the close that ends the answer. Every way an answer is made is asked twice.
TEST(LanServer, AnHttp10ClientKeepsItsConnectionOnlyWhenBothSayKeepAlive) {
  LanSetup s;
  // Answers in three ways by path: whole with a known length, in pieces without a length, and from
  // a source whose size is announced beforehand.
  s.Http.StreamFallback = [](const Request& r, Stream& w) {
    if (r.Path == "/v1/sized") return SendWhole(w, 200, {}, "sized");
    if (r.Path == "/v1/chunked") {
      if (w.Start(200, {})) w.Write("in pieces");
      return;
    }
    Headers fields;
    // Must agree with the source: "file" has four bytes.
    fields.Set("Content-Length", "4");
    if (w.Start(200, fields)) w.Send(std::make_shared<TextSource>("file"));
  };
  LanHarness h(std::move(s));
  const struct {
    std::string Path;
    int Status;
    std::string Body;  // empty: not compared
  } kinds[] = {
      {"/hub/v1/info", 200, ""},    // an answer of the API
      {"/hub/v1/yok", 404, ""},     // an error
      {"/app.js", 200, "file"},     // a file of the web UI
      {"/v1/sized", 200, "sized"},  // a relayed answer of a known length
  };
  for (const auto& k : kinds) {
    auto kept = h.Client();
    // The second request shows that the connection really was kept, and that the first answer
    // ended where its length said.
    for (int i = 0; i < 2; ++i) {
      kept.SendRaw("GET " + k.Path + " HTTP/1.0\r\nHost: kasa-pc\r\nConnection: keep-alive\r\n\r\n");
      auto a = kept.Read();
      EXPECT_EQ(a.Status, k.Status) << k.Path << " request " << i << ": " << a.Error;
      EXPECT_EQ(a.Header("Connection"), "keep-alive") << k.Path << " request " << i;
      if (!k.Body.empty()) {
        EXPECT_EQ(a.Body, k.Body) << k.Path;
      }
    }
    // The same request without a Connection field must not be promised keep-alive, and its
    // connection must end.
    auto closed = h.Client();
    closed.SendRaw("GET " + k.Path + " HTTP/1.0\r\nHost: kasa-pc\r\n\r\n");
    auto a = closed.Read();
    EXPECT_EQ(a.Status, k.Status) << k.Path << ": " << a.Error;
    EXPECT_NE(a.Header("Connection"), "keep-alive") << k.Path;
    EXPECT_EQ(closed.AwaitClose(5s), "eof") << k.Path;
  }

  // An answer of unknown length cannot be chunked for HTTP/1.0: the close ends it, asked to keep or not (the
  // body is read to its end only once the connection has closed).
  for (const bool keep : {true, false}) {
    auto c = h.Client();
    c.SendRaw(std::string("GET /v1/chunked HTTP/1.0\r\nHost: kasa-pc\r\n") +
              (keep ? "Connection: keep-alive\r\n" : "") + "\r\n");
    auto a = c.Read();
    EXPECT_EQ(a.Status, 200) << "keep " << keep << ": " << a.Error;
    EXPECT_EQ(a.Body, "in pieces") << "keep " << keep;
    EXPECT_FALSE(a.Has("Transfer-Encoding")) << "keep " << keep;
    EXPECT_EQ(a.Header("Connection"), "close") << "keep " << keep;
  }
}

// Whether a connection is kept follows every token of every Connection field: "close" anywhere ends it, in
// any letter case, and HTTP/1.0 keeps it only when asked to. A kept connection serves a second request; one
// that ends says "close" and closes.
TEST(LanServer, CloseInAnyConnectionTokenEndsTheConnection) {
  LanHarness h;
  const struct {
    std::string_view Version;
    std::vector<std::string_view> Fields;  // the Connection fields, each on a line of its own
    bool Kept;
  } cases[] = {
      {"HTTP/1.0", {}, false},
      {"HTTP/1.0", {"keep-alive"}, true},
      {"HTTP/1.0", {"Keep-Alive"}, true},
      {"HTTP/1.0", {"keep-alive, close"}, false},
      {"HTTP/1.0", {"close, keep-alive"}, false},
      {"HTTP/1.0", {"KEEP-ALIVE ,\tClose"}, false},
      {"HTTP/1.0", {"keep-alive", "close"}, false},
      {"HTTP/1.0", {"keep-alive, closed"}, true},  // "closed" is another token
      {"HTTP/1.1", {}, true},
      {"HTTP/1.1", {"keep-alive"}, true},
      {"HTTP/1.1", {"close"}, false},
      {"HTTP/1.1", {"keep-alive, close"}, false},
      {"HTTP/1.1", {"Keep-Alive,CLOSE"}, false},
      {"HTTP/1.1", {"keep-alive", "Close"}, false},
      {"HTTP/1.1", {"closed, keep-alive"}, true},
  };
  for (const auto& c : cases) {
    std::string head = fmt::format("GET /hub/v1/info {}\r\nHost: kasa-pc\r\n", c.Version);
    for (const auto f : c.Fields) head += fmt::format("Connection: {}\r\n", f);
    head += "\r\n";
    // Names the case in failure messages, for example HTTP/1.0 [keep-alive] [close] for two
    // separate fields.
    const std::string name = fmt::format("{} [{}]", c.Version, fmt::join(c.Fields, "] ["));
    auto client = h.Client();
    client.SendRaw(head);
    const auto a = client.Read();
    EXPECT_EQ(a.Status, 200) << name << ": " << a.Error;
    if (!c.Kept) {
      EXPECT_EQ(a.Header("Connection"), "close") << name;
      // The time allowed is long so that a slow machine does not fail the test; a connection that
      // closes as it should returns at once.
      EXPECT_EQ(client.AwaitClose(2min), "eof") << name << ": the connection was kept";
      continue;
    }
    // Compared with "close" and not with "keep-alive", because an HTTP/1.1 answer may leave the
    // field out when the connection stays.
    EXPECT_NE(a.Header("Connection"), "close") << name;
    client.SendRaw(head);
    EXPECT_EQ(client.Read().Status, 200) << name << ": the connection was not kept";
  }
}

// ---- outside the API ----

TEST(LanServer, CloudProxyIsGuardedAndTheWebUIIsNot) {
  LanSetup s;
  // Echoes the path and the body, so the answer shows what reached the fallback. With no body the
  // text ends in a space.
  s.Http.Fallback = [](const Request& r, Response& w) {
    w.WriteHeader(200);
    w.Write("ui " + r.Path + " " + r.Body);
  };
  LanHarness h(std::move(s));
  h.PeerIs("203.0.113.7:1");
  // The web UI answers although both the peer and the Host would be refused under /v1/.
  EXPECT_EQ(h.Client().Send("GET", "/kurulum", {{"Host", "pos.example.com"}}).Body, "ui /kurulum ");
  auto proxied = h.Client().Send("GET", "/v1/menu", {{"Host", "pos.example.com"}});
  EXPECT_EQ(proxied.Status, 403);  // a public peer: its Host is not looked at
  EXPECT_EQ(codeOf(proxied), "HUB_LAN_ONLY");
  // With a local peer the first guard passes and the Host is judged, giving 421. Once the Host is
  // local too, the last request reaches the fallback with its body intact.
  h.PeerIs("192.168.1.20:1");
  EXPECT_EQ(h.Client().Send("GET", "/v1/menu", {{"Host", "pos.example.com"}}).Status, 421);
  EXPECT_EQ(h.Client().Send("POST", "/v1/menu", {{"Host", "kasa-pc"}}, "{\"a\":1}").Body,
            "ui /v1/menu {\"a\":1}");
}

}  // namespace
}  // namespace hub::lanapi
