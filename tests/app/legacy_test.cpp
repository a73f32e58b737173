// Taking over the earlier product's data, on folders laid out as that product left them (made here).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/legacy.hpp"
#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "service/legacy.hpp"
#include "service/lock.hpp"

namespace hub::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parent folders are made first because an ofstream creates none. The stream is a temporary, so
// the file is closed and its bytes are readable when the statement ends. A file already there is
// overwritten, and the default text serves tests that look only at names.
void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A missing file reads as an empty string rather than failing, so comparing the result with
// non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names under a folder, relative with "/" between the names, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so an empty one left behind does not show in the result.
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no defined order; sorting lets the tests compare with ElementsAre.
  std::ranges::sort(out);
  return out;
}

// Nothing but the temporary root exists at the start of a test: the paths are only names until put
// or create_directories makes them. tmp must stay declared first, since the paths after it are
// built from it.
class Legacy : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  const fs::path velisto = tmp.path() / "Velisto";
  const fs::path dataDir = velisto / "Rir Odazazedov";
  const fs::path oldDir = velisto / "Pirsol";
};

TEST_F(Legacy, TheEarlierFolderIsMovedIntoAMissingOrEmptyDataFolder) {
  for (bool empty : {false, true}) {
    // Clears what the first pass moved; otherwise the data folder would be neither missing nor
    // empty in the second.
    fs::remove_all(velisto);
    put(oldDir / "pirsol.db", "veri");
    if (empty) fs::create_directories(dataDir);
    auto moved = MoveLegacyDataDir(dataDir.string());
    ASSERT_OK(moved);
    // The result names the folder moved from. Success with an empty string means that there was
    // nothing to move, as the repeated call below shows.
    EXPECT_EQ(*moved, oldDir.string());
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_EQ(slurp(dataDir / "pirsol.db"), "veri") << "empty data folder: " << empty;
  }
  auto again = MoveLegacyDataDir(dataDir.string());
  ASSERT_OK(again);
  EXPECT_EQ(*again, "") << "idempotent";
}

TEST_F(Legacy, NothingIsMovedOverAUsedFolderOrBesideAnotherName) {
  put(oldDir / "pirsol.db");
  put(dataDir / "rir-odazazedov.db", "hub");
  // Optional matches only a result that holds a value, so a used data folder is a success without
  // a move, not an error.
  EXPECT_THAT(MoveLegacyDataDir(dataDir.string()), ::testing::Optional(std::string()));
  EXPECT_TRUE(fs::exists(oldDir / "pirsol.db")) << "the sibling stays untouched";
  EXPECT_EQ(slurp(dataDir / "rir-odazazedov.db"), "hub");

  put(velisto / "pirsol-data" / "pirsol.db");
  // The counterpart is found despite the capitals and the trailing slash. A name without a
  // counterpart, such as Kasa, gives an empty string even with two earlier folders beside it, and
  // asking does not create it.
  EXPECT_EQ(LegacyDataDir((velisto / "RIR-ODAZAZEDOV-DATA/").string()), (velisto / "pirsol-data").string());
  EXPECT_EQ(LegacyDataDir((velisto / "Kasa").string()), "");
  EXPECT_THAT(MoveLegacyDataDir((velisto / "Kasa").string()), ::testing::Optional(std::string()));
  EXPECT_FALSE(fs::exists(velisto / "Kasa"));
}

TEST_F(Legacy, ARunningEarlierProgramRefusesTheMoveAndTheRenames) {
  put(oldDir / "pirsol.db");
  // The lock must live to the end of the test, because both calls below are to meet it held.
  auto held = service::acquireLockFile((oldDir / "pirsol.lock").string(), true);
  ASSERT_OK(held);
  EXPECT_THAT(MoveLegacyDataDir(dataDir.string()),
              testing::FailsWith(std::string(service::ErrLegacyRunning.text())));
  // The refusal comes before anything is created, so a later attempt still finds the data folder
  // missing.
  EXPECT_FALSE(fs::exists(dataDir));

  auto renamed = RenameLegacyFiles(oldDir.string());
  EXPECT_THAT(renamed.Status, testing::FailsWith(std::string(service::ErrLegacyRunning.text())));
  EXPECT_THAT(renamed.Messages, IsEmpty());
  // The lock file comes from acquireLockFile above, not from put; the refused rename leaves both
  // names alone.
  EXPECT_THAT(tree(oldDir), ElementsAre("pirsol.db", "pirsol.lock"));
}

TEST_F(Legacy, EveryEarlierNameGetsTheHubsName) {
  for (auto name :
       {"pirsol.json", "pirsol.db", "pirsol.db-wal", "pirsol.db-shm", "pirsol.db-journal", "pirsol.json.tmp",
        "pirsol.lock", "logs/pirsol.log", "logs/pirsol.log.1", "logs/pirsol.log.2",
        "backups/pirsol-2024-01-01.db", "backups/pirsol-notes.txt", "backups/pirsol-x.db/a"}) {
    // Each file holds its own earlier name, so its bytes tell where it came from after the rename.
    put(dataDir / name, name);
  }
  auto r = RenameLegacyFiles(dataDir.string());
  ASSERT_OK(r.Status);
  // The order matters: the -wal, -shm and -journal files come before the database. SQLite finds
  // them by the database's name, so they have to change together with it.
  EXPECT_THAT(
      r.Messages,
      ElementsAre("pirsol.json → rir-odazazedov.json", "pirsol.db-wal → rir-odazazedov.db-wal",
                  "pirsol.db-shm → rir-odazazedov.db-shm", "pirsol.db-journal → rir-odazazedov.db-journal",
                  "pirsol.db → rir-odazazedov.db", "pirsol.log → rir-odazazedov.log",
                  "pirsol.log.1 → rir-odazazedov.log.1", "pirsol.log.2 → rir-odazazedov.log.2",
                  "pirsol-2024-01-01.db → rir-odazazedov-2024-01-01.db"));
  // Thirteen files go in and eleven remain: nine renamed, two kept. pirsol.json.tmp and
  // pirsol.lock disappear without a message. Under backups, the .txt file and the folder named
  // like a database keep their names.
  EXPECT_THAT(
      tree(dataDir),
      ElementsAre("backups/pirsol-notes.txt", "backups/pirsol-x.db/a", "backups/rir-odazazedov-2024-01-01.db",
                  "logs/rir-odazazedov.log", "logs/rir-odazazedov.log.1", "logs/rir-odazazedov.log.2",
                  "rir-odazazedov.db", "rir-odazazedov.db-journal", "rir-odazazedov.db-shm",
                  "rir-odazazedov.db-wal", "rir-odazazedov.json"));
  EXPECT_EQ(slurp(dataDir / "rir-odazazedov.db-wal"), "pirsol.db-wal") << "each file keeps its bytes";
  auto again = RenameLegacyFiles(dataDir.string());
  EXPECT_OK(again.Status);
  EXPECT_THAT(again.Messages, IsEmpty());
}

TEST_F(Legacy, WithBothDatabasesNeitherIsRenamed) {
  for (auto name : {"pirsol.json", "pirsol.db", "pirsol.db-wal", "rir-odazazedov.db", "logs/pirsol.log",
                    "logs/rir-odazazedov.log"}) {
    put(dataDir / name, name);
  }
  // A taken name blocks only its own file, but the database and its -wal count as one: the -wal
  // stays although its new name is free, since beside the hub's database SQLite would take it for
  // that one's log. The settings file is still renamed.
  auto r = RenameLegacyFiles(dataDir.string());
  ASSERT_OK(r.Status);
  EXPECT_THAT(r.Messages, ElementsAre("pirsol.json → rir-odazazedov.json"));
  EXPECT_THAT(tree(dataDir), ElementsAre("logs/pirsol.log", "logs/rir-odazazedov.log", "pirsol.db",
                                         "pirsol.db-wal", "rir-odazazedov.db", "rir-odazazedov.json"));
  EXPECT_EQ(slurp(dataDir / "rir-odazazedov.db"), "rir-odazazedov.db");
  EXPECT_EQ(slurp(dataDir / "logs/rir-odazazedov.log"), "logs/rir-odazazedov.log") << "a taken name is kept";
}

TEST_F(Legacy, InstallMigrationMovesRenamesAndReports) {
  put(oldDir / "pirsol.json", R"({"port": 7600})");
  put(oldDir / "pirsol.db");
  auto m = MigrateLegacyData(dataDir.string());
  ASSERT_OK(m.Status);
  // The move gets one message and all the renames share a second, joined by commas.
  EXPECT_THAT(m.Messages,
              ElementsAre("Eski veri klasörü taşındı: " + oldDir.string() + " → " + dataDir.string(),
                          "Eski dosya adları yenilendi: pirsol.json → rir-odazazedov.json, pirsol.db → "
                          "rir-odazazedov.db"));
  // Unlike a bare RenameLegacyFiles, the migration leaves the hub's lock file in the folder.
  EXPECT_THAT(tree(dataDir), ElementsAre("rir-odazazedov.db", "rir-odazazedov.json", "rir-odazazedov.lock"));
}

TEST_F(Legacy, InstallMigrationLeavesTheRenamesToARunningHub) {
  put(dataDir / "pirsol.db");
  // Holding the hub's own lock stands for a running hub. Unlike the earlier program's lock, it
  // makes the migration skip the renames and still succeed.
  auto hub = service::AcquireLock(dataDir.string());
  ASSERT_OK(hub);
  auto m = MigrateLegacyData(dataDir.string());
  EXPECT_OK(m.Status);
  EXPECT_THAT(m.Messages, IsEmpty());
  EXPECT_TRUE(fs::exists(dataDir / "pirsol.db"));
}

TEST_F(Legacy, InstallStartsFromTheFirstSettingsFileThatExists) {
  // With no settings file anywhere the defaults apply. Each step below adds a file that outranks
  // those before it: the sibling's gives 7602, then the data folder's earlier name gives 7601.
  EXPECT_THAT(LoadConfigForInstall(dataDir.string()),
              ::testing::Optional(::testing::Field(&Config::Port, 7480)));
  put(oldDir / "pirsol.json", R"({"port": 7602, "cloudUrl": "https://eski/v1"})");
  auto fromSibling = LoadConfigForInstall(dataDir.string());
  ASSERT_OK(fromSibling);
  EXPECT_EQ(fromSibling->Port, 7602);
  EXPECT_EQ(fromSibling->CloudURL, "https://eski/v1");
  put(dataDir / "pirsol.json", R"({"port": 7601})");
  EXPECT_THAT(LoadConfigForInstall(dataDir.string()),
              ::testing::Optional(::testing::Field(&Config::Port, 7601)));
  put(dataDir / "rir-odazazedov.json", "");
  auto empty = LoadConfigForInstall(dataDir.string());
  ASSERT_OK(empty);
  // Existence decides, not content: the port returns to the default 7480 instead of falling
  // through to 7601.
  EXPECT_EQ(empty->Port, 7480) << "an empty file of the hub's name wins";
  EXPECT_EQ(empty->LogLevel, "info");
}

}  // namespace
}  // namespace hub::app
