// What only Windows has of a file: other processes' share modes and the read-only attribute.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "hubtest/temp_dir.hpp"
#include "platform/fileio.hpp"
#include "platform/paths.hpp"

namespace hub::platform {
namespace {

using hub::testing::TempDir;

std::string newFile(const TempDir& dir) {
  const std::string path = dir.file("rir-odazazedov.db");
  auto f = CreateNew(path);
  EXPECT_TRUE(f) << f.error().message();
  return path;
}

// Whether the system refuses this process to open the file for writing, asked without ProbeOpen.
bool writeRefused(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}

// A file another handle holds without sharing it passes when that handle lets go: not a refusal.
TEST(FileOps, ProbeOpenTellsAFileHeldUnsharedFromARefusedOne) {
  TempDir dir;
  const std::string path = newFile(dir);
  const std::wstring wide = PathFromUTF8(path).wstring();
  EXPECT_FALSE(ProbeOpen(path, true));
  HANDLE held =
      CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ProbeOpen(path, false), std::errc::device_or_resource_busy);
  EXPECT_EQ(ProbeOpen(path, true), std::errc::device_or_resource_busy);
  CloseHandle(held);
  EXPECT_FALSE(ProbeOpen(path, true)) << "let go";
}

// The read-only attribute refuses every writer, administrators too, for as long as it is set.
TEST(FileOps, ProbeOpenTellsTheReadOnlyAttributeAsARefusal) {
  TempDir dir;
  const std::string path = newFile(dir);
  const std::wstring wide = PathFromUTF8(path).wstring();
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  struct clear {
    std::wstring path;
    ~clear() { SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL); }
  } clearAtEnd{wide};
  // wine keeps the attribute as the file's mode bits, which root passes.
  if (!writeRefused(wide))
    GTEST_SKIP() << "this system lets the test write a read-only file (wine run as root)";
  EXPECT_FALSE(ProbeOpen(path, false));
  EXPECT_EQ(ProbeOpen(path, true), std::errc::permission_denied);
  ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(ProbeOpen(path, true));
}

}  // namespace
}  // namespace hub::platform
