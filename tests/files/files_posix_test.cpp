/*
 * Checks that a path which cannot be looked up because of folder permissions is reported as an
 * error, not as an absent file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/files.hpp"
#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"

// Folder modes and user ids: POSIX's alone, as Windows decides by access lists.
namespace hub::files {
namespace {

namespace fs = std::filesystem;
using hub::testing::FailsWith;
using hub::testing::TempDir;

TEST(Paths, PresentFailsWhereTheSystemRefusesToLook) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every folder, so none can be closed to this test";
  TempDir dir;
  fs::create_directories(dir.file("closed/inner"));
  std::ofstream(dir.file("closed/inner/db")) << "x";
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0), 0);
  // Gives the folder its rights back also when an ASSERT ends the test early. Declared after dir,
  // it runs before the temporary folder is removed.
  struct reopen {
    std::string dir;
    ~reopen() { ::chmod(dir.c_str(), 0700); }
  } reopenAtEnd{dir.file("closed")};
  auto denied = Present(dir.file("closed/inner/db"));
  EXPECT_THAT(denied, FailsWith("stat " + dir.file("closed/inner/db") + ": permission denied"));
  ASSERT_FALSE(denied);
  // The cause must still be recognised after another message is wrapped around the error.
  EXPECT_TRUE(AccessDenied(denied.error().wrap("Veritabanı okunamadı")));
}

}  // namespace
}  // namespace hub::files
