// The built program as a restaurant runs it: spawned in a temporary data folder with test mode on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "app/cli.hpp"
#include "app/version.hpp"
#include "auth/auth.hpp"
#include "hubtest/fake_cloud.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/local_files.hpp"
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

TEST(Program, CommandLineOutputsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"version"}, 0, VersionLine() + "\n", ""},
      {{"help"}, 0, UsageText(), ""},
      {{}, 2, "", UsageText()},
      {{"RUN"}, 2, "", "Bilinmeyen komut: RUN\n\n" + UsageText()},
      {{"run", "--public-url", "https://x"}, 2, "", std::string(kMsgHostedOnly) + "\n"},
      {{"uninstall"}, 1, "", "Bu komut yalnız Windows'ta çalışır (yalnız Windows).\n"},
  };
  for (const auto& c : cases) {
    auto r = testing::RunProgram(kProgram, c.args, kTestEnv);
    std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.Code, c.code) << line;
    EXPECT_EQ(r.Out, c.out) << line;
    EXPECT_EQ(r.Err, c.err) << line;
  }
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

  auto start = std::chrono::steady_clock::now();
  hub.Signal(SIGTERM);
  auto code = hub.Wait(25s);
  ASSERT_TRUE(code) << "the stop's waits are bounded: drain 10 s, then 5 s and 5 s";
  EXPECT_EQ(*code, 0) << hub.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "nothing held the stop up";
  const std::string lines = testing::ReadAll(log);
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
  EXPECT_EQ(again.Wait(25s), 0);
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

  auto start = std::chrono::steady_clock::now();
  hub.Signal(SIGTERM);
  auto end = (*ws)->Next();
  EXPECT_TRUE(end.IsClose(1000, "")) << "the engine's close ends the stream: " << int(end.What) << " "
                                     << end.Code << " " << end.Reason << " " << end.Error << " " << end.Data;
  EXPECT_EQ(hub.Wait(25s), 0) << hub.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
      << "an open event stream is not a request in progress";
}

TEST(Program, ASecondStopSignalEndsAtOnce) {
  testing::TempDir tmp;
  testing::HubProcess hub(kProgram, {"run", "--data-dir", tmp.file("veri"), "--port", "0"}, kTestEnv);
  ASSERT_TRUE(hub.AwaitListening()) << hub.Stderr();
  // Two different signals, so both are pending when the watcher looks: the second arrives during the stop.
  hub.Signal(SIGINT);
  hub.Signal(SIGTERM);
  auto code = hub.Wait(25s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(hub.Stderr(), HasSubstr("\nİkinci durdurma isteği: hemen çıkılıyor.\n"));
  EXPECT_THAT(hub.Stderr(), Not(HasSubstr("ana bilgisayar durdu"))) << "the stop did not finish";
}

}  // namespace
}  // namespace hub::app
