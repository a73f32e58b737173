/*
 * Tries the platform's file calls on real files in a temporary folder, along with the conversion
 * between UTF-8 text and paths. Names travel as UTF-8 strings: in() builds them, put() writes
 * through the calls under test, and read() or std::filesystem looks at the outcome. Mind the sense
 * of the checks: a call that returns an error is false when it worked, while one that returns a
 * result is true. Errors are compared with std::errc values, so the same expectations serve every
 * system.
 */
#include "platform/fileio.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hubtest/temp_dir.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

namespace hub::platform {
namespace {

using hub::testing::TempDir;

// A folder under the temporary folder, named by UTF-8 text.
std::string in(const TempDir& dir, std::string_view name) {
  // The name is converted before joining, since on Windows a plain char string would be read in
  // the system's code page, not as UTF-8.
  return PathToUTF8(dir.path() / PathFromUTF8(name));
}

void put(const std::string& path, std::string_view bytes) {
  auto f = CreateOrTruncate(path);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(f) << path << ": " << f.error().message();
  std::error_code ec;
  f->Write(bytes, ec);
  ASSERT_FALSE(ec) << ec.message();
}

// Success becomes the zero code, which equals none of the errors expected, so a call that wrongly
// succeeds fails its check.
template <class T>
std::error_code errorOf(const SysResult<T>& r) {
  return r ? std::error_code() : r.error();
}

std::string read(const std::string& path) {
  return hub::testing::ReadAll(PathFromUTF8(path));
}

TEST(Paths, TurkishNamesStayTheSameFolder) {
  const std::string name = "ğüşiöç ĞÜŞİÖÇ ı";
  EXPECT_EQ(PathToUTF8(PathFromUTF8(name)), name);
  // The round trip alone would pass if both conversions were wrong in matching ways, so the path
  // itself is compared too.
  EXPECT_TRUE(PathFromUTF8(name).u8string() == u8"ğüşiöç ĞÜŞİÖÇ ı");

  // Made, written and listed through the converted text, the folder is the one named.
  TempDir dir;
  const std::string folder = in(dir, "ğüşiöç");
  ASSERT_FALSE(MakeFolder(folder, 0755));
  put(PathToUTF8(PathFromUTF8(folder) / PathFromUTF8("fiş.txt")), "fiş");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(PathToUTF8(e.path().filename()));
  EXPECT_THAT(names, ::testing::ElementsAre("ğüşiöç"));
  EXPECT_EQ(read(folder + "/fiş.txt"), "fiş");
  auto st = Stat(folder);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Dir);
}

// Each call's failure, as the errno equivalent callers compare with on every system.
TEST(FileOps, FailuresReadAlikeOnEverySystem) {
  TempDir dir;
  const std::string a = in(dir, "a"), b = in(dir, "b"), missing = in(dir, "missing");
  put(a, "A");
  put(b, "B");
  // The calls run here, from top to bottom, while the table is built; the loop only compares. The
  // rows share a and b, so a call that wrongly succeeded could upset the rows after it.
  const struct {
    const char* what;
    std::error_code got;
    std::errc want;
  } cases[] = {
      {"create an existing file", errorOf(CreateNew(a)), std::errc::file_exists},
      {"rename onto an existing file", RenameNoReplace(a, b).Error, std::errc::file_exists},
      {"link onto an existing file", Link(a, b), std::errc::file_exists},
      {"make an existing folder", MakeFolder(a, 0755), std::errc::file_exists},
      {"remove a missing file", Remove(missing), std::errc::no_such_file_or_directory},
      {"stat a missing file", errorOf(Stat(missing)), std::errc::no_such_file_or_directory},
      {"flush a missing file", SyncFile(missing).Error, std::errc::no_such_file_or_directory},
      {"flush a file as a folder", SyncFolder(a).Error, std::errc::not_a_directory},
      {"probe a missing file", ProbeOpen(missing, false), std::errc::no_such_file_or_directory},
      {"probe a missing file for writing", ProbeOpen(missing, true), std::errc::no_such_file_or_directory},
  };
  // Comparing a code with an errc goes by meaning, so a system's own error number matches when its
  // category maps it to that errc.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << c.got.message();
  EXPECT_FALSE(ProbeOpen(a, true)) << "a file of the test's own opens";
  // Nothing was replaced or moved by the refusals, nor made by the probes.
  EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(missing)));
  EXPECT_EQ(read(a), "A");
  EXPECT_EQ(read(b), "B");
}

TEST(FileOps, RenamesReplaceOnlyWhenAsked) {
  TempDir dir;
  const std::string a = in(dir, "a"), b = in(dir, "b"), c = in(dir, "c");
  put(a, "A");
  put(b, "B");
  ASSERT_FALSE(RenameNoReplace(a, c));
  EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(a)));
  EXPECT_EQ(read(c), "A");
  // b exists, and plain Rename replaces it: "A" is left under b's name and "B" is gone.
  ASSERT_FALSE(Rename(c, b));
  EXPECT_FALSE(std::filesystem::exists(PathFromUTF8(c)));
  EXPECT_EQ(read(b), "A");
  EXPECT_FALSE(SyncFile(b));
  EXPECT_FALSE(SyncFolder(PathToUTF8(dir.path())));
}

TEST(FileOps, AppendsOfTwoHandlesLandWholeAtTheEnd) {
  TempDir dir;
  const std::string path = in(dir, "log");
  auto first = OpenAppend(path);
  auto second = OpenAppend(path);
  ASSERT_TRUE(first && second);
  // Each handle's own position lags behind the other's writes; appending must not overwrite them.
  std::error_code ec;
  std::string want;
  for (int i = 0; i < 50; ++i) {
    // Letter and length change from line to line, so an overwrite can't go unseen: i = 7 gives
    // "h", i = 8 gives "ii".
    const std::string line = std::string(1 + i % 7, static_cast<char>('a' + i % 26)) + "\n";
    (i % 2 == 0 ? *first : *second).Write(line, ec);
    ASSERT_FALSE(ec) << ec.message();
    want += line;
  }
  EXPECT_EQ(read(path), want);
  // The first handle reports the second's bytes as well. A failed Size becomes -1, which no length
  // equals.
  EXPECT_EQ(first->Size().value_or(-1), static_cast<std::int64_t>(want.size()));
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->IsOpen());

  // Opening again keeps what is there.
  auto again = OpenAppend(path);
  ASSERT_TRUE(again);
  again->Write("end\n", ec);
  EXPECT_EQ(read(path), want + "end\n");
}

TEST(FileOps, TempFilesGetFreshNames) {
  TempDir dir;
  // Both calls get the same stem, and the first file still exists during the second call, so only
  // a fresh ending can tell them apart.
  auto a = CreateTemp(in(dir, "t"));
  auto b = CreateTemp(in(dir, "t"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->second, b->second);
  EXPECT_THAT(a->second, ::testing::StartsWith(in(dir, "t") + ".tmp-"));
  EXPECT_TRUE(std::filesystem::exists(PathFromUTF8(a->second)));
}

TEST(FileOps, ReadsAtAnOffsetAndDescribesTheFile) {
  TempDir dir;
  const std::string path = in(dir, "f");
  put(path, "0123456789");
  auto f = OpenBeneath(PathToUTF8(dir.path()), "f");
  ASSERT_TRUE(f) << f.error().message();
  char buf[4] = {};
  // Ten bytes with an offset of 6 leave four, just filling buf. An error turns into 99, so it
  // can't pass for a count, nor below for the 0 that means the end.
  EXPECT_EQ(f->ReadAt(6, buf, sizeof buf).value_or(99), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f->ReadAt(10, buf, sizeof buf).value_or(99), 0u) << "the end reads as nothing";
  auto info = f->Describe();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Regular);
  EXPECT_EQ(info->Size, 10);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // One minute either way allows for a file system whose clock is coarser than, or slightly off,
  // the system clock.
  EXPECT_LT(std::abs(now - info->MtimeNanos), std::int64_t{60'000'000'000}) << "modified just now";
}

TEST(FileOps, OpenBeneathStaysInTheFolder) {
  TempDir dir;
  ASSERT_FALSE(MakeFolder(in(dir, "web"), 0755));
  ASSERT_FALSE(MakeFolder(in(dir, "web/a"), 0755));
  put(in(dir, "web/a/b.js"), "b");
  put(in(dir, "secret"), "s");
  const std::string web = in(dir, "web");
  EXPECT_TRUE(OpenBeneath(web, "a/b.js"));
  EXPECT_EQ(errorOf(OpenBeneath(web, "missing.js")), std::errc::no_such_file_or_directory);
  // The skip leaves the test here, so on Windows the checks above have still run.
  if constexpr (kWindows) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "web" / "out");
  // A relative link is resolved from the folder that holds it, so "../secret" in web means the
  // file beside web. Both targets exist, so the refusals can't come from a missing file.
  std::filesystem::create_symlink("../secret", dir.path() / "web" / "up");
  EXPECT_FALSE(OpenBeneath(web, "out")) << "a link to a path outside";
  EXPECT_FALSE(OpenBeneath(web, "up")) << "a relative link leading out";
}

TEST(FileOps, TheLockBelongsToTheOpenFile) {
  TempDir dir;
  const std::string path = in(dir, "lock");
  // true creates the file when missing, false does not, so this call has to come before the next.
  auto first = OpenReadWrite(path, true);
  auto second = OpenReadWrite(path, false);
  ASSERT_TRUE(first && second);
  // A lock owned by the process would let the second handle in as well. Here it belongs to the
  // handle that took it, until that one unlocks.
  ASSERT_FALSE(first->TryLock());
  EXPECT_EQ(second->TryLock(), std::errc::resource_unavailable_try_again) << "also inside one process";
  EXPECT_FALSE(first->Replace("4242\n"));
  // The shorter text must leave no tail: written over "4242\n" without cutting, it would read
  // "42\n2\n".
  EXPECT_FALSE(first->Replace("42\n"));
  EXPECT_FALSE(first->Unlock());
  EXPECT_FALSE(second->TryLock());
  EXPECT_EQ(errorOf(OpenReadWrite(in(dir, "missing"), false)), std::errc::no_such_file_or_directory);
  (void)second->Close();
  (void)first->Close();
  EXPECT_EQ(read(path), "42\n");
}

}  // namespace
}  // namespace hub::platform
