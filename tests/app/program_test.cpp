// The built program as a restaurant runs it: spawned in a temporary data folder with test mode on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "app/cli.hpp"
#include "app/version.hpp"
#include "auth/auth.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"
#include "hubtest/ws_client.hpp"

namespace hub::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kProgram = HUB_PROGRAM;
const std::map<std::string, std::string> kTestEnv{{"VELISTO_PIRSOL_TEST", "1"}};

std::string meta(const std::string& db, const std::string& key) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// One run of the program to its end and what it must answer.
struct ProgramRun {
  std::vector<std::string> args;
  int code;
  std::string out, err;
};
void expectRuns(std::span<const ProgramRun> cases) {
  for (const auto& c : cases) {
    auto r = testing::RunProgram(kProgram, c.args, kTestEnv);
    std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.Code, c.code) << line;
    EXPECT_EQ(r.Out, c.out) << line;
    EXPECT_EQ(r.Err, c.err) << line;
  }
}

// The program as an installer without the administrator's rights meets it. Root passes every file mode, so
// a test that runs as root runs the program as nobody, over the files it hands to nobody; any other user
// runs it as themselves.
struct PlainUser {
  testing::ProcessOptions options;
  // Whether the program runs as another user than the test: the test's own files are then closed to it.
  bool other() const { return options.User.has_value(); }
  // Closes the folder to the program's user until what it returns ends: a folder of the test's own is closed
  // to another user already, and to its owner when the program runs as the test's user.
  struct closedFolder {
    std::string dir;
    ~closedFolder() { ::chmod(dir.c_str(), 0700); }
  };
  [[nodiscard]] closedFolder close(const std::string& dir) const {
    EXPECT_EQ(::chmod(dir.c_str(), other() ? 0700 : 0), 0) << dir;
    return closedFolder{dir};
  }
  // Gives the program's user the path and everything in it.
  void own(const std::string& path) const {
    if (!options.User) return;
    auto give = [&](const std::filesystem::path& p) {
      EXPECT_EQ(::lchown(p.c_str(), options.User->Uid, options.User->Gid), 0) << p;
    };
    give(path);
    if (std::filesystem::is_directory(path))
      for (const auto& e : std::filesystem::recursive_directory_iterator(path)) give(e.path());
  }
};
// None when the test runs as root and there is no user nobody to become.
std::optional<PlainUser> plainUser(const testing::TempDir& tmp) {
  if (::geteuid() != 0) return PlainUser{};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::chmod(tmp.text().c_str(), 0755) != 0) return std::nullopt;
  return PlainUser{{.User = testing::ProcessUser{nobody->pw_uid, nobody->pw_gid}}};
}

TEST(Program, CommandLineOutputsAndExitCodes) {
  const ProgramRun cases[] = {
      {{"version"}, 0, VersionLine() + "\n", ""},
      {{"help"}, 0, UsageText(), ""},
      {{}, 2, "", UsageText()},
      {{"RUN"}, 2, "", "Bilinmeyen komut: RUN\n\n" + UsageText()},
      {{"run", "--public-url", "https://x"}, 2, "", std::string(kMsgHostedOnly) + "\n"},
      {{"uninstall"}, 1, "", "Bu komut yalnız Windows'ta çalışır (yalnız Windows).\n"},
      // An option is named as it was typed, with its one or two hyphens.
      {{"status", "--bogus"}, 2, "", "Bilinmeyen seçenek: --bogus\n" + UsageText()},
      {{"status", "-bogus"}, 2, "", "Bilinmeyen seçenek: -bogus\n" + UsageText()},
      {{"backup", "--out"}, 2, "", "--out seçeneğinin değeri eksik\n" + UsageText()},
      {{"install", "--port=yedi"},
       2,
       "",
       "--port için geçersiz değer \"yedi\": bir tam sayı olmalı\n" + UsageText()},
      {{"setup-info", "-json=evet"},
       2,
       "",
       "-json için geçersiz değer \"evet\": true ya da false olmalı\n" + UsageText()},
  };
  expectRuns(cases);
}

// Required options stand without brackets; only the optional ones are bracketed.
TEST(Program, TheUsageTextBracketsOnlyTheOptionalOptions) {
  const std::string usage = testing::RunProgram(kProgram, {"help"}, kTestEnv).Out;
  for (const char* entry : {"  run --hosted --public-url U [--listen A] [--allowed-origins K1,K2] [--data-dir D] "
                            "[--cloud-url U]\n",
                            "  claim --ticket-file F --name N --hosted [--cloud-url U] [--data-dir D] [--json]\n",
                            "  backup --out F [--data-dir D]\n", "  restore --from F [--data-dir D]\n"})
    EXPECT_THAT(usage, HasSubstr(entry));
  EXPECT_THAT(usage, HasSubstr("kurulum koduyla")) << "the name the installer knows the ticket by";
}

// A hub asked for any free port names the one it bound on its setup page and in both shortcuts; the setup
// page needs no web UI folder.
TEST(Program, TheSetupPageAndItsShortcutsNameTheBoundPort) {
  testing::TempDir tmp;
  testing::HubProcess hub(kProgram,
                          {"run", "--data-dir", tmp.file("veri"), "--port", "0", "--webui-dir", tmp.file("yok")},
                          kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  ASSERT_NE(*port, 7480);
  testing::HttpClient http(*port);
  const std::string at = fmt::format(":{}/", *port);
  auto page = http.Send("GET", "/kurulum", {{"Host", fmt::format("127.0.0.1:{}", *port)}});
  EXPECT_EQ(page.Status, 200);
  EXPECT_THAT(page.Body, HasSubstr(at));
  EXPECT_THAT(page.Body, Not(HasSubstr(":7480/")));
  auto cmd = http.Send("GET", "/kurulum/Velisto-Dava.cmd", {{"Host", fmt::format("127.0.0.1:{}", *port)}});
  EXPECT_EQ(cmd.Status, 200);
  EXPECT_THAT(cmd.Body, HasSubstr(fmt::format(":{}/?yazdirma=1\"\r\n", *port)));  // the computer's name or IP
  EXPECT_THAT(cmd.Body, HasSubstr("--user-data-dir=\"%VELISTO_PROFIL%\""));
  auto url = http.Send("GET", "/kurulum/Velisto-Dava.url", {{"Host", fmt::format("127.0.0.1:{}", *port)}});
  EXPECT_THAT(url.Body, StartsWith("[InternetShortcut]\r\nURL=http://"));
  EXPECT_THAT(url.Body, EndsWith(fmt::format(":{}/\r\n", *port)));
  auto missing = http.Send("GET", "/");
  EXPECT_EQ(missing.Status, 503);
  EXPECT_THAT(missing.Body, HasSubstr("WEBUI_MISSING"));
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(25s), 0);
}

TEST(Program, ServesRefusesASecondRunAndStopsOnSIGTERM) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  const std::string dir = tmp.file("veri");
  testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0", "--cloud-url", cloud.BaseURL()},
                          kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  EXPECT_EQ(hub.Stdout(), fmt::format("listening on 0.0.0.0:{}\n", *port));
  EXPECT_EQ(testing::ReadAll(dir + "/rir-odazazedov.lock"), fmt::format("{}\n", hub.Pid()));

  testing::HttpClient http(*port);
  auto info = http.Send("GET", "/hub/v1/info");
  EXPECT_EQ(info.Status, 200) << info.Body;
  EXPECT_THAT(info.Body,
              HasSubstr(fmt::format("\"state\":\"UNREGISTERED\",\"version\":\"{}\"", VersionText())));
  EXPECT_THAT(info.Body, HasSubstr(fmt::format("\"port\":{}", *port))) << "the bound port, not 0";

  const std::string log = dir + "/logs/rir-odazazedov.log";
  const std::string before = testing::ReadAll(log);
  auto second = testing::RunProgram(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  EXPECT_EQ(second.Code, 1);
  EXPECT_EQ(second.Out, "");
  EXPECT_EQ(second.Err, "Ana bilgisayar zaten çalışıyor.\n");
  EXPECT_EQ(testing::ReadAll(log), before) << "the refused run leaves the log alone";
  // Another folder's hub on the same port: the port is named, the system's words follow, then what to do.
  auto samePort = testing::RunProgram(
      kProgram, {"run", "--data-dir", tmp.file("baska"), "--port", std::to_string(*port)}, kTestEnv);
  EXPECT_EQ(samePort.Code, 1);
  EXPECT_THAT(samePort.Err,
              EndsWith(fmt::format("\nPort {} dinlenemedi: address already in use\nBu portu başka bir program "
                                   "kullanıyor: o programı durdurun ya da --port seçeneğiyle ya da ayar "
                                   "dosyasındaki \"port\" ile başka bir port seçin.\n",
                                   *port)));

  hub.Signal(SIGTERM);
  auto code = hub.Wait(testing::kProgramEventLimit);
  ASSERT_TRUE(code) << "the stop's waits are bounded: drain 10 s, then 5 s and 5 s";
  EXPECT_EQ(*code, 0) << hub.Stderr();
  const std::string lines = testing::ReadAll(log);
  // A wait of the stop that ran out says so in a line of its own, however fast the machine.
  EXPECT_THAT(lines, Not(HasSubstr("kapanış: "))) << "nothing held the stop up";
  EXPECT_EQ(hub.Stderr(), lines) << "the console shows every log line";
  EXPECT_THAT(lines,
              HasSubstr("WARN TEST MODE (VELISTO_PIRSOL_TEST=1): test ayarları ve /hub/v1/test/* açık; "
                        "üretimde kullanmayın\n"));
  EXPECT_THAT(lines, Not(HasSubstr("bulut adresi (cloudUrl) ayarlanmamış")));
  EXPECT_THAT(lines, HasSubstr("INFO ana bilgisayar durumu UNREGISTERED (epoch 0)\n"));
  EXPECT_THAT(lines, EndsWith("INFO ana bilgisayar durdu\n"));
  EXPECT_EQ(meta(dir + "/rir-odazazedov.db", "cloudUrl"), cloud.BaseURL());

  // The released lock lets the next run take the folder.
  testing::HubProcess again(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  ASSERT_TRUE(again.AwaitListening()) << again.Stderr();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(testing::kProgramEventLimit), 0);
}

TEST(Program, ACommandReachesTheEventStreamWhichDoesNotHoldUpTheStop) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri");
  std::filesystem::create_directories(dir);
  const std::string token = auth::NewToken().value();
  testing::SeedReadyHub(dir + "/rir-odazazedov.db", token);
  testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();

  auto ws = testing::WsClient::Connect(
      *port, "/hub/v1/events?token=" + token + "&device=" + std::string(testing::kDevice));
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ((*ws)->Next().Data, R"({"type":"hello","cursor":{"hubEpoch":1,"seq":0}})");

  testing::HttpClient http(*port);
  const std::string command =
      R"({"commandId":"0190f1a2-1111-7000-8000-000000000001","type":"CHECK_OPENED","payload":{"checkId":)"
      R"("0190f1a2-2222-7000-8000-000000000001","orderType":"TAKEAWAY","tableId":null,"guestCount":2,)"
      R"("label":null,"waiterUserId":null}})";
  const testing::HeaderList auth{{"Authorization", "Bearer " + token},
                                 {"X-Velisto-Device", std::string(testing::kDevice)}};
  auto answer = http.Send("POST", "/hub/v1/commands", auth, command);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_THAT(answer.Body, StartsWith(R"({"seq":1,"opId":")"));
  auto op = (*ws)->Next();
  EXPECT_THAT(op.Data, StartsWith(R"({"type":"op","cursor":{"hubEpoch":1,"seq":1},"opType":"CHECK_OPENED")"));

  hub.Signal(SIGTERM);
  auto end = (*ws)->Next();
  EXPECT_TRUE(end.IsClose(1000, "")) << "the engine's close ends the stream: " << int(end.What) << " "
                                     << end.Code << " " << end.Reason << " " << end.Error << " " << end.Data;
  EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0) << hub.Stderr();
  // Had the stop waited on the stream as on a request in progress, its drain would have run out and said so.
  EXPECT_THAT(hub.Stderr(), Not(HasSubstr("kapanış: ")))
      << "an open event stream is not a request in progress";
}

// The whole way of a fresh hub: claimed through the API, a device paired with a ticket the cloud knows, and
// that device's command on the event stream.
TEST(Program, AClaimedHubPairsADeviceWhoseCommandReachesTheEventStream) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  cloud.SetMaster(testing::SampleMaster());
  const std::string dir = tmp.file("veri");
  testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0", "--cloud-url", cloud.BaseURL()},
                          kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  testing::HttpClient http(*port);
  const auto tokenOf = [](const testing::HttpAnswer& a) {
    const auto at = a.Body.find("\"deviceToken\":\"");
    if (at == std::string::npos) return std::string();
    const auto from = at + 15;
    return a.Body.substr(from, a.Body.find('"', from) - from);
  };

  cloud.AddRegistrationTicket("kayit-1", {.UserID = "f0000000-0000-4000-8000-000000000001",
                                          .FullName = "Selin Kaya",
                                          .RestaurantStaffRole = "OWNER",
                                          .Status = "ACTIVE"});
  auto claimed = http.Send(
      "POST", "/hub/v1/setup/claim", {},
      R"({"registrationTicket":"kayit-1","hubName":"Merkez","deviceId":"0190f1a2-0000-7000-8000-00000000000a",)"
      R"("deviceName":"Kasa 1","platform":"windows"})");
  ASSERT_EQ(claimed.Status, 200) << claimed.Body;
  auto active = cloud.ActiveHub();
  ASSERT_TRUE(active);
  // The claim starts the sync loop, whose first master pull makes the hub ready for commands.
  const auto until = std::chrono::steady_clock::now() + testing::kProgramEventLimit;
  while (http.Send("GET", "/hub/v1/info").Body.find(R"("state":"READY")") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << http.Send("GET", "/hub/v1/info").Body;
    std::this_thread::sleep_for(50ms);
  }

  cloud.AddPairTicket("esle-1", {.UserID = "f0000000-0000-4000-8000-000000000004",
                                 .FullName = "Ayşe Yılmaz",
                                 .RestaurantStaffRole = "WAITER",
                                 .Status = "ACTIVE"});
  const std::string device = "0190f1a2-0000-7000-8000-00000000000b";
  auto paired = http.Send("POST", "/hub/v1/pair", {},
                          R"({"pairTicket":"esle-1","deviceId":")" + device +
                              R"(","deviceName":"Garson 1","platform":"android"})");
  ASSERT_EQ(paired.Status, 200) << paired.Body;
  const std::string token = tokenOf(paired);
  ASSERT_FALSE(token.empty()) << paired.Body;

  auto ws = testing::WsClient::Connect(*port, "/hub/v1/events?token=" + token + "&device=" + device);
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_THAT((*ws)->Next().Data, StartsWith(R"({"type":"hello",)"));
  const std::string command =
      R"({"commandId":"0190f1a2-1111-7000-8000-000000000001","type":"CHECK_OPENED","payload":{"checkId":)"
      R"("0190f1a2-2222-7000-8000-000000000001","orderType":"TAKEAWAY","tableId":null,"guestCount":2,)"
      R"("label":null,"waiterUserId":null}})";
  auto answer = http.Send("POST", "/hub/v1/commands",
                          {{"Authorization", "Bearer " + token}, {"X-Velisto-Device", device}}, command);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  // The sync loop's status messages may come in between; the op is the first message that is not one.
  auto op = (*ws)->Next();
  while (op.What == testing::WsFrame::Kind::Text && op.Data.starts_with(R"({"type":"sync",)"))
    op = (*ws)->Next();
  EXPECT_THAT(op.Data,
              StartsWith(fmt::format(R"({{"type":"op","cursor":{{"hubEpoch":{},"seq":)", active->Epoch)));
  EXPECT_THAT(op.Data, HasSubstr(R"("opType":"CHECK_OPENED")"));
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0) << hub.Stderr();
}

TEST(Program, ASecondStopSignalEndsAtOnce) {
  testing::TempDir tmp;
  testing::HubProcess hub(kProgram, {"run", "--data-dir", tmp.file("veri"), "--port", "0"}, kTestEnv);
  ASSERT_TRUE(hub.AwaitListening()) << hub.Stderr();
  // Two different signals, so both are pending when the watcher looks: the second arrives during the stop.
  hub.Signal(SIGINT);
  hub.Signal(SIGTERM);
  auto code = hub.Wait(testing::kProgramEventLimit);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(hub.Stderr(), HasSubstr("\nİkinci durdurma isteği: hemen çıkılıyor.\n"));
  EXPECT_THAT(hub.Stderr(), Not(HasSubstr("ana bilgisayar durdu"))) << "the stop did not finish";
}

TEST(Program, ServiceCommandsNeedWindowsAfterTheirOwnChecks) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  const std::string dir = tmp.file("Velisto/Rir Odazazedov");
  const std::string windowsOnly = "Bu komut yalnız Windows'ta çalışır (yalnız Windows).\n";
  for (auto cmd : {"start", "stop", "uninstall"}) {
    auto r = testing::RunProgram(kProgram, {cmd}, kTestEnv);
    EXPECT_EQ(r.Code, 1) << cmd;
    EXPECT_EQ(r.Out, "") << cmd;
    EXPECT_EQ(r.Err, windowsOnly) << cmd;
  }
  EXPECT_EQ(testing::RunProgram(kProgram, {"start", "--data-dir", dir}, kTestEnv).Code, 2);

  auto noCloud = testing::RunProgram(kProgram, {"install", "--data-dir", dir}, kTestEnv);
  EXPECT_EQ(noCloud.Code, 1);
  EXPECT_EQ(noCloud.Err, "Bulut adresi gerekli: --cloud-url https://…/v1\n");
  auto badPort = testing::RunProgram(
      kProgram, {"install", "--data-dir", dir, "--port", "0", "--cloud-url", cloud.BaseURL()}, kTestEnv);
  EXPECT_EQ(badPort.Code, 1);
  EXPECT_EQ(badPort.Err, "Port geçersiz: 0\n");

  // The earlier product's folder is taken over before the service manager is asked.
  std::filesystem::create_directories(tmp.file("Velisto/Pirsol"));
  std::ofstream(tmp.file("Velisto/Pirsol/pirsol.json")) << R"({"port": 7601})";
  auto install =
      testing::RunProgram(kProgram, {"install", "--data-dir", dir, "--cloud-url", cloud.BaseURL()}, kTestEnv);
  EXPECT_EQ(install.Code, 1);
  EXPECT_EQ(install.Out, "Eski veri klasörü taşındı: " + tmp.file("Velisto/Pirsol") + " → " + dir +
                             "\nEski dosya adları yenilendi: pirsol.json → rir-odazazedov.json\n");
  EXPECT_EQ(install.Err, windowsOnly);
  EXPECT_EQ(testing::ReadAll(dir + "/rir-odazazedov.json"), R"({"port": 7601})")
      << "written only by a real install";
}

TEST(Program, StatusShowsItsSevenLines) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri");
  const std::string tail = "Veri klasörü: " + dir + "\nSürüm: " + VersionLine() + "\n";
  auto fresh = testing::RunProgram(kProgram, {"status", "--data-dir", dir}, kTestEnv);
  EXPECT_EQ(fresh.Code, 0);
  EXPECT_EQ(fresh.Out, "Hizmet: yok (yalnız Windows)\nAna bilgisayar programı: çalışmıyor\nPort: 7480\n" +
                           tail + "Bulut adresi: ayarlanmamış\nAğ profili: UNKNOWN\n");
  EXPECT_FALSE(std::filesystem::exists(dir)) << "status creates nothing";

  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/rir-odazazedov.json") << R"({"port": 7601, "cloudUrl": "https://bulut/v1"})";
  testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  ASSERT_TRUE(hub.AwaitListening()) << hub.Stderr();
  auto running = testing::RunProgram(kProgram, {"status", "--data-dir", dir}, kTestEnv);
  EXPECT_EQ(running.Out, "Hizmet: yok (yalnız Windows)\nAna bilgisayar programı: çalışıyor\nPort: 7601\n" +
                             tail + "Bulut adresi: https://bulut/v1\nAğ profili: UNKNOWN\n");
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0);

  std::ofstream(dir + "/rir-odazazedov.json") << R"({"port": "x"})";
  auto bad = testing::RunProgram(kProgram, {"status", "--data-dir", dir}, kTestEnv);
  EXPECT_EQ(bad.Code, 0);
  EXPECT_THAT(bad.Out, HasSubstr("\nAyar dosyası: Ayar dosyasında \"port\" geçersiz"));
  EXPECT_THAT(bad.Out, HasSubstr("\nPort: bilinmiyor (ayar dosyası okunamadı)\n"));
  EXPECT_THAT(bad.Out, HasSubstr("\nBulut adresi: bilinmiyor (ayar dosyası okunamadı)\n"));
}

// The restore's running check used to ask the service manager and fail with its "Windows only" answer, so
// no restore could succeed here; the lock alone now tells whether a hub runs.
TEST(Program, ABackupRestoredIntoAStoppedHubIsServedAtItsNextStart) {
  testing::TempDir tmp;
  const std::string source = tmp.file("kaynak"), target = tmp.file("hedef"), copy = tmp.file("yedek.db");
  auto serve = [](const std::string& dir) {
    return std::make_unique<testing::HubProcess>(
        kProgram, std::vector<std::string>{"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  };
  auto first = serve(source);
  ASSERT_TRUE(first->AwaitListening()) << first->Stderr();
  EXPECT_EQ(testing::RunProgram(kProgram, {"backup", "--data-dir", source}, kTestEnv).Err,
            "Yedek dosyası gerekli: --out F\n");
  // The paths are shown cleaned, as they were taken. The temporary file of a backup killed before it
  // copied anything goes, and the command says so.
  std::ofstream(tmp.file("yedek.db.tmp-Kx3Pq9"));
  auto backup = testing::RunProgram(
      kProgram, {"backup", "--data-dir", source, "--out", tmp.file("alt/./../yedek.db")}, kTestEnv);
  EXPECT_EQ(backup.Code, 0) << backup.Err;
  EXPECT_EQ(backup.Out, "Yarım kalmış yedek dosyası silindi: yedek.db.tmp-Kx3Pq9\nYedek alındı: " + copy +
                            " (durum UNREGISTERED, son sıra 0, 0 işlem)\n")
      << "taken while the hub runs; an unclaimed hub is unregistered";
  EXPECT_FALSE(std::filesystem::exists(tmp.file("yedek.db.tmp-Kx3Pq9")));
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(testing::kProgramEventLimit), 0);

  auto second = serve(target);
  ASSERT_TRUE(second->AwaitListening()) << second->Stderr();
  auto refused = testing::RunProgram(kProgram, {"restore", "--data-dir", target, "--from", copy}, kTestEnv);
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(refused.Err, "Ana bilgisayar çalışırken geri yükleme yapılamaz. Önce servisi durdurun.\n");
  second->Signal(SIGTERM);
  ASSERT_EQ(second->Wait(testing::kProgramEventLimit), 0);
  const std::string sourceID = meta(source + "/rir-odazazedov.db", "installId");
  ASSERT_NE(meta(target + "/rir-odazazedov.db", "installId"), sourceID);

  auto restored = testing::RunProgram(
      kProgram, {"restore", "--data-dir", target, "--from", tmp.file("hedef/../yedek.db")}, kTestEnv);
  ASSERT_EQ(restored.Code, 0) << restored.Err;
  EXPECT_THAT(restored.Out, StartsWith("Geri yüklendi: " + copy + " (son sıra 0).\nÖnceki veritabanı: " +
                                       target + "/backups/pre-restore-"));
  EXPECT_THAT(restored.Out,
              EndsWith(".db\nAna bilgisayar açılışta bulutla kayıt imlecini doğrular; yedek eskiyse yeniden "
                       "kurulum ister.\n"));

  auto third = serve(target);
  auto port = third->AwaitListening();
  ASSERT_TRUE(port) << third->Stderr();
  EXPECT_EQ(testing::HttpClient(*port).Send("GET", "/hub/v1/info").Status, 200);
  EXPECT_EQ(meta(target + "/rir-odazazedov.db", "installId"), sourceID) << "the backup's database is served";
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(testing::kProgramEventLimit), 0);
}

TEST(Program, HostedHubBehindALoopbackAddress) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  const std::string dir = tmp.file("bulut");
  auto info = testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir, "--json"}, kTestEnv);
  ASSERT_EQ(info.Code, 0) << info.Err;
  const std::string installID = meta(dir + "/rir-odazazedov.db", "installId");
  EXPECT_EQ(info.Out, "{\"installId\":\"" + installID + "\",\"state\":\"UNREGISTERED\",\"hubId\":null}\n");
  auto plain = testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv);
  EXPECT_EQ(plain.Out, "Kurulum kimliği: " + installID + "\nDurum: UNREGISTERED\n");

  auto wide =
      testing::RunProgram(kProgram,
                          {"run", "--hosted", "--data-dir", dir, "--listen", "0.0.0.0", "--public-url",
                           "https://salon.example/s/1", "--cloud-url", cloud.BaseURL()},
                          kTestEnv);
  EXPECT_EQ(wide.Code, 1);
  EXPECT_EQ(wide.Err, "Bulut kipinde yalnız yerel döngü adresi dinlenebilir (--listen 127.0.0.1): 0.0.0.0\n");

  testing::HubProcess hub(kProgram,
                          {"run", "--hosted", "--data-dir", dir, "--port", "0", "--listen", "localhost",
                           "--public-url", "https://salon.example/s/1/", "--allowed-origins",
                           "https://kasa.example, https://salon.example", "--cloud-url", cloud.BaseURL()},
                          kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  EXPECT_EQ(hub.Stdout(), fmt::format("listening on 127.0.0.1:{}\n", *port));
  EXPECT_THAT(hub.Stderr(), HasSubstr("bulut kipi: genel adres https://salon.example/s/1; izinli kökenler "
                                      "https://salon.example, https://kasa.example; web arayüzü"));
  const std::string howToClaim =
      "WARN bulut ana bilgisayarı kurulmamış: programı durdurup restoranın bulut hesabından alınan kayıt "
      "koduyla kurun: velisto-rir-odazazedov claim --hosted --ticket-file DOSYA --name AD --data-dir " +
      dir + "\n";
  EXPECT_THAT(hub.Stderr(), HasSubstr(howToClaim));

  testing::HttpClient http(*port);
  auto preflight = http.Send("OPTIONS", "/hub/v1/info",
                             {{"Origin", "https://kasa.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.Status, 204) << preflight.Body;
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "https://kasa.example");
  auto refused = http.Send("GET", "/hub/v1/info", {{"Origin", "https://baska.example"}});
  EXPECT_EQ(refused.Status, 403);
  EXPECT_THAT(refused.Body, HasSubstr("\"code\":\"HUB_ORIGIN_NOT_ALLOWED\""));
  EXPECT_EQ(http.Send("GET", "/", {}).Status, 404) << "no web UI on a hosted hub";

  std::ofstream(tmp.file("bilet")) << "kayit-bileti\n";
  const std::string running =
      "{\"code\":\"HUB_ALREADY_RUNNING\",\"message\":\"Ana bilgisayar zaten çalışıyor.\"}\n";
  auto busy = testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir, "--json"}, kTestEnv);
  EXPECT_EQ(busy.Code, 1);
  EXPECT_EQ(busy.Out, running);
  EXPECT_EQ(busy.Err, "Ana bilgisayar zaten çalışıyor.\n");
  auto claimBusy = testing::RunProgram(kProgram,
                                       {"claim", "--hosted", "--json", "--data-dir", dir, "--ticket-file",
                                        tmp.file("bilet"), "--name", "Salon"},
                                       kTestEnv);
  EXPECT_EQ(claimBusy.Code, 1);
  EXPECT_EQ(claimBusy.Out, running);
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0);

  std::ofstream(tmp.file("bos")) << "  \n";
  const ProgramRun cases[] = {
      {{"claim", "--ticket-file", tmp.file("bilet"), "--name", "Salon"},
       2,
       "",
       "claim yalnız bulut ana bilgisayarı için: --hosted gerekli. Yerel ana bilgisayar uygulamadan "
       "kurulur.\n"},
      {{"claim", "--hosted", "--ticket-file", tmp.file("bilet")},
       2,
       "",
       "Gerekli: --ticket-file F --name AD\n"},
      {{"claim", "--hosted", "--json", "--data-dir", dir, "--ticket-file", tmp.file("bos"), "--name",
        "Salon"},
       1,
       "{\"code\":\"HUB_CLI_ERROR\",\"message\":\"Kurulum kodu dosyası boş.\"}\n",
       "Kurulum kodu dosyası boş.\n"},
      // The system's words name the file, as its own messages do.
      {{"claim", "--hosted", "--data-dir", dir, "--ticket-file", tmp.file("yok"), "--name", "Salon"},
       1,
       "",
       "Kurulum kodu dosyası okunamadı: open " + tmp.file("yok") + ": no such file or directory\n"},
      // A name the hub refuses is told by its option and the limit it broke, once, though the name is also
      // the claiming device's (whose limit is longer).
      {{"claim", "--hosted", "--data-dir", dir, "--ticket-file", tmp.file("bilet"), "--name",
        std::string(41, 'a'), "--cloud-url", cloud.BaseURL()},
       1,
       "",
       "İstek geçersiz.\n--name: Ana bilgisayar adı 1–40 karakter olmalı.\n"},
      {{"claim", "--hosted", "--data-dir", dir, "--ticket-file", tmp.file("bilet"), "--name",
        std::string(61, 'a'), "--cloud-url", cloud.BaseURL()},
       1,
       "",
       "İstek geçersiz.\n--name: Ana bilgisayar adı 1–40 karakter olmalı.\n"},
  };
  expectRuns(cases);

  // The claim from the ticket file, against the cloud that issued the ticket.
  cloud.AddRegistrationTicket(
      "kayit-bileti",
      {.UserID = "sahip-1", .FullName = "Ayşe Sahip", .RestaurantStaffRole = "OWNER", .Status = "ACTIVE"});
  const std::vector<std::string> claim = {"claim",         "--hosted",        "--data-dir", dir,
                                          "--ticket-file", tmp.file("bilet"), "--name",     "Salon",
                                          "--cloud-url",   cloud.BaseURL()};
  auto claimed = testing::RunProgram(kProgram, claim, kTestEnv);
  ASSERT_EQ(claimed.Code, 0) << claimed.Err;
  auto active = cloud.ActiveHub();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Name, "Salon");
  EXPECT_EQ(claimed.Out, fmt::format("Ana bilgisayar kuruldu: {} (epoch {}).\n", active->ID, active->Epoch));
  auto claimedInfo = testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir, "--json"}, kTestEnv);
  EXPECT_EQ(claimedInfo.Out, "{\"installId\":\"" + installID +
                                 "\",\"state\":\"NO_MASTER_DATA\",\"hubId\":\"" + active->ID + "\"}\n");
  EXPECT_EQ(meta(dir + "/rir-odazazedov.db", "cloudUrl"), cloud.BaseURL());

  auto again = claim;
  again.push_back("--json");
  auto twice = testing::RunProgram(kProgram, again, kTestEnv);
  EXPECT_EQ(twice.Code, 1);
  EXPECT_EQ(
      twice.Out,
      "{\"code\":\"HUB_ALREADY_REGISTERED\",\"message\":\"Ana bilgisayar zaten kurulu.\",\"status\":409}\n");

  // The next start finds the hub claimed and syncs at once: the master pull makes it ready.
  cloud.SetMaster(testing::SampleMaster());
  testing::HubProcess next(kProgram,
                           {"run", "--hosted", "--data-dir", dir, "--port", "0", "--public-url",
                            "https://salon.example/s/1", "--cloud-url", cloud.BaseURL()},
                           kTestEnv);
  auto nextPort = next.AwaitListening();
  ASSERT_TRUE(nextPort) << next.Stderr();
  EXPECT_THAT(next.Stderr(), Not(HasSubstr("kurulmamış"))) << "a claimed hub";
  testing::HttpClient nextHTTP(*nextPort);
  const auto until = std::chrono::steady_clock::now() + testing::kProgramEventLimit;
  while (nextHTTP.Send("GET", "/hub/v1/info").Body.find(R"("state":"READY")") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << nextHTTP.Send("GET", "/hub/v1/info").Body;
    std::this_thread::sleep_for(50ms);
  }
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(testing::kProgramEventLimit), 0) << next.Stderr();
}

// A hub that was killed leaves its latest commits in the database's -wal beside it; the database a restore
// sets aside is one complete file all the same, which can be copied or restored alone.
TEST(Program, TheDatabaseARestoreSetsAsideIsOneCompleteFile) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri"), copy = tmp.file("yedek.db");
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", tmp.file("kaynak")}, kTestEnv).Code,
            0);
  ASSERT_EQ(
      testing::RunProgram(kProgram, {"backup", "--data-dir", tmp.file("kaynak"), "--out", copy}, kTestEnv)
          .Code,
      0);
  std::filesystem::create_directories(dir);
  const std::string token = auth::NewToken().value();
  testing::SeedReadyHub(dir + "/rir-odazazedov.db", token);
  {
    testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
    auto port = hub.AwaitListening();
    ASSERT_TRUE(port) << hub.Stderr();
    const std::string command =
        R"({"commandId":"0190f1a2-1111-7000-8000-000000000001","type":"CHECK_OPENED","payload":{"checkId":)"
        R"("0190f1a2-2222-7000-8000-000000000001","orderType":"TAKEAWAY","tableId":null,"guestCount":2,)"
        R"("label":null,"waiterUserId":null}})";
    auto answer = testing::HttpClient(*port).Send(
        "POST", "/hub/v1/commands",
        {{"Authorization", "Bearer " + token}, {"X-Velisto-Device", std::string(testing::kDevice)}}, command);
    ASSERT_EQ(answer.Status, 200) << answer.Body;
    hub.Signal(SIGKILL);
    ASSERT_TRUE(hub.Wait(testing::kProgramEventLimit));
  }
  ASSERT_TRUE(std::filesystem::exists(dir + "/rir-odazazedov.db-wal")) << "the killed hub's log is left";

  auto restored = testing::RunProgram(kProgram, {"restore", "--data-dir", dir, "--from", copy}, kTestEnv);
  ASSERT_EQ(restored.Code, 0) << restored.Err;
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/backups"))
    kept.push_back(e.path().filename().string());
  ASSERT_EQ(kept.size(), 1u) << fmt::format("{}", fmt::join(kept, " "));
  EXPECT_THAT(kept[0], StartsWith("pre-restore-"));
  EXPECT_THAT(kept[0], EndsWith(".db"));
  EXPECT_EQ(meta(dir + "/backups/" + kept[0], "lastSeq"), "1") << "the command's commit is in the file";
}

// The path of the data folder names a file: every command that works in the folder says in Turkish what is
// wrong and what to do, the system's own words after it.
TEST(Program, ADataFolderThatIsAFileIsRefusedInTurkish) {
  testing::TempDir tmp;
  const std::string file = tmp.file("dosya");
  std::ofstream(file) << "bir dosya";
  std::ofstream(tmp.file("bilet")) << "kayit-bileti\n";
  const std::string refusal =
      "Veri klasörünün yolunda klasör yerine bir dosya var: mkdir " + file + ": not a directory";
  const std::string hint = "Dosyayı kaldırın ya da --data-dir ile başka bir klasör verin.\n";
  const ProgramRun cases[] = {
      {{"run", "--data-dir", file, "--port", "0"}, 1, "", refusal + "\n" + hint},
      {{"run", "--data-dir", file + "/veri", "--port", "0"}, 1, "", refusal + "\n" + hint},
      {{"setup-info", "--data-dir", file}, 1, "", refusal + "\n" + hint},
      {{"restore", "--data-dir", file, "--from", tmp.file("yedek.db")}, 1, "", refusal + "\n" + hint},
      {{"claim", "--hosted", "--data-dir", file, "--ticket-file", tmp.file("bilet"), "--name", "Salon"},
       1,
       "",
       refusal + "\n" + hint},
  };
  expectRuns(cases);
  auto status = testing::RunProgram(kProgram, {"status", "--data-dir", file}, kTestEnv);
  EXPECT_EQ(status.Code, 0);
  EXPECT_THAT(status.Out,
              HasSubstr("\nAna bilgisayar programı: bilinmiyor (" + refusal + ")\n" + hint + "Port: "));
}

// A data folder of another user (the installer's own folder met from a plain prompt, root's on Linux): each
// command says that it cannot read it, whose folder it is and what to do, and tells that from a folder
// without a database. The folder closed to its own user is told as such.
TEST(Program, ADataFolderOfAnotherUserIsToldWhoseItIs) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri");
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv).Code, 0);
  // The folder stays the test's, closed to the program's user; closed to its owner when that is the test.
  auto user = plainUser(tmp);
  if (!user) GTEST_SKIP() << "no user nobody to run the program as, and root opens every folder";
  const testing::ProcessOptions& other = user->options;
  const auto closed = user->close(dir);
  auto nameOf = [](unsigned uid) {
    const passwd* p = ::getpwuid(uid);
    return p != nullptr ? std::string(p->pw_name) : std::to_string(uid);
  };
  const std::string me = nameOf(other.User ? other.User->Uid : ::geteuid()), owner = nameOf(::geteuid());
  const std::string hint =
      user->other()
          ? dir + " klasörü " + owner + " kullanıcısının ve bu kullanıcıya (" + me +
                ") kapalı: --data-dir ile " + me +
                " kullanıcısının yazabileceği bir veri klasörü verin ya da komutu " + owner +
                " kullanıcısının haklarıyla çalıştırın.\n"
          : dir + " klasörü bu kullanıcının (" + me +
                "), ama ona kapalı: klasöre kendinize okuma, yazma ve girme izni verin (chmod u+rwx) "
                "ya da --data-dir ile başka bir veri klasörü verin.\n";
  const std::string lock = "Kilit dosyası açılamadı: open " + dir + "/rir-odazazedov.lock: permission denied";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "--data-dir", dir, "--port", "0"}, lock + "\n" + hint},
      {{"setup-info", "--data-dir", dir}, lock + "\n" + hint},
      {{"backup", "--data-dir", dir, "--out", tmp.file("kopya.db")},
       "Veritabanı okunamadı: stat " + dir + "/rir-odazazedov.db: permission denied\n" + hint},
      // A data folder not made yet, in a folder the user may not write to (the default one, for a user who
      // is not an administrator).
      {{"run", "--data-dir", dir + "/yeni", "--port", "0"},
       "Veri klasörü oluşturulamadı: mkdir " + dir + "/yeni: permission denied\n" + hint},
  };
  for (const auto& c : cases) {
    auto r = testing::RunProgram(kProgram, c.args, kTestEnv, other);
    EXPECT_EQ(r.Code, 1) << c.args[0];
    EXPECT_EQ(r.Out, "") << c.args[0];
    EXPECT_EQ(r.Err, c.err) << c.args[0];
  }
  auto status = testing::RunProgram(kProgram, {"status", "--data-dir", dir}, kTestEnv, other);
  EXPECT_EQ(status.Code, 0);
  EXPECT_THAT(status.Out, HasSubstr("\nAna bilgisayar programı: bilinmiyor (" + lock + ")\n" + hint));
  EXPECT_THAT(status.Out,
              HasSubstr("\nAyar dosyası: Ayar dosyası okunamadı (" + dir + "/rir-odazazedov.json): "));
  EXPECT_THAT(status.Out,
              HasSubstr(": permission denied\n" + hint + "Port: bilinmiyor (ayar dosyası okunamadı)\n"))
      << "a settings file that cannot be read is not a missing one";

  // A folder that is there to read but holds no database is told apart.
  auto none = testing::RunProgram(
      kProgram, {"backup", "--data-dir", tmp.file("bos"), "--out", tmp.file("k.db")}, kTestEnv, other);
  EXPECT_EQ(none.Code, 1);
  EXPECT_EQ(none.Err, "Veritabanı bulunamadı: " + tmp.file("bos") + "/rir-odazazedov.db\n");
}

// The hub run on a file of the data folder the user may not work on stops at once, naming the file with its
// hint, in its error output and its log; setup-info refuses it the same way and status says it.
void expectRefusedAtOnce(testing::HubProcess& hub, const std::string& dir, const std::string& file,
                         const std::string& hint, const testing::ProcessOptions& as) {
  const std::string refusal = "Veritabanı açılamadı: open " + file + ": permission denied (" + hint + ")\n";
  EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 1);
  EXPECT_THAT(hub.Stderr(), EndsWith("\n" + refusal));
  EXPECT_THAT(testing::ReadAll(dir + "/logs/rir-odazazedov.log"),
              HasSubstr("ERROR ana bilgisayar durdu: " + refusal));

  auto info = testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv, as);
  EXPECT_EQ(info.Code, 1);
  EXPECT_EQ(info.Err, refusal);
  auto status = testing::RunProgram(kProgram, {"status", "--data-dir", dir}, kTestEnv, as);
  EXPECT_EQ(status.Code, 0);
  EXPECT_THAT(status.Out, HasSubstr("\nAna bilgisayar programı: çalışmıyor\nVeritabanı: open " + file +
                                    ": permission denied (" + hint + ")\nPort: 7480\n"));
}

// The data folder is the user's own, but its database is not theirs to write (a file copied back from a CD
// keeps its read-only attribute) or to read. The hub does not start as if it could, nor wait for a second
// copy that is not there: every command that opens the database says at once which it is, and status says
// the same. A backup needs only to read.
TEST(Program, ADatabaseTheUserMayNotWriteOrReadIsRefusedAtOnce) {
  testing::TempDir tmp;
  auto user = plainUser(tmp);
  if (!user) GTEST_SKIP() << "no user nobody to run the program as, and root passes every file mode";
  struct Case {
    mode_t mode;
    std::string hint;
    bool backs;  // a backup can be taken
  };
  const Case cases[] = {
      {0400,
       "veritabanı dosyasına yazılamıyor: dosyanın salt okunur özniteliğini kaldırın ya da ana bilgisayarı "
       "çalıştıran kullanıcıya bu dosyaya yazma izni verin",
       true},
      {0200,
       "veritabanı dosyası okunamıyor: ana bilgisayarı çalıştıran kullanıcıya bu dosyayı okuma ve yazma izni "
       "verin",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}", c.mode));
    const std::string dir = tmp.file(fmt::format("veri-{:o}", c.mode)), db = dir + "/rir-odazazedov.db";
    ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv).Code, 0);
    user->own(dir);
    ASSERT_EQ(::chmod(db.c_str(), c.mode), 0);

    testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv, user->options);
    if (hub.AwaitListening()) {
      ADD_FAILURE() << "serves on a database it cannot work on";
      hub.Signal(SIGTERM);
    }
    expectRefusedAtOnce(hub, dir, db, c.hint, user->options);
    auto backup = testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", dir + "/kopya.db"},
                                      kTestEnv, user->options);
    if (c.backs) {
      EXPECT_EQ(backup.Code, 0) << backup.Err;
    } else {
      EXPECT_EQ(backup.Code, 1);
      EXPECT_EQ(backup.Err, "Yedek alınamadı: open " + db +
                                ": permission denied\nVeri klasörü bu kullanıcıya açık, ama içindeki bu dosya "
                                "ya da klasör değil: ana bilgisayarı çalıştıran kullanıcıya ona okuma ve yazma "
                                "izni verin.\n");
    }
  }
}

// A claimed hub run as root and killed leaves its -wal and -shm behind, root's (sudo scripts/run.sh, then
// the service account after a crash). The folder and the database are given to the user, but one of the two
// stays root's: SQLite would open it read-only, and the hub would serve and fail every command. It is
// refused at once as the database file is, naming it, and status says the same.
TEST(Program, ACompanionOfTheDatabaseTheUserMayNotWriteIsRefusedAtOnce) {
  testing::TempDir tmp;
  auto user = plainUser(tmp);
  if (!user) GTEST_SKIP() << "no user nobody to run the program as, and root passes every file mode";
  const std::string hint =
      "veritabanının yanındaki bu dosyaya yazılamıyor: dosya başka bir kullanıcının, örneğin ana bilgisayarı "
      "bir kez yönetici olarak çalıştıranın olabilir; dosyayı silmeyin, sahibini ana bilgisayarı çalıştıran "
      "kullanıcı yapın ya da bu kullanıcıya dosyaya okuma ve yazma izni verin";
  for (const std::string companion : {"-wal", "-shm"}) {
    SCOPED_TRACE(companion);
    const std::string dir = tmp.file("veri" + companion), db = dir + "/rir-odazazedov.db";
    const std::string file = db + companion;
    std::filesystem::create_directories(dir);
    const std::string token = auth::NewToken().value();
    testing::SeedReadyHub(db, token);
    {
      testing::HubProcess killed(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
      ASSERT_TRUE(killed.AwaitListening()) << killed.Stderr();
      killed.Signal(SIGKILL);
      ASSERT_TRUE(killed.Wait(testing::kProgramEventLimit));
    }
    ASSERT_TRUE(std::filesystem::exists(file)) << "the killed hub leaves it";
    user->own(dir);
    // Root's and readable by everyone, as root's hub left it; a test run as a plain user closes its own.
    if (user->other()) {
      ASSERT_EQ(::lchown(file.c_str(), ::geteuid(), ::getegid()), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), user->other() ? 0644 : 0444), 0);

    testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv, user->options);
    if (auto port = hub.AwaitListening()) {
      const std::string command =
          R"({"commandId":"0190f1a2-1111-7000-8000-000000000001","type":"CHECK_OPENED","payload":{"checkId":)"
          R"("0190f1a2-2222-7000-8000-000000000001","orderType":"TAKEAWAY","tableId":null,"guestCount":2,)"
          R"("label":null,"waiterUserId":null}})";
      auto answer = testing::HttpClient(*port).Send(
          "POST", "/hub/v1/commands",
          {{"Authorization", "Bearer " + token}, {"X-Velisto-Device", std::string(testing::kDevice)}},
          command);
      ADD_FAILURE() << "serves on a database it cannot write; a command answered " << answer.Status << " "
                    << answer.Body;
      hub.Signal(SIGTERM);
    }
    expectRefusedAtOnce(hub, dir, file, hint, user->options);
  }
}

// In a data folder that is the user's own, something closed to them is theirs to open, not a matter for an
// administrator; a backup they may not read is there all the same, not missing.
TEST(Program, WhatIsClosedToTheUserInTheirOwnFolderIsToldAsSuch) {
  testing::TempDir tmp;
  auto user = plainUser(tmp);
  if (!user) GTEST_SKIP() << "no user nobody to run the program as, and root passes every file mode";
  const std::string dir = tmp.file("veri"), copy = tmp.file("yedek.db");
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv).Code, 0);
  ASSERT_EQ(testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", copy}, kTestEnv).Code, 0);
  user->own(dir);
  // A logs folder the user may not write to, without its log file.
  std::filesystem::remove(dir + "/logs/rir-odazazedov.log");
  ASSERT_EQ(::chmod((dir + "/logs").c_str(), 0555), 0);
  // Backups the user may not read: one closed itself, one in a folder closed to them.
  const std::string closedFile = tmp.file("kapali.db"), closedFolder = tmp.file("kapali");
  std::filesystem::copy_file(copy, closedFile);
  user->own(closedFile);
  ASSERT_EQ(::chmod(closedFile.c_str(), 0), 0);
  std::filesystem::create_directories(closedFolder);
  std::filesystem::copy_file(copy, closedFolder + "/yedek.db");
  const auto closed = user->close(closedFolder);

  const std::string closedInside =
      "Veri klasörü bu kullanıcıya açık, ama içindeki bu dosya ya da klasör değil: ana bilgisayarı çalıştıran "
      "kullanıcıya ona okuma ve yazma izni verin.\n";
  const std::string logRefusal =
      "Günlük dosyası açılamadı: open " + dir + "/logs/rir-odazazedov.log: permission denied\n" + closedInside;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "--data-dir", dir, "--port", "0"}, logRefusal},
      {{"setup-info", "--data-dir", dir}, logRefusal},
      {{"restore", "--data-dir", dir, "--from", closedFile},
       "Yedek dosyası okunamadı: open " + closedFile + ": permission denied\n"},
      {{"restore", "--data-dir", dir, "--from", closedFolder + "/yedek.db"},
       "Yedek dosyası okunamadı: stat " + closedFolder + "/yedek.db: permission denied\n"},
      {{"restore", "--data-dir", dir, "--from", tmp.file("yok.db")},
       "Yedek dosyası bulunamadı: stat " + tmp.file("yok.db") + ": no such file or directory\n"},
      // The file named, not the temporary one beside it, and what failed said once.
      {{"backup", "--data-dir", dir, "--out", closedFolder + "/kopya.db"},
       "Yedek alınamadı: open " + closedFolder + "/kopya.db: permission denied\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::RunProgram(kProgram, c.args, kTestEnv, user->options);
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.Code, 1) << line;
    EXPECT_EQ(r.Err, c.err) << line;
  }
}

// A port the user may not bind (one below 1024 for a user without the administrator's rights) is told with
// what to do, as a port in use is.
TEST(Program, APortTheUserMayNotBindIsToldWithWhatToDo) {
  testing::TempDir tmp;
  auto user = plainUser(tmp);
  if (!user) GTEST_SKIP() << "no user nobody to run the program as, and root may bind every port";
  if (std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start"); f) {
    int first = 1024;
    if (f >> first && first <= 80) GTEST_SKIP() << "every user may bind port 80 here";
  }
  const std::string dir = tmp.file("veri");
  std::filesystem::create_directories(dir);
  user->own(dir);
  auto r = testing::RunProgram(kProgram, {"run", "--data-dir", dir, "--port", "80"}, kTestEnv, user->options);
  EXPECT_EQ(r.Code, 1);
  EXPECT_THAT(r.Err,
              EndsWith("\nPort 80 dinlenemedi: permission denied\nBu portu dinleme izni yok: 1024'ten "
                       "küçük portları çoğu sistemde yalnız yönetici dinleyebilir. --port seçeneğiyle "
                       "ya da ayar dosyasındaki \"port\" ile başka bir port seçin (varsayılan 7480).\n"));
}

// A folder mounted onto itself read-only, as a disk mounted read-only is; unmounted at the end. Needs root
// (or the right to mount) and a system that allows it.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(std::string dir) : dir_(std::move(dir)) {
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      error_ = std::strerror(errno);
  }
  ~ReadOnlyMount() {
    if (mounted_) {
      EXPECT_EQ(::umount2(dir_.c_str(), MNT_DETACH), 0) << dir_ << ": " << std::strerror(errno);
    }
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  // Empty when the folder is read-only now; else why not.
  const std::string& error() const { return error_; }

 private:
  std::string dir_, error_;
  bool mounted_ = false;
};

// A data folder on a disk mounted read-only: every command says in Turkish, after the system's words, that
// the disk or folder is read-only and what to do, and status blames no file's attribute. A database left with
// its -wal but not its -shm (a copy of a killed hub's folder), or alone as a hub stopped cleanly leaves it,
// cannot be read there by SQLite even for a backup, which says why.
TEST(Program, ADataFolderOnAReadOnlyDiskIsToldAsSuch) {
  testing::TempDir tmp;
  const std::string disk = tmp.file("disk"), dir = disk + "/veri", db = dir + "/rir-odazazedov.db";
  const std::string writable = tmp.file("yazilir"), copy = tmp.file("yedek.db");
  std::filesystem::create_directories(dir);
  testing::SeedReadyHub(db, auth::NewToken().value());
  {
    testing::HubProcess killed(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
    ASSERT_TRUE(killed.AwaitListening()) << killed.Stderr();
    killed.Signal(SIGKILL);
    ASSERT_TRUE(killed.Wait(testing::kProgramEventLimit));
  }
  ASSERT_TRUE(std::filesystem::exists(db + "-wal")) << "the killed hub leaves it";
  // And the folder of a hub stopped cleanly, as a folder copied onto a disk is: the database file alone.
  const std::string clean = disk + "/temiz";
  std::filesystem::create_directories(clean);
  testing::SeedReadyHub(clean + "/rir-odazazedov.db", auth::NewToken().value());
  ASSERT_FALSE(std::filesystem::exists(clean + "/rir-odazazedov.db-wal"));
  ASSERT_FALSE(std::filesystem::exists(clean + "/rir-odazazedov.db-shm"));
  ASSERT_EQ(testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", copy}, kTestEnv).Code, 0);
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", writable}, kTestEnv).Code, 0);
  std::filesystem::remove(db + "-shm");
  ReadOnlyMount readOnly(disk);
  if (!readOnly.error().empty()) GTEST_SKIP() << "no read-only mount here: " << readOnly.error();

  const std::string folderHint =
      "Disk ya da klasör salt okunur: içine yazılamaz. Diski yazılabilir olarak bağlayın (USB bellek ya da "
      "SD kartsa yazma korumasını kaldırın) ya da --data-dir ile yazılabilir bir diskte bir veri klasörü "
      "verin.\n";
  const std::string lock =
      "Kilit dosyası açılamadı: open " + dir + "/rir-odazazedov.lock: read-only file system";
  std::ofstream(tmp.file("bilet")) << "kayit-bileti\n";
  const ProgramRun cases[] = {
      {{"run", "--data-dir", dir, "--port", "0"}, 1, "", lock + "\n" + folderHint},
      {{"setup-info", "--data-dir", dir}, 1, "", lock + "\n" + folderHint},
      {{"restore", "--data-dir", dir, "--from", copy}, 1, "", lock + "\n" + folderHint},
      {{"claim", "--hosted", "--data-dir", dir, "--ticket-file", tmp.file("bilet"), "--name", "Salon"},
       1,
       "",
       lock + "\n" + folderHint},
      {{"run", "--data-dir", disk + "/yeni", "--port", "0"},
       1,
       "",
       "Veri klasörü oluşturulamadı: mkdir " + disk + "/yeni: read-only file system\n" + folderHint},
      // The backup of a writable data folder onto the read-only disk.
      {{"backup", "--data-dir", writable, "--out", disk + "/kopya.db"},
       1,
       "",
       "Yedek alınamadı: open " + disk +
           "/kopya.db: read-only file system\nDisk ya da klasör salt okunur: içine yazılamaz. Diski "
           "yazılabilir "
           "olarak bağlayın (USB bellek ya da SD kartsa yazma korumasını kaldırın) ya da yazılabilir bir "
           "diskte bir yol verin.\n"},
      {{"backup", "--data-dir", dir, "--out", tmp.file("kopya.db")},
       1,
       "",
       "Yedek alınamadı: unable to open database file (14)\nVeritabanının diski salt okunur ve yanındaki "
       "-wal dosyasının -shm dosyası yok: SQLite -wal dosyasını ancak yanına -shm dosyasını yazabildiği bir "
       "diskte okur. Diski yazılabilir olarak bağlayın ya da veri klasörünü bütün dosyalarıyla yazılabilir "
       "bir diske kopyalayıp yedeği oradan alın (--data-dir).\n"},
      {{"backup", "--data-dir", clean, "--out", tmp.file("temiz.db")},
       1,
       "",
       "Yedek alınamadı: unable to open database file (14)\nVeritabanının diski salt okunur: SQLite "
       "veritabanını ancak yanına -shm dosyasını yazabildiği bir diskte okur. Diski yazılabilir olarak "
       "bağlayın ya da veri klasörünü bütün dosyalarıyla yazılabilir bir diske kopyalayıp yedeği oradan alın "
       "(--data-dir).\n"},
  };
  expectRuns(cases);
  auto status = testing::RunProgram(kProgram, {"status", "--data-dir", dir}, kTestEnv);
  EXPECT_EQ(status.Code, 0);
  EXPECT_THAT(status.Out,
              HasSubstr("\nAna bilgisayar programı: bilinmiyor (" + lock + ")\n" + folderHint +
                        "Veritabanı: open " + db +
                        ": read-only file system (veritabanının bulunduğu disk ya da klasör salt "
                        "okunur: diski yazılabilir olarak bağlayın ya da veri klasörünü yazılabilir "
                        "bir diske taşıyın)\nPort: 7480\n"));
  EXPECT_THAT(status.Out, Not(HasSubstr("öznitelik")));
}

// A database written by a newer version of the program (its schema ahead of this one's) is told as such in
// Turkish with what to do, by the hub's start and by a backup of it, which names it as the database it is.
TEST(Program, ADatabaseOfANewerSchemaIsToldAsSuch) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri"), db = dir + "/rir-odazazedov.db";
  std::filesystem::create_directories(dir);
  testing::SeedReadyHub(db, auth::NewToken().value());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "PRAGMA user_version = 4", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);

  const std::string newer =
      "bu programdan daha yeni bir Velisto Rir Odazazedov sürümüyle yazılmış (şema 4 > 3)";
  auto run = testing::RunProgram(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  EXPECT_EQ(run.Code, 1);
  EXPECT_THAT(run.Err, EndsWith("\nVeritabanı açılamadı: veritabanı " + newer +
                                ": o sürümü ya da daha yenisini kurun, ya da bu sürümle sürdürmek için "
                                "yükseltmeden önce alınan yedeği geri yükleyin (restore --from)\n"));
  auto backup = testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", tmp.file("yedek.db")},
                                    kTestEnv);
  EXPECT_EQ(backup.Code, 1);
  EXPECT_EQ(backup.Err, "Yedek alınamadı: Veritabanı " + newer +
                            "; bu program onun yedeğini doğrulayamaz. Yedeği o sürümle ya da daha yenisiyle "
                            "alın.\n");
  EXPECT_EQ(meta(db, "hubId"), testing::kHub) << "the database is left as it was";
}

// A claim that fails leaves its reason in the hub's log, whether the cloud refused the ticket or a hub
// without a cloud address did; the ticket, a secret, is in no line.
TEST(Program, AFailedClaimIsLoggedWithoutItsTicket) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  const std::string hosted = tmp.file("bulut"), lan = tmp.file("yerel");
  std::ofstream(tmp.file("bilet")) << "gizli-kayit-bileti-1\n";
  auto refused = testing::RunProgram(kProgram,
                                     {"claim", "--hosted", "--data-dir", hosted, "--ticket-file",
                                      tmp.file("bilet"), "--name", "Salon", "--cloud-url", cloud.BaseURL()},
                                     kTestEnv);
  EXPECT_EQ(refused.Code, 1);
  EXPECT_EQ(refused.Err, "Kayıt bileti geçersiz veya kullanılmış.\n");
  const std::string hostedLog = testing::ReadAll(hosted + "/logs/rir-odazazedov.log");
  EXPECT_THAT(hostedLog,
              HasSubstr("WARN bulut kurulumu yapılamadı (REGISTRATION_TICKET_INVALID): Kayıt bileti "
                        "geçersiz veya kullanılmış.\n"));
  EXPECT_THAT(hostedLog, Not(HasSubstr("gizli-kayit-bileti")));

  testing::HubProcess hub(kProgram, {"run", "--data-dir", lan, "--port", "0"}, kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  auto claimed = testing::HttpClient(*port).Send(
      "POST", "/hub/v1/setup/claim", {},
      R"({"registrationTicket":"gizli-kayit-bileti-2","hubName":"Merkez",)"
      R"("deviceId":"0190f1a2-0000-7000-8000-00000000000a","deviceName":"Kasa 1","platform":"windows"})");
  EXPECT_EQ(claimed.Status, 503) << claimed.Body;
  EXPECT_THAT(claimed.Body, HasSubstr("\"code\":\"CLOUD_NOT_CONFIGURED\""));
  hub.Signal(SIGTERM);
  ASSERT_EQ(hub.Wait(testing::kProgramEventLimit), 0);
  const std::string lanLog = testing::ReadAll(lan + "/logs/rir-odazazedov.log");
  EXPECT_THAT(lanLog,
              HasSubstr("WARN auth: setup refused: no cloud address configured (CLOUD_NOT_CONFIGURED)\n"));
  EXPECT_THAT(lanLog, Not(HasSubstr("gizli-kayit-bileti")));
}

// A retried claim that cannot write its attempt because another process holds the database's write lock is
// a storage failure: nothing went to the cloud, so the hub does not blame the internet.
TEST(Program, AClaimRetriedUnderAHeldWriteLockIsAStorageFailure) {
  testing::TempDir tmp;
  testing::FakeCloud cloud;
  const std::string dir = tmp.file("veri");
  testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0", "--cloud-url", cloud.BaseURL()},
                          kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  auto claim = [&] {
    return testing::HttpClient(*port).Send(
        "POST", "/hub/v1/setup/claim", {},
        R"({"registrationTicket":"kayit-1","hubName":"Merkez",)"
        R"("deviceId":"0190f1a2-0000-7000-8000-00000000000a","deviceName":"Kasa 1","platform":"windows"})",
        std::chrono::seconds(60));
  };
  cloud.Script("/pos/hub/register", {.Status = 503});
  auto first = claim();
  ASSERT_EQ(first.Status, 503) << first.Body;
  ASSERT_EQ(cloud.Requests("/pos/hub/register").size(), 1u);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir + "/rir-odazazedov.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto retried = claim();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(retried.Status, 500) << retried.Body;
  EXPECT_EQ(retried.Body,
            R"({"code":"HUB_STORAGE_ERROR","message":"Ana bilgisayar veritabanına yazılamadı."})"
            "\n");
  EXPECT_EQ(cloud.Requests("/pos/hub/register").size(), 1u);
  hub.Signal(SIGTERM);
  ASSERT_EQ(hub.Wait(testing::kProgramEventLimit), 0);
  const std::string log = testing::ReadAll(dir + "/logs/rir-odazazedov.log");
  const std::string unreachable = "setup register failed: cloud unreachable";
  ASSERT_NE(log.find(unreachable), std::string::npos) << log;  // the first attempt's
  EXPECT_EQ(log.find(unreachable, log.find(unreachable) + 1), std::string::npos) << log;
}

// A restore killed after it gave the old database its second name and before the copy took the live name
// leaves that name on the live file; the next start takes it back before the database opens.
TEST(Program, TheStartUndoesARestoreThatDidNotFinish) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri"), moved = dir + "/backups/pre-restore-20240301-120000.db";
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv).Code, 0);
  std::filesystem::create_directories(dir + "/backups");
  std::filesystem::create_hard_link(dir + "/rir-odazazedov.db", moved);
  testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
  ASSERT_TRUE(hub.AwaitListening()) << hub.Stderr();
  hub.Signal(SIGTERM);
  ASSERT_EQ(hub.Wait(testing::kProgramEventLimit), 0);
  EXPECT_FALSE(std::filesystem::exists(moved));
  EXPECT_THAT(testing::ReadAll(dir + "/logs/rir-odazazedov.log"),
              HasSubstr("WARN yarım kalmış geri yükleme geri alındı: " + moved +
                        " silindi, veritabanı olduğu gibi kaldı\n"));
}

// Where the system's words explain a failure, a Turkish sentence in front of them says what failed.
TEST(Program, ASystemsErrorFollowsATurkishSentence) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri"), copy = tmp.file("yedek.db");
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", dir}, kTestEnv).Code, 0);
  ASSERT_EQ(testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", copy}, kTestEnv).Code, 0);
  const std::string folded = tmp.file("klasor-ayar");  // its settings file is a folder
  std::filesystem::create_directories(folded + "/rir-odazazedov.json");
  // A current folder that is gone leaves a relative path nothing to stand on.
  const std::string gone = tmp.file("silinen");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string cwd = "";
  };
  const Case cases[] = {
      {{"backup", "--data-dir", dir, "--out", "kopya.db"},
       "Yedek dosyasının yolu çözülemedi (kopya.db): no such file or directory\n",
       gone},
      {{"restore", "--data-dir", dir, "--from", "kopya.db"},
       "Yedek dosyasının yolu çözülemedi (kopya.db): no such file or directory\n",
       gone},
      {{"run", "--data-dir", "veri", "--port", "0"},
       "Veri klasörü çözülemedi: no such file or directory\n",
       gone},
      {{"run", "--data-dir", folded, "--port", "0"},
       "Ayar dosyası okunamadı (" + folded + "/rir-odazazedov.json): read " + folded +
           "/rir-odazazedov.json: is a directory\n"},
  };
  for (const auto& c : cases) {
    if (!c.cwd.empty()) std::filesystem::create_directories(c.cwd);
    auto r = testing::RunProgram(kProgram, c.args, kTestEnv, {.Cwd = c.cwd, .RemoveCwd = true});
    const std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.Code, 1) << line;
    EXPECT_EQ(r.Err, c.err) << line;
  }

  // The backups folder a restore sets the replaced database aside in is a file.
  std::ofstream(dir + "/backups") << "bir dosya";
  auto restore = testing::RunProgram(kProgram, {"restore", "--data-dir", dir, "--from", copy}, kTestEnv);
  EXPECT_EQ(restore.Code, 1);
  EXPECT_EQ(restore.Err,
            "Mevcut veritabanı taşınamadı: mkdir " + dir +
                "/backups: not a directory\nDosyayı kaldırın ya da --data-dir ile başka bir klasör "
                "verin.\n");
  auto status = testing::RunProgram(kProgram, {"status", "--data-dir", folded}, kTestEnv);
  EXPECT_THAT(status.Out,
              HasSubstr("\nAyar dosyası: Ayar dosyası okunamadı (" + folded + "/rir-odazazedov.json): read " +
                        folded + "/rir-odazazedov.json: is a directory\nPort: bilinmiyor"));
}

}  // namespace
}  // namespace hub::app
