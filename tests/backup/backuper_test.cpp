#include "backup/backuper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backup/restore.hpp"
#include "backup_test_util.hpp"
#include "clock/zone.hpp"
#include "hubtest/fake_engine.hpp"
#include "hubtest/file_steps.hpp"
#include "hubtest/gate.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"
#include "store/db.hpp"

namespace hub::backup {
namespace {

using namespace std::chrono;
using hub::testing::FailsWith;
using hub::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogLines;
using testing::Names;
using testing::WriteFile;

clock::Time Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return clock::Time(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}

domain::Event Ev(std::string type, std::string opType) {
  domain::Event e;
  e.Type = std::move(type);
  e.OpType = std::move(opType);
  return e;
}

// Options from the parts a test sets; the rest stays zero, as a host would leave it.
Options Opts(std::string dataDir, domain::Store* store, domain::Engine* engine, logx::Logger log,
             std::shared_ptr<const clock::Clock> clock, std::function<clock::Time()> now = {}) {
  Options o;
  o.DataDir = std::move(dataDir);
  o.Store = store;
  o.Engine = engine;
  o.Log = std::move(log);
  o.Clock = std::move(clock);
  o.Now = std::move(now);
  return o;
}

std::vector<std::string> BaseNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(std::filesystem::path(p).filename().string());
  return out;
}

// ---- names and schedule ----

TEST(BackupNames, FileNameIsTheHubTimeStamp) {
  for (const clock::Zone& z : {clock::Istanbul(), clock::Zone::Fixed("+03", seconds(10'800))}) {
    SCOPED_TRACE(z.Name());
    EXPECT_EQ(FileName(Utc(2024, 3, 1, 2, 0, 0), z), "rir-odazazedov-20240301-050000.db");
    EXPECT_EQ(FileName(Utc(2024, 12, 31, 21, 30, 9) + milliseconds(999), z),
              "rir-odazazedov-20250101-003009.db");
  }
}

TEST(BackupNames, NextDailyIsTheNextFiveOClockStrictlyAfter) {
  const clock::Zone z = clock::Istanbul();
  struct Case {
    clock::Time at, want;
  } cases[] = {
      {Utc(2024, 3, 1, 1, 59, 59), Utc(2024, 3, 1, 2, 0, 0)},    // 04:59:59 local: the same morning
      {Utc(2024, 3, 1, 2, 0, 0), Utc(2024, 3, 2, 2, 0, 0)},      // exactly 05:00: the next day
      {Utc(2024, 3, 1, 20, 0, 0), Utc(2024, 3, 2, 2, 0, 0)},     // 23:00
      {Utc(2024, 2, 29, 20, 0, 0), Utc(2024, 3, 1, 2, 0, 0)},    // end of a leap February
      {Utc(2024, 12, 31, 20, 0, 0), Utc(2025, 1, 1, 2, 0, 0)},   // end of the year
      {Utc(2024, 12, 31, 22, 30, 0), Utc(2025, 1, 1, 2, 0, 0)},  // 01:30 local on the new year's day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextDaily(c.at, z), c.want) << FileName(c.at, z);
  }
}

TEST(BackupList, OrdersByStampThenClashNumberAndIgnoresForeignFiles) {
  TempDir dir;
  for (const char* n : {"rir-odazazedov-20240302-050000.db", "rir-odazazedov-20240301-050000-10.db",
                        "rir-odazazedov-20240301-050000-2.db", "rir-odazazedov-20240301-050000.db",
                        "rir-odazazedov-notes.txt", "pre-restore-20240301-050000.db",
                        "rir-odazazedov-20240303-050000.db.tmp", "rir-odazazedov-20240301-050000-x.db"}) {
    WriteFile(dir.file(n), "x");
  }
  std::filesystem::create_directory(dir.path() / "rir-odazazedov-x.db");

  auto listed = List(dir.path().string());
  ASSERT_OK(listed);
  EXPECT_THAT(
      BaseNames(*listed),
      ElementsAre("rir-odazazedov-20240301-050000.db", "rir-odazazedov-20240301-050000-2.db",
                  "rir-odazazedov-20240301-050000-10.db",
                  "rir-odazazedov-20240301-050000-x.db",  // no clash number: its whole text is its stamp
                  "rir-odazazedov-20240302-050000.db"));

  auto missing = List(dir.file("nothing-here"));
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
}

// ---- BackupNow ----

class BackupNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::DB::Open(data.file("rir-odazazedov.db"));
    ASSERT_OK(opened);
    db = std::move(opened).value();
    testing::Fill(*db, {{"lastSeq", "2"}, {"state", "READY"}}, 2);
  }
  Options options(clock::Time now) {
    return Opts(data.path().string(), db.get(), nullptr, logx::New(log, logx::Level::Debug), nullptr,
                [now] { return now; });
  }
  std::string backups() const { return Dir(data.path().string()); }

  TempDir data;
  std::unique_ptr<store::DB> db;
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
};

TEST_F(BackupNowTest, FirstBackupCreatesTheFolderAndClashesGetNumbers) {
  Backuper b(options(Utc(2024, 3, 1, 2, 0, 0)));
  for (int i = 0; i < 3; ++i) {
    auto p = b.BackupNow();
    ASSERT_OK(p);
    Verified v = VerifyFile(*p);
    ASSERT_OK(v.Status);
    EXPECT_EQ(v.Info.LastSeq, 2);
    EXPECT_EQ(v.Info.OpCount, 2);
  }
  EXPECT_EQ(b.options().Keep, 14);
  auto listed = List(backups());
  ASSERT_OK(listed);
  EXPECT_THAT(BaseNames(*listed),
              ElementsAre("rir-odazazedov-20240301-050000.db", "rir-odazazedov-20240301-050000-2.db",
                          "rir-odazazedov-20240301-050000-3.db"));
  EXPECT_EQ(Names(backups()).size(), 3u) << "no temporary file may remain";
  EXPECT_THAT(log->Lines(), ElementsAre("INFO yedek alındı: rir-odazazedov-20240301-050000.db",
                                        "INFO yedek alındı: rir-odazazedov-20240301-050000-2.db",
                                        "INFO yedek alındı: rir-odazazedov-20240301-050000-3.db"));
}

// The copy is made owner-only, flushed before it takes its name, and its folder flushed after, so a power cut
// never leaves a backup name on bytes that did not reach the disk.
TEST_F(BackupNowTest, TheCopyIsFlushedThenNamedThenItsFolderFlushed) {
  Backuper b(options(Utc(2024, 3, 1, 2, 0, 0)));
  hub::testing::FileSteps steps(data.path().string());
  ASSERT_OK(b.BackupNow());
  const std::string name = "backups/rir-odazazedov-20240301-050000.db";
  EXPECT_THAT(steps.Steps(),
              ElementsAre("MakeFolder backups", "CreateFile " + name + ".tmp", "SyncFile " + name + ".tmp",
                          "Rename " + name + ".tmp > " + name, "SyncFolder backups"));
}

TEST_F(BackupNowTest, RotationRemovesFutureDatedFilesFirstThenTheOldest) {
  const std::vector<std::string> foreign = {"pre-restore-20200101-000000.db", "rir-odazazedov-notes.txt",
                                            "rir-odazazedov-x.db/"};
  struct Case {
    const char* name;
    int future;  // how many of the fourteen older files are stamped after the new one
    std::string removed;
    std::vector<std::string> logs;
  } cases[] = {
      {"oldest goes",
       0,
       "rir-odazazedov-20240201-050000.db",
       {"INFO eski yedek silindi: rir-odazazedov-20240201-050000.db",
        "INFO yedek alındı: rir-odazazedov-20240301-050000.db"}},
      {"future-dated go first",
       2,
       "rir-odazazedov-20250101-050000.db",
       {"WARN 2 yedeğin adı şimdiki saatten ileri tarihli (bilgisayarın saati bir süre ileri ayarlı kalmış "
        "olabilir); "
        "önce bunlar silinir: rir-odazazedov-20250101-050000.db",
        "INFO eski yedek silindi: rir-odazazedov-20250101-050000.db",
        "INFO yedek alındı: rir-odazazedov-20240301-050000.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(backups());
    std::vector<std::string> before;
    for (int i = 0; i < 14 - c.future; ++i)
      before.push_back(fmt::format("rir-odazazedov-202402{:02}-050000.db", i + 1));
    for (int i = 0; i < c.future; ++i)
      before.push_back(fmt::format("rir-odazazedov-2025010{}-050000.db", i + 1));
    for (const auto& n : before) WriteFile(backups() + "/" + n, "old");
    for (const auto& n : foreign) {
      if (n.ends_with("/"))
        std::filesystem::create_directories(backups() + "/" + n);
      else
        WriteFile(backups() + "/" + n, "keep me");
    }
    auto log = std::make_shared<LogLines>();
    Options o = options(Utc(2024, 3, 1, 2, 0, 0));
    o.Log = logx::New(log, logx::Level::Info);
    Backuper b(std::move(o));
    ASSERT_OK(b.BackupNow());

    std::vector<std::string> want = foreign;
    for (const auto& n : before) {
      if (n != c.removed) want.push_back(n);
    }
    want.push_back("rir-odazazedov-20240301-050000.db");
    std::sort(want.begin(), want.end());
    EXPECT_THAT(Names(backups()), ElementsAreArray(want));
    EXPECT_THAT(log->Lines(), ElementsAreArray(c.logs));
  }
}

// A backup cut short (the computer switched off during a day closure's copy) leaves its temporary file and
// SQLite's journal of it. The next backup removes exactly those names and nothing that only looks like them.
TEST_F(BackupNowTest, TheNextBackupRemovesTheTemporariesOfOneCutShort) {
  const std::vector<std::string> stale = {
      "rir-odazazedov-20240228-233000.db.tmp", "rir-odazazedov-20240228-233000.db.tmp-journal",
      "rir-odazazedov-20240229-233000-2.db.tmp", "rir-odazazedov-20240229-233000-2.db.tmp-journal"};
  const std::vector<std::string> kept = {"rir-odazazedov-20240228-050000.db",
                                         "pre-restore-20240228-050000.db",
                                         "pre-restore-20240228-050000.db.tmp",
                                         "rir-odazazedov-notes.db.tmp",
                                         "rir-odazazedov-20240228-2330.db.tmp",
                                         "rir-odazazedov-20240228-233000-x.db.tmp",
                                         "rir-odazazedov-20240228-233000.db.tmp.bak",
                                         "rir-odazazedov-20240228-233000.db.tmp-wal",
                                         "rir-odazazedov-20240228-233000.db.restore-tmp",
                                         "rir-odazazedov-20240227-233000.db.tmp/"};
  for (const auto& n : stale) WriteFile(backups() + "/" + n, "yarım");
  for (const auto& n : kept) {
    if (n.ends_with("/"))
      std::filesystem::create_directories(backups() + "/" + n);
    else
      WriteFile(backups() + "/" + n, "keep me");
  }
  Backuper b(options(Utc(2024, 3, 1, 2, 0, 0)));
  ASSERT_OK(b.BackupNow());
  std::vector<std::string> want = kept;
  want.push_back("rir-odazazedov-20240301-050000.db");
  std::sort(want.begin(), want.end());
  EXPECT_THAT(Names(backups()), ElementsAreArray(want));
  std::vector<std::string> logs;
  for (const auto& n : stale) logs.push_back("INFO yarım kalmış yedek dosyası silindi: " + n);
  logs.push_back("INFO yedek alındı: rir-odazazedov-20240301-050000.db");
  EXPECT_THAT(log->Lines(), ElementsAreArray(logs));
}

TEST_F(BackupNowTest, AFailedCopyLeavesNoFileUnderABackupName) {
  hub::testing::FakeStore failing;
  failing.SetVacuumResult(base::Fail("disk I/O error (10)"));
  Options o = options(Utc(2024, 3, 1, 2, 0, 0));
  o.Store = &failing;
  Backuper b(std::move(o));
  EXPECT_THAT(b.BackupNow(), FailsWith("yedek alınamadı: disk I/O error (10)"));
  ASSERT_EQ(failing.VacuumPaths().size(), 1u);
  EXPECT_EQ(failing.VacuumPaths()[0],
            hub::testing::Native(backups() + "/rir-odazazedov-20240301-050000.db.tmp"));
  EXPECT_THAT(Names(backups()), ElementsAre());

  Backuper unwired(Opts(data.path().string(), nullptr, nullptr, {}, nullptr));
  EXPECT_THAT(unwired.BackupNow(), FailsWith("backup: Store and DataDir required"));
}

// The copy is flushed to disk before it takes its name. A copy whose bytes cannot be reached for the flush
// (here the store leaves a dangling link, or on Windows, where a link needs a privilege, no file at all)
// must fail the backup rather than be renamed into place unflushed.
TEST_F(BackupNowTest, TheCopyIsFlushedBeforeItTakesItsName) {
  struct LinkStore final : domain::Store {
    base::Result<void> VacuumInto(std::string_view tmp) override {
      if constexpr (!platform::kWindows)
        std::filesystem::create_symlink("/nonexistent/copy", std::string(tmp));
      return {};
    }
  } linking;
  Options lo = options(Utc(2024, 3, 1, 2, 0, 0));
  lo.Store = &linking;
  Backuper lb(std::move(lo));
  auto r = lb.BackupNow();
  EXPECT_THAT(r, FailsWith("yedek alınamadı: open " +
                           hub::testing::Native(backups() + "/rir-odazazedov-20240301-050000.db.tmp") +
                           ": no such file or directory"));
  EXPECT_THAT(Names(backups()), ElementsAre()) << "neither the final name nor the temporary one may remain";
}

// ---- the background tasks ----

TEST(BackupRun, TakesADailyCopyAtFiveInTheMorningHubTime) {
  TempDir data;
  auto db = store::DB::Open(data.file("rir-odazazedov.db"));
  ASSERT_OK(db);
  auto manual = std::make_shared<clock::ManualClock>(Utc(2024, 3, 1, 1, 59, 0));  // 04:59 in Istanbul
  auto log = std::make_shared<LogLines>();
  Backuper b(Opts(data.path().string(), db->get(), nullptr, logx::New(log, logx::Level::Info), manual));
  std::jthread run([&](std::stop_token st) { b.Run(st); });

  manual->AwaitSleepers(1);
  manual->Advance(seconds(59));  // 04:59:59: not yet
  EXPECT_THAT(Names(Dir(data.path().string())), ElementsAre());
  manual->Advance(seconds(1));
  log->Await("yedek alındı: rir-odazazedov-20240301-050000.db");

  manual->AwaitSleepers(1);  // the loop now waits for the next morning
  manual->Set(Utc(2024, 3, 2, 2, 0, 0));
  log->Await("yedek alındı: rir-odazazedov-20240302-050000.db");

  run.request_stop();
  run.join();
  EXPECT_THAT(Names(Dir(data.path().string())),
              ElementsAre("rir-odazazedov-20240301-050000.db", "rir-odazazedov-20240302-050000.db"));
}

// The hub time of a test: the manual clock plus a correction the test sets, as the engine's adjustable clock
// is. A test can wait until the loop has read a time, so it moves the clock again only once the loop has
// seen the step before.
class HubTime {
 public:
  explicit HubTime(std::shared_ptr<clock::ManualClock> manual) : manual_(std::move(manual)) {}
  clock::Time operator()() {
    const clock::Time t = manual_->Now() + correction_.load();
    {
      std::lock_guard lock(mu_);
      lastRead_ = t;
    }
    cv_.notify_all();
    return t;
  }
  void Correct(clock::Duration by) { correction_ = correction_.load() + by; }
  clock::Time Now() const { return manual_->Now() + correction_.load(); }
  // Blocks until the loop has read the hub time as it is now (the manual clock stands still meanwhile), and
  // waits again; false when it has not read it within a few seconds.
  [[nodiscard]] bool AwaitLoop() {
    const clock::Time now = Now();
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lastRead_ == now; })) return false;
    }
    manual_->AwaitSleepers(1);
    return true;
  }

 private:
  std::shared_ptr<clock::ManualClock> manual_;
  std::atomic<clock::Duration> correction_{clock::Duration{0}};
  std::mutex mu_;
  std::condition_variable cv_;
  clock::Time lastRead_{};
};

// The daily wait follows the hub time rather than one long span of the steady clock: corrected forward, the
// copy comes as the hub time reaches 05:00; set back, it waits for the hub time to reach 05:00 again, also
// when the clock went back by days.
TEST(BackupRun, FollowsTheHubTimeWhenTheClockIsCorrected) {
  TempDir data;
  auto db = store::DB::Open(data.file("rir-odazazedov.db"));
  ASSERT_OK(db);
  auto manual = std::make_shared<clock::ManualClock>(Utc(2024, 3, 1, 1, 0, 0));  // 04:00 in Istanbul
  HubTime hub(manual);
  auto log = std::make_shared<LogLines>();
  Backuper b(Opts(data.path().string(), db->get(), nullptr, logx::New(log, logx::Level::Info), manual,
                  [&] { return hub(); }));
  std::jthread run([&](std::stop_token st) { b.Run(st); });

  ASSERT_TRUE(hub.AwaitLoop());
  hub.Correct(minutes(59));          // the hub time jumps to 04:59
  manual->Advance(kDailyWakeSlice);  // 05:00 hub time
  EXPECT_TRUE(log->AwaitFor("yedek alındı: rir-odazazedov-20240301-050000.db", seconds(10)))
      << "the copy waited for the span measured before the correction";

  ASSERT_TRUE(hub.AwaitLoop());
  manual->Advance(hours(23) + minutes(59));  // 04:59 the next morning
  ASSERT_TRUE(hub.AwaitLoop());
  hub.Correct(-hours(2));  // set back to 02:59
  manual->Advance(minutes(1));
  ASSERT_TRUE(hub.AwaitLoop());
  manual->Advance(hours(2));  // 05:00 hub time again
  EXPECT_TRUE(log->AwaitFor("yedek alındı: rir-odazazedov-20240302-050000.db", seconds(10)));

  ASSERT_TRUE(hub.AwaitLoop());
  hub.Correct(-days(4) - hours(1));  // 2024-02-27 04:00
  manual->Advance(minutes(1));
  ASSERT_TRUE(hub.AwaitLoop());
  manual->Advance(minutes(59));  // 05:00 on the 27th
  EXPECT_TRUE(log->AwaitFor("yedek alındı: rir-odazazedov-20240227-050000.db", seconds(10)))
      << "the loop kept waiting for the morning it aimed at before the clock went back";

  run.request_stop();
  run.join();
  EXPECT_THAT(Names(Dir(data.path().string())),
              ElementsAre("rir-odazazedov-20240227-050000.db", "rir-odazazedov-20240301-050000.db",
                          "rir-odazazedov-20240302-050000.db"))
      << "no copy may come before 05:00 hub time";
}

TEST(BackupRun, ADayClosureTriggersACopyAndOtherEventsDoNot) {
  TempDir data;
  auto db = store::DB::Open(data.file("rir-odazazedov.db"));
  ASSERT_OK(db);
  hub::testing::FakeEngine engine;
  engine.Configure([](auto& c) { c.Now = Utc(2024, 3, 1, 20, 15, 0); });  // names follow the engine's clock
  auto manual = std::make_shared<clock::ManualClock>(Utc(2024, 3, 1, 7, 0, 0));
  auto log = std::make_shared<LogLines>();
  std::atomic<int> copies{0};
  testing::HookStore counted(**db);
  counted.before = [&](std::string_view) { ++copies; };
  Backuper b(Opts(data.path().string(), &counted, &engine, logx::New(log, logx::Level::Info), manual));
  std::jthread run([&](std::stop_token st) { b.Run(st); });

  engine.AwaitSubscribers(1);
  EXPECT_EQ(engine.Calls().Subscribe.at(0), std::nullopt) << "subscribed without a cursor";
  engine.Deliver(Ev("op", "SHIFT_CLOSED"));
  engine.Deliver(Ev("sync", ""));
  engine.Deliver(Ev("op", "DAY_CLOSED"));
  log->Await("yedek alındı: rir-odazazedov-20240301-231500.db");
  EXPECT_EQ(copies.load(), 1) << "only DAY_CLOSED starts a backup";

  // The engine ends the subscription: the watcher subscribes again after its pause.
  engine.CloseSubscriptions();
  manual->AwaitSleepers(2);  // the daily loop and the watcher's pause
  manual->Advance(kResubscribePause);
  engine.AwaitSubscribers(2);
  engine.Deliver(Ev("op", "DAY_CLOSED"));
  log->Await("yedek alındı: rir-odazazedov-20240301-231500-2.db");

  run.request_stop();
  run.join();
  EXPECT_EQ(copies.load(), 2);
  EXPECT_TRUE(engine.Subscriptions().back()->Closed()) << "the watcher closes its subscription when it stops";
}

TEST(BackupRun, StoppingWaitsForTheBackupInProgress) {
  TempDir data;
  auto db = store::DB::Open(data.file("rir-odazazedov.db"));
  ASSERT_OK(db);
  hub::testing::FakeEngine engine;
  engine.Configure([](auto& c) { c.Now = Utc(2024, 3, 1, 20, 15, 0); });
  hub::testing::Gate entered, release;
  testing::HookStore held(**db);
  held.before = [&](std::string_view) {
    entered.CountDown();
    release.Wait();
  };
  auto log = std::make_shared<LogLines>();
  Backuper b(Opts(data.path().string(), &held, &engine, logx::New(log, logx::Level::Info),
                  std::make_shared<clock::ManualClock>(Utc(2024, 3, 1, 7, 0, 0))));
  std::atomic<bool> returned{false};
  std::stop_source stop;
  std::thread run([&] {
    b.Run(stop.get_token());
    returned = true;
  });
  engine.AwaitSubscribers(1);
  engine.Deliver(Ev("op", "DAY_CLOSED"));
  entered.Wait();
  stop.request_stop();
  EXPECT_FALSE(returned.load()) << "Run returned while a backup was still being written";
  release.CountDown();
  run.join();
  EXPECT_THAT(log->Lines(), ElementsAre("INFO yedek alındı: rir-odazazedov-20240301-231500.db"));
  EXPECT_THAT(Names(Dir(data.path().string())), ElementsAre("rir-odazazedov-20240301-231500.db"));
}

}  // namespace
}  // namespace hub::backup
