// The database handle: connection texts and settings, paths, the open retry, the reader pool, leases.

#include "store/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"
#include "store/tx.hpp"
#include "test_util.hpp"
#include "test_vfs.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using hub::testing::TempDir;
using testing::MustOpen;
using testing::RawConnection;
using namespace std::chrono_literals;

std::string pragma(Connection& c, const std::string& name) {
  auto v = c.QueryText("PRAGMA " + name);
  if (!v) return "error: " + v.error().text();
  return v->value_or("NULL");
}

TEST(ConnectionText, EscapesThePathAndListsEachPoolsSettings) {
  const std::string path = R"(C:\Veri\a#b%c.db)";
  EXPECT_EQ(DSN(path),
            "file:C:/Veri/a%23b%25c.db?_pragma=journal_mode(WAL)&_pragma=synchronous(FULL)&_pragma=foreign_keys(ON)"
            "&_pragma=busy_timeout(5000)&_pragma=cache_size(-2048)&_txlock=immediate");
  EXPECT_EQ(ReaderDSN(path), "file:C:/Veri/a%23b%25c.db?mode=ro&_pragma=busy_timeout(5000)&_pragma=cache_size(-2048)");
  EXPECT_EQ(CopyDSN(path), "file:C:/Veri/a%23b%25c.db?mode=ro&_pragma=busy_timeout(5000)");

  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a?b.db", "a%3fb.db"},
      {"%3f", "%253f"},  // an escape just written is not escaped again
      {"C:\\Program Data\\Velisto Rir\\x.db", "C:/Program Data/Velisto Rir/x.db"},
      {"/veri/ğüş çİ/x.db", "/veri/ğüş çİ/x.db"},
      {"/a&b=c/x.db", "/a&b=c/x.db"},
      {"\\\\sunucu\\paylasim\\x.db", "////sunucu/paylasim/x.db"},  // a share path, not a URI authority
      {"rel/x.db", "rel/x.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(uriPath(c.in), c.want) << c.in;
}

TEST(DBOpen, AppliesEverySettingOnWriterReadersAndCopies) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);

  {
    auto w = db->Writer();
    ASSERT_OK(w);
    EXPECT_EQ(pragma(**w, "journal_mode"), "wal");
    EXPECT_EQ(pragma(**w, "synchronous"), "2");  // FULL
    EXPECT_EQ(pragma(**w, "foreign_keys"), "1");
    EXPECT_EQ(pragma(**w, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(**w, "cache_size"), "-2048");
    EXPECT_EQ(sqlite3_db_readonly((*w)->Raw(), "main"), 0);
  }

  // All four readers, the one opened at start and those opened on demand.
  std::vector<ReaderLease> readers;
  for (int i = 0; i < DB::kMaxReaders; ++i) {
    auto r = db->Reader();
    ASSERT_OK(r);
    readers.push_back(std::move(*r));
  }
  for (auto& r : readers) {
    EXPECT_EQ(pragma(*r, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(*r, "cache_size"), "-2048");
    EXPECT_EQ(sqlite3_db_readonly(r->Raw(), "main"), 1);
    EXPECT_THAT(r->Run("INSERT INTO meta (key, value) VALUES ('k', 'v')"),
                FailsWith("attempt to write a readonly database (8)"));
  }
  readers.clear();

  auto copy = OpenCopy(db->Path());
  ASSERT_OK(copy);
  EXPECT_EQ(pragma(*copy, "busy_timeout"), "5000");
  EXPECT_EQ(sqlite3_db_readonly(copy->Raw(), "main"), 1);
  EXPECT_EQ(pragma(*copy, "user_version"), "3");
}

TEST(DBOpen, WriteTransactionsTakeTheWriteLockAtBegin) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);
  Connection other = RawConnection(db->Path());

  auto tx = db->Begin();
  ASSERT_OK(tx);
  // No statement has run yet; a deferred BEGIN would not hold the lock now.
  EXPECT_THAT(other.Exec("BEGIN IMMEDIATE"), FailsWith("database is locked (5)"));
  ASSERT_OK(tx->Rollback());
  ASSERT_OK(other.Exec("BEGIN IMMEDIATE"));
  // Held elsewhere, Begin gives SQLite's error once the busy timeout has passed: not waited for here.
  ASSERT_OK(other.Exec("ROLLBACK"));
}

TEST(DBOpen, PathsWithSpacesEscapesAndNonAsciiNameTheirOwnFile) {
  TempDir dir;
  // Windows allows no "?" in a file name; "#" and "%" still need escaping in SQLite's URI there.
  const std::vector<std::string> names = {"Velisto Veri ğüş/rir odazazedov.db",
                                          platform::kWindows ? "a#c%d/x%3f.db" : "a?b#c%d/x%3f.db", "%25/%.db"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    {
      auto db = MustOpen(path);
      ASSERT_NE(db, nullptr);
      auto tx = db->Begin();
      ASSERT_OK(tx);
      ASSERT_OK(tx->Run("INSERT INTO meta (key, value) VALUES (?, ?)", "name", name));
      ASSERT_OK(tx->Commit());
      {
        auto r = db->Reader();  // the readers open the same file by their own URI
        ASSERT_OK(r);
        EXPECT_EQ((*r)->QueryText("SELECT value FROM meta WHERE key = 'name'").value_or(std::nullopt), name);
      }
      ASSERT_OK(db->Close());
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(hub::testing::U8Path(path)));
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(hub::testing::U8Path(path).parent_path())) {
      files.insert(TempDir::Text(e.path().filename()));
    }
    const std::string base = TempDir::Text(hub::testing::U8Path(path).filename());
    EXPECT_EQ(files, (std::set<std::string>{base})) << "the write-ahead log is removed on a clean close";
  }

  // A path with two leading slashes is still a path (here the same file as with one). Windows has no such
  // form: "//" begins a network share's name there.
  if constexpr (platform::kWindows) return;
  const std::string single = dir.file("share.db");
  {
    auto db = MustOpen("/" + single);
    ASSERT_NE(db, nullptr);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(single));
}

TEST(DBOpen, CreatesMissingFolders) {
  TempDir dir;
  const std::string path = dir.file("a/b/c/rir-odazazedov.db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  auto perms = std::filesystem::status(dir.path() / "a" / "b").permissions();
  if constexpr (!platform::kWindows) {  // Windows has no POSIX folder modes
    EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);
  }
  EXPECT_NE(perms & std::filesystem::perms::owner_all, std::filesystem::perms::none);

  // A file where a folder should be.
  std::ofstream(dir.file("plain")) << "x";
  EXPECT_THAT(DB::Open(dir.file("plain/sub/x.db")), FailsWith("mkdir " + dir.file("plain") + ": not a directory"));
}

TEST(DBOpen, FailureThatIsNotTransientCarriesTheHintAtOnce) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_THAT(DB::Open(path), FailsWith("open " + path +
                                        ": file is not a database (26) (dosya başka bir işlem tarafından kullanılıyor "
                                        "olabilir; Velisto Rir Odazazedov'ın başka bir kopyası çalışıyor mu?)"));
}

// Without the write-ahead log readers would block the writer; SQLite then answers the switch with the mode
// the file stays in, and the hub refuses to run on it.
TEST(DBOpen, RefusesAWriterThatCannotUseTheWriteAheadLog) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  EXPECT_THAT(
      DB::Open(path, OpenOptions{.VFS = testing::NoShmVFS()}),
      FailsWith("open " + path +
                ": pragma journal_mode=WAL answered \"delete\", not \"wal\" (veritabanı WAL kipine "
                "alınamadı: veri klasörü ortak belleği ya da dosya kilitlemeyi desteklemeyen bir yerde, "
                "örneğin bir ağ paylaşımında olabilir; klasörü bu bilgisayarın kendi diskine taşıyın)"));
}

// The busy time-out is in force before the switch to the write-ahead log, which needs the file to itself:
// SQLite waits for a lock held elsewhere (here released as soon as SQLite sleeps on it) instead of failing.
TEST(DBOpen, WaitsForALockBeforeTheSwitchToTheWriteAheadLog) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  Connection holder = RawConnection(path);
  ASSERT_OK(holder.Exec("CREATE TABLE held (x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);"));
  std::promise<void> slept;
  std::once_flag once;
  std::thread release([&, done = slept.get_future()] {
    done.wait();
    EXPECT_OK(holder.Exec("COMMIT"));
  });
  const std::string vfs = testing::SleepHookVFS([&] { std::call_once(once, [&] { slept.set_value(); }); });
  auto db = DB::Open(path, OpenOptions{.VFS = vfs});
  std::call_once(once, [&] { slept.set_value(); });  // never slept: let the holder go all the same
  release.join();
  testing::SleepHookVFS({});
  ASSERT_OK(db);
  auto w = (*db)->Writer();
  ASSERT_OK(w);
  EXPECT_EQ(pragma(**w, "journal_mode"), "wal");
  EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM held").value_or(-1), 1);
}

// The file holds the hub's secret and the device token hashes: it and its -wal and -shm files are the owner's
// alone, also under a umask that takes nothing away.
TEST(DBOpen, TheDatabaseAndItsCompanionFilesAreOwnerOnly) {
  if constexpr (platform::kWindows) GTEST_SKIP() << "Windows has no POSIX file modes";
  TempDir dir;
  const std::string path = dir.file("data/rir-odazazedov.db");
  const mode_t before = ::umask(0);
  auto db = DB::Open(path);
  ::umask(before);
  ASSERT_OK(db);
  {
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->SetMeta("hubSecret", "s"));
    ASSERT_OK(tx->Commit());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path + suffix;
  }
  ASSERT_OK((*db)->Close());
}

TEST(DBOpen, WaitsOutAFileHeldBrieflyByAnotherConnection) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  Connection holder = RawConnection(path);
  // A rollback-journal file under an exclusive lock: even the switch to the write-ahead log must wait.
  ASSERT_OK(holder.Exec("CREATE TABLE held (x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);"));
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_OK(holder.Exec("COMMIT"));
  });
  auto db = DB::Open(path);
  release.join();
  ASSERT_OK(db);
  auto w = (*db)->Writer();
  ASSERT_OK(w);
  EXPECT_EQ(pragma(**w, "journal_mode"), "wal");
  EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM held").value_or(-1), 1);
}

// ---- the retry rules, on a clock of the test's own ----

// A failure as the SQLite layer makes it: the text, with the result code carried beside it.
base::Err Coded(int code, std::string text) {
  return base::Err::Carrying(SqliteCode{code & 0xff, code}, std::move(text));
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  RetryClock clock() {
    return RetryClock{[this] { return now; },
                      [this](std::chrono::milliseconds d) {
                        sleeps.push_back(d);
                        now += d;
                      }};
  }
};

TEST(PingWithRetry, RetriesTransientFailuresUntilTheWindowEnds) {
  {
    FakeClock fake;
    int calls = 0;
    auto r = pingWithRetry(
        [&]() -> base::Result<void> {
          if (++calls <= 2) return base::Fail(Coded(SQLITE_BUSY, "database is locked (5)"));
          return {};
        },
        kOpenRetryWindow, fake.clock());
    EXPECT_OK(r);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(fake.sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
  }
  {
    FakeClock fake;
    int calls = 0;
    auto r = pingWithRetry(
        [&]() -> base::Result<void> {
          ++calls;
          return base::Fail(Coded(SQLITE_NOTADB, "file is not a database (26)"));
        },
        kOpenRetryWindow, fake.clock());
    EXPECT_THAT(r, FailsWith("file is not a database (26)"));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fake.sleeps.empty());
  }
  {
    FakeClock fake;
    int calls = 0;
    auto r = pingWithRetry(
        [&]() -> base::Result<void> {
          const std::string text = "unable to open database file (14) #" + std::to_string(++calls);
          return base::Fail(Coded(SQLITE_CANTOPEN, text));
        },
        kOpenRetryWindow, fake.clock());
    // Attempts at 0, 0.5, …, 20 s: the one at the deadline is the last, and its error is returned.
    EXPECT_EQ(calls, 41);
    EXPECT_EQ(fake.sleeps.size(), 40u);
    EXPECT_THAT(r, FailsWith("unable to open database file (14) #41"));
  }
}

TEST(PingWithRetry, TransientErrorsAreThoseOfAHeldFile) {
  struct Case {
    std::string text;
    int code;  // carried beside the text; 0: none
    bool transient;
  };
  const std::vector<Case> cases = {
      {"unable to open database file (14)", SQLITE_CANTOPEN, true},
      {"Unable To Open Database File", SQLITE_CANTOPEN, true},
      {"database is locked (5)", SQLITE_BUSY, true},
      {"something (5)", SQLITE_BUSY, true},
      {"something (14)", SQLITE_CANTOPEN, true},
      {"database is locked (5)", SQLITE_BUSY_RECOVERY, true},
      {"database table is locked (6)", SQLITE_LOCKED, false},
      {"file is not a database (26)", SQLITE_NOTADB, false},
      {"disk I/O error (10)", SQLITE_IOERR, false},
      {"busy snapshot (517)", 0, false},
      // The code decides, never the text: a message that merely reads like SQLite's is not its failure.
      {"database is locked (5)", 0, false},
      {"unable to open database file (14)", 0, false},
  };
  for (const Case& c : cases) {
    const base::Err err = c.code == 0 ? base::Err(c.text) : Coded(c.code, c.text);
    EXPECT_EQ(transientOpenError(err), c.transient) << c.text << " carrying " << c.code;
    EXPECT_EQ(transientOpenError(err.wrap("open")), c.transient) << c.text << " wrapped, carrying " << c.code;
  }
  EXPECT_TRUE(transientOpenError(SqliteError(nullptr, SQLITE_BUSY))) << "as the SQLite layer makes it";
}

// ---- pools and leases ----

TEST(DBReaders, SeeOnlyCommittedDataAndNeverAStaleSnapshot) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);
  auto countMeta = [&]() -> std::int64_t {
    auto r = db->Reader();
    EXPECT_OK(r);
    return (*r)->QueryInt64("SELECT COUNT(*) FROM meta").value_or(-1);
  };

  auto tx = db->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("INSERT INTO meta (key, value) VALUES (?, ?)", "a", "1"));
  ASSERT_OK(tx->Run("INSERT INTO meta (key, value) VALUES (?, ?)", "b", "2"));
  EXPECT_EQ(countMeta(), 0) << "a reader saw an open transaction's rows";
  ASSERT_OK(tx->Commit());
  EXPECT_EQ(countMeta(), 2);

  // A SELECT left after its first row: when its lease ends, the statement is reset and its snapshot let go.
  {
    auto r = db->Reader();
    ASSERT_OK(r);
    auto st = (*r)->Prepare("SELECT key FROM meta ORDER BY key");
    ASSERT_OK(st);
    ASSERT_TRUE(st->Step().value_or(false));
  }
  auto w = db->Writer();
  ASSERT_OK(w);
  ASSERT_OK((*w)->Run("INSERT INTO meta (key, value) VALUES (?, ?)", "c", "3"));
  w->release();
  EXPECT_EQ(countMeta(), 3);
}

TEST(DBWriter, TheTaskHoldingATxCannotTakeTheWriterAgain) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);
  auto tx = db->Begin();
  ASSERT_OK(tx);
  const char* refused = "writer connection is already held by this task (an open transaction?)";
  EXPECT_THAT(db->Writer(), FailsWith(refused));
  EXPECT_THAT(db->Begin(), FailsWith(refused));

  // Another task waits for the commit and then sees it.
  std::optional<std::string> seen;
  std::thread other([&] {
    auto w = db->Writer();
    if (w) seen = (*w)->QueryText("SELECT value FROM meta WHERE key = 'k'").value_or(std::nullopt);
  });
  ASSERT_OK(tx->Run("INSERT INTO meta (key, value) VALUES ('k', 'v')"));
  ASSERT_OK(tx->Commit());
  other.join();
  EXPECT_EQ(seen, std::optional<std::string>("v"));
  EXPECT_OK(db->Writer());
}

// The task that holds the open transaction cannot close the handle, and the refusal leaves all of it open.
// The commit that takes the log past its limit does not copy it into the database file itself, with its
// syncs, while the caller (the engine, under its lock) waits: a task of its own copies it beside the commits.
TEST(DBWriter, TheLogIsCopiedIntoTheFileBesideTheCommitsNotInsideThem) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  std::mutex mu;
  std::condition_variable copied;
  std::vector<std::thread::id> fileSyncs;  // the syncs of the database file itself, by thread
  const std::string vfs = testing::SyncHookVFS([&](std::string_view synced) {
    if (synced.ends_with(".db")) {
      std::lock_guard lock(mu);
      fileSyncs.push_back(std::this_thread::get_id());
      copied.notify_all();
    }
    return true;
  });
  struct Unhook {
    ~Unhook() { (void)testing::SyncHookVFS({}); }
  } unhook;  // after the database has closed
  auto db = DB::Open(path, OpenOptions{.VFS = vfs});
  ASSERT_OK(db);
  {
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Run("CREATE TABLE filler (b BLOB)"));
  }
  std::unique_lock lock(mu);
  fileSyncs.clear();
  lock.unlock();
  // Each commit adds about 50 pages to the log: 30 take it well past the limit.
  for (int i = 0; i < 30; ++i) {
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Run("INSERT INTO filler (b) VALUES (randomblob(200000))"));
  }
  lock.lock();
  ASSERT_TRUE(copied.wait_for(lock, 2min, [&] { return !fileSyncs.empty(); })) << "the log was never copied";
  for (const auto& id : fileSyncs) EXPECT_NE(id, std::this_thread::get_id()) << "a commit copied the log";
  lock.unlock();
  ASSERT_OK((*db)->Close());
}

// A write of the hub's bookkeeping returns without a sync of its own; every write after it, in a transaction
// or alone, is synced again, whether the bookkeeping committed or was rolled back.
TEST(DBWriter, AWriteWithTheNextSyncWaitsForNoDiskAndLowersNoOtherWrite) {
  TempDir dir;
  const std::thread::id me = std::this_thread::get_id();
  std::atomic<int> syncs{0};  // of the log, by this task
  const std::string vfs = testing::SyncHookVFS([&](std::string_view synced) {
    if (std::this_thread::get_id() == me && synced.ends_with("-wal")) ++syncs;
    return true;
  });
  struct Unhook {
    ~Unhook() { (void)testing::SyncHookVFS({}); }
  } unhook;  // after the database has closed
  auto db = DB::Open(dir.file("rir-odazazedov.db"), OpenOptions{.VFS = vfs});
  ASSERT_OK(db);
  int n = 0;  // each write stores a new value, so that it has a page to write
  const auto syncsOf = [&](const std::function<void()>& write) {
    const int before = syncs.load();
    write();
    return syncs.load() - before;
  };
  const auto mark = [&](bool commit) {
    auto tx = (*db)->Begin(Durability::WithNextSync);
    ASSERT_OK(tx);
    ASSERT_OK(tx->SetMeta("mark", std::to_string(++n)));
    ASSERT_OK(commit ? tx->Commit() : tx->Rollback());
  };
  const auto synced = [&] {
    auto tx = (*db)->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->SetMeta("command", std::to_string(++n)));
    ASSERT_OK(tx->Commit());
  };
  const auto alone = [&] {
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Run("INSERT INTO meta (key, value) VALUES ('alone', ?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        std::to_string(++n)));
  };
  EXPECT_EQ(syncsOf(synced), 1) << "an ordinary commit";
  EXPECT_EQ(syncsOf([&] { mark(true); }), 0) << "the bookkeeping's commit";
  EXPECT_EQ(syncsOf([&] { mark(true); }), 0) << "and the next one";
  EXPECT_EQ(syncsOf(synced), 1) << "a commit after the bookkeeping";
  EXPECT_EQ(syncsOf([&] { mark(true); }), 0);
  EXPECT_EQ(syncsOf(alone), 1) << "a statement alone after the bookkeeping";
  EXPECT_EQ(syncsOf([&] { mark(false); }), 0) << "bookkeeping rolled back";
  EXPECT_EQ(syncsOf(synced), 1) << "a commit after it";
  ASSERT_OK((*db)->Close());
}

TEST(DBClose, RefusesTheTaskHoldingATxBeforeClosingAnything) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);
  {
    auto tx = db->Begin();
    ASSERT_OK(tx);
    EXPECT_THAT(db->Close(),
                FailsWith("cannot close the database while this task holds the writer connection"));
    ASSERT_OK(tx->SetMeta("k", "v"));
    ASSERT_OK(tx->Commit());
  }
  auto r = db->Reader();
  ASSERT_OK(r);  // the readers are still open
  EXPECT_EQ((*r)->QueryText("SELECT value FROM meta WHERE key = 'k'").value_or(std::nullopt), "v");
  EXPECT_OK(db->SetMeta("k2", "v2"));
  EXPECT_OK(db->Close());
}

TEST(DBClose, ClosesOnceAndRefusesLaterUse) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);
  {
    auto late = db->Reader();
    ASSERT_OK(late);
    ASSERT_OK(db->Close());  // does not wait for the lease: its connection closes when the lease ends
    EXPECT_EQ((*late)->QueryInt64("SELECT COUNT(*) FROM meta").value_or(-1), 0);
  }
  EXPECT_OK(db->Close());
  EXPECT_THAT(db->Begin(), FailsWith("database is closed"));
  EXPECT_THAT(db->Writer(), FailsWith("database is closed"));
  EXPECT_THAT(db->Reader(), FailsWith("database is closed"));
}

}  // namespace
}  // namespace hub::store
