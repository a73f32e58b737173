// The hosted-mode options and the ticket file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/hosted.hpp"
#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"

namespace hub::app {
namespace {

using ::testing::ElementsAre;

// Checks how the hosted-mode options become a listen address, a public address and a list of
// allowed origins, and how the setup ticket is read. Most tests go through resolve, which takes
// the options and the cloud address; the public address and the ticket also have functions of
// their own, called directly. These two constants are valid input, so a test that varies one
// option sees only that option's result.
const std::string kCloud = "https://bulut.example/v1";
const std::string kPublic = "https://salon.example/salon/abc";

TEST(Hosted, OnlyALoopbackAddressIsListenedOn) {
  // An empty value gives the default, and any 127.x.x.x address is kept as it is. Brackets are
  // dropped from ::1, and an IPv4 address mapped into IPv6 comes back as plain IPv4.
  const std::pair<std::string, std::string> accepted[] = {
      {"", "127.0.0.1"},          {" LocalHost ", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"}, {"127.1.2.3", "127.1.2.3"},
      {"[::1]", "::1"},           {"::ffff:127.0.0.1", "127.0.0.1"}};
  for (const auto& [listen, canonical] : accepted) {
    auto r = resolve({.Listen = listen, .PublicURL = kPublic}, kCloud);
    ASSERT_TRUE(r) << listen << ": " << r.error().text();
    EXPECT_EQ(r->listen, canonical) << listen;
  }
  for (std::string listen : {"0.0.0.0", "192.168.1.10", "::", "hub.example"}) {
    EXPECT_THAT(resolve({.Listen = listen, .PublicURL = kPublic}, kCloud),
                testing::FailsWith(
                    "Bulut kipinde yalnız yerel döngü adresi dinlenebilir (--listen 127.0.0.1): " + listen));
  }
}

TEST(Hosted, ThePublicAddressIsCheckedAndNormalised) {
  // The second text is the normalised address or, for refused input, the whole error. In the first
  // case the host is lowercased, the default port 443 dropped and the last slash removed. Plain
  // http passes for localhost only, and a bare "?" is refused even with no query after it.
  const std::pair<std::string, std::string> cases[] = {
      {"https://Salon.Example:443/salon/abc/", "https://salon.example/salon/abc"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"https://salon.example", "https://salon.example"},
      {"https://salon.example/a%20b//", "https://salon.example/a%20b"},
      {"https://salon.example?", "Genel adres geçersiz (https://ad/yol olmalı): https://salon.example?"},
      {"https://salon.example/#x", "Genel adres geçersiz (https://ad/yol olmalı): https://salon.example/#x"},
      {"https://ali@salon.example/",
       "Genel adres geçersiz (https://ad/yol olmalı): https://ali@salon.example/"},
      {"ftp://salon.example/", "Genel adres geçersiz (https://ad/yol olmalı): ftp://salon.example/"},
      {"mailto:ali@salon.example", "Genel adres geçersiz (https://ad/yol olmalı): mailto:ali@salon.example"},
      {"http://salon.example/", "Genel adres https olmalı: http://salon.example/"},
      {"  ", "Bulut kipinde genel adres gerekli: --public-url https://…/salon/<kod>"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parsePublicURL(text);
    EXPECT_EQ(r ? r->URL : r.error().text(), want) << text;
  }
}

TEST(Hosted, OriginsStartWithThePublicOneWithoutRepeats) {
  auto r = resolve({.PublicURL = kPublic,
                    .AllowedOrigins = splitOrigins(
                        " https://SALON.example , ,https://kasa.example:8443,https://kasa.example:8443")},
                   kCloud);
  ASSERT_OK(r);
  EXPECT_THAT(r->origins, ElementsAre("https://salon.example", "https://kasa.example:8443"));
  EXPECT_EQ(r->publicURL, kPublic);
  EXPECT_THAT(resolve({.PublicURL = kPublic}, ""),
              testing::FailsWith("Bulut kipinde bulut adresi gerekli: --cloud-url https://…/v1"));
  EXPECT_THAT(resolve({.PublicURL = "http://x/"}, ""),
              testing::FailsWith("Genel adres https olmalı: http://x/"))
      << "the public address is checked before the cloud address";
}

TEST(Hosted, TicketFiles) {
  testing::TempDir tmp;
  auto file = [&](const std::string& text) {
    std::ofstream(tmp.file("bilet"), std::ios::binary) << text;  // the bytes as given, on every system
    // A named file is read without the second argument, so null will do; only "-" below takes its
    // text from that function.
    return readTicket(tmp.file("bilet"), nullptr);
  };
  // 2 + 4093 + 1 makes a file of 4096 bytes, which passes and is trimmed to the 4093 letters; the
  // next one, at 4097, is too large.
  EXPECT_THAT(file(" \n" + std::string(4093, 'k') + "\n"), ::testing::Optional(std::string(4093, 'k')));
  EXPECT_THAT(file(std::string(4097, 'k')), testing::FailsWith("Kurulum kodu dosyası çok büyük."));
  EXPECT_THAT(file(" \n\n "), testing::FailsWith("Kurulum kodu dosyası boş."));
  EXPECT_THAT(readTicket(tmp.file("yok"), nullptr),
              testing::FailsWith("Kurulum kodu dosyası okunamadı: open " + tmp.file("yok") +
                                 ": no such file or directory"));
  EXPECT_THAT(readTicket("-", [] { return std::string("  bilet-1\n"); }),
              ::testing::Optional(std::string("bilet-1")));
}

}  // namespace
}  // namespace hub::app
