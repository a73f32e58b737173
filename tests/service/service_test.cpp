// The single-instance lock and the network profile's choice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/files.hpp"
#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"
#include "service/lock.hpp"
#include "service/manager.hpp"
#include "service/profile.hpp"

namespace hub::service {
namespace {

TEST(Lock, OneHolderPerFolderAlsoInsideOneProcess) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("a/b");  // made with its parents
  const std::string file = dir + "/rir-odazazedov.lock";
  auto first = AcquireLock(dir);
  ASSERT_OK(first);
  // The file holds the owner's process number and a newline, nothing else.
  const std::string pid = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(testing::ReadAll(file), pid);

  // The lock must also conflict within one process. A lock owned by the process, as with POSIX
  // fcntl, would be granted a second time here.
  auto second = AcquireLock(dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrAlreadyRunning));
  EXPECT_EQ(second.error().text(), "Ana bilgisayar zaten çalışıyor.");
  // The file may be emptied and rewritten only once the lock is held; doing so earlier would wipe
  // the running holder's number.
  EXPECT_EQ(testing::ReadAll(file), pid) << "the refused acquire leaves the holder's content";

  EXPECT_OK(first->Release());
  EXPECT_OK(first->Release());  // releasing twice is no error
  // A default Lock holds no file, and releasing it succeeds.
  Lock absent;
  EXPECT_OK(absent.Release());
  EXPECT_OK(AcquireLock(dir));  // a released lock is free again
}

TEST(Lock, AFileLeftBehindHoldsNoLockAndGetsTheNewPid) {
  testing::TempDir tmp;
  // The old content is longer than a process number, so the new one must replace the file's text
  // and not just overwrite its start. The file's existence alone does not mean that it is locked.
  std::ofstream(tmp.file("rir-odazazedov.lock")) << "99999999\nleftover";
  auto l = AcquireLock(tmp.path().string());
  ASSERT_OK(l);
  EXPECT_EQ(testing::ReadAll(tmp.file("rir-odazazedov.lock")), std::to_string(::getpid()) + "\n");
}

// The data folder's failures say in Turkish what failed, the system's words after it.
TEST(Lock, AFolderOrLockFileThatCannotBeMadeIsSaidInTurkish) {
  testing::TempDir tmp;
  // A plain file where a folder is needed. The first case asks for it as the data folder itself
  // and the second as a parent, and both messages name this file as the obstacle.
  std::ofstream(tmp.file("dosya")) << "x";
  std::filesystem::create_directories(tmp.file("veri/rir-odazazedov.lock"));  // a folder where the file goes
  const struct {
    std::string dir, want;
  } cases[] = {
      {tmp.file("dosya"), "Veri klasörünün yolunda klasör yerine bir dosya var: mkdir " + tmp.file("dosya") +
                              ": not a directory"},
      {tmp.file("dosya/veri"), "Veri klasörünün yolunda klasör yerine bir dosya var: mkdir " +
                                   tmp.file("dosya") + ": not a directory"},
      {tmp.file("veri"),
       "Kilit dosyası açılamadı: open " + files::Join(tmp.file("veri"), "rir-odazazedov.lock") + ": "},
  };
  for (const auto& c : cases) {
    auto l = AcquireLock(c.dir);
    ASSERT_FALSE(l) << c.dir;
    // Only the start is compared, because the open error ends in the system's own words.
    EXPECT_THAT(l.error().text(), ::testing::StartsWith(c.want));
    EXPECT_NE(l.error().Find<files::PathFailure>(), nullptr) << "what failed stays known to the caller";
  }
}

TEST(Lock, ProbingAMissingFileIsTheOpenError) {
  testing::TempDir tmp;
  const std::string path = tmp.file("pirsol.lock");
  // With false the file is opened only if it exists, so a missing one gives the plain open error
  // without the Turkish sentence that AcquireLock puts in front.
  auto l = acquireLockFile(path, false);
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().text(), ::testing::StartsWith("open " + path + ": "));
  if constexpr (!platform::kWindows) {
    EXPECT_THAT(l.error().text(), ::testing::HasSubstr("no such file"));  // Windows words it its own way
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "a probe creates nothing";
}

clock::Time at(int seconds) {
  return clock::Time(std::chrono::seconds(seconds));
}

TEST(NetworkProfile, PicksTheMostRecentProfileWithACategory) {
  struct Case {
    const char* name;
    std::vector<profileEntry> entries;
    const char* want;
  };
  // Categories 0, 1 and 2 read as PUBLIC, PRIVATE and DOMAIN. The latest connection decides even
  // when its category is unknown: in the last case 3 at second 2 beats 1 at second 1, and the
  // answer is UNKNOWN, not the older PRIVATE. On a tie the earlier entry stays.
  const Case cases[] = {
      {"none", {}, "UNKNOWN"},
      {"no category", {{.Category = 1, .HasCategory = false, .LastConnected = at(5)}}, "UNKNOWN"},
      {"latest wins", {{0, true, at(1)}, {1, true, at(3)}, {2, true, at(2)}}, "PRIVATE"},
      {"equal instants keep the first", {{2, true, at(3)}, {0, true, at(3)}}, "DOMAIN"},
      {"undated never replaces a dated one", {{1, true, at(3)}, {0, true, {}}}, "PRIVATE"},
      {"undated chosen when alone", {{0, true, {}}}, "PUBLIC"},
      {"unknown category", {{1, true, at(1)}, {3, true, at(2)}}, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickProfile(c.entries), c.want) << c.name;
  EXPECT_EQ(NetworkProfile(), "UNKNOWN") << "this platform keeps no network list";
}

TEST(NetworkProfile, ReadsASystemTime) {
  // Builds the 16 bytes of a Windows SYSTEMTIME, eight 16-bit fields with the low byte first, so
  // 2024 becomes E8 07. The third field is the weekday, left at 0 although 1 March 2024 was a
  // Friday, so the parser must not depend on it.
  auto st = [](int y, int mo, int d, int h, int mi, int s, int ms) {
    std::vector<std::uint8_t> b;
    for (int v : {y, mo, 0, d, h, mi, s, ms}) {
      b.push_back(std::uint8_t(v & 0xff));
      b.push_back(std::uint8_t(v >> 8));
    }
    return b;
  };
  auto ok = st(2024, 3, 1, 9, 5, 7, 42);
  auto t = parseSystemTime(ok);
  ASSERT_TRUE(t);
  // Only the milliseconds are compared, because a time zone offset moves the result by whole
  // seconds and would make a full comparison depend on the machine.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count() % 1000, 42);
  auto april31 = parseSystemTime(st(2024, 4, 31, 0, 0, 0, 0));
  auto may1 = parseSystemTime(st(2024, 5, 1, 0, 0, 0, 0));
  ASSERT_TRUE(april31 && may1);
  EXPECT_EQ(*april31, *may1) << "a day past the month's end carries over";

  // One byte short of the full structure must be refused and not read past its end.
  auto short15 = ok;
  short15.pop_back();
  EXPECT_FALSE(parseSystemTime(short15));
  // Each of these has one field just out of range: month 13, a year before SYSTEMTIME's first,
  // 1601, hour 24, and 1000 milliseconds.
  EXPECT_FALSE(parseSystemTime(st(2024, 13, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(parseSystemTime(st(1600, 1, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(parseSystemTime(st(2024, 1, 1, 24, 0, 0, 0)));
  EXPECT_FALSE(parseSystemTime(st(2024, 1, 1, 0, 0, 0, 1000)));
}

TEST(Manager, EveryOperationIsWindowsOnlyHere) {
  if constexpr (platform::kWindows) {
    GTEST_SKIP() << "on Windows these operations act on the real service manager (service_windows_tests)";
  }
  // Away from Windows a manager can still be created; it is its operations that fail, with an
  // error callers can recognise.
  auto m = NewManager();
  for (auto r : {m->Start(), m->Stop(), m->Uninstall()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrWindowsOnly));
  }
  // Asking whether this is a Windows service is no failure elsewhere: the answer is a successful
  // false.
  auto svc = IsWindowsService();
  ASSERT_OK(svc);
  EXPECT_FALSE(*svc);
}

}  // namespace
}  // namespace hub::service
