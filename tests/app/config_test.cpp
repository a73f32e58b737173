// The settings file, the data folder and the web application's folder.

#include "app/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"

namespace hub::app {
namespace {

using ::testing::ElementsAre;

// Checks how the hub turns a settings file, command-line text and environment variables into a
// configuration and two folders. The settings tests write JSON into the fixture's temporary
// folder, then give LoadConfig that folder and compare the parsed fields or the exact error text.
// One of them goes the other way, through WriteConfig, and compares the bytes on disk. The folder
// tests need no settings file: they pass a made-up environment, or the option and the setting,
// straight to the resolving functions.
class Settings : public ::testing::Test {
 protected:
  base::Result<Config> load(const std::string& text, bool test = false) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // LoadConfig opens the file. Binary mode keeps line ends and byte order marks as given; a
    // second call replaces the first text.
    std::ofstream(tmp.file("rir-odazazedov.json"), std::ios::binary) << text;
    return LoadConfig(tmp.path().string(), test);
  }
  // As the errors show it: in the system's separators.
  std::string path() const { return testing::Native(tmp.file("rir-odazazedov.json")); }
  testing::TempDir tmp;
};

TEST_F(Settings, MissingOrBlankFilesGiveTheDefaults) {
  // The round without a file must come first, since load() creates it and nothing removes it. That
  // round ignores the text, so one pass is enough.
  for (bool write : {false, true}) {
    for (const char* text : {"", "  \n", "\xEF\xBB\xBF", "{}"}) {
      auto c = write ? load(text) : LoadConfig(tmp.path().string(), false);
      ASSERT_OK(c);
      EXPECT_EQ(c->Port, 7480);
      EXPECT_EQ(c->LogLevel, "info");
      EXPECT_EQ(c->CloudURL, "");
      EXPECT_EQ(c->WebUIDir, "");
      EXPECT_FALSE(c->PrintAgent);
      EXPECT_EQ(c->PushIntervalMs, 0);
      EXPECT_TRUE(c->Unknown.empty());
      if (!write) break;
    }
  }
}

TEST_F(Settings, AcceptedValues) {
  // Text values are trimmed and the level is lowercased. A null webuiDir is a known key and stays
  // out of Unknown, while the null "Alpha" is listed, ahead of "zeta" although it comes later in
  // the file.
  auto c = load(
      "\xEF\xBB\xBF{\"port\": 65535, \"logLevel\": \"  WARN \", \"cloudUrl\": \" https://x \","
      " \"printAgent\": true, \"zeta\": 1, \"Alpha\": null, \"webuiDir\": null}");
  ASSERT_OK(c);
  EXPECT_EQ(c->Port, 65535);
  EXPECT_EQ(c->LogLevel, "warn");
  EXPECT_EQ(c->CloudURL, "https://x");
  EXPECT_TRUE(c->PrintAgent);
  EXPECT_THAT(c->Unknown, ElementsAre("Alpha", "zeta"));
  // Null and the empty string count as not set here, so they give the default rather than an
  // error.
  EXPECT_EQ(load(R"({"port": null, "logLevel": ""})")->Port, 7480);
  EXPECT_EQ(load(R"({"logLevel": ""})")->LogLevel, "info");
}

TEST_F(Settings, RefusedValuesNameTheKeyAndTheReason) {
  const std::string port = "1 ile 65535 arasında bir tam sayı olmalı.";
  struct Case {
    const char* text;
    const char* key;
    std::string reason;
  };
  // 0 and 65536 sit just outside the range. 7.48e3 equals 7480 but is still refused, so the way
  // the number is written matters, not only its value.
  const Case cases[] = {
      {R"({"port": 0})", "port", port},
      {R"({"port": 65536})", "port", port},
      {R"({"port": "7480"})", "port", port},
      {R"({"port": 7480.5})", "port", port},
      {R"({"port": 7.48e3})", "port", port},
      {R"({"cloudUrl": 5})", "cloudUrl", "metin olmalı."},
      {R"({"logLevel": "trace"})", "logLevel", "debug, info, warn veya error olmalı."},
      {R"({"printAgent": "yes"})", "printAgent", "true ya da false olmalı."},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(load(c.text), testing::FailsWith("Ayar dosyasında \"" + std::string(c.key) + "\" geçersiz (" +
                                                 path() + "): " + c.reason))
        << c.text;
  }
  // Valid JSON that is not an object gets the same message as text that breaks off.
  for (const char* text : {"null", "[1]", "{\"port\":", "1"}) {
    EXPECT_THAT(load(text),
                testing::FailsWith("Ayar dosyası geçersiz JSON (" + path() + "): bir nesne olmalı."))
        << text;
  }
}

TEST_F(Settings, TestOnlyKeysNeedTestMode) {
  // A key counts as used even when its value is null. The error names push before pull, which is
  // neither the file's order nor the alphabet's.
  auto r = load(R"({"pullIntervalMs": 5, "pushIntervalMs": null})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTestOnlySettings(r.error()));
  EXPECT_EQ(r.error().text(), "Bu ayarlar yalnız test modunda kullanılabilir. (" + path() +
                                  ": pushIntervalMs, pullIntervalMs)");

  // 3600000 is the highest interval accepted, exactly one hour; the 0 below is one under the
  // lowest.
  auto t = load(R"({"pushIntervalMs": null, "heartbeatIntervalMs": 3600000})", true);
  ASSERT_OK(t);
  EXPECT_EQ(t->SyncOptions().PushInterval, std::chrono::seconds(5)) << "null keeps the default";
  EXPECT_EQ(t->SyncOptions().HeartbeatInterval, std::chrono::hours(1));
  EXPECT_THAT(load(R"({"heartbeatIntervalMs": 0})", true),
              testing::FailsWith("Ayar dosyasında \"heartbeatIntervalMs\" geçersiz (" + path() +
                                 "): 1 ile 3600000 arasında milisaniye olmalı."));
}

TEST_F(Settings, WriteMergesKeepingKeysAndSortsThem) {
  std::ofstream(path()) << R"({"logLevel": "debug", "foo": [1, {"b": 2}]})";
  // A json::Value carries a number as text, and its type decides the quoting: "8000" as a Number
  // is written as a bare 8000.
  json::Value url, port;
  url.type = json::Value::Type::String;
  url.text = "https://bulut";
  port.type = json::Value::Type::Number;
  port.text = "8000";
  ASSERT_OK(WriteConfig(tmp.path().string(), {{"cloudUrl", url}, {"port", port}}));
  std::ifstream in(path());
  std::stringstream ss;
  ss << in.rdbuf();
  // foo and logLevel survive from the old file, cloudUrl and port come from the call, and webuiDir
  // is written empty although neither named it.
  EXPECT_EQ(
      ss.str(),
      "{\n  \"cloudUrl\": \"https://bulut\",\n  \"foo\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n"
      "  \"logLevel\": \"debug\",\n  \"port\": 8000,\n  \"webuiDir\": \"\"\n}\n");
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
  std::ofstream(path()) << "null";
  // Even an empty set of changes must fail here, because there is no object to merge into.
  EXPECT_FALSE(WriteConfig(tmp.path().string(), {})) << "an unreadable file is left alone";
}

// Absolute paths of the tests below start here: at the root on POSIX, on a drive on Windows. The hub gives
// them back cleaned, in the system's separators (testing::Native).
const std::string kRoot = platform::kWindows ? "C:" : "";

TEST(DataDir, DefaultAndForbiddenFolders) {
  // The lookup keeps its own copy of the map and answers an empty string for a missing name, so
  // unset and empty look the same to the code under test.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) {
      auto it = m.find(std::string(k));
      return it == m.end() ? std::string() : it->second;
    };
  };
  using testing::Native;
  const std::string home = platform::kWindows ? "USERPROFILE" : "HOME";
  const std::string defaultDir =
      platform::kWindows ? "C:\\ProgramData\\Velisto\\Rir Odazazedov" : "/var/lib/Velisto/Rir Odazazedov";
  auto none = env({{home, kRoot + "/home/kasa"}});
  EXPECT_EQ(DefaultDataDir(none), defaultDir);
  // ProgramData is honoured on both systems, as this check has no platform condition.
  EXPECT_EQ(DefaultDataDir(env({{"ProgramData", Native(kRoot + "/srv/pd")}})),
            Native(kRoot + "/srv/pd/Velisto/Rir Odazazedov"));
  EXPECT_EQ(*ResolveDataDir("  ", none), defaultDir);
  // "y/.." cancels out, and the doubled and trailing slashes go: /x//y/../z/ becomes /x/z.
  EXPECT_EQ(*ResolveDataDir(kRoot + "/x//y/../z/", none), Native(kRoot + "/x/z"));
  auto rel = ResolveDataDir("veri", none);
  ASSERT_OK(rel);
  EXPECT_EQ(*rel, (std::filesystem::current_path() / "veri").string());

  // The match ignores case and covers subfolders, while the message keeps the case that was typed.
  auto forbidden = ResolveDataDir(kRoot + "/home/kasa/library/APPLICATION SUPPORT/velisto/alt", none);
  EXPECT_THAT(forbidden,
              testing::FailsWith("Bu klasör ana bilgisayar verisi için kullanılamaz: " +
                                 Native(kRoot + "/home/kasa/library/APPLICATION SUPPORT/velisto/alt")));
  EXPECT_FALSE(ResolveDataDir(kRoot + "/home/kasa/Library/Application Support/Velisto", none));
  // Whole folder names are compared: Velisto2 begins with Velisto but is a different folder.
  EXPECT_OK(ResolveDataDir(kRoot + "/home/kasa/Library/Application Support/Velisto2", none));
  // Without a home folder nothing is forbidden.
  EXPECT_OK(ResolveDataDir(kRoot + "/home/kasa/Library/Application Support/Velisto", env({})));
}

TEST(WebUIDir, OptionThenSettingThenTheProgramsFolder) {
  using testing::Native;
  const std::string exe = ExeDir();
  // With an empty program folder the expected paths below would start at the root and prove
  // nothing.
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(ResolveWebUIDir(kRoot + "/opt/ui", true, "/x"), Native(kRoot + "/opt/ui"));
  // A blank option falls through to the setting even when the second argument is true.
  EXPECT_EQ(ResolveWebUIDir("  ", true, "/x"), "/x");
  // A relative setting starts from the program's folder, unlike a relative data folder, which
  // starts from the current one.
  EXPECT_EQ(ResolveWebUIDir("", false, "ui"), Native(exe + "/ui"));
  EXPECT_EQ(ResolveWebUIDir("", false, ""), Native(exe + "/webui"));
}

}  // namespace
}  // namespace hub::app
