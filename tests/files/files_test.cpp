/*
 * Runs the file helpers against real files in a temporary folder and checks both what they return
 * and what they leave on disk. Failures are compared by their full text, so the operation name,
 * the paths and the reason are all part of what is pinned down. Two tests also install a FileSteps
 * recorder before the first change and compare the ordered list of steps it saw. Checks on mode
 * bits and symbolic links are left out on Windows.
 */
#include "files/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hubtest/file_steps.hpp"
#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "platform/system.hpp"

namespace hub::files {
namespace {

namespace fs = std::filesystem;
using hub::testing::FailsWith;
using hub::testing::FileSteps;
using hub::testing::ReadAll;
using hub::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A rename without replacing is a link and a removal on POSIX, one move on Windows.
constexpr std::string_view kNoReplaceOp = platform::kWindows ? "rename" : "link";

// The stream is a temporary that closes at the end of the statement, so the bytes can be read back
// as soon as this returns. Existing content is truncated, and binary mode keeps line ends as given
// on Windows.
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no set order, so ElementsAre could not compare them
  // unsorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps only the nine permission bits, dropping the file type. stat follows symbolic links. If it
// fails, the test is marked failed and the zeroed struct gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

unsigned Umask() {
  // POSIX can only read the mask by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process: a file made by another thread between the two calls would be created
  // without a mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(PathError, IsTheOperationThePathAndThePlatformsReasonInLowerCase) {
  const struct {
    int errnum;
    std::string want;
  } cases[] = {
      {ENOENT, "open /x/y: no such file or directory"},
      {EACCES, "open /x/y: permission denied"},
      {ENOTDIR, "open /x/y: not a directory"},
      {EEXIST, "open /x/y: file exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathError("open", "/x/y", c.errnum).text(), c.want);
    // Reason is the last part of the same text, so putting the operation and path before it must
    // rebuild the whole message.
    EXPECT_EQ("open /x/y: " + Reason(c.errnum), c.want);
  }
}

TEST(MakeFolders, CreatesEachMissingFolderWithTheCallersModeAndAcceptsExistingOnes) {
  TempDir dir;
  const struct {
    std::string top;
    unsigned mode;
  } cases[] = {{"private", 0700}, {"shared", 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    const std::string top = dir.file(c.top);
    // Three folders are missing here: the top one, a and b. The first and the last are checked
    // below, so a mode given only to the deepest folder would be noticed.
    ASSERT_OK(MakeFolders(top + "/a/b", c.mode));
    if constexpr (!platform::kWindows) {  // Windows has no modes: a folder inherits its parent's access list
      // The umask still applies to the mode asked for: 0755 stays 0755 under 0022 but becomes 0700
      // under 0077.
      EXPECT_EQ(ModeOf(top), c.mode & ~Umask());
      EXPECT_EQ(ModeOf(top + "/a/b"), c.mode & ~Umask());
    }
    ASSERT_OK(MakeFolders(top + "/a/b", c.mode));  // all there already
    // A trailing separator names the same folder, not an empty name below it.
    ASSERT_OK(MakeFolders(top + "/a/b/", c.mode));
  }
  // An empty path is a success, not an error.
  ASSERT_OK(MakeFolders("", 0755));
  EXPECT_THAT(Names(dir.path()), ElementsAre("private", "shared"));
}

TEST(MakeFolders, RefusesANameOnTheWayThatIsNotAFolder) {
  TempDir dir;
  Put(dir.file("plain"), "x");
  struct Case {
    std::string dir, want;
  };
  // The error names the part of the path that is in the way, not the path asked for: plain/sub/x
  // fails at plain.
  std::vector<Case> cases = {
      {dir.file("plain"), "mkdir " + dir.file("plain") + ": not a directory"},
      {dir.file("plain/sub/x"), "mkdir " + dir.file("plain") + ": not a directory"},
  };
  if constexpr (!platform::kWindows) {  // symbolic links need a privilege on Windows
    // The link's target does not exist, yet the link itself takes the name, so no folder can be
    // made there.
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    cases.push_back({dir.file("dangling"), "mkdir " + dir.file("dangling") + ": not a directory"});
  }
  for (const auto& c : cases) EXPECT_THAT(MakeFolders(c.dir, 0755), FailsWith(c.want)) << c.dir;
  EXPECT_EQ(ReadAll(dir.file("plain")), "x");
}

TEST(Paths, ExistsJoinFolderOfAbsAndStat) {
  TempDir dir;
  Put(dir.file("f"), "12345");
  EXPECT_TRUE(Exists(dir.file("f")));
  if constexpr (!platform::kWindows) {  // symbolic links need a privilege on Windows
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    EXPECT_TRUE(Exists(dir.file("dangling"))) << "a dangling link takes the name too";
  }
  EXPECT_FALSE(Exists(dir.file("missing")));

  // Compared as paths: Windows writes its own separator between the names it joins.
  EXPECT_EQ(fs::path(Join("a/b", "c.db")), fs::path("a/b/c.db"));
  EXPECT_EQ(FolderOf("a/b/c.db"), "a/b");
  // A bare name lies in the current folder, so the answer is "." and not an empty string.
  EXPECT_EQ(FolderOf("c.db"), ".");
  // The folder x is never made, so ".." has to be resolved from the text of the path: x/../y/
  // becomes y, without its trailing separator.
  EXPECT_EQ(fs::path(Abs(dir.file("x/../y/"))), fs::path(dir.file("y")));
  EXPECT_FALSE(Abs(dir.file("x/../y/")).ends_with("/"));

  auto file = Stat(dir.file("f"));
  ASSERT_OK(file);
  EXPECT_FALSE(file->Dir);
  EXPECT_EQ(file->Size, 5);
  auto folder = Stat(dir.text());
  ASSERT_OK(folder);
  EXPECT_TRUE(folder->Dir);
  EXPECT_THAT(Stat(dir.file("missing")),
              FailsWith("stat " + dir.file("missing") + ": no such file or directory"));
}

// "Not there" is told from "cannot be looked at", and a refusal of access is known by its error, not by its
// words.
TEST(Paths, PresentTellsAMissingNameFromOneThatCannotBeLookedAt) {
  TempDir dir;
  Put(dir.file("f"), "x");
  const struct {
    std::string path;
    bool there;
  } cases[] = {{dir.file("f"), true}, {dir.file("missing"), false}, {dir.file("f/under-a-file"), false}};
  // All three lookups succeed and carry their answer as a value. The last path goes through a
  // plain file, which counts as a missing name and not as a failed lookup.
  for (const auto& c : cases) {
    auto p = Present(c.path);
    ASSERT_OK(p);
    EXPECT_EQ(*p, c.there) << c.path;
  }
}

TEST(PathError, CarriesItsPathAndErrorSoThatARefusalIsKnownWhateverItsWords) {
  const PathFailure* f = nullptr;
  // The error is wrapped in further context first, so Find has to reach the PathFailure beneath
  // it.
  const base::Err denied = PathError("open", "/x/y", EACCES).wrap("bağlam");
  ASSERT_NE(f = denied.Find<PathFailure>(), nullptr);
  EXPECT_EQ(f->Path, "/x/y");
  EXPECT_TRUE(AccessDenied(denied));
  // The reason may also be given as a std::error_code, and "operation not permitted" counts as a
  // refusal just as EACCES does.
  EXPECT_TRUE(
      AccessDenied(PathError("mkdir", "/x", std::make_error_code(std::errc::operation_not_permitted))));
  EXPECT_FALSE(AccessDenied(PathError("open", "/x/y", ENOENT)));
  EXPECT_FALSE(AccessDenied(base::Err("open /x/y: permission denied"))) << "known by its error, not its text";
}

TEST(TempFiles, AreEmptyPrivateAndFresh) {
  TempDir dir;
  // Both calls get the same base name while the first file still exists, so the second has to find
  // another name.
  auto a = MakeTempFile(dir.file("out.db"));
  auto b = MakeTempFile(dir.file("out.db"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, StartsWith(dir.file("out.db.tmp-")));
  // The X's only stand for length: six characters follow "tmp-".
  EXPECT_EQ(a->size(), dir.file("out.db.tmp-XXXXXX").size());
  if constexpr (!platform::kWindows) {
    EXPECT_EQ(ModeOf(*a), 0600u & ~Umask());
  }
  EXPECT_EQ(ReadAll(*a), "");

  ASSERT_OK(CreateExclusive(dir.file("new")));
  if constexpr (!platform::kWindows) {
    EXPECT_EQ(ModeOf(dir.file("new")), 0600u & ~Umask());
  }
  EXPECT_THAT(CreateExclusive(dir.file("new")), FailsWith("open " + dir.file("new") + ": file exists"));
}

// The files made here are the owner's alone whatever the umask: a narrower one must not take the owner's own
// rights away, a wider one must not let others in.
TEST(TempFiles, AreOwnerOnlyUnderAnyUmask) {
  {
    // This part needs no mode bits, so it comes before the skip and runs on Windows too.
    TempDir dir;
    EXPECT_THAT(MakePrivate(dir.file("missing")),
                FailsWith("chmod " + dir.file("missing") + ": no such file or directory"));
  }
  if constexpr (platform::kWindows)
    GTEST_SKIP() << "Windows has no file modes: files inherit their folder's access";
  // A plain create with mode 0600 would come out as 0400 under 0277, taking the owner's write
  // right. Under 0000 nothing is cut, so a wider mode asked for would show.
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    // The mask is process-wide and a failed ASSERT returns from the test at once. The results are
    // therefore only collected here and checked after the old mask is back, or a failure would
    // leave the mask changed for later tests.
    const mode_t before = ::umask(mask);
    auto temp = MakeTempFile(dir.file("out.db"));
    auto made = CreateExclusive(dir.file("new"));
    Put(dir.file("open"), "x");
    Put(dir.file("written"), "an older, longer text");
    ::chmod(dir.file("written").c_str(), 0644);
    // The old text is longer than the new and the file is readable by others, so this shows both
    // that no tail of the old content stays and that an existing file's mode is narrowed from 0644
    // to 0600.
    auto written = WritePrivateFile(dir.file("written"), "new");
    auto fresh = WritePrivateFile(dir.file("fresh"), "");
    ::umask(before);
    ASSERT_OK(written);
    ASSERT_OK(fresh);
    EXPECT_EQ(ReadAll(dir.file("written")), "new");
    EXPECT_EQ(ModeOf(dir.file("written")), 0600u);
    EXPECT_EQ(ModeOf(dir.file("fresh")), 0600u);
    ASSERT_OK(temp);
    ASSERT_OK(made);
    EXPECT_EQ(ModeOf(*temp), 0600u);
    EXPECT_EQ(ModeOf(dir.file("new")), 0600u);
    ::chmod(dir.file("open").c_str(), 0644);
    ASSERT_OK(MakePrivate(dir.file("open")));
    EXPECT_EQ(ModeOf(dir.file("open")), 0600u);
  }
}

TEST(Renames, LinkGivesASecondNameAndNeverReplaces) {
  TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  Put(a, "first");
  Put(dir.file("taken"), "other");
  ASSERT_OK(Link(a, b));
  EXPECT_EQ(ReadAll(b), "first");
  // The error text holds both paths, the existing file first and the new name second.
  EXPECT_THAT(Link(a, dir.file("taken")), FailsWith("link " + a + " " + dir.file("taken") + ": file exists"));
  EXPECT_EQ(ReadAll(dir.file("taken")), "other");
  // Renaming over one name leaves the file under the other.
  Put(dir.file("new"), "second");
  ASSERT_OK(RenameFile(dir.file("new"), a));
  EXPECT_EQ(ReadAll(a), "second");
  EXPECT_EQ(ReadAll(b), "first");
}

// Every step that changes the file system or flushes it reaches the observer once it is done, and a step
// that fails does not.
TEST(Steps, EachChangeAndFlushIsReportedAsItSucceeds) {
  TempDir dir;
  // Must exist before the first change to record it. Names are reported relative to the folder
  // passed here.
  FileSteps steps(dir.text());
  // One call makes two folders and so gives two steps, the parent first.
  ASSERT_OK(MakeFolders(dir.file("a/b"), 0700));
  ASSERT_OK(CreateExclusive(dir.file("a/f")));
  EXPECT_FALSE(CreateExclusive(dir.file("a/f")));
  ASSERT_OK(SyncFile(dir.file("a/f")));
  ASSERT_OK(Link(dir.file("a/f"), dir.file("a/g")));
  ASSERT_OK(RenameFile(dir.file("a/g"), dir.file("a/h")));
  ASSERT_OK(RenameNoReplace(dir.file("a/h"), dir.file("a/i")));
  EXPECT_FALSE(RenameNoReplace(dir.file("a/i"), dir.file("a/b")));
  ASSERT_OK(MakePrivate(dir.file("a/i")));
  ASSERT_OK(RemoveFile(dir.file("a/i")));
  ASSERT_OK(RemoveFile(dir.file("a/i")));  // nothing left to remove: no step
  ASSERT_OK(SyncFolder(dir.file("a")));
  // The end of this name is not known beforehand, so the expected step is built from the returned
  // path.
  auto temp = MakeTempFile(dir.file("t"));
  ASSERT_OK(temp);
  EXPECT_THAT(steps.Steps(), ElementsAre("MakeFolder a", "MakeFolder a/b", "CreateFile a/f", "SyncFile a/f",
                                         "Link a/f > a/g", "Rename a/g > a/h", "RenameNoReplace a/h > a/i",
                                         "MakePrivate a/i", "Remove a/i", "SyncFolder a",
                                         "CreateFile " + fs::path(*temp).filename().string()));
}

TEST(Renames, NoReplaceRefusesAnExistingTargetAndRenameReplacesIt) {
  TempDir dir;
  const std::string from = dir.file("from"), to = dir.file("to");
  Put(from, "new");
  Put(to, "old");
  // The failing operation is named by kNoReplaceOp, as the platforms do the move differently. Both
  // files must keep their content after the refusal.
  EXPECT_THAT(RenameNoReplace(from, to),
              FailsWith(std::string(kNoReplaceOp) + " " + from + " " + to + ": file exists"));
  EXPECT_EQ(ReadAll(from), "new");
  EXPECT_EQ(ReadAll(to), "old");

  ASSERT_OK(RenameNoReplace(from, dir.file("free")));
  EXPECT_THAT(Names(dir.path()), ElementsAre("free", "to"));

  ASSERT_OK(RenameFile(dir.file("free"), to));
  EXPECT_EQ(ReadAll(to), "new");
  // The source was moved to "free" above, so the name no longer exists.
  EXPECT_THAT(RenameFile(from, to), FailsWith("rename " + from + " " + to + ": no such file or directory"));

  ASSERT_OK(RemoveFile(to));
  ASSERT_OK(RemoveFile(to));  // gone already: no error
  EXPECT_THAT(Names(dir.path()), ElementsAre());
}

TEST(Syncs, FlushRealFilesAndFoldersAndReportWhatCannotBeOpened) {
  TempDir dir;
  Put(dir.file("f"), "x");
  EXPECT_OK(SyncFile(dir.file("f")));
  EXPECT_OK(SyncFolder(dir.text()));
  EXPECT_OK(SyncFolder(""));
  // The failure arises on opening, before anything could be flushed, hence "open" in the text.
  EXPECT_THAT(SyncFile(dir.file("missing")),
              FailsWith("open " + dir.file("missing") + ": no such file or directory"));
  EXPECT_THAT(SyncFolder(dir.file("f")), FailsWith("open " + dir.file("f") + ": not a directory"));
}

TEST(WriteThenRename, LeavesTheFileUnderItsNameAndNeverATemporaryOne) {
  const struct {
    const char* name;
    Rename how;
    bool targetExists, writeFails;
    std::string want;     // the failure's text with {dir} for the folder; empty: success
    std::string content;  // of the target afterwards; empty: no target
    // The steps in their order: the file is flushed before it takes its name, the folder after.
    std::vector<std::string> steps;
  } cases[] = {
      {"new name",
       Rename::NoReplace,
       false,
       false,
       "",
       "written",
       {"SyncFile t.tmp", "RenameNoReplace t.tmp > t", "SyncFolder ."}},
      {"replaces",
       Rename::Replace,
       true,
       false,
       "",
       "written",
       {"SyncFile t.tmp", "Rename t.tmp > t", "SyncFolder ."}},
      {"refuses to replace",
       Rename::NoReplace,
       true,
       false,
       std::string(kNoReplaceOp) + " {dir}/t.tmp {dir}/t: file exists",
       "old",
       {"SyncFile t.tmp", "Remove t.tmp"}},
      {"failed write", Rename::Replace, false, true, "disk full", "", {"Remove t.tmp"}},
      {"failed write keeps the old file", Rename::Replace, true, true, "disk full", "old", {"Remove t.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FileSteps steps(dir.text());
    const std::string tmp = dir.file("t.tmp"), target = dir.file("t");
    if (c.targetExists) Put(target, "old");
    // The callback only fills the temporary file and says whether that worked. Flushing, renaming
    // and removing belong to WriteThenRename, as the recorded steps show.
    auto r = WriteThenRename(tmp, target, c.how, [&](const std::string& t) -> base::Result<void> {
      EXPECT_EQ(t, tmp);
      // The bytes are written even when the case then fails, so there is a temporary file that
      // must be removed. Put writes through a plain stream, which adds no step to the list.
      Put(t, "written");
      if (c.writeFails) return base::Fail("disk full");
      return {};
    });
    if (c.want.empty()) {
      EXPECT_OK(r);
    } else {
      std::string want = c.want;
      // The folder is known only at run time, so the table holds {dir}, five characters long. The
      // loop replaces each occurrence: the refusal text has two, one per path.
      for (std::size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir.text());
      EXPECT_THAT(r, FailsWith(want));
    }
    // No expected content means the folder must be empty, without a target or a leftover temporary
    // file.
    if (c.content.empty()) {
      EXPECT_THAT(Names(dir.path()), ElementsAre());
    } else {
      EXPECT_THAT(Names(dir.path()), ElementsAre("t"));
      EXPECT_EQ(ReadAll(target), c.content);
    }
    EXPECT_EQ(steps.Steps(), c.steps);
  }
}

}  // namespace
}  // namespace hub::files
