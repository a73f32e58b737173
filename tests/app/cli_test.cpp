// The command line in-process: dispatch, options, exit codes, JSON errors and a foreground run stopped by its
// token.

#include "app/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/version.hpp"
#include "domain/errors.hpp"
#include "hubtest/local_files.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "service/lock.hpp"

namespace hub::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An output several threads write to, waited on for a text.
class Sink {
 public:
  // The returned function holds a pointer to this Sink, so the Sink must outlive the CLI that
  // writes through it.
  Out out() {
    return [this](std::string_view s) {
      std::lock_guard l(mu_);
      text_ += s;
      cv_.notify_all();
    };
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }
  bool await(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    // The predicate searches all text gathered so far, so a needle written before the call is
    // found at once. It is checked again after each write, and the result is false if the limit
    // passes without a match.
    return cv_.wait_for(l, limit, [&] { return text_.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

struct Outcome {
  int code;
  std::string out, err;
};

// Runs one command to its end on the calling thread with fresh sinks, so each Outcome holds only
// that command's output. It suits commands that return by themselves, as no stop token is passed.
Outcome run(std::vector<std::string> args) {
  Sink out, err;
  CLI cli{.Stdout = out.out(), .Stderr = err.out()};
  int code = cli.Run(args);
  return {code, out.text(), err.text()};
}

TEST(CLI, DispatchAndUsageErrors) {
  const std::string usage = UsageText();
  ASSERT_THAT(usage, StartsWith("Kullanım: velisto-rir-odazazedov <komut> [seçenekler]\n\nKomutlar:\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Each row gives the arguments, the exit code and the exact text of both outputs. Usage that was
  // asked for goes to standard output with code 0, while usage shown for a mistake goes to the
  // error output with code 2. The rows also fix that command names are case-sensitive ("RUN" is
  // unknown) and that "version" ignores what follows it.
  std::vector<Case> cases = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version", "--bogus"}, 0, VersionLine() + "\n", ""},
      {{"-version"}, 0, VersionLine() + "\n", ""},
      {{"RUN"}, 2, "", "Bilinmeyen komut: RUN\n\n" + usage},
      {{"run", "--listen", "127.0.0.1"}, 2, "", std::string(kMsgHostedOnly) + "\n"},
      {{"run", "fazla", "söz"}, 2, "", "Beklenmeyen bağımsız değişken: fazla söz\n"},
      {{"run", "--port"}, 2, "", "--port seçeneğinin değeri eksik\n" + usage},
      {{"run", "--port=abc"}, 2, "", "--port için geçersiz değer \"abc\": bir tam sayı olmalı\n" + usage},
      {{"run", "-nope"}, 2, "", "Bilinmeyen seçenek: -nope\n" + usage},
      {{"run", "-h"}, 2, "", usage},
      {{"start", "--data-dir", "x"}, 2, "", "Bilinmeyen seçenek: --data-dir\n" + usage},
  };
  // On Windows these reach the machine's own service manager, which a test leaves alone (the manager's
  // steps are tested on its ports).
  if constexpr (!platform::kWindows) {
    cases.push_back({{"start"}, 1, "", "Bu komut yalnız Windows'ta çalışır (yalnız Windows).\n"});
    cases.push_back({{"stop"}, 1, "", "Bu komut yalnız Windows'ta çalışır (yalnız Windows).\n"});
  }
  for (const auto& c : cases) {
    auto o = run(c.args);
    // The joined arguments label a failure, since all rows share the same three checks.
    std::string line = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.code, c.code) << line;
    EXPECT_EQ(o.out, c.out) << line;
    EXPECT_EQ(o.err, c.err) << line;
  }
  EXPECT_EQ(VersionLine(), fmt::format("rir-odazazedov 0.2.0 ({} windows/386)", BuildID()));
}

TEST(CLI, OptionForms) {
  OptionSet s;
  s.Text("data-dir");
  s.Int("port", 7480);
  s.Bool("hosted");
  s.Bool("json");
  // Mixes one and two dashes, and values given after "=" or as the next argument. "kalan" is no
  // option, so reading ends there: the port stays 0 from the earlier "--port" and the later
  // "--port=9" is left in the rest.
  ASSERT_TRUE(s.Parse({"-data-dir=/a", "--port", "0", "--hosted", "-json=false", "kalan", "--port=9"}));
  EXPECT_EQ(s.text("data-dir"), "/a");
  EXPECT_EQ(s.integer("port"), 0);
  EXPECT_TRUE(s.isSet("port"));
  EXPECT_TRUE(s.boolean("hosted"));
  EXPECT_FALSE(s.boolean("json"));
  // An option given as false still counts as set, which keeps it apart from one that was left out.
  EXPECT_TRUE(s.isSet("json"));
  EXPECT_EQ(s.rest(), (std::vector<std::string>{"kalan", "--port=9"})) << "reading stops at a non-option";

  OptionSet t;
  t.Int("port", 7480);
  // A bare "--" ends the options and is itself dropped, so "--port=1" becomes a plain argument and
  // the port keeps its default of 7480.
  ASSERT_TRUE(t.Parse({"--", "--port=1"}));
  EXPECT_FALSE(t.isSet("port"));
  EXPECT_EQ(t.integer("port"), 7480);
  EXPECT_EQ(t.rest(), (std::vector<std::string>{"--port=1"}));
}

TEST(CLI, JSONErrors) {
  Sink o1, e1;
  CLI cli{.Stdout = o1.out(), .Stderr = e1.out()};
  // The error goes out twice, as plain text on the error output and as JSON on standard output,
  // and the wrapping prefix "kilit: " appears in both.
  EXPECT_EQ(cli.failJSON(true, base::Err(service::ErrAlreadyRunning).wrap("kilit")), 1);
  EXPECT_EQ(e1.text(), "kilit: Ana bilgisayar zaten çalışıyor.\n");
  EXPECT_EQ(o1.text(),
            "{\"code\":\"HUB_ALREADY_RUNNING\",\"message\":\"kilit: Ana bilgisayar zaten çalışıyor.\"}\n");

  Sink o2, e2;
  // New sinks replace the first pair, so the exact comparison below sees only the second error.
  cli.Stdout = o2.out();
  cli.Stderr = e2.out();
  domain::Error conflict{.Status = 409, .Code = "HUB_ALREADY_CLAIMED", .Message = "<kurulu> & hazır"};
  EXPECT_EQ(cli.failJSON(true, base::Err(conflict)), 1);
  EXPECT_EQ(o2.text(),
            "{\"code\":\"HUB_ALREADY_CLAIMED\",\"message\":\"\\u003ckurulu\\u003e \\u0026 "
            "hazır\",\"status\":409}\n");
  // An error built from bare text carries no code of its own and gets the general one.
  EXPECT_EQ(toCLIError(base::Err("düz")).Code, "HUB_CLI_ERROR");
}

// A foreground run on its own thread, stopped through the CLI's token.
TEST(CLI, RunServesOnTheSettingsPortUntilStopped) {
  testing::TempDir tmp;
  const int port = testing::ClosedLoopbackPort();
  // The temporary stream closes at the end of this statement, so the settings are fully written
  // before the run reads them. The two unknown keys are there to draw the warning checked below,
  // which names Beta before extra.
  std::ofstream(tmp.file("rir-odazazedov.json"))
      << fmt::format(R"({{"port": {}, "extra": 1, "Beta": 2}})", port);
  std::stop_source stop;
  Sink out, err;
  // The Getenv that always answers with an empty string keeps the machine's own environment from
  // changing the run.
  CLI cli{.Stdout = out.out(),
          .Stderr = err.out(),
          .Getenv = [](std::string_view) { return std::string(); },
          .Context = stop.get_token()};
  int code = -1;
  // The thread writes code and the test reads it only after join, so the plain int needs no lock.
  std::thread t([&] { code = cli.Run({"run", "--data-dir", tmp.path().string()}); });
  ASSERT_TRUE(out.await("listening on")) << err.text();
  // The two lines go to different outputs, so seeing the first does not mean that the second has
  // been written.
  ASSERT_TRUE(err.await("(web arayüzü")) << err.text();
  EXPECT_EQ(out.text(), fmt::format("listening on 0.0.0.0:{}\n", port)) << "no --port: the settings' port";

  // A second run on the same folder is refused before it touches the log.
  const std::string log = tmp.file("logs/rir-odazazedov.log");
  const std::string before = testing::ReadAll(log);
  // Port 0 differs from the first run's port, so the refusal must come from the shared data folder
  // and not from a port clash.
  auto second = run({"run", "--data-dir", tmp.path().string(), "--port", "0"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Ana bilgisayar zaten çalışıyor.\n");
  EXPECT_EQ(testing::ReadAll(log), before);

  stop.request_stop();
  // Only after the join are the exit code, the error text and the log file final, so the exact
  // comparisons below must follow it.
  t.join();
  EXPECT_EQ(code, 0) << err.text();
  const std::string lines = err.text();
  EXPECT_THAT(lines, HasSubstr("WARN rir-odazazedov.json: bilinmeyen anahtarlar yok sayıldı: Beta, extra\n"));
  EXPECT_THAT(lines, HasSubstr("WARN bulut adresi (cloudUrl) ayarlanmamış: kurulum ve senkron çalışmaz\n"));
  EXPECT_THAT(lines, HasSubstr("INFO kapanıyor: yeni bağlantılar alınmıyor, en çok 10s bekleniyor\n"));
  EXPECT_THAT(lines, HasSubstr("INFO ana bilgisayar durdu\n"));
  EXPECT_EQ(testing::ReadAll(log), lines) << "the console gets a copy of every log line";
}

// The web UI's folder that is not there (a --webui-dir mistyped, a program copied without its webui folder)
// is warned of once at the start, and the listening line does not name it as served; one that is there is
// not warned of.
TEST(CLI, AWebUIFolderThatIsNotThereIsWarnedOfOnce) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("arayuz"));
  std::ofstream(tmp.file("dosya")) << "bir dosya";
  struct Case {
    std::string dir;
    bool warned;
  };
  // The cases are a path that does not exist, a plain file and a real folder; a plain file counts
  // as a missing folder.
  const Case cases[] = {{tmp.file("yok"), true}, {tmp.file("dosya"), true}, {tmp.file("arayuz"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::stop_source stop;
    // With the stop requested beforehand, Run goes through its start, writes its lines and
    // returns, so no thread or waiting is needed.
    stop.request_stop();
    Sink out, err;
    CLI cli{.Stdout = out.out(),
            .Stderr = err.out(),
            .Getenv = [](std::string_view) { return std::string(); },
            .Context = stop.get_token()};
    // Each case gets its own data folder, such as "veri-yok", so no case meets the files of the
    // one before.
    const std::string data = tmp.file("veri-" + std::filesystem::path(c.dir).filename().string());
    ASSERT_EQ(cli.Run({"run", "--data-dir", data, "--port", "0", "--webui-dir", c.dir}), 0) << err.text();
    // The folder as the system writes its paths (with its own separators on Windows).
    const std::string shown = platform::PathToUTF8(platform::PathFromUTF8(c.dir).lexically_normal());
    const std::string warning = "WARN web arayüzü klasörü yok: " + shown +
                                "; terminallerin ekranları açılmaz (/ 503 WEBUI_MISSING yanıtlar), kurulum "
                                "sayfası /kurulum ve /hub/v1 çalışır; klasörü --webui-dir ile ya da ayar "
                                "dosyasındaki \"webuiDir\" ile gösterin\n";
    const std::string lines = err.text();
    if (c.warned) {
      EXPECT_THAT(lines, HasSubstr(warning));
      // The first and last positions are equal only if the text occurs once; the check above has
      // already ruled out that both are "not found".
      EXPECT_EQ(lines.find("WARN web arayüzü"), lines.rfind("WARN web arayüzü")) << "once";
      EXPECT_THAT(lines, HasSubstr("(web arayüzü yok: " + shown + ")\n"));
    } else {
      EXPECT_THAT(lines, Not(HasSubstr("WARN web arayüzü"))) << lines;
      EXPECT_THAT(lines, HasSubstr("(web arayüzü: " + shown + ")\n"));
    }
  }
}

TEST(CLI, RunStartUpFailures) {
  testing::TempDir tmp;
  std::stop_source stop;
  stop.request_stop();
  // Each call is a full run on the same data folder, so files left by one call, such as the
  // settings written below, are seen by the next.
  auto runIn = [&](std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    Sink out, err;
    CLI cli{.Stdout = out.out(),
            .Stderr = err.out(),
            .Getenv =
                [env](std::string_view k) {
                  auto it = env.find(std::string(k));
                  return it == env.end() ? std::string() : it->second;
                },
            .Context = stop.get_token()};
    std::vector<std::string> args{"run", "--data-dir", tmp.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    int code = cli.Run(args);
    return Outcome{code, out.text(), err.text()};
  };
  // 70000 lies above 65535, the highest TCP port. This call comes before the settings file exists,
  // so the port alone causes the error.
  EXPECT_EQ(runIn({"--port", "70000"}).err, "Port geçersiz: 70000\n");
  std::ofstream(tmp.file("rir-odazazedov.json")) << R"({"pushIntervalMs": 10})";
  auto refused = runIn({"--port", "0"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, StartsWith("Bu ayarlar yalnız test modunda kullanılabilir."));
  // This must be checked before the run below, which gets through its start and may create the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("logs"))) << "nothing is opened beyond the lock";
  // The settings are the same as in the refused run; only the environment variable differs, so it
  // alone makes them acceptable.
  auto test = runIn({"--port", "0"}, {{"VELISTO_PIRSOL_TEST", "1"}});
  EXPECT_EQ(test.code, 0) << test.err;
  EXPECT_THAT(test.out, StartsWith("listening on 0.0.0.0:"));
}

}  // namespace
}  // namespace hub::app
