#include "cloud/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cloud/transport.hpp"
#include "hubtest/result_matchers.hpp"

namespace hub::cloud {
namespace {

TEST(NormalizeURL, AcceptsAndRewritesOrRefusesWithItsMessage) {
  struct Case {
    std::string in, out, failure;
  };
  const std::string https = "Bulut adresi https olmalı (http yalnız yerel ağ adreslerinde kullanılabilir).";
  const std::string extras = "Bulut adresi kullanıcı bilgisi, sorgu veya parça içeremez.";
  const Case cases[] = {
      {"  https://bulut.example.com/v1/  ", "https://bulut.example.com/v1", ""},
      {"HTTPS://Bulut.Example.com:8443/api/pos/v1", "https://Bulut.Example.com:8443/api/pos/v1", ""},
      {"http://localhost:8080/v1", "http://localhost:8080/v1", ""},
      {"http://192.168.1.20:8080/v1", "http://192.168.1.20:8080/v1", ""},
      {"http://[::1]:9000/v1", "http://[::1]:9000/v1", ""},
      {"https://bulut.example.com/v1#", "https://bulut.example.com/v1", ""},
      {"http://bulut.example.com/v1", "", https},
      {"http://8.8.8.8/v1", "", https},
      {"https://bulut.example.com/v2", "", "Bulut adresi /v1 ile bitmeli."},
      {"https://bulut.example.com/xv1", "", "Bulut adresi /v1 ile bitmeli."},
      {"https://bulut.example.com", "", "Bulut adresi /v1 ile bitmeli."},
      {"https://bulut.example.com/v1?a=1", "", extras},
      {"https://bulut.example.com/v1?", "", extras},
      {"https://bulut.example.com/v1#x", "", extras},
      {"https://kim:sir@bulut.example.com/v1", "", extras},
      {"ftp://bulut.example.com/v1", "", "Bulut adresi http(s) ile başlamalı."},
      {"https:///v1", "", "Bulut adresi geçersiz."},
      {"https:bulut/v1", "", "Bulut adresi geçersiz."},
      {"bulut.example.com/v1", "", "Bulut adresi geçersiz."},
      {"   ", "", "Bulut adresi (cloudUrl) ayarlanmamış."},
  };
  for (const Case& c : cases) {
    auto r = NormalizeURL(c.in);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << testing::Describe(r);
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_THAT(r, testing::FailsWith(c.failure)) << c.in;
    }
  }
}

TEST(IsLocalHost, NamesLoopbackPrivateAndLinkLocalOnly) {
  const std::map<std::string, bool> cases = {
      {"localhost", true},      {"LOCALHOST.", true}, {"[::1]", true},        {"127.0.0.1", true},
      {"10.1.2.3", true},       {"172.16.0.1", true}, {"172.31.0.1", true},   {"192.168.0.7", true},
      {"169.254.1.1", true},    {"[fe80::1]", true},  {"[fd12::1]", true},    {"[::ffff:10.0.0.1]", true},
      {"172.32.0.1", false},    {"8.8.8.8", false},   {"a.localhost", false}, {"bulut.example.com", false},
      {"[2001:db8::1]", false}, {"", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(IsLocalHost(host), local) << host;
}

TEST(ProxyFor, FollowsTheEnvironmentInBothLetterCasesAndNeverProxiesLoopback) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, proxy;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://vekil:3128"}}, "https://bulut.example.com/v1/x", "http://vekil:3128"},
      {{{"https_proxy", "vekil:3128"}}, "https://bulut.example.com/v1", "http://vekil:3128"},
      {{{"HTTPS_PROXY", "http://buyuk:1"}, {"https_proxy", "http://kucuk:2"}},
       "https://b.example.com/v1",
       "http://buyuk:1"},
      {{{"HTTP_PROXY", "http://vekil:3128"}}, "https://bulut.example.com/v1", ""},
      {{{"http_proxy", "http://vekil:3128"}}, "http://10.0.0.5:8080/v1", "http://vekil:3128"},
      {{{"HTTPS_PROXY", "http://vekil:3128"}, {"HTTP_PROXY", "http://vekil:3128"}},
       "http://127.0.0.1:9/v1",
       ""},
      {{{"HTTPS_PROXY", "http://vekil:3128"}}, "https://localhost:9/v1", ""},
      {{{"HTTP_PROXY", "http://vekil:3128"}}, "http://[::1]:9/v1", ""},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", "example.com"}}, "https://bulut.example.com/v1", ""},
      {{{"HTTPS_PROXY", "http://v:1"}, {"no_proxy", " other.org , .example.com"}},
       "https://b.example.com/v1",
       ""},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/v1", "http://v:1"},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", "*"}}, "https://bulut.example.com/v1", ""},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", "bulut.example.com:8443"}},
       "https://bulut.example.com/v1",
       "http://v:1"},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", "bulut.example.com:443"}},
       "https://bulut.example.com/v1",
       ""},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", "10.0.0.5"}}, "https://10.0.0.5/v1", ""},
      {{{"HTTPS_PROXY", "http://v:1"}, {"NO_PROXY", "xample.com"}}, "https://example.com/v1", "http://v:1"},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ProxyFor(c.url, env), c.proxy) << c.url;
  }
}

}  // namespace
}  // namespace hub::cloud
