// The built program after a restore that was killed part-way: the old database then also has its
// "pre-restore-" name in the backups folder, and its -wal, with the last commands the hub answered, sits
// beside that name only. The next start, and the next restore, take it back before anything else. And a
// restore that the data folder's disk refuses.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "auth/auth.hpp"
#include "backup/cut_short.hpp"
#include "backup/restore.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/hub_process.hpp"
#include "hubtest/ready_hub.hpp"
#include "hubtest/temp_dir.hpp"
#include "ids/ids.hpp"

namespace hub::app::cut_restore {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kProgram = HUB_PROGRAM;
const std::map<std::string, std::string> kTestEnv{{"VELISTO_PIRSOL_TEST", "1"}};

// Another program's connection to the database; its close leaves the -wal as it is.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    sqlite3_db_config(h_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  ~OtherProgram() { sqlite3_close(h_); }
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

 private:
  sqlite3* h_ = nullptr;
};

// What a database file holds, read with its -wal: integrity_check's verdict and the op id of every operation.
struct Held {
  std::string Integrity;
  std::set<std::string> Ops;
};
Held read(const std::string& path) {
  Held out;
  sqlite3* h = nullptr;
  sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) row(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  };
  each("PRAGMA integrity_check", [&](const char* t) { out.Integrity += t; });
  each("SELECT op_id FROM ops", [&](const char* t) { out.Ops.insert(t); });
  sqlite3_close(h);
  return out;
}

// The hub's answers to commands, by op id.
class Terminal {
 public:
  Terminal(uint16_t port, const std::string& token)
      : http_(port),
        auth_{{"Authorization", "Bearer " + token},
              {"X-Velisto-Device", std::string(testing::kDevice)},
              {"Content-Type", "application/json"}} {}
  // Opens a check; the op id of the answer, which must be 200.
  void Send(std::vector<std::string>& answered) {
    const std::string body = fmt::format(
        R"({{"commandId":"{}","type":"CHECK_OPENED","payload":{{"checkId":"{}","orderType":"TAKEAWAY",)"
        R"("tableId":null,"guestCount":1,"label":null,"waiterUserId":null}}}})",
        ids::NewV7(), ids::NewV7());
    auto a = http_.Send("POST", "/hub/v1/commands", auth_, body);
    ASSERT_EQ(a.Status, 200) << a.Body;
    static const std::regex opID(R"re("opId":"([0-9a-f-]+)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(a.Body, m, opID)) << a.Body;
    answered.push_back(m[1].str());
  }

 private:
  testing::HttpClient http_;
  testing::HeaderList auth_;
};

// The answered operations the database does not hold, and integrity_check's verdict when it is not "ok";
// empty when neither.
std::string lost(const Held& held, const std::vector<std::string>& answered) {
  std::vector<std::string> missing;
  for (const auto& op : answered)
    if (!held.Ops.contains(op)) missing.push_back(op);
  std::string out;
  if (!missing.empty())
    out = fmt::format("{} of {} answered commands lost: {}", missing.size(), answered.size(),
                      fmt::join(missing, " "));
  if (held.Integrity != "ok") out += "; integrity_check: " + held.Integrity;
  return out;
}

struct CutRestore {
  std::string dir, db, backup, token;
  std::vector<std::string> answered;  // op ids of the commands the hub answered before the cut
};

// A claimed hub answered three commands while another program read the database from before them, so that
// they stayed in its -wal, and was killed; then a restore was killed right after it had taken that -wal from
// the live name, the other program still reading (which kept the restore from copying the -wal into the
// file). False where no restore can be killed part-way.
bool cutRestore(const testing::TempDir& tmp, CutRestore& c) {
  c.dir = tmp.file("veri");
  c.db = c.dir + "/rir-odazazedov.db";
  c.backup = tmp.file("yedek.db");
  c.token = auth::NewToken().value();
  EXPECT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", tmp.file("kaynak")}, kTestEnv).Code,
            0);
  EXPECT_EQ(
      testing::RunProgram(kProgram, {"backup", "--data-dir", tmp.file("kaynak"), "--out", c.backup}, kTestEnv)
          .Code,
      0);
  fs::create_directories(c.dir);
  testing::SeedReadyHub(c.db, c.token);
  std::optional<OtherProgram> reader;
  const auto ran = backup::testing::RunKilledAfter(
      [&](const files::StepDone& s) { return s.What == files::Step::Remove && s.Path == c.db + "-wal"; },
      [&] {
        return static_cast<bool>(backup::Restore(c.dir, c.backup, [] { return base::Result<bool>(false); }));
      },
      [&] {
        reader.emplace(c.db);
        reader->Exec("BEGIN; SELECT COUNT(*) FROM ops;");
        testing::HubProcess hub(kProgram, {"run", "--data-dir", c.dir, "--port", "0"}, kTestEnv);
        auto port = hub.AwaitListening();
        ASSERT_TRUE(port) << hub.Stderr();
        Terminal t(*port, c.token);
        for (int i = 0; i < 3; ++i) t.Send(c.answered);
        hub.Signal(SIGKILL);
        ASSERT_TRUE(hub.Wait(testing::kProgramEventLimit));
      });
  if (!ran) return false;
  EXPECT_FALSE(ran->finished) << "the restore ran to its end";
  reader.reset();
  EXPECT_EQ(c.answered.size(), 3u);
  EXPECT_FALSE(fs::exists(c.db + "-wal")) << "the restore was cut after it took the -wal";
  return true;
}

// The one "pre-restore-" name in the backups folder that is the live database's second name.
std::string setAside(const CutRestore& c) {
  for (const auto& e : fs::directory_iterator(c.dir + "/backups"))
    if (e.path().extension() == ".db" && fs::equivalent(e.path(), c.db)) return e.path().string();
  return "";
}

// The folder's entries may not be made, removed or renamed, as a program that holds a file there without
// sharing it refuses them on Windows (here the folder's immutable attribute, EPERM); undone when it ends.
class Immutable {
 public:
  explicit Immutable(const std::string& dir) : dir_(dir) { ok_ = set(true); }
  ~Immutable() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string dir_;
  bool ok_ = false;
};

// A small disk of its own, mounted while it lives (a file system in memory), where the system allows it.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Mounts it again read-only, as a disk whose writes the system refuses.
  bool ReadOnly() const {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Fills the disk but for about free bytes.
  void FillBut(std::size_t free) const {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(path_.c_str(), &st), 0);
    const std::size_t avail = static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(avail, free);
    std::ofstream(path_ + "/dolgu", std::ios::binary) << std::string(avail - free, 'x');
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The start after a cut restore cannot take the -wal back, as the backups folder refuses to let it go: it
// opens nothing, says which file and what to do, and ends; so do setup-info and claim, and status names the
// restore left unfinished. Once the folder lets go, the next start takes the -wal back and every command the
// hub ever answered is in the file.
TEST(CutRestore, AStartWhoseUndoFailsOpensNothingAndTheNextOneLosesNoCommand) {
  testing::TempDir tmp;
  CutRestore c;
  if (!cutRestore(tmp, c)) GTEST_SKIP() << "no child process to kill part-way on this system";
  const std::string moved = setAside(c);
  ASSERT_NE(moved, "");
  std::vector<std::string> answered = c.answered;
  {
    Immutable held(c.dir + "/backups");
    if (!held.ok())
      GTEST_SKIP()
          << "the backups folder cannot be made immutable here (it needs root and a file system with "
             "the attribute, such as ext4)";
    const std::string refusal =
        "Veritabanı açılamadı: yarım kalmış geri yükleme geri alınamadı: rename " + moved + "-wal " + c.db +
        "-wal: operation not permitted (dosyanın ya da bulunduğu klasörün değiştirilemez (i) ya da yalnız "
        "eklenebilir (a) özniteliği buna izin vermiyor: klasörünkine \"lsattr -d\", dosyanınkine \"lsattr\" "
        "ile bakın, yönetici olarak \"chattr -i\" (ya da \"chattr -a\") ile kaldırın, sonra yeniden "
        "deneyin; dosyaları silmeyin: veritabanının son işlemleri onlarda)\n";

    testing::HubProcess hub(kProgram, {"run", "--data-dir", c.dir, "--port", "0"}, kTestEnv);
    if (auto port = hub.AwaitListening()) {
      Terminal t(*port, c.token);
      for (int i = 0; i < 2; ++i) t.Send(answered);
      ADD_FAILURE() << "serves the database without the commits of its -wal; " << lost(read(c.db), answered);
      hub.Signal(SIGTERM);
    }
    EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 1);
    EXPECT_THAT(hub.Stderr(), EndsWith("\n" + refusal));
    EXPECT_THAT(testing::ReadAll(c.dir + "/logs/rir-odazazedov.log"),
                HasSubstr("ERROR ana bilgisayar durdu: " + refusal));

    std::ofstream(tmp.file("bilet")) << "bilet";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"setup-info", "--data-dir", c.dir},
          std::vector<std::string>{"claim", "--hosted", "--ticket-file", tmp.file("bilet"), "--name", "Salon",
                                   "--data-dir", c.dir}}) {
      auto r = testing::RunProgram(kProgram, args, kTestEnv);
      EXPECT_EQ(r.Code, 1) << args[0];
      EXPECT_EQ(r.Err, refusal) << args[0];
    }
    auto status = testing::RunProgram(kProgram, {"status", "--data-dir", c.dir}, kTestEnv);
    EXPECT_EQ(status.Code, 0);
    EXPECT_THAT(status.Out,
                HasSubstr("\nAna bilgisayar programı: çalışmıyor\nVeritabanı: yarım kalmış bir geri yükleme "
                          "ana bilgisayar başlarken geri alınacak: " +
                          moved + "\n"));
  }

  testing::HubProcess hub(kProgram, {"run", "--data-dir", c.dir, "--port", "0"}, kTestEnv);
  auto port = hub.AwaitListening();
  ASSERT_TRUE(port) << hub.Stderr();
  Terminal(*port, c.token).Send(answered);
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0) << hub.Stderr();
  EXPECT_EQ(lost(read(c.db), answered), "");
  const std::string log = testing::ReadAll(c.dir + "/logs/rir-odazazedov.log");
  EXPECT_THAT(log, HasSubstr("WARN yarım kalmış geri yükleme geri alındı: " + moved +
                             " silindi, veritabanı olduğu gibi kaldı\n"));
  EXPECT_THAT(log, HasSubstr("INFO yarım kalmış yedek dosyası silindi: rir-odazazedov.db.restore-tmp\n"));
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(c.db + ".restore-tmp"));
}

// Whatever opens the folder a cut restore left before the next start leaves it whole: a backup to a path of
// the stopped hub, which takes the -wal back first, under the folder's lock, and holds every command the hub
// answered; a reader's look, which leaves an empty -wal and a -shm under the live name; a copy made by a tool
// that keeps no links, where the "pre-restore-" name is a copy of the database rather than its second name.
// The next start then serves every command the hub ever answered, from a sound file.
TEST(CutRestore, WhatReadsOrCopiesTheFolderBeforeTheNextStartLeavesItWhole) {
  const struct {
    const char* name;
    std::function<std::string(const testing::TempDir&, const CutRestore&)> since;  // the folder to start
  } cases[] = {
      {"a backup to a path",
       [](const testing::TempDir& tmp, const CutRestore& c) {
         const std::string out = tmp.file("usb/sonra.db");
         auto r = testing::RunProgram(kProgram, {"backup", "--data-dir", c.dir, "--out", out}, kTestEnv);
         EXPECT_EQ(r.Code, 0) << r.Err;
         EXPECT_THAT(r.Out, HasSubstr(fmt::format("Yedek alındı: {} ", out)));
         EXPECT_EQ(lost(read(out), c.answered), "") << "the backup " << out;
         return c.dir;
       }},
      {"a reader's look",
       [](const testing::TempDir&, const CutRestore& c) {
         sqlite3* h = nullptr;
         EXPECT_EQ(sqlite3_open_v2(c.db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(h, "SELECT COUNT(*) FROM ops", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(h);
         EXPECT_EQ(fs::file_size(c.db + "-wal"), 0u);
         EXPECT_TRUE(fs::exists(c.db + "-shm"));
         return c.dir;
       }},
      {"a copy that keeps no links",
       [](const testing::TempDir& tmp, const CutRestore& c) {
         const std::string copy = tmp.file("kopya");
         fs::copy(c.dir, copy, fs::copy_options::recursive);
         EXPECT_FALSE(fs::equivalent(copy + "/rir-odazazedov.db", setAside(c)));
         return copy;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempDir tmp;
    CutRestore c;
    if (!cutRestore(tmp, c)) GTEST_SKIP() << "no child process to kill part-way on this system";
    const std::string dir = k.since(tmp, c);
    std::vector<std::string> answered = c.answered;
    testing::HubProcess hub(kProgram, {"run", "--data-dir", dir, "--port", "0"}, kTestEnv);
    auto port = hub.AwaitListening();
    if (!port) {
      ADD_FAILURE() << "the start refused: " << hub.Stderr();
      continue;
    }
    Terminal(*port, c.token).Send(answered);
    hub.Signal(SIGTERM);
    EXPECT_EQ(hub.Wait(testing::kProgramEventLimit), 0) << hub.Stderr();
    EXPECT_EQ(lost(read(dir + "/rir-odazazedov.db"), answered), "");
    for (const auto& e : fs::directory_iterator(dir + "/backups"))
      EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("pre-restore-")));
  }
}

// What the undo says of a step the system refused is what refuses it on Linux, where no program's open file
// stands in the way: the immutable attribute of the backups folder, this user's rights there, or, for
// anything else, the system's own words; and every time, not to delete the files.
TEST(CutRestore, AStepTheSystemRefusesIsToldWithWhatRefusesItOnLinux) {
  testing::TempDir tmp;
  CutRestore c;
  if (!cutRestore(tmp, c)) GTEST_SKIP() << "no child process to kill part-way on this system";
  const std::string rest = " sonra yeniden deneyin; dosyaları silmeyin: veritabanının son işlemleri onlarda)";
  // The undo's failure as a user other than root would meet it: a child process of its own, with nobody's
  // rights where the test has root's.
  auto undoAsNobody = [](const std::string& dir) -> std::string {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      std::string said = "nobody's rights not taken";
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto r = backup::UndoUnfinishedRestore(dir);
        said = r ? "ok" : r.error().text();
      }
      (void)!::write(out[1], said.data(), said.size());
      _exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return said;
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string& dir)> undo;  // empty when the case cannot be made here
    std::string hint;
    std::function<void(const std::string& dir)> before = {};  // what the folder meets before the undo
  } cases[] = {
      {"an immutable backups folder",
       [](const std::string& dir) -> std::string {
         Immutable held(dir + "/backups");
         if (!held.ok()) return "";
         auto r = backup::UndoUnfinishedRestore(dir);
         return r ? "ok" : r.error().text();
       },
       ": operation not permitted (dosyanın ya da bulunduğu klasörün değiştirilemez (i) ya da yalnız "
       "eklenebilir (a) özniteliği buna izin vermiyor: klasörünkine \"lsattr -d\", dosyanınkine \"lsattr\" "
       "ile bakın, yönetici olarak \"chattr -i\" (ya da \"chattr -a\") ile kaldırın," +
           rest},
      {"a user who may read the folder but not write it",
       [&](const std::string& dir) -> std::string {
         if (::geteuid() != 0) return "";
         ::chmod(tmp.path().c_str(), 0755);
         if (std::system(fmt::format("chmod -R a+rX '{}'", dir).c_str()) != 0) return "";
         return undoAsNobody(dir);
       },
       ": permission denied (bu kullanıcının dosyaya ya da bulunduğu klasöre izni yok: \"ls -l\" ve "
       "\"ls -ld\" ile bakın, ana bilgisayarı çalıştıran kullanıcıya dosyada ve klasöründe okuma ve yazma "
       "izni verin," +
           rest},
      {"a folder under the name of the live -wal",
       [](const std::string& dir) -> std::string {
         auto r = backup::UndoUnfinishedRestore(dir);
         return r ? "ok" : r.error().text();
       },
       ": is a directory (sistemin bildirdiği sorunu giderin," + rest,
       [](const std::string& dir) { fs::create_directory(dir + "/rir-odazazedov.db-wal"); }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = tmp.file(fmt::format("kopya-{}", ++n));
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", c.dir, dir).c_str()), 0);
    if (k.before) k.before(dir);
    // The folder's files, each with its size.
    auto files = [&] {
      std::map<std::string, std::uintmax_t> out;
      for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? e.file_size() : 0;
      return out;
    };
    const auto before = files();
    const std::string said = k.undo(dir);
    if (said.empty()) {
      std::cout << "[  SKIPPED ] " << k.name << ": it needs root and a file system with the attribute\n";
      continue;
    }
    EXPECT_THAT(said, StartsWith("yarım kalmış geri yükleme geri alınamadı: "));
    EXPECT_THAT(said, EndsWith(k.hint));
    EXPECT_EQ(files(), before) << "the undo changed the folder";
  }
}

// A second restore straight after the cut one takes the -wal back first: the old database it names holds
// every command the hub answered, in one file.
TEST(CutRestore, ARestoreAfterACutOneNamesTheOldDatabaseWhole) {
  testing::TempDir tmp;
  CutRestore c;
  if (!cutRestore(tmp, c)) GTEST_SKIP() << "no child process to kill part-way on this system";
  auto r = testing::RunProgram(kProgram, {"restore", "--data-dir", c.dir, "--from", c.backup}, kTestEnv);
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.Out, m, std::regex("\nÖnceki veritabanı: (.*)\n"))) << r.Out;
  const std::string named = m[1].str();
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(c.dir + "/backups")) kept.push_back(e.path().string());
  EXPECT_THAT(kept, ::testing::ElementsAre(named)) << "the old database is one file under the name given";
  EXPECT_EQ(lost(read(named), c.answered), "") << named;
}

// A backup from a read-only disk (a disk taken out of a broken computer) of a folder that a cut restore left
// cannot undo the restore first, and its copy would miss the last commits: it refuses, names the set-aside
// name and says to copy the folder to a writable disk and back up from there. Done so, with a tool that keeps
// no links, the backup holds every command the hub answered.
TEST(CutRestore, ABackupFromAReadOnlyDiskRefusesARestoreItCannotUndoFirst) {
  testing::TempDir tmp;
  CutRestore c;
  if (!cutRestore(tmp, c)) GTEST_SKIP() << "no child process to kill part-way on this system";
  const std::string moved = setAside(c);
  ASSERT_NE(moved, "");
  SmallDisk disk(tmp.file("disk"), "8m");
  if (!disk.mounted())
    GTEST_SKIP() << "no small disk can be mounted here (it needs root and a system that mounts tmpfs)";
  const std::string dir = tmp.file("disk/veri");
  ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", c.dir, dir).c_str()), 0);
  const std::string movedThere = dir + "/backups/" + fs::path(moved).filename().string();
  ASSERT_TRUE(fs::equivalent(movedThere, dir + "/rir-odazazedov.db")) << "the copy keeps the second name";
  ASSERT_TRUE(disk.ReadOnly());

  const std::string out = tmp.file("usb/yedek.db");
  auto r = testing::RunProgram(kProgram, {"backup", "--data-dir", dir, "--out", out}, kTestEnv);
  EXPECT_EQ(r.Code, 1);
  EXPECT_THAT(r.Err,
              StartsWith("Yedek alınamadı: veri klasöründe yarım kalmış bir geri yükleme var (" + movedThere +
                         ") ve veri klasörünün kilidi alınamadığı için geri alınamıyor ("));
  EXPECT_THAT(r.Err,
              EndsWith("). Veritabanının son işlemleri backups klasöründeki -wal dosyasında; bu hâliyle "
                       "alınan yedekte olmazlardı. Veri klasörünü bütün dosyalarıyla yazılabilir bir "
                       "diske kopyalayıp yedeği oradan alın (--data-dir).\n"));
  EXPECT_FALSE(fs::exists(out));

  const std::string copy = tmp.file("kopya");
  fs::copy(dir, copy, fs::copy_options::recursive);
  auto again = testing::RunProgram(kProgram, {"backup", "--data-dir", copy, "--out", out}, kTestEnv);
  EXPECT_EQ(again.Code, 0) << again.Err;
  EXPECT_EQ(lost(read(out), c.answered), "");
}

// A restore that the data folder's full disk refuses says so, and what to do: make room there and restore
// again. The database stays as it was.
TEST(RestoreMessages, ARestoreRefusedByAFullDiskSaysToMakeRoomAndRestoreAgain) {
  testing::TempDir tmp;
  SmallDisk disk(tmp.file("disk"), "640k");
  if (!disk.mounted())
    GTEST_SKIP() << "no small disk can be mounted here (it needs root and a system that mounts tmpfs)";
  const std::string source = tmp.file("kaynak"), backup = tmp.file("yedek.db"), dir = tmp.file("disk/veri");
  ASSERT_EQ(testing::RunProgram(kProgram, {"setup-info", "--data-dir", source}, kTestEnv).Code, 0);
  ASSERT_EQ(testing::RunProgram(kProgram, {"backup", "--data-dir", source, "--out", backup}, kTestEnv).Code,
            0);
  fs::create_directories(dir);
  fs::copy_file(source + "/rir-odazazedov.db", dir + "/rir-odazazedov.db");
  disk.FillBut(64 << 10);
  const std::string bytes = testing::ReadAll(dir + "/rir-odazazedov.db");

  auto r = testing::RunProgram(kProgram, {"restore", "--data-dir", dir, "--from", backup}, kTestEnv);
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err,
            "Yedek kopyalanamadı: database or disk is full (13)\nVeri klasörünün (" + dir +
                ") bulunduğu disk dolu: geri yükleme yedeğin bir kopyasını veritabanının yanına yazar. Bu "
                "diskte en az yedek dosyası kadar yer açın, sonra geri yüklemeyi yeniden deneyin.\n");
  EXPECT_EQ(testing::ReadAll(dir + "/rir-odazazedov.db"), bytes);
}

}  // namespace
}  // namespace hub::app::cut_restore
