#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record_stream.hpp"
#include "webui/kurulum.hpp"

namespace hub::webui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Computer {
  std::string Name;
  std::vector<std::string> LAN;
  std::string Profile = "PRIVATE";
};

Kurulum pageOf(const Computer& c) {
  Kurulum k;
  k.Version = "1.4.2";
  k.HostName = [n = c.Name] { return n; };
  k.LANAddresses = [l = c.LAN] { return l; };
  k.NetworkProfile = [p = c.Profile] { return p; };
  return k;
}

RecordStream serve(const Kurulum& k, std::string_view target, std::string_view host = "192.168.1.20:7480",
                   std::string_view method = "GET") {
  RecordStream w;
  k.ServeHTTP(RequestFor(method, target, {{"Host", std::string(host)}}), w);
  return w;
}

TEST(Kurulum, RoutesThePageAndTheTwoShortcuts) {
  const Kurulum k = pageOf({"KASA-PC", {"192.168.1.20"}});
  for (const char* target : {"/kurulum", "/kurulum/"}) {
    auto w = serve(k, target);
    EXPECT_EQ(w.Status, 200) << target;
    EXPECT_EQ(w.Field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.Field("Cache-Control"), "no-store");
    EXPECT_THAT(w.Body, HasSubstr("<title>Velisto Dava kurulumu</title>"));
  }
  for (const char* target : {"/kurulum//", "/kurulum/x", "/kurulum/Velisto-Dava.CMD"})
    EXPECT_EQ(serve(k, target).Body, "404 page not found\n") << target;
  EXPECT_EQ(serve(k, "/kurulum", "", "POST").Status, 405);

  auto cmd = serve(k, "/kurulum/Velisto-Dava.cmd?cpu=1");
  EXPECT_EQ(cmd.Field("Content-Disposition"), "attachment; filename=\"Velisto-Dava-yazilim-cizim.cmd\"");
  EXPECT_EQ(cmd.Field("Content-Type"), "application/octet-stream");
  EXPECT_EQ(cmd.Field("Cache-Control"), "no-store");
  EXPECT_THAT(cmd.Body, HasSubstr("set \"VELISTO_URL=http://KASA-PC:7480/?yazdirma=1&cpu=1\"\r\n"));
  for (const char* target : {"/kurulum/Velisto-Dava.cmd?cpu=true", "/kurulum/Velisto-Dava.cmd"}) {
    auto normal = serve(k, target);
    EXPECT_EQ(normal.Field("Content-Disposition"), "attachment; filename=\"Velisto-Dava.cmd\"") << target;
    EXPECT_THAT(normal.Body, HasSubstr("set \"VELISTO_URL=http://KASA-PC:7480/?yazdirma=1\"\r\n")) << target;
  }
  auto url = serve(k, "/kurulum/Velisto-Dava.url");
  EXPECT_EQ(url.Field("Content-Disposition"), "attachment; filename=\"Velisto-Dava.url\"");
  EXPECT_EQ(url.Body, "[InternetShortcut]\r\nURL=http://KASA-PC:7480/\r\n");
}

TEST(Kurulum, ThePOSHostComesFromTheNameTheHostHeaderOrTheLAN) {
  struct Case {
    Computer computer;
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {{"KASA-PC", {"192.168.1.20"}}, "192.168.1.20:7480", "http://KASA-PC:7480/"},
      {{"BU-AD-COK-UZUN-KASA", {"192.168.1.20"}}, "192.168.1.21:7480", "http://192.168.1.21:7480/"},
      {{"", {"192.168.1.30", "192.168.1.31"}}, "kasa.local:7480", "http://192.168.1.30:7480/"},
      {{"", {"fe80::1", "::ffff:10.0.0.1"}}, "kasa.local:7480", "http://127.0.0.1:7480/"},
      {{"", {}}, "[fd00::7]:7480", "http://[fd00::7]:7480/"},
      {{"", {"192.168.1.30"}}, "[fe80::1%25eth0]:7480", "http://192.168.1.30:7480/"},  // a zone is refused
      {{"", {}}, "\"x&y\"", "http://127.0.0.1:7480/"},
  };
  for (const auto& c : cases) {
    const Kurulum k = pageOf(c.computer);
    EXPECT_EQ(BaseURL(k.kasaHost(RequestFor("GET", "/kurulum", {{"Host", c.host}})), k.port()), c.want)
        << c.host;
  }
  // The IPv6 host reaches the shortcut too: it passes as safe.
  auto cmd = serve(pageOf({"", {}}), "/kurulum/Velisto-Dava.cmd", "[fd00::7]:7480");
  EXPECT_THAT(cmd.Body, HasSubstr("VELISTO_URL=http://[fd00::7]:7480/?yazdirma=1"));
}

TEST(Kurulum, PageShowsAddressesNotesAndTheWarningOfAPublicNetwork) {
  auto page = serve(pageOf({"KASA-PC", {"192.168.1.20", "10.0.0.4"}, "PUBLIC"}), "/kurulum").Body;
  EXPECT_THAT(page, HasSubstr(R"(<a class="big" id="pos-url" href="http://KASA-PC:7480/">)"));
  EXPECT_THAT(page, HasSubstr("bilgisayarın adını (KASA-PC)"));
  EXPECT_THAT(page, HasSubstr(R"(<a href="http://192.168.1.20:7480/">)"));
  EXPECT_THAT(page, HasSubstr(R"(<a href="http://10.0.0.4:7480/">)"));
  EXPECT_THAT(page, HasSubstr("<b>Uyarı:</b> Ağ profili &#39;Ortak&#39; (Public)."));
  EXPECT_THAT(page, HasSubstr("Ana bilgisayara modemden sabit IP (DHCP rezervasyonu) verin."));
  EXPECT_THAT(page, HasSubstr(R"(href="/kurulum/Velisto-Dava.cmd?cpu=1")"));
  EXPECT_THAT(page,
              HasSubstr("&#34;&lt;Supermium klasörü&gt;\\chrome.exe&#34; --app=&#34;http://KASA-PC:7480/"
                        "?yazdirma=1&amp;cpu=1&#34; --kiosk-printing"));
  EXPECT_THAT(page, HasSubstr("&#34;&lt;Firefox klasörü&gt;\\firefox.exe&#34; -new-window "
                              "&#34;http://KASA-PC:7480/&#34;"));
  EXPECT_THAT(page, HasSubstr("<footer>Velisto Rir Odazazedov 1.4.2</footer>"));
  for (const char* profile : {"PRIVATE", "DOMAIN", "UNKNOWN", "public"})
    EXPECT_THAT(serve(pageOf({"", {}, profile}), "/kurulum").Body, Not(HasSubstr("Uyarı:"))) << profile;
  auto bare = serve(pageOf({"", {}}), "/kurulum", "192.168.1.20").Body;
  EXPECT_THAT(bare, Not(HasSubstr("bilgisayarın adını")));
  EXPECT_THAT(bare, Not(HasSubstr("ip-urls")));
}

TEST(Kurulum, VersionIsEscaped) {
  Kurulum k = pageOf({"", {}});
  k.Version = "<script>alert(1)</script>";
  EXPECT_THAT(serve(k, "/kurulum").Body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
}

TEST(Shortcuts, CommandFileLineByLine) {
  const std::string cmd = KasaCmd("KASA-PC", 7480, false);
  EXPECT_EQ(
      cmd,
      "@echo off\r\n"
      "rem Velisto Dava shortcut: opens the POS screen in Supermium with silent printing, else in Firefox, "
      "else the setup page.\r\n"
      "setlocal\r\n"
      "set \"VELISTO_URL=http://KASA-PC:7480/?yazdirma=1\"\r\n"
      "set \"VELISTO_PROFIL=%LOCALAPPDATA%\\Velisto\\Dava-Profil\"\r\n"
      "set \"VELISTO_EXE=\"\r\n"
      "if defined ProgramW6432 if exist \"%ProgramW6432%\\Supermium\\chrome.exe\" set "
      "\"VELISTO_EXE=%ProgramW6432%\\Supermium\\chrome.exe\"\r\n"
      "if not defined VELISTO_EXE if exist \"%ProgramFiles%\\Supermium\\chrome.exe\" set "
      "\"VELISTO_EXE=%ProgramFiles%\\Supermium\\chrome.exe\"\r\n"
      "if not defined VELISTO_EXE if defined ProgramFiles(x86) if exist "
      "\"%ProgramFiles(x86)%\\Supermium\\chrome.exe\" set "
      "\"VELISTO_EXE=%ProgramFiles(x86)%\\Supermium\\chrome.exe\"\r\n"
      "if not defined VELISTO_EXE if exist \"%LOCALAPPDATA%\\Supermium\\chrome.exe\" set "
      "\"VELISTO_EXE=%LOCALAPPDATA%\\Supermium\\chrome.exe\"\r\n"
      "if not defined VELISTO_EXE if exist \"%LOCALAPPDATA%\\Supermium\\Application\\chrome.exe\" set "
      "\"VELISTO_EXE=%LOCALAPPDATA%\\Supermium\\Application\\chrome.exe\"\r\n"
      "if defined VELISTO_EXE goto supermium\r\n"
      "set \"VELISTO_FF=\"\r\n"
      "if defined ProgramW6432 if exist \"%ProgramW6432%\\Mozilla Firefox\\firefox.exe\" set "
      "\"VELISTO_FF=%ProgramW6432%\\Mozilla Firefox\\firefox.exe\"\r\n"
      "if not defined VELISTO_FF if exist \"%ProgramFiles%\\Mozilla Firefox\\firefox.exe\" set "
      "\"VELISTO_FF=%ProgramFiles%\\Mozilla Firefox\\firefox.exe\"\r\n"
      "if not defined VELISTO_FF if defined ProgramFiles(x86) if exist "
      "\"%ProgramFiles(x86)%\\Mozilla Firefox\\firefox.exe\" set "
      "\"VELISTO_FF=%ProgramFiles(x86)%\\Mozilla Firefox\\firefox.exe\"\r\n"
      "if defined VELISTO_FF goto firefox\r\n"
      "start \"\" \"http://KASA-PC:7480/kurulum\"\r\n"
      "goto :eof\r\n"
      ":supermium\r\n"
      "start \"\" \"%VELISTO_EXE%\" --app=\"%VELISTO_URL%\" --kiosk-printing "
      "--autoplay-policy=no-user-gesture-required "
      "--user-data-dir=\"%VELISTO_PROFIL%\"\r\n"
      "goto :eof\r\n"
      ":firefox\r\n"
      "start \"\" \"%VELISTO_FF%\" -new-window \"http://KASA-PC:7480/\"\r\n"
      "goto :eof\r\n");
}

TEST(Shortcuts, UnsafeHostsBecomeLoopback) {
  for (const char* host : {"a&b", "x\"y", "1.2.3.4 ", "fe80::1%eth0", "kasa.local", "A_B"}) {
    EXPECT_FALSE(SafeHost(host)) << host;
    EXPECT_THAT(KasaCmd(host, 7480, true), HasSubstr("VELISTO_URL=http://127.0.0.1:7480/?yazdirma=1&cpu=1"))
        << host;
    EXPECT_EQ(KasaURLFile(host, 7480), "[InternetShortcut]\r\nURL=http://127.0.0.1:7480/\r\n") << host;
  }
  for (const char* host : {"KASA-PC", "192.168.1.5", "fd00::1"}) EXPECT_TRUE(SafeHost(host)) << host;
}

}  // namespace
}  // namespace hub::webui
