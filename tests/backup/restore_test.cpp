#include "backup/restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "backup/backuper.hpp"
#include "backup_test_util.hpp"
#include "cut_short.hpp"
#include "locks_refused.hpp"
#include "files/files.hpp"
#include "hubtest/file_steps.hpp"
#include "hubtest/gate.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"

namespace hub::backup {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using hub::testing::FailsWith;
using hub::testing::TempDir;
using testing::MakeHubDB;
using testing::Names;
using testing::ReadAll;
using testing::WriteFile;

namespace fs = std::filesystem;

const std::map<std::string, std::string> kSoundMeta = {
    {"hubId", "hub-1"}, {"restaurantId", "rest-1"}, {"hubEpoch", "3"},
    {"state", "READY"}, {"lastSeq", "6"},           {"pushedThroughSeq", "4"}};

RunningCheck NotRunning() {
  return [] { return base::Result<bool>(false); };
}
NowFunc At(clock::Time t) {
  return [t] { return t; };
}
const clock::Time kNoon = clock::Time(sys_days(2024y / March / 1) + 12h);

// A raw SQLite file with only a user version and an optional script, outside the hub's schema.
void MakeRawDB(const std::string& path, int userVersion, std::string_view script = "") {
  auto c = store::Connection::Open("file:" + store::uriPath(path), {.readOnly = false, .create = true, .pragmas = {}});
  ASSERT_OK(c);
  ASSERT_OK(c->Exec(fmt::format("CREATE TABLE t(x); {} PRAGMA user_version = {};", script, userVersion)));
  ASSERT_OK(c->Close());
}

// ---- VerifyFile ----

TEST(VerifyFile, DescribesASoundHubDatabase) {
  TempDir dir;
  const std::string p = dir.file("a.db");
  MakeHubDB(p, kSoundMeta, 6);
  Verified v = VerifyFile(p);
  ASSERT_OK(v.Status);
  EXPECT_EQ(json::Write(v.Info),
            R"({"path":")" + p +
                R"(","schemaVersion":3,"hubId":"hub-1","restaurantId":"rest-1","hubEpoch":3,"state":"READY",)"
                R"("lastSeq":6,"pushedThrough":4,"opCount":6})");
}

TEST(VerifyFile, RefusesWhatIsNotASoundHubDatabase) {
  TempDir dir;
  const std::string missing = dir.file("missing.db");
  WriteFile(dir.file("empty.db"), "");
  fs::create_directory(dir.path() / "folder.db");
  WriteFile(dir.file("text.db"), std::string(8192, 'x'));
  MakeRawDB(dir.file("nometa.db"), 3);
  MakeRawDB(dir.file("plain.db"), 0);
  MakeRawDB(dir.file("newer.db"), 4);
  MakeHubDB(dir.file("gap.db"), {{"lastSeq", "7"}}, 6);
  MakeHubDB(dir.file("pushed.db"), {{"lastSeq", "7"}, {"pushedThroughSeq", "8"}}, 7);

  struct Case {
    std::string file, want;
    int64_t schema;
  } cases[] = {
      {"missing.db", "Yedek dosyası bulunamadı: stat " + missing + ": no such file or directory", 0},
      {"empty.db", "Yedek dosyası geçersiz: " + dir.file("empty.db") + " boş bir dosya (0 bayt).", 0},
      {"folder.db", "Yedek dosyası geçersiz: " + dir.file("folder.db") + " bir klasör, dosya değil.", 0},
      {"text.db", "Yedek dosyası bir Velisto Rir Odazazedov veritabanı değil: file is not a database (26)",
       0},
      {"nometa.db", "Yedek dosyası bir Velisto Rir Odazazedov veritabanı değil: no such table: meta (1)", 3},
      {"plain.db", "Yedek dosyası bir Velisto Rir Odazazedov veritabanı değil.", 0},
      {"newer.db", "Yedek daha yeni bir Velisto Rir Odazazedov sürümüyle alınmış (şema 4 > 3).", 4},
      {"gap.db", "Yedek dosyası tutarsız (işlem günlüğü 6, kayıtlı 7).", 3},
      {"pushed.db", "Yedek dosyası tutarsız (gönderilen işlem sayısı).", 3},
  };
  for (const auto& c : cases) {
    Verified v = VerifyFile(dir.file(c.file));
    EXPECT_THAT(v.Status, FailsWith(c.want)) << c.file;
    EXPECT_EQ(v.Info.SchemaVersion, c.schema) << c.file << ": what was read before the failing check";
    EXPECT_EQ(v.Info.Path, dir.file(c.file));
  }
}

TEST(VerifyFile, AcceptsAnEmptyLogAndReadsNonNumbersAsZero) {
  TempDir dir;
  MakeHubDB(dir.file("a.db"), {{"lastSeq", "7"}, {"hubEpoch", "x1"}}, 0);
  Verified v = VerifyFile(dir.file("a.db"));
  ASSERT_OK(v.Status);
  EXPECT_EQ(v.Info.LastSeq, 7);
  EXPECT_EQ(v.Info.HubEpoch, 0);
  EXPECT_EQ(v.Info.OpCount, 0);
}

// A database whose table's root page is scrambled past its header: the b-tree no longer matches its index.
void MakeDamagedDB(const std::string& p) {
  int64_t page = 0, pageSize = 0;
  {
    auto c = store::Connection::Open("file:" + p, {.readOnly = false, .create = true, .pragmas = {}});
    ASSERT_OK(c);
    ASSERT_OK(c->Exec("CREATE TABLE t(x TEXT); CREATE INDEX t_x ON t(x); "
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                      "INSERT INTO t SELECT printf('row-%06d', i) FROM n; PRAGMA user_version = 3;"));
    page = *c->QueryInt64("SELECT rootpage FROM sqlite_master WHERE name = 't'");
    pageSize = *c->QueryInt64("PRAGMA page_size");
    ASSERT_OK(c->Close());
  }
  std::string bytes = ReadAll(p);
  for (int64_t i = (page - 1) * pageSize + 200; i < page * pageSize - 8; ++i) bytes[i] = static_cast<char>(0x5a);
  WriteFile(p, bytes);
}

TEST(VerifyFile, RefusesADamagedFile) {
  TempDir dir;
  const std::string p = dir.file("damaged.db");
  MakeDamagedDB(p);

  Verified v = VerifyFile(p);
  ASSERT_FALSE(v) << "a damaged file passed";
  EXPECT_THAT(v.Status.error().text(), StartsWith("Yedek dosyası bozuk: ")) << v.Status.error().text();
}

// ---- BackupTo ----

TEST(BackupTo, WritesAVerifiedCopyOfTheCommittedStateOfARunningHub) {
  TempDir dir;
  auto db = store::DB::Open(dir.file("data/rir-odazazedov.db"));
  ASSERT_OK(db);
  testing::Fill(**db, kSoundMeta, 6);  // committed to the -wal only; the hub is still running

  const std::string out = dir.file("usb/nested/copy.db");
  Verified v = BackupDataDir(dir.file("data"), out);
  ASSERT_OK(v.Status);
  EXPECT_EQ(v.Info.Path, out);
  EXPECT_EQ(v.Info.LastSeq, 6);
  EXPECT_EQ(v.Info.OpCount, 6);
  EXPECT_EQ(v.Info.HubID, "hub-1");
  EXPECT_THAT(Names(dir.path() / "usb/nested"), ElementsAre("copy.db")) << "no temporary file may remain";
  ASSERT_OK((*db)->Close());
}

TEST(BackupTo, RefusesAnExistingOutputAndAMissingDatabase) {
  TempDir dir;
  MakeHubDB(dir.file("hub.db"), kSoundMeta, 6);
  WriteFile(dir.file("taken.db"), "mine");
  EXPECT_THAT(BackupTo(dir.file("hub.db"), dir.file("taken.db")).Status, FailsWith(dir.file("taken.db") + " zaten var."));
  EXPECT_EQ(ReadAll(dir.file("taken.db")), "mine");

  EXPECT_THAT(BackupTo(dir.file("none.db"), dir.file("out.db")).Status,
              FailsWith("Ana bilgisayar veritabanı bulunamadı: stat " + dir.file("none.db") +
                        ": no such file or directory"));
  EXPECT_FALSE(fs::exists(dir.file("out.db")));
}

// The copy is flushed before it takes the output's name, which it never takes from a file that appeared there
// meanwhile, and the folder is flushed after.
TEST(BackupTo, TheCopyIsFlushedThenNamedWithoutReplacingThenItsFolderFlushed) {
  TempDir dir;
  MakeHubDB(dir.file("hub.db"), kSoundMeta, 6);
  hub::testing::FileSteps steps(dir.file("usb"));
  ASSERT_OK(BackupTo(dir.file("hub.db"), dir.file("usb/copy.db")).Status);
  const auto got = steps.Steps();
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  const std::string tmp = got[1].substr(std::string("CreateFile ").size());
  EXPECT_THAT(tmp, StartsWith("copy.db.tmp-"));
  EXPECT_THAT(got, ElementsAre("MakeFolder .", "CreateFile " + tmp, "SyncFile " + tmp,
                               "RenameNoReplace " + tmp + " > copy.db", "SyncFolder ."));
}

// A copy that cannot be written leaves nothing behind: neither the output nor its temporary file. The command
// line puts "Yedek alınamadı" in front of the system's words.
TEST(BackupTo, AFailedCopyLeavesNoFile) {
  TempDir dir;
  MakeDamagedDB(dir.file("damaged.db"));
  Verified v = BackupTo(dir.file("damaged.db"), dir.file("out/copy.db"));
  EXPECT_THAT(v.Status, FailsWith("database disk image is malformed (11)"));
  EXPECT_THAT(Names(dir.path() / "out"), ElementsAre());
}

// A backup to a path killed while it copies leaves its temporary file beside the user's files, as large as
// the database once the copy is written. The next backup into that folder removes exactly what a backup
// writes there under such a name (the copy, SQLite's journal of it), and keeps every file of the user's that
// only looks like one, and every link, whatever it points to.
TEST(BackupTo, TheNextBackupIntoTheFolderRemovesTheTemporariesOfOnesCutShort) {
  TempDir dir;
  MakeHubDB(dir.file("hub.db"), kSoundMeta, 6);
  MakeHubDB(dir.file("outside.db"), kSoundMeta, 6);
  const std::string usb = dir.file("usb");
  fs::create_directories(usb);
  // Killed once the whole copy was flushed there, before it took its name (where a child process can be
  // killed part-way; elsewhere only the files below, made as such a backup leaves them).
  std::vector<std::string> stale;
  if (const std::optional<testing::CutShort> ran = testing::RunKilledAfterStep(
          2, [&] { return static_cast<bool>(BackupTo(dir.file("hub.db"), usb + "/copy.db")); })) {
    ASSERT_FALSE(ran->finished);
    stale = Names(usb);
    ASSERT_EQ(stale.size(), 1u) << ::testing::PrintToString(stale);
    ASSERT_GT(fs::file_size(usb + "/" + stale[0]), 4096u);
  }
  // Killed before SQLite wrote to its copy, and while it wrote the copy, with its journal beside it: before
  // the copy's first page (zeros where its head goes, the journal's head not yet flushed) and in that page.
  // A journal whose copy a removal cut short took first goes too.
  const std::string page(4096, '\0'), magic(8, '\0');
  WriteFile(usb + "/yedek.db.tmp-0aZ9bY", "");
  WriteFile(usb + "/copy.db.tmp-Q1w2E3", "SQLite format 3" + std::string(1, '\0') + "sayfalar");
  WriteFile(usb + "/copy.db.tmp-Q1w2E3-journal", "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7 günlük");
  WriteFile(usb + "/kasa.db.tmp-Zr0Zr0", page + "sayfalar");
  WriteFile(usb + "/kasa.db.tmp-Zr0Zr0-journal", magic + "günlük");
  WriteFile(usb + "/gone.db.tmp-Zr0Zr0-journal", magic + "günlük");
  stale.insert(stale.end(), {"yedek.db.tmp-0aZ9bY", "copy.db.tmp-Q1w2E3", "copy.db.tmp-Q1w2E3-journal",
                             "kasa.db.tmp-Zr0Zr0", "kasa.db.tmp-Zr0Zr0-journal",
                             "gone.db.tmp-Zr0Zr0-journal"});

  std::vector<std::string> kept = {
      "copy.db.tmp",        "copy.db.tmp-Ab3dE",        "copy.db.tmp-Ab3dE9x",
      "copy.db.tmp-Ab_dE9", "copy.db.tmp-Ab3dE9.txt",   "copy.db.tmp-Ab3dE9-wal",
      "notes.tmp-Ab3dE9",   "notes.tmp-Ab3dE9-journal", "dir.tmp-Ab3dE9/"};
  // Beginning with zeros as a copy does before its first page, but with no journal beside it (the user's
  // own), or with one that is not SQLite's.
  const std::vector<std::string> zeroed = {"disk.img.tmp-Ab3dE9", "pos.db.tmp-Ab3dE9",
                                           "pos.db.tmp-Ab3dE9-journal"};
  WriteFile(usb + "/" + zeroed[0], page + "bir disk görüntüsü");
  WriteFile(usb + "/" + zeroed[1], page + "sayfalar");
  WriteFile(usb + "/" + zeroed[2], "kullanıcının günlüğü");
  kept.insert(kept.end(), zeroed.begin(), zeroed.end());
  for (const auto& n : kept) {
    if (std::find(zeroed.begin(), zeroed.end(), n) != zeroed.end()) continue;
    if (n.ends_with("/"))
      WriteFile(usb + "/" + n + "inside.db", "içeride");
    else if (n.starts_with("notes."))
      WriteFile(usb + "/" + n, "kullanıcının notları");  // the user's own, under a name a backup could give
    else
      WriteFile(usb + "/" + n, "SQLite format 3" + std::string(1, '\0'));
  }
  std::vector<std::string> want = kept;
  std::error_code linked;
  fs::create_symlink(dir.file("outside.db"), usb + "/link.tmp-Zx9Yw8", linked);
  if (!linked) want.push_back("link.tmp-Zx9Yw8");

  Verified v = BackupTo(dir.file("hub.db"), usb + "/other.db");
  ASSERT_OK(v.Status);
  want.push_back("other.db");
  std::sort(want.begin(), want.end());
  EXPECT_THAT(Names(usb), ::testing::ElementsAreArray(want));
  EXPECT_EQ(VerifyFile(dir.file("outside.db")).Info.LastSeq, 6) << "the link's target is untouched";
  std::vector<std::string> said;
  for (const auto& n : stale) said.push_back("Yarım kalmış yedek dosyası silindi: " + n);
  EXPECT_THAT(v.Notes, ::testing::UnorderedElementsAreArray(said));
}

// Two backups into one folder at once: the second keeps the first's temporary file, which is still being
// written, and SQLite's journal beside it, and both are taken. The journal left without its copy goes with
// the next backup.
TEST(BackupTo, ABackupUnderWayKeepsItsTemporaryFromAnotherIntoTheSameFolder) {
  TempDir dir;
  MakeHubDB(dir.file("hub.db"), kSoundMeta, 6);
  fs::create_directories(dir.file("usb"));
  // The first is held once its whole copy is flushed under its temporary name, before it takes its own.
  hub::testing::Gate held, release;
  std::mutex mu;
  std::thread::id first;
  std::string firstCopy;  // under mu
  (void)files::ObserveSteps([&](const files::StepDone& s) {
    std::unique_lock lock(mu);
    if (s.What != files::Step::SyncFile || std::this_thread::get_id() != first) return;
    firstCopy = s.Path;
    lock.unlock();
    held.CountDown();
    release.Wait();
  });
  Verified a;
  std::thread t;
  {
    std::lock_guard lock(mu);
    t = std::thread([&] { a = BackupTo(dir.file("hub.db"), dir.file("usb/a.db")); });
    first = t.get_id();
  }
  if (!held.WaitFor(std::chrono::minutes(2))) {
    release.CountDown();
    t.join();
    (void)files::ObserveSteps({});
    FAIL() << "the first backup never flushed its copy: " << a.Status.error().text();
  }
  const std::string journal = [&] {
    std::lock_guard lock(mu);
    return firstCopy + "-journal";
  }();
  WriteFile(journal, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7 günlük");
  Verified b = BackupTo(dir.file("hub.db"), dir.file("usb/b.db"));
  release.CountDown();
  t.join();
  (void)files::ObserveSteps({});
  EXPECT_OK(b.Status);
  EXPECT_OK(a.Status);  // its copy must not be removed under it
  const std::string journalName = fs::path(journal).filename().string();
  EXPECT_THAT(Names(dir.path() / "usb"), ElementsAre("a.db", journalName, "b.db"));

  Verified c = BackupTo(dir.file("hub.db"), dir.file("usb/c.db"));
  ASSERT_OK(c.Status);
  EXPECT_THAT(Names(dir.path() / "usb"), ElementsAre("a.db", "b.db", "c.db"));
  EXPECT_THAT(c.Notes, ElementsAre("Yarım kalmış yedek dosyası silindi: " + journalName));
}

// On a file system that cannot lock (some network shares) no backup's temporary carries its mark, so the
// look cannot tell one under way from one killed: it keeps every one, and the backup itself is taken. Where
// the system can tell again, the same files are a killed backup's and go.
TEST(BackupTo, AFileSystemThatCannotTellABackupsMarkKeepsEveryTemporary) {
  TempDir dir;
  MakeHubDB(dir.file("hub.db"), kSoundMeta, 6);
  const std::string usb = dir.file("usb");
  fs::create_directories(usb);
  const std::map<std::string, std::string> temporaries = {
      {"a.db.tmp-0aZ9bY", ""},
      {"b.db.tmp-Q1w2E3", "SQLite format 3" + std::string(1, '\0') + "sayfalar"},
      {"b.db.tmp-Q1w2E3-journal", "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7 günlük"},
      {"c.db.tmp-Zr0Zr0", std::string(4096, '\0') + "sayfalar"},
      {"c.db.tmp-Zr0Zr0-journal", std::string(8, '\0') + "günlük"},
  };
  for (const auto& [name, bytes] : temporaries) WriteFile(usb + "/" + name, bytes);
  std::vector<std::string> all = {"copy.db"};
  for (const auto& [name, bytes] : temporaries) all.push_back(name);
  std::sort(all.begin(), all.end());
  {
    testing::LocksRefused refused;
    if (!refused.Active()) GTEST_SKIP() << "no file system without locks here";
    Verified v = BackupTo(dir.file("hub.db"), usb + "/copy.db");
    ASSERT_OK(v.Status);
    EXPECT_THAT(v.Notes, ElementsAre());
    EXPECT_THAT(Names(usb), ::testing::ElementsAreArray(all));
    for (const auto& [name, bytes] : temporaries) EXPECT_EQ(ReadAll(usb + "/" + name), bytes) << name;
  }
  Verified v = BackupTo(dir.file("hub.db"), usb + "/again.db");
  ASSERT_OK(v.Status);
  EXPECT_EQ(v.Notes.size(), temporaries.size()) << ::testing::PrintToString(v.Notes);
  EXPECT_THAT(Names(usb), ElementsAre("again.db", "copy.db"));
}

// ---- Restore ----

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeHubDB(backupFile, kSoundMeta, 6);
    fs::create_directories(dataDir);
  }
  std::string target() const { return dataDir + "/rir-odazazedov.db"; }
  std::string backups() const { return dataDir + "/backups"; }

  TempDir dir;
  const std::string dataDir = dir.file("data");
  const std::string backupFile = dir.file("usb/backup.db");
};

TEST_F(RestoreTest, ReplacesTheDatabaseAndKeepsTheOldOneAsOneFile) {
  MakeHubDB(target(), {{"lastSeq", "2"}}, 2);
  WriteFile(target() + "-wal", "");  // a -wal but no -shm
  Restored r = Restore(dataDir, backupFile, NotRunning(), At(kNoon));
  ASSERT_OK(r.Status);
  EXPECT_EQ(r.Info.LastSeq, 6);
  EXPECT_EQ(r.MovedTo, hub::testing::Native(backups() + "/pre-restore-20240301-120000.db"));
  EXPECT_THAT(Names(backups()), ElementsAre("pre-restore-20240301-120000.db"));
  EXPECT_THAT(Names(dataDir), ElementsAre("backups/", "rir-odazazedov.db"));

  Verified restored = VerifyFile(target());
  ASSERT_OK(restored.Status);
  EXPECT_EQ(restored.Info.LastSeq, 6);
  EXPECT_EQ(VerifyFile(r.MovedTo).Info.LastSeq, 2);

  // Again in the same second: the next free name.
  Restored again = Restore(dataDir, backupFile, NotRunning(), At(kNoon));
  ASSERT_OK(again.Status);
  EXPECT_EQ(again.MovedTo, hub::testing::Native(backups() + "/pre-restore-20240301-120000-2.db"));
}

// A database is under the live name at every step: the old one, its -wal copied into it, gets its second
// name in the backups folder (made durable first), and the flushed copy then takes the live name in one
// rename, the folder flushed after.
TEST_F(RestoreTest, TheLiveNameHoldsADatabaseAtEveryStep) {
  MakeHubDB(target(), {{"lastSeq", "2"}}, 2);
  WriteFile(target() + "-wal", "");
  // As an earlier build made them.
  for (const char* suffix : {"", "-wal"}) fs::permissions(target() + suffix, fs::perms(0644));
  hub::testing::FileSteps steps(dataDir);
  std::vector<std::string> missing;
  files::StepObserver record = files::ObserveSteps({});
  files::ObserveSteps([&](const files::StepDone& s) {
    record(s);
    auto st = files::Stat(target());
    if (!st || st->Size == 0) missing.push_back(s.Path);
  });
  Restored r = Restore(dataDir, backupFile, NotRunning(), At(kNoon));
  files::ObserveSteps(std::move(record));
  ASSERT_OK(r.Status);
  EXPECT_THAT(missing, ElementsAre()) << "steps after which the live name held no database";
  const std::string tmp = "rir-odazazedov.db.restore-tmp", moved = "backups/pre-restore-20240301-120000.db";
  EXPECT_THAT(steps.Steps(),
              ElementsAre("CreateFile " + tmp, "SyncFile " + tmp, "MakeFolder backups",
                          "Link rir-odazazedov.db > " + moved, "MakePrivate " + moved, "SyncFolder backups",
                          "SyncFolder .", "Rename " + tmp + " > rir-odazazedov.db", "SyncFolder ."));
  if constexpr (!platform::kWindows) {  // Windows has no file modes: files inherit their folder's access
    EXPECT_EQ(ModeOf(r.MovedTo), 0600u);
  }
}

// The replaced database keeps its latest commits, which a hub that was killed left in its -wal: they are
// copied into it, so that the one file set aside is complete without its companions.
TEST_F(RestoreTest, TheMovedAwayDatabaseKeepsTheCommitsOfItsWal) {
  {
    auto live = store::DB::Open(dir.file("live/rir-odazazedov.db"));
    ASSERT_OK(live);
    testing::Fill(**live, {{"lastSeq", "3"}}, 3);  // committed to the -wal only
    for (const char* s : {"", "-wal", "-shm"}) {
      fs::copy_file(dir.file(std::string("live/rir-odazazedov.db") + s), target() + s);
    }
    ASSERT_OK((*live)->Close());
  }
  ASSERT_GT(fs::file_size(target() + "-wal"), 0u);
  Restored r = Restore(dataDir, backupFile, NotRunning(), At(kNoon));
  ASSERT_OK(r.Status);
  EXPECT_THAT(Names(backups()), ElementsAre("pre-restore-20240301-120000.db"));
  Verified old = VerifyFile(r.MovedTo);
  ASSERT_OK(old.Status);
  EXPECT_EQ(old.Info.LastSeq, 3) << json::Write(old.Info);
  EXPECT_EQ(old.Info.OpCount, 3) << json::Write(old.Info);
  ASSERT_OK(VerifyFile(target()).Status);
  EXPECT_EQ(VerifyFile(target()).Info.LastSeq, 6);
}

// A database whose log SQLite cannot copy into it (the file is damaged) is set aside as it is, its companions
// with it under the same name, so nothing of it is lost.
TEST_F(RestoreTest, ADamagedDatabaseIsSetAsideWithItsCompanions) {
  WriteFile(target(), "bu bir veritabanı değil");
  WriteFile(target() + "-wal", "günlük");
  WriteFile(target() + "-shm", "bellek");
  Restored r = Restore(dataDir, backupFile, NotRunning(), At(kNoon));
  ASSERT_OK(r.Status);
  EXPECT_THAT(Names(backups()),
              ElementsAre("pre-restore-20240301-120000.db", "pre-restore-20240301-120000.db-shm",
                          "pre-restore-20240301-120000.db-wal"));
  EXPECT_EQ(ReadAll(r.MovedTo), "bu bir veritabanı değil");
  EXPECT_EQ(ReadAll(r.MovedTo + "-wal"), "günlük");
  EXPECT_THAT(Names(dataDir), ElementsAre("backups/", "rir-odazazedov.db"));
  EXPECT_EQ(VerifyFile(target()).Info.LastSeq, 6);
}

TEST_F(RestoreTest, IntoAnEmptyDataFolderMovesNothingAway) {
  Restored r = Restore(dir.file("fresh/data"), backupFile, NotRunning(), At(kNoon));
  ASSERT_OK(r.Status);
  EXPECT_EQ(r.MovedTo, "");
  EXPECT_THAT(Names(dir.file("fresh/data")), ElementsAre("rir-odazazedov.db"));
}

// A -wal left without its database would be replayed by SQLite into the restored file as if it were its own.
TEST_F(RestoreTest, RemovesStaleWalAndShmLeftWithoutTheirDatabase) {
  {
    // A real write-ahead log of some other database, with frames SQLite would accept.
    auto other = store::DB::Open(dir.file("other/rir-odazazedov.db"));
    ASSERT_OK(other);
    testing::Fill(**other, {{"lastSeq", "99"}}, 0);
    fs::copy_file(dir.file("other/rir-odazazedov.db-wal"), target() + "-wal");
    fs::copy_file(dir.file("other/rir-odazazedov.db-shm"), target() + "-shm");
    ASSERT_OK((*other)->Close());
  }
  Restored r = Restore(dataDir, backupFile, NotRunning(), At(kNoon));
  ASSERT_OK(r.Status);
  EXPECT_EQ(r.MovedTo, "");
  EXPECT_THAT(Names(dataDir), ElementsAre("rir-odazazedov.db"));
  Verified restored = VerifyFile(target());
  ASSERT_OK(restored.Status);
  EXPECT_EQ(restored.Info.LastSeq, 6);
}

// What was verified is what is restored: a backup whose latest commits sit in its own -wal is copied whole.
TEST_F(RestoreTest, CopiesTheBackupTogetherWithItsOwnWal) {
  auto live = store::DB::Open(dir.file("live/rir-odazazedov.db"));
  ASSERT_OK(live);
  testing::Fill(**live, kSoundMeta, 6);  // committed, not yet checkpointed into the main file
  ASSERT_GT(fs::file_size(dir.file("live/rir-odazazedov.db-wal")), 0u);

  Restored r = Restore(dataDir, dir.file("live/rir-odazazedov.db"), NotRunning(), At(kNoon));
  ASSERT_OK(r.Status);
  Verified restored = VerifyFile(target());
  ASSERT_OK(restored.Status);
  restored.Info.Path = r.Info.Path;
  EXPECT_EQ(restored.Info, r.Info) << json::Write(restored.Info) << " vs " << json::Write(r.Info);
  EXPECT_EQ(restored.Info.OpCount, 6);
  ASSERT_OK((*live)->Close());
}

// A restore killed after any of its steps leaves the old database or the restored one under the live name.
// Once the next start has undone what an unfinished restore did, no "pre-restore-" name is a second name of
// a live file (which would change with the running hub), and the old database is whole under one name: the
// live one when the restore did not finish, its "pre-restore-" name when it did.
TEST_F(RestoreTest, ARestoreCutShortAtAnyStepIsUndoneAtTheNextStart) {
  const struct {
    const char* name;
    bool damaged;  // its -wal cannot be folded into it, so the companions are set aside with it
  } cases[] = {{"a sound database", false}, {"a damaged database with its -wal and -shm", true}};
  for (const auto& c : cases) {
    int cuts = 0;
    for (int cut = 1;; ++cut) {
      SCOPED_TRACE(fmt::format("{}, killed after step {}", c.name, cut));
      fs::remove_all(dataDir);
      fs::create_directories(dataDir);
      if (c.damaged) {
        WriteFile(target(), "bu bir veritabanı değil");
        WriteFile(target() + "-wal", "günlük");
        WriteFile(target() + "-shm", "bellek");
      } else {
        MakeHubDB(target(), {{"lastSeq", "2"}}, 2);
      }
      const std::optional<testing::CutShort> ran = testing::RunKilledAfterStep(
          cut, [&] { return static_cast<bool>(Restore(dataDir, backupFile, NotRunning(), At(kNoon))); });
      if (!ran) GTEST_SKIP() << "no child process to kill part-way on this system";
      const bool finished = ran->finished;
      if (finished) {
        ASSERT_TRUE(ran->succeeded);
      }

      ASSERT_OK(UndoUnfinishedRestore(dataDir));
      for (const char* tmp : {".restore-tmp", ".restore-tmp-journal"})
        EXPECT_FALSE(fs::exists(target() + tmp)) << "the copy of the cut restore is left: " << tmp;
      const bool restored = VerifyFile(target()).Info.LastSeq == 6;
      auto holdsTheOld = [&](const std::string& path) {
        if (c.damaged)
          return ReadAll(path) == "bu bir veritabanı değil" && ReadAll(path + "-wal") == "günlük";
        return VerifyFile(path).Info.LastSeq == 2;
      };
      std::vector<std::string> setAside;
      for (const auto& name : Names(backups())) {
        if (!name.starts_with(kPreRestorePrefix)) continue;
        setAside.push_back(name);
        for (const char* suffix : {"", "-wal", "-shm"}) {
          std::error_code ec;
          EXPECT_FALSE(fs::equivalent(backups() + "/" + name, target() + suffix, ec))
              << name << " is a second name of rir-odazazedov.db" << suffix;
        }
      }
      if (restored) {
        ASSERT_FALSE(setAside.empty());
        EXPECT_TRUE(holdsTheOld(backups() + "/" + setAside.front())) << setAside.front();
      } else {
        EXPECT_TRUE(holdsTheOld(target()));
        EXPECT_THAT(setAside, ElementsAre());
      }
      if (finished) break;
      ++cuts;
    }
    EXPECT_GE(cuts, 8) << c.name;
  }
}

// Another program's connection to a database file, as SQLite opens it by default; keepLog leaves the -wal as
// it is at the close, where SQLite would copy it into the file and remove it.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& path, bool keepLog = false) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    if (keepLog) sqlite3_db_config(h_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() { sqlite3_close(h_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }

 private:
  sqlite3* h_ = nullptr;
};

// Operations from..to as a program other than the hub writes them.
std::string insertOps(int from, int to, std::string_view json = "{}") {
  return fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT {0} UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
      "INSERT INTO ops(seq, op_id, type, created_at, json) "
      "SELECT i, 'op-' || i, 'CHECK_OPENED', '2024-03-01T09:00:00.000Z', '{2}' FROM n; "
      "UPDATE meta SET value = '{1}' WHERE key = 'lastSeq';",
      from, to, json);
}

// How a folder is copied: as the system's own copy does, a file under two names in it under the same two
// names in the copy, or as a tool that keeps no links does, each name a file of its own.
enum class Links { Kept, Lost };

// Copies a folder.
void copyFolder(const fs::path& from, const fs::path& to, Links links = Links::Kept) {
  std::vector<std::pair<fs::path, fs::path>> copied;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path copy = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(copy);
      continue;
    }
    fs::create_directories(copy.parent_path());
    auto same = std::find_if(copied.begin(), copied.end(),
                             [&](const auto& c) { return fs::equivalent(c.first, e.path()); });
    if (same != copied.end() && links == Links::Kept) {
      fs::create_hard_link(same->second, copy);
    } else {
      fs::copy_file(e.path(), copy);
    }
    copied.emplace_back(e.path(), copy);
  }
}

// Every file under the folder with its size and a hash of its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = ReadAll(e.path());
    out[fs::relative(e.path(), dir).generic_string()] =
        fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
  }
  return out;
}

// The data folder as a restore leaves it when it is killed right after it took the live database's -wal,
// while another program read the database, so that the -wal could not be copied into the file first: the
// database, operations 1 and 2 in its file, is also the backups folder's "pre-restore-" name, and its -wal,
// which holds operations 3 to 8 (the reader's snapshot kept them out of the file), sits beside that name
// only. Killed after it removed the -shm instead ("-shm"), the -wal still has its live name as well. False
// where no restore can be killed part-way.
bool cutAfterItTookTheLog(const std::string& dataDir, const std::string& backup,
                          const std::string& removed = "-wal") {
  const std::string db = dataDir + "/rir-odazazedov.db";
  fs::create_directories(dataDir);
  MakeHubDB(db, {{"lastSeq", "2"}}, 2);
  std::optional<OtherProgram> reader;
  const auto ran = testing::RunKilledAfter(
      [&](const files::StepDone& s) { return s.What == files::Step::Remove && s.Path == db + removed; },
      [&] { return static_cast<bool>(Restore(dataDir, backup, NotRunning(), At(kNoon))); },
      [&] {
        reader.emplace(db, true);
        reader->Exec("BEGIN; SELECT COUNT(*) FROM ops;");
        OtherProgram(db, true).Exec(insertOps(3, 8));
      });
  if (!ran) return false;
  EXPECT_FALSE(ran->finished) << "the restore ran to its end";
  reader.reset();
  EXPECT_EQ(fs::exists(db + "-wal"), removed != "-wal");
  EXPECT_TRUE(fs::exists(dataDir + "/backups/pre-restore-20240301-120000.db-wal"));
  return true;
}

// One look into the database as a reader takes it, SQLite's own command line tool opened read-only for
// instance: the file opened read-only, read and closed. Where the database has no -wal, it leaves an empty
// -wal and a -shm under the live name.
void readOnlyLook(const std::string& path) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  EXPECT_EQ(sqlite3_exec(h, "SELECT COUNT(*) FROM ops", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

// The -wal a restore cut short took from the live database goes back to it only while the database file is
// as it was when the -wal was taken: given to a file written since, SQLite would replay its old pages over
// the newer ones. Where that cannot be told, the undo leaves everything as it is and says why, and what to do
// that loses nothing. What a reader or a backup leaves under the live name before the next start (an empty
// -wal, or one with no frame SQLite would read, and a -shm) holds nothing; a copy of the folder that kept no
// links holds the database twice, byte for byte: the -wal goes back all the same.
TEST_F(RestoreTest, TheLogOfACutRestoreGoesBackOnlyToTheFileItWasTakenFrom) {
  const std::string cut = dir.file("cut"), cutBeforeTheWal = dir.file("cut-shm");
  if (!cutAfterItTookTheLog(cut, backupFile) || !cutAfterItTookTheLog(cutBeforeTheWal, backupFile, "-shm"))
    GTEST_SKIP() << "no child process to kill part-way on this system";
  const std::string wal = backups() + "/pre-restore-20240301-120000.db-wal";
  const std::string hint =
      " (bu dosyadaki eski işlemler veritabanına yeniden yazılıp sonraki işlemleri bozardı; iki dosya da "
      "olduğu gibi bırakıldı. Veritabanının son işlemleri bu dosyada: veritabanı onsuz açılırsa o işlemler "
      "kaybolur ve veritabanı bozulabilir. İki dosyayı da silmeyin, taşımayın, adlarını değiştirmeyin; veri "
      "klasörünün olduğu gibi bir kopyasını alın ve kurtarılması için teknik destek isteyin)";
  auto refusal = [&](const std::string& reason) {
    return "yarım kalmış geri yükleme geri alınamadı: " + wal + " dosyası " + target() +
           " veritabanına geri verilemez: " + reason + hint;
  };
  const std::string changed = refusal("veritabanı bu dosya ayrıldıktan sonra değişmiş");
  // What a reader leaves: an empty -wal and a -shm under the live name.
  auto look = [&] {
    readOnlyLook(target());
    EXPECT_EQ(fs::file_size(target() + "-wal"), 0u);
    EXPECT_TRUE(fs::exists(target() + "-shm"));
  };
  // The -wal set aside, as far as its header; and whole, but a byte of its first page changed, so that
  // its first frame fails its checksum and SQLite reads no frame of it.
  auto headerOnly = [&] { WriteFile(target() + "-wal", ReadAll(wal).substr(0, 32)); };
  auto brokenFrame = [&] {
    std::string bytes = ReadAll(wal);
    bytes[32 + 24 + 100] = static_cast<char>(bytes[32 + 24 + 100] ^ 0x5a);
    WriteFile(target() + "-wal", bytes);
  };
  struct Case {
    std::string name;
    std::function<void()> since;        // what happened to the data folder after the cut
    std::string refused;                // empty: the -wal goes back
    int64_t ops;                        // what the database then holds
    Links links = Links::Kept;          // how the folder the restore left was copied
    const std::string* from = nullptr;  // the folder the restore left; cut when null
  };
  const Case cases[] = {
      {"nothing", [] {}, "", 8},
      {"a program wrote the file without the -wal",
       [&] { OtherProgram(target()).Exec(insertOps(3, 40, "[]")); }, changed, 40},
      {"a program changed an operation in its page",
       [&] { OtherProgram(target()).Exec("UPDATE ops SET json = '[]' WHERE seq = 2"); }, changed, 2},
      {"a program left its own -wal", [&] { OtherProgram(target(), true).Exec(insertOps(3, 3, "[]")); },
       refusal("veritabanının bu dosya ayrıldıktan sonra kendi -wal dosyası olmuş: " + target() + "-wal"), 3},
      {"the restore's record of the file is missing", [&] { fs::remove(wal + ".base"); },
       refusal("veritabanının bu dosya ayrıldıktan sonra değişip değişmediği bilinmiyor: open " + wal +
               ".base: no such file or directory"),
       2},
      {"the restore's record of the file is damaged", [&] { WriteFile(wal + ".base", "12 34"); },
       refusal("veritabanının bu dosya ayrıldıktan sonra değişip değişmediği bilinmiyor: " + wal +
               ".base: kayıt okunamadı"),
       2},
      {"a reader looked into the file", look, "", 8},
      {"a backup to a path read the file",
       [&] {
         ASSERT_OK(BackupTo(target(), dir.file("usb/look.db")).Status);
         fs::remove(dir.file("usb/look.db"));
         EXPECT_EQ(fs::file_size(target() + "-wal"), 0u);
       },
       "", 8},
      {"a -wal of nothing but a header", headerOnly, "", 8},
      {"a -wal whose first frame fails its checksum", brokenFrame, "", 8},
      {"a program wrote the file without the -wal, then a reader looked",
       [&] {
         OtherProgram(target()).Exec(insertOps(3, 40, "[]"));
         look();
       },
       changed, 40},
      {"a copy of the folder that kept no links", [] {}, "", 8, Links::Lost},
      {"a copy of the folder that kept no links, then a reader looked", look, "", 8, Links::Lost},
      {"a copy that kept no links of one cut before it took the -wal", [] {}, "", 8, Links::Lost,
       &cutBeforeTheWal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir);
    copyFolder(c.from != nullptr ? *c.from : cut, dataDir, c.links);
    c.since();
    const auto before = contents(dataDir);
    auto undone = UndoUnfinishedRestore(dataDir);
    if (c.refused.empty()) {
      EXPECT_OK(undone);
      EXPECT_THAT(Names(backups()), ElementsAre());
      EXPECT_THAT(Names(dataDir), ElementsAre("backups/", "rir-odazazedov.db", "rir-odazazedov.db-wal"));
    } else {
      EXPECT_THAT(undone, FailsWith(c.refused));
      EXPECT_EQ(contents(dataDir), before) << "the undo changed the data folder";
      // A restore runs the same undo before it sets the database aside, and stops where it stops.
      EXPECT_THAT(Restore(dataDir, backupFile, NotRunning(), At(kNoon)).Status,
                  FailsWith("Mevcut veritabanı taşınamadı: " + c.refused));
      EXPECT_EQ(contents(dataDir), before) << "the restore changed the data folder";
    }
    Verified now = VerifyFile(target());
    EXPECT_OK(now.Status);
    EXPECT_EQ(now.Info.OpCount, c.ops);
  }
}

// A backup of a stopped hub's folder that a restore cut short left undoes the restore first, as the hub's
// start would: the copy holds the commits of the -wal set aside, and the folder is whole for the next start.
// Where the undo must not go on, nothing is copied and the folder stays as it was.
TEST_F(RestoreTest, ABackupOfAStoppedHubUndoesARestoreCutShortFirst) {
  const std::string cut = dir.file("cut");
  if (!cutAfterItTookTheLog(cut, backupFile))
    GTEST_SKIP() << "no child process to kill part-way on this system";
  copyFolder(cut, dataDir);
  Verified v = BackupDataDir(dataDir, dir.file("usb/sonra.db"), true);
  ASSERT_OK(v.Status);
  EXPECT_EQ(v.Info.OpCount, 8);
  EXPECT_EQ(v.Info.LastSeq, 8);
  EXPECT_THAT(v.Notes, ElementsAre("Yarım kalmış geri yükleme geri alındı: " + backups() +
                                   "/pre-restore-20240301-120000.db kaldırıldı, veritabanı son işlemleriyle "
                                   "yerinde."));
  EXPECT_THAT(Names(backups()), ElementsAre());
  EXPECT_EQ(VerifyFile(target()).Info.OpCount, 8);

  fs::remove_all(dataDir);
  copyFolder(cut, dataDir);
  OtherProgram(target()).Exec(insertOps(3, 40, "[]"));
  const auto before = contents(dataDir);
  Verified refused = BackupDataDir(dataDir, dir.file("usb/bozuk.db"), true);
  EXPECT_THAT(refused.Status.error().text(),
              StartsWith("yarım kalmış geri yükleme geri alınamadı: " + backups() +
                         "/pre-restore-20240301-120000.db-wal dosyası " + target() +
                         " veritabanına geri verilemez: veritabanı bu dosya ayrıldıktan sonra değişmiş"));
  EXPECT_FALSE(fs::exists(dir.file("usb/bozuk.db")));
  EXPECT_EQ(contents(dataDir), before);
}

// An undo killed after any of its steps is done again in full by the next one: the set-aside name goes last,
// so that the next undo still finds it and with it what is left to do. At the end the live database holds
// every operation, with its -wal, and the backups folder nothing of the restore; also where a reader's empty
// -wal and -shm go first, and in a copy of the folder that kept no links.
TEST_F(RestoreTest, AnUndoCutAfterAnyOfItsStepsIsDoneAgainInFull) {
  const std::string cut = dir.file("cut");
  if (!cutAfterItTookTheLog(cut, backupFile))
    GTEST_SKIP() << "no child process to kill part-way on this system";
  const struct {
    const char* name;
    Links links;
    bool look;  // a reader looked into the database after the cut
  } cases[] = {{"the folder the restore left", Links::Kept, false},
               {"the folder after a reader's look", Links::Kept, true},
               {"a copy of the folder that kept no links", Links::Lost, false}};
  for (const auto& c : cases) {
    int cuts = 0;
    for (int step = 1;; ++step) {
      SCOPED_TRACE(fmt::format("{}, the undo killed after step {}", c.name, step));
      fs::remove_all(dataDir);
      copyFolder(cut, dataDir, c.links);
      if (c.look) readOnlyLook(target());
      const std::optional<testing::CutShort> ran = testing::RunKilledAfterStep(
          step, [&] { return static_cast<bool>(UndoUnfinishedRestore(dataDir)); });
      if (!ran) GTEST_SKIP() << "no child process to kill part-way on this system";
      ASSERT_OK(UndoUnfinishedRestore(dataDir));
      EXPECT_THAT(Names(backups()), ElementsAre());
      EXPECT_THAT(Names(dataDir), ElementsAre("backups/", "rir-odazazedov.db", "rir-odazazedov.db-wal"));
      Verified now = VerifyFile(target());
      EXPECT_OK(now.Status);
      EXPECT_EQ(now.Info.OpCount, 8);
      if (ran->finished) {
        EXPECT_TRUE(ran->succeeded);
        break;
      }
      ++cuts;
    }
    EXPECT_GE(cuts, 5) << c.name;
  }
}

TEST_F(RestoreTest, RefusesWithoutTouchingAnything) {
  MakeHubDB(target(), {{"lastSeq", "2"}}, 2);
  WriteFile(target() + "-wal", "");
  for (const std::string& self : {target(), dir.file("usb/../data/./rir-odazazedov.db")}) {
    Restored r = Restore(dataDir, self, NotRunning(), At(kNoon));
    EXPECT_THAT(r.Status, FailsWith("Yedek dosyası ana bilgisayar veritabanının kendisi olamaz.")) << self;
    EXPECT_EQ(r.Info.LastSeq, 2) << "the backup's description comes with every later failure";
  }
  // (Verifying the live file read-only lets SQLite add its -shm; nothing of the restore itself has run.)
  const auto before = Names(dataDir);
  const std::string bytes = ReadAll(target());

  Restored running = Restore(dataDir, backupFile, [] { return base::Result<bool>(true); });
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.Status.error().is(ErrHubRunning)) << running.Status.error().text();
  EXPECT_EQ(running.Status.error().text(), "Ana bilgisayar çalışırken geri yükleme yapılamaz. Önce servisi durdurun.");

  EXPECT_THAT(
      Restore(dataDir, backupFile, [] { return base::Result<bool>(base::Fail("service query failed")); })
          .Status,
      FailsWith("Ana bilgisayarın çalışıp çalışmadığı anlaşılamadı: service query failed"));
  EXPECT_THAT(Restore(dataDir, backupFile, nullptr).Status, FailsWith("restore: Running check required"));

  WriteFile(dir.file("bad.db"), "");
  Restored bad = Restore(dataDir, dir.file("bad.db"), NotRunning(), At(kNoon));
  EXPECT_THAT(bad.Status,
              FailsWith("Yedek dosyası geçersiz: " + dir.file("bad.db") + " boş bir dosya (0 bayt)."));
  EXPECT_EQ(bad.Info, FileInfo{});

  EXPECT_EQ(Names(dataDir), before);
  EXPECT_EQ(ReadAll(target()), bytes);
}

// ---- the copies' modes ----

// Every copy comes from one primitive, and every copy is the owner's alone: it holds everything the hub
// knows.
TEST(CopyModes, EveryCopyIsPrivate) {
  if constexpr (platform::kWindows)
    GTEST_SKIP() << "Windows has no file modes: files inherit their folder's access";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  TempDir dir;
  MakeHubDB(dir.file("hub/rir-odazazedov.db"), kSoundMeta, 6);

  ASSERT_OK(BackupTo(dir.file("hub/rir-odazazedov.db"), dir.file("usb/copy.db")).Status);
  ASSERT_OK(Restore(dir.file("restored"), dir.file("usb/copy.db"), NotRunning(), At(kNoon)).Status);
  auto db = store::DB::Open(dir.file("hub/rir-odazazedov.db"));
  ASSERT_OK(db);
  Options o;
  o.DataDir = dir.file("hub");
  o.Store = db->get();
  o.Now = [] { return kNoon; };
  Backuper b(std::move(o));
  auto daily = b.BackupNow();
  ASSERT_OK(daily);
  ASSERT_OK((*db)->Close());

  const struct {
    std::string path;
    unsigned mode;
  } cases[] = {
      {dir.file("usb"), 0700},
      {dir.file("usb/copy.db"), 0600},
      {dir.file("restored"), 0700},
      {dir.file("restored/rir-odazazedov.db"), 0600},
      {dir.file("hub/backups"), 0700},
      {*daily, 0600},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.path), c.mode & ~mask) << c.path;
}

}  // namespace
}  // namespace hub::backup
