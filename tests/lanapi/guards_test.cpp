/*
 * Checks the request guards of the LAN API on requests built in memory, without sockets or an
 * engine. Each test walks a table or a few direct calls, and a helper builds the request from a
 * peer address and a list of headers. The decisions covered are who the peer is, which Host and
 * Origin are accepted, which routes a hosted hub closes, what CORS answers and which client
 * address counts behind a proxy. Several guards work in two modes, LAN and hosted, and those
 * tables hold one expectation for each mode or a flag that selects it. The tests share no state,
 * so they can run in any order.
 */
#include "lanapi/guards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hubtest/matchers.hpp"

namespace hub::lanapi {
namespace {

// The method is GET unless the caller overwrites it afterwards, as the preflight cases do. Headers
// are added in the order given, and an empty list leaves the request without Host or Origin.
Request from(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.Method = "GET";
  r.Path = "/hub/v1/info";
  r.RemoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.Headers.Add(k, v);
  return r;
}

// Each row is put to both predicates. In this table a loopback peer is also a private one, but not
// the reverse.
TEST(Guards, PrivatePeers) {
  struct Case {
    const char* remote;
    bool privateNet, loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, true},
      {"127.8.9.1:1", true, true},
      {"[::1]:5000", true, true},
      {"10.1.2.3:80", true, false},
      {"172.16.0.1:80", true, false},
      {"172.31.255.255:1", true, false},
      {"172.32.0.1:80", false, false},
      {"192.168.1.20:9", true, false},
      {"169.254.3.4:1", true, false},
      {"[fd12::1]:1", true, false},
      {"[fe80::1%eth0]:1", true, false},
      {"[::ffff:192.168.1.5]:1", true, false},
      {"[::ffff:127.0.0.1]:1", true, true},
      {"100.64.0.1:80", false, false},
      {"203.0.113.7:443", false, false},
      {"[2001:db8::1]:1", false, false},
      {"192.168.1.20", true, false},
      {"not-an-ip:80", false, false},
      {"", false, false},
      {"010.0.0.1:1", false, false},
  };
  for (const auto& c : cases) {
    const auto r = from(c.remote);
    EXPECT_EQ(IsPrivateRemote(r), c.privateNet) << c.remote;
    EXPECT_EQ(IsLoopbackRemote(r), c.loopback) << c.remote;
  }
}

TEST(Guards, AllowedHosts) {
  struct Case {
    std::string host;
    bool allowed;
  };
  // No public name is configured for these rows, so a host passes by being absent, an IP address,
  // a single label or a name under a local suffix. The suffix needs a label before it:
  // pos.home.arpa passes and home.arpa does not. A port must be present and numeric once the colon
  // is there, which refuses "kasa:" and "kasa:http".
  const Case cases[] = {
      {"", true},
      {"kasa-pc:7480", true},
      {"192.168.1.10:7480", true},
      {"[fe80::1]:7480", true},
      {"[fe80::1]", true},
      {"fe80::1", true},
      {"localhost", true},
      {"kasa.localhost", true},
      {"KASA.LOCAL.", true},
      {"pos.home.arpa", true},
      {"pos.corp", true},
      {"home.arpa", false},
      {"kasa:http", false},
      {"kasa:", false},
      {"evil.example.com", false},
      {std::string(64, 'a'), false},
      {"çay", false},
      {"restoran.example.org", false},  // the configured name, but not here: see below
  };
  for (const auto& c : cases) EXPECT_EQ(AllowedHost(c.host, ""), c.allowed) << c.host;
  std::string longName;
  // The first label adds one character and the other 126 add two each, 1 + 252 = 253. The labels
  // stay far below the label limit, so the total length is what is under test.
  for (int i = 0; i < 127; ++i) longName += (i ? ".a" : "a");  // 253 characters
  EXPECT_TRUE(AllowedHost(longName + ".lan", "") == false);    // 257: too long
  // Case and a trailing dot are ignored on both sides of the comparison, and in the next check the
  // port of the Host is left out of it.
  EXPECT_TRUE(AllowedHost("Restoran.Example.ORG.", "Restoran.Example.Org."));
  EXPECT_TRUE(AllowedHost("restoran.example.org:7480", "RESTORAN.example.org"));
  // Configuring one public name does not open the guard to its siblings.
  EXPECT_FALSE(AllowedHost("other.example.org", "restoran.example.org"));
}

// Two limits are checked on both sides: 63 characters for a label and 253 for the whole name.
TEST(Guards, HostNameForm) {
  EXPECT_TRUE(ValidHostName(std::string(63, 'a') + ".lan"));
  EXPECT_FALSE(ValidHostName(std::string(64, 'a') + ".lan"));
  std::string name(253, 'a');
  // Dots at 50, 100, 150, 200 and 250 give labels of 50, 49, 49, 49, 49 and 2 characters.
  // Appending one more makes the last label 3 long, so the refusal at 254 comes from the total
  // length alone.
  for (std::size_t i = 50; i < name.size(); i += 50) name[i] = '.';
  EXPECT_TRUE(ValidHostName(name));
  EXPECT_FALSE(ValidHostName(name + "a"));
  EXPECT_FALSE(ValidHostName("a..b"));
  EXPECT_TRUE(ValidHostName("my_pc-2"));
}

TEST(Guards, NormalizeOrigin) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with err
    const char* err;
  };
  // Scheme and host are lowered, outer blanks and a lone final slash are dropped, and a port goes
  // when it is the scheme's default: 443 for https, 80 for http, while 8443 stays. Refusals have
  // two texts: one quotes the expected form when scheme, path, query, user or fragment is wrong,
  // the other covers an unusable host. A bare "?" already counts as a query.
  const Case cases[] = {
      {"HTTPS://Pos.Example.COM:443/", "https://pos.example.com", nullptr},
      {"https://pos.example.com:8443", "https://pos.example.com:8443", nullptr},
      {"  http://[::1]:80  ", "http://[::1]", nullptr},
      {"http://Kasa:80", "http://kasa", nullptr},
      {"ftp://pos.example.com", nullptr,
       "Köken geçersiz (http(s)://ad[:port] olmalı): ftp://pos.example.com"},
      {"https://pos.example.com/app", nullptr,
       "Köken geçersiz (http(s)://ad[:port] olmalı): https://pos.example.com/app"},
      {"https://pos.example.com?", nullptr,
       "Köken geçersiz (http(s)://ad[:port] olmalı): https://pos.example.com?"},
      {"https://u@pos.example.com", nullptr,
       "Köken geçersiz (http(s)://ad[:port] olmalı): https://u@pos.example.com"},
      {"https://pos.example.com#x", nullptr,
       "Köken geçersiz (http(s)://ad[:port] olmalı): https://pos.example.com#x"},
      {"http://:80", nullptr, "Köken geçersiz: http://:80"},
      {"http://exa mple.com", nullptr, "Köken geçersiz: http://exa mple.com"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeOrigin(c.in);
    if (c.out) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_THAT(r, testing::FailsWith(c.err)) << c.in;
    }
  }
}

TEST(Guards, WebSocketOriginCheck) {
  const OriginSet hosted = {"https://pos.example.com"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool lan, hostedOK;
  };
  const Case cases[] = {
      {{{"Host", "192.168.1.10:7480"}}, true, true},
      {{{"Host", "192.168.1.10:7480"}, {"Origin", "http://192.168.1.10:7480"}}, true, false},
      {{{"Host", "KASA:7480"}, {"Origin", "http://kasa:7480"}}, true, false},
      {{{"Host", "kasa:7480"}, {"Origin", "http://kasa"}}, false, false},
      {{{"Host", "x"}, {"Origin", "HTTPS://POS.example.com:443"}}, false, true},
      {{{"Host", "x"}, {"Origin", "%%"}}, false, false},
  };
  for (const auto& c : cases) {
    const auto r = from("192.168.1.2:1", c.headers);
    EXPECT_EQ(CheckOrigin(r, nullptr), c.lan) << c.headers.back().second;
    EXPECT_EQ(CheckOrigin(r, &hosted), c.hostedOK) << c.headers.back().second;
  }
}

TEST(Guards, HostedRoutesDisabled) {
  // Trailing and doubled slashes do not get round the block, and a match ends at a segment
  // boundary, so /hub/v1/setups and /hub/v1/testing stay open.
  for (const char* p :
       {"/hub/v1/setup", "/hub/v1/setup/", "/hub/v1/setup/claim", "/hub/v1//test/x", "/hub/v1/test"})
    EXPECT_TRUE(HostedRouteDisabled(p)) << p;
  for (const char* p : {"/hub/v1/setups", "/hub/v1/info", "/hub/v1", "/hub/v1/testing"})
    EXPECT_FALSE(HostedRouteDisabled(p)) << p;
}

TEST(Guards, CorsOfAHostedHub) {
  const OriginSet allowed = {"https://pos.example.com"};
  {
    Headers h;
    auto r = from("127.0.0.1:1",
                  {{"Origin", "https://POS.example.com"}, {"Access-Control-Request-Method", "POST"}});
    // OPTIONS together with Access-Control-Request-Method is what makes a preflight; the next
    // block drops that header and the same method proceeds as an ordinary request.
    r.Method = "OPTIONS";
    EXPECT_EQ(Cors(r, allowed, h), CorsOutcome::Preflight);
    // The origin is compared in normalized form but echoed unchanged, because the browser compares
    // the answer with the text it sent.
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://POS.example.com");  // as received
    EXPECT_EQ(h.Get("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, HEAD, POST");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
              "Authorization, X-Velisto-Device, Idempotency-Key, Content-Type");
    EXPECT_EQ(h.Get("Access-Control-Max-Age"), "600");
  }
  {
    Headers h;
    auto r = from("127.0.0.1:1", {{"Origin", "https://pos.example.com"}});
    r.Method = "OPTIONS";  // no Access-Control-Request-Method: not a preflight
    EXPECT_EQ(Cors(r, allowed, h), CorsOutcome::Proceed);
    EXPECT_EQ(h.Get("Access-Control-Expose-Headers"), "Retry-After");
  }
  {
    Headers h;
    EXPECT_EQ(Cors(from("127.0.0.1:1"), allowed, h), CorsOutcome::Proceed);
    // Vary is set even without an Origin, so a cache does not hand this answer, which lacks the
    // allow header, to a page that sends one.
    EXPECT_EQ(h.Get("Vary"), "Origin");
    EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
  }
  // The second origin has the allowed host but another scheme, which is enough to refuse it.
  for (const char* bad : {"https://evil.example.com", "ftp://pos.example.com"}) {
    Headers h;
    EXPECT_EQ(Cors(from("127.0.0.1:1", {{"Origin", bad}}), allowed, h), CorsOutcome::Refused) << bad;
  }
}

// The proxy appends the address it saw to X-Forwarded-For; whatever stands left of it the client wrote.
TEST(Guards, ClientAddressBehindTheProxyIsTheHopItAppended) {
  struct Case {
    const char* remote;
    std::vector<const char*> xff;
    bool hosted;
    const char* want;  // "" : no address
  };
  // The last hop counts, also when the header comes on several lines. Its port and brackets are
  // removed and a mapped address becomes plain IPv4. An unreadable last hop gives no address
  // instead of falling back to the one on its left or to the peer; the peer's address is used when
  // the header is absent.
  const Case cases[] = {
      {"127.0.0.1:40000", {"203.0.113.9, 10.0.0.1"}, true, "10.0.0.1"},  // spoofed leftmost hop ignored
      {"127.0.0.1:40000", {"203.0.113.9"}, true, "203.0.113.9"},         // the real hop alone
      {"127.0.0.1:40000", {"1.2.3.4", "198.51.100.7:5555"}, true, "198.51.100.7"},
      {"127.0.0.1:40000", {"9.9.9.9, [2001:db8::5]:443"}, true, "2001:db8::5"},
      {"127.0.0.1:40000", {"9.9.9.9, [2001:db8::6]"}, true, "2001:db8::6"},
      {"127.0.0.1:40000", {"9.9.9.9, ::ffff:10.1.1.1"}, true, "10.1.1.1"},
      {"127.0.0.1:40000", {"9.9.9.9, unknown"}, true, ""},
      {"127.0.0.1:40000", {}, true, "127.0.0.1"},
      {"192.168.1.4:40000", {"203.0.113.9"}, true, "192.168.1.4"},  // not from the proxy
      {"127.0.0.1:40000", {"203.0.113.9"}, false, "127.0.0.1"},     // LAN mode trusts no header
  };
  for (const auto& c : cases) {
    auto r = from(c.remote);
    for (const char* v : c.xff) r.Headers.Add("X-Forwarded-For", v);
    auto a = ClientAddr(r, c.hosted);
    EXPECT_EQ(a ? a->String() : "", c.want) << c.remote << " " << (c.xff.empty() ? "" : c.xff.back());
  }
}

// Texts come out in one canonical form, so the long and short spelling of an IPv6 address compare
// equal. A zone is kept, but it must not be empty and cannot follow an IPv4 address.
TEST(Guards, AddressTexts) {
  EXPECT_EQ(ParseIP("2001:0db8:0000:0000:0000:0000:0000:0001")->String(), "2001:db8::1");
  EXPECT_EQ(ParseIP("fe80::1%eth0")->String(), "fe80::1%eth0");
  EXPECT_FALSE(ParseIP("fe80::1%"));
  EXPECT_FALSE(ParseIP("1.2.3.4%eth0"));
}

}  // namespace
}  // namespace hub::lanapi
