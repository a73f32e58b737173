// A database file that Windows refuses this process by its read-only attribute, or that another process
// holds without sharing it.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/fileio.hpp"
#include "platform/paths.hpp"
#include "store/db.hpp"
#include "test_util.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using hub::testing::TempDir;

std::wstring wide(const std::string& path) {
  return platform::PathFromUTF8(path).wstring();
}

std::string newDatabase(const TempDir& dir) {
  const std::string path = dir.file("rir-odazazedov.db");
  auto db = testing::MustOpen(path);
  EXPECT_TRUE(db);
  if (db) EXPECT_OK(db->Close());
  return path;
}

// The attribute stops administrators too: SQLite would open the file read-only and fail every write, so the
// open says at once what to do.
TEST(DBOpen, AReadOnlyAttributeIsToldAtOnce) {
  TempDir dir;
  const std::string path = newDatabase(dir);
  ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
  struct clear {
    std::wstring path;
    ~clear() { SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); }
  } clearAtEnd{wide(path)};
  // wine keeps the attribute as the file's mode bits, which root passes.
  if (!platform::ProbeOpen(path, true))
    GTEST_SKIP() << "this system lets the test write a read-only file (wine run as root)";
  int sleeps = 0;
  const RetryClock counted{[] { return std::chrono::steady_clock::now(); },
                           [&](std::chrono::milliseconds) { ++sleeps; }};
  const std::string refusal = "open " + path +
                              ": permission denied (veritabanı dosyasına yazılamıyor: dosyanın salt okunur "
                              "özniteliğini kaldırın ya da ana bilgisayarı çalıştıran kullanıcıya bu dosyaya "
                              "yazma izni verin)";
  EXPECT_THAT(DB::Open(path, OpenOptions{.Retry = counted}), FailsWith(refusal));
  EXPECT_THAT(CheckWritable(path), FailsWith(refusal));
  EXPECT_EQ(sleeps, 0) << "not waited out as a held file";
}

// A file another process holds unshared (a backup tool) is waited out, as a second copy's lock is.
TEST(DBOpen, AFileHeldUnsharedIsWaitedOut) {
  TempDir dir;
  const std::string path = newDatabase(dir);
  HANDLE held = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int sleeps = 0;
  // The retry's first sleep lets the holder go, so the next attempt finds the file free.
  const RetryClock counted{[] { return std::chrono::steady_clock::now(); },
                           [&](std::chrono::milliseconds) {
                             ++sleeps;
                             if (held != INVALID_HANDLE_VALUE)
                               CloseHandle(std::exchange(held, INVALID_HANDLE_VALUE));
                           }};
  auto db = DB::Open(path, OpenOptions{.Retry = counted});
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  ASSERT_OK(db);
  EXPECT_EQ(sleeps, 1);
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace hub::store
