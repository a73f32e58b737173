// The built program's `backup --out` killed while it copies a database big enough to be caught part-way:
// the next backup into that folder removes every file the killed ones left, keeps the temporary of a backup
// still under way there, and touches none of the user's files.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "hubtest/eventually.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"

namespace hub::app::killed_backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kProgram = HUB_PROGRAM;
const std::map<std::string, std::string> kTestEnv{{"VELISTO_PIRSOL_TEST", "1"}};
constexpr int kKilledByKill = 128 + SIGKILL;

// Pages of random bytes, so that the copy (which VACUUM compacts) is as large as the database.
constexpr int kFillerRows = 1536;
constexpr int kFillerRowBytes = 64 * 1024;

void addFiller(const std::string& db) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  const std::string sql = fmt::format(
      "CREATE TABLE filler (b BLOB); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO filler SELECT randomblob({}) FROM n;",
      kFillerRows, kFillerRowBytes);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  EXPECT_EQ(sqlite3_close(h), SQLITE_OK);  // the last connection folds the -wal and removes it
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary file of the backup to out, once it is there, and its size.
std::optional<std::pair<std::string, std::uintmax_t>> temporaryOf(const std::string& out) {
  const fs::path p(out);
  const std::string prefix = p.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
    const std::string n = e.path().filename().string();
    if (!n.starts_with(prefix) || n.ends_with("-journal")) continue;
    const auto size = fs::file_size(e.path(), ec);
    if (!ec) return std::pair{e.path().string(), size};
  }
  return std::nullopt;
}

// The events a backup's copy goes through, at each of which one is killed.
struct KillPoint {
  const char* what;
  std::function<bool(const std::string& out)> reached;
};

TEST(KilledBackup, TheNextBackupRemovesWhatKilledOnesLeftAndKeepsTheUsersFilesAndARunningOne) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri"), db = dir + "/rir-odazazedov.db", usb = tmp.file("usb");
  fs::create_directories(dir);
  fs::create_directories(usb);
  testing::SeedReadyHub(db, auth::NewToken().value());
  addFiller(db);
  ASSERT_FALSE(fs::exists(db + "-wal"));
  const auto dbSize = fs::file_size(db);
  ASSERT_GT(dbSize, 96u << 20);

  // The user's own files, some under names a backup's temporaries take, none of which a copy could be.
  const std::string zeros(8192, '\0');
  const std::map<std::string, std::string> users = {
      {"notlar.txt", "kasadaki notlar"},
      {"notes.tmp-Ab3dE9", "kullanıcının notları"},
      {"notes.tmp-Ab3dE9-journal", "kullanıcının günlüğü"},
      {"disk.img.tmp-Qw12Er", zeros + "bir disk görüntüsü"},  // begins with zeros, with no journal beside it
      {"eski.db.tmp", "SQLite format 3" + std::string(1, '\0') + "eski"},
      {"eski.db.tmp-Ab3dE9x", "SQLite format 3" + std::string(1, '\0') + "eski"},
  };
  for (const auto& [n, bytes] : users) std::ofstream(usb + "/" + n, std::ios::binary) << bytes;

  auto grown = [](std::uintmax_t bytes) {
    return [bytes](const std::string& out) {
      auto t = temporaryOf(out);
      return t && t->second >= bytes;
    };
  };
  const KillPoint points[] = {
      {"the temporary is made", [](const std::string& out) { return temporaryOf(out).has_value(); }},
      {"its journal is made",
       [](const std::string& out) {
         auto t = temporaryOf(out);
         return t && fs::exists(t->first + "-journal");
       }},
      {"a page is written", grown(8192)},
      {"the first flush step is passed", grown(5u << 20)},
      {"a quarter is copied", grown(dbSize / 4)},
  };
  // The user's files: everything the folder may hold after a backup but the test's own whole copies, which
  // go once they are seen (each is as large as the database).
  std::vector<std::string> kept;
  for (const auto& [name, bytes] : users) kept.push_back(name);
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& name : names(usb))
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) out.push_back(name);
    return out;
  };
  int n = 0;
  // Kills one backup once reached says so; what it left.
  auto killed = [&](const KillPoint& p) {
    const std::string out = fmt::format("{}/yarim-{}.db", usb, ++n);
    testing::HubProcess backup(kProgram, {"backup", "--data-dir", dir, "--out", out}, kTestEnv);
    const bool reached = testing::Eventually([&] { return p.reached(out); });
    backup.Signal(SIGKILL);
    EXPECT_EQ(backup.Wait(testing::kProgramEventLimit), kKilledByKill) << p.what << ": " << backup.Stdout();
    EXPECT_TRUE(reached) << p.what;
    return leftovers();
  };
  // Takes a whole backup into the folder; the names it said it removed.
  auto whole = [&](const std::string& name) {
    const std::string out = usb + "/" + name;
    auto r = testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", out}, kTestEnv);
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_THAT(r.Out, HasSubstr("Yedek alındı: " + out + " (durum READY, "));
    EXPECT_TRUE(fs::remove(out)) << out;
    std::vector<std::string> removed;
    std::istringstream lines(r.Out);
    const std::string said = "Yarım kalmış yedek dosyası silindi: ";
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(said)) removed.push_back(line.substr(said.size()));
    std::sort(removed.begin(), removed.end());
    return removed;
  };

  for (const auto& p : points) {
    const std::vector<std::string> left = killed(p);
    ASSERT_FALSE(left.empty()) << p.what;
    EXPECT_EQ(whole(fmt::format("yedek-{}.db", n)), left) << p.what << ": every file it left is removed";
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << p.what;
  }

  // A killed backup's files beside those of one under way, held where its copy begins with zeros beside its
  // journal as the killed one's does: neither the killed one nor the next backup takes the held one's, and
  // the next removes the killed one's.
  const std::string running = usb + "/yedek-surer.db";
  testing::HubProcess under(kProgram, {"backup", "--data-dir", dir, "--out", running}, kTestEnv);
  const bool held = testing::Eventually([&] { return grown(5u << 20)(running); });
  under.Signal(SIGSTOP);
  ASSERT_TRUE(held);
  const auto heldTmp = temporaryOf(running);
  ASSERT_TRUE(heldTmp);
  const std::string heldName = fs::path(heldTmp->first).filename().string();
  std::vector<std::string> left = killed(points[3]);
  std::erase_if(left, [&](const std::string& name) { return name.starts_with(heldName); });
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  const std::vector<std::string> removed = whole("yedek.db");
  under.Signal(SIGCONT);
  EXPECT_EQ(removed, left);
  EXPECT_EQ(under.Wait(testing::kProgramEventLimit), 0) << under.Stderr();
  EXPECT_THAT(under.Stdout(), HasSubstr("Yedek alındı: " + running + " (durum READY, "));
  EXPECT_TRUE(fs::remove(running));

  for (const auto& [name, bytes] : users)
    EXPECT_EQ(testing::ReadAll(usb + "/" + name), bytes) << name << " is the user's and untouched";
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "nothing else is left";
}

// A backup of a stopped hub holds the data folder's lock only while it undoes what a restore cut short left:
// a hub started while it copies runs, rather than being told that one already does, and the copy beside it
// is as whole as beside any running hub.
TEST(KilledBackup, AHubStartedWhileAStoppedOnesBackupCopiesRuns) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("veri"), db = dir + "/rir-odazazedov.db", out = tmp.file("yedek.db");
  fs::create_directories(dir);
  testing::SeedReadyHub(db, auth::NewToken().value());
  addFiller(db);

  testing::HubProcess backup(kProgram, {"backup", "--data-dir", dir, "--out", out}, kTestEnv);
  const bool copying = testing::Eventually([&] {
    auto t = temporaryOf(out);
    return t && t->second >= (5u << 20);
  });
  backup.Signal(SIGSTOP);
  ASSERT_TRUE(copying) << backup.Stderr();

  {
    testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
    const auto port = hub.AwaitListening();
    backup.Signal(SIGCONT);
    ASSERT_TRUE(port) << hub.Stderr();
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0) << hub.Stderr();
  }
  backup.Signal(SIGCONT);
  EXPECT_EQ(backup.Wait(testing::kProgramEventLimit), 0) << backup.Stderr();
  EXPECT_THAT(backup.Stdout(), HasSubstr("Yedek alındı: " + out + " (durum READY, "));
}

}  // namespace
}  // namespace hub::app::killed_backup
