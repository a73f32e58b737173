/*
 * Runs a size-limited log file in a real temporary folder and compares what the folder holds
 * afterwards. A write that would pass the limit first moves the file to name.1, after name.1 has
 * moved to name.2 and so on, and then goes into a fresh file. Since files() lists the whole
 * folder, a stray or missing older file fails a test as surely as wrong contents. Later tests
 * replace the write function to tear a line part-way, and let eight threads share one logger to
 * show that lines are neither split nor lost.
 */
#include "logx/rotating_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "logx/logger.hpp"
#include "platform/fileio.hpp"
#include "platform/system.hpp"

namespace hub::logx {
namespace {

namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.file(name); }
  static std::string read(const std::string& p) {
    // Binary mode keeps newlines as they are on disk, so sizes and contents compare exactly. A
    // file that can't be opened reads as empty text.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // The files of the log, the current one first: name -> contents.
  std::vector<std::pair<std::string, std::string>> files() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // The iterator gives no set order. Sorted as text, "a.log" comes before "a.log.1", but
    // "a.log.10" would come before "a.log.2", so lists written newest first hold only up to nine
    // older files.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.emplace_back(n, read(path(n)));
    return out;
  }
  using Files = std::vector<std::pair<std::string, std::string>>;

  hub::testing::TempDir tmp_;
  // Refers into tmp_ and so must stay declared after it: members are initialised in order of
  // declaration.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(RotatingFileTest, RotatesOnlyWhenAWriteWouldPassTheLimit) {
  auto f = OpenRotating(path("a.log"), 100, 5);
  ASSERT_OK(f);
  const std::string sixty(60, 'x'), forty(40, 'y');
  EXPECT_EQ((*f)->Write(sixty).N, 60u);
  EXPECT_EQ((*f)->Write(forty).N, 40u);
  EXPECT_EQ(files(), (Files{{"a.log", sixty + forty}}));  // exactly the limit: no rotation

  // 100 + 1 passes the limit, so the full file moves to a.log.1 first. N counts this write alone.
  const Written w = (*f)->Write("z");
  EXPECT_EQ(w.N, 1u);
  EXPECT_FALSE(w.Error);
  EXPECT_EQ(files(), (Files{{"a.log", "z"}, {"a.log.1", sixty + forty}}));
}

TEST_F(RotatingFileTest, AWriteLargerThanTheLimitGoesWholeIntoAnEmptyFile) {
  auto f = OpenRotating(path("a.log"), 10, 2);
  ASSERT_OK(f);
  const std::string big(25, 'b');
  // 25 bytes pass the limit of 10, but the file is empty and rotating would gain no room. The
  // bytes are neither split nor refused, and no empty a.log.1 appears.
  EXPECT_EQ((*f)->Write(big).N, 25u);
  EXPECT_EQ((*f)->Write("c").N, 1u);
  EXPECT_EQ(files(), (Files{{"a.log", "c"}, {"a.log.1", big}}));
}

TEST_F(RotatingFileTest, CountsWhatTheFileHeldWhenOpened) {
  // 90 + 20 = 110 passes the limit. If counting began at zero on opening, the 20 bytes would be
  // appended instead.
  put(path("a.log"), std::string(90, 'o'));
  auto f = OpenRotating(path("a.log"), 100, 1);
  ASSERT_OK(f);
  (void)(*f)->Write(std::string(20, 'n'));
  EXPECT_EQ(files(), (Files{{"a.log", std::string(20, 'n')}, {"a.log.1", std::string(90, 'o')}}));
}

TEST_F(RotatingFileTest, ShiftsOlderFilesAndDropsTheOldestKept) {
  put(path("a.log.1"), "one");
  put(path("a.log.2"), "two");
  // "cur" fits the limit of 4. "new" would make 6, so "two" is dropped, "one" moves to .2 and
  // "cur" to .1. Moving the highest number first keeps a file from being overwritten before it has
  // moved.
  auto f = OpenRotating(path("a.log"), 4, 2);
  ASSERT_OK(f);
  (void)(*f)->Write("cur");
  (void)(*f)->Write("new");
  EXPECT_EQ(files(), (Files{{"a.log", "new"}, {"a.log.1", "cur"}, {"a.log.2", "one"}}));
}

TEST_F(RotatingFileTest, KeepsTheNewestFilesInOrder) {
  // With a limit of 1 each letter after the first rotates: eight writes, seven rotations. The
  // current file and five older ones keep h back to c, while a and b are gone.
  auto f = OpenRotating(path("a.log"), 1, 5);
  ASSERT_OK(f);
  for (char c : std::string("abcdefgh")) (void)(*f)->Write(std::string(1, c));
  EXPECT_EQ(files(), (Files{{"a.log", "h"},
                            {"a.log.1", "g"},
                            {"a.log.2", "f"},
                            {"a.log.3", "e"},
                            {"a.log.4", "d"},
                            {"a.log.5", "c"}}));
}

TEST_F(RotatingFileTest, NoLimitNeverRotates) {
  // A limit of 0 means no limit, not a rotation at each write.
  auto f = OpenRotating(path("a.log"), 0, 5);
  ASSERT_OK(f);
  for (int i = 0; i < 3; ++i) (void)(*f)->Write(std::string(1000, 'x'));
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].second.size(), 3000u);
}

TEST_F(RotatingFileTest, AKeepBelowOneStillBoundsTheFile) {
  auto f = OpenRotating(path("a.log"), 3, 0);
  ASSERT_OK(f);
  // A keep of 0 is raised to 1. "def" pushes "abc" to a.log.1, then "ghi" pushes "def" over it, so
  // two files of 3 bytes remain.
  EXPECT_EQ((*f)->Keep, 1);
  for (std::string s : {"abc", "def", "ghi"}) (void)(*f)->Write(s);
  EXPECT_EQ(files(), (Files{{"a.log", "ghi"}, {"a.log.1", "def"}}));
}

TEST_F(RotatingFileTest, WriteAfterCloseReopensAndAppends) {
  auto f = OpenRotating(path("a.log"), 100, 5);
  ASSERT_OK(f);
  (void)(*f)->Write("one\n");
  ASSERT_OK((*f)->Close());
  ASSERT_OK((*f)->Close());  // nothing open: nothing to do
  (void)(*f)->Write("two\n");
  EXPECT_EQ(read(path("a.log")), "one\ntwo\n");
}

TEST_F(RotatingFileTest, CreatesMissingFoldersAndTheFileWithTheirModes) {
  if constexpr (platform::kWindows) GTEST_SKIP() << "Windows has no POSIX file modes";
  const std::string p = path("x/y/z/a.log");
  auto f = OpenRotating(p, 100, 5);
  ASSERT_OK(f);
  // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
  // process: a file made in between would get a wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path("x/y").c_str(), &st), 0);
  // The system takes the mask's bits away from the mode asked for: a mask of 022 leaves 0755 and
  // 0644, one of 077 leaves 0700 and 0600.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(RotatingFileTest, ReportsThePlatformErrorOfTheFolderAndTheFile) {
  put(path("plain"), "not a folder");
  // The error names the part of the path that stood in the way, "plain", not the folder asked for.
  EXPECT_THAT(OpenRotating(path("plain/logs/a.log"), 100, 5),
              hub::testing::FailsWith("mkdir " + path("plain") + ": not a directory"));
  fs::create_directory(path("adir"));
  // Here the folder step succeeds and opening is what fails, hence "open" in the text.
  EXPECT_THAT(OpenRotating(path("adir"), 100, 5),
              hub::testing::FailsWith("open " + path("adir") + ": is a directory"));
}

TEST_F(RotatingFileTest, DefaultLogFileLivesInTheLogsFolder) {
  auto f = DefaultLogFile(tmp_.text());
  ASSERT_OK(f);
  // The same path, written with the system's own separators.
  EXPECT_EQ(fs::path((*f)->Path).lexically_normal(),
            fs::path(path("logs/rir-odazazedov.log")).lexically_normal());
  // 5 * 1024 * 1024 bytes.
  EXPECT_EQ((*f)->MaxBytes, 5'242'880);
  EXPECT_EQ((*f)->Keep, 5);
  // Nothing was written yet: opening alone makes the folder and the file.
  EXPECT_TRUE(fs::is_regular_file(path("logs/rir-odazazedov.log")));
}

// A write that stops part-way, as on a full disk, leaves nothing of its line: the file is cut back to where
// it ended, so that the next line starts a line of its own and the bytes cut are not counted towards the
// limit.
TEST_F(RotatingFileTest, AWriteThatStopsPartWayLeavesNothingOfItsLine) {
  const std::string full = "2026-03-10T09:00:00.000Z ERROR commit: database or disk is full (13)\n";
  // Nothing written, one byte, half the line, and all but its newline. The last would pass for a
  // whole line until the next one ran on from it.
  for (const std::size_t stop : {std::size_t{0}, std::size_t{1}, full.size() / 2, full.size() - 1}) {
    SCOPED_TRACE(stop);
    const std::string p = path(fmt::format("full-{}.log", stop));
    auto f = OpenRotating(p, 200, 1);
    ASSERT_OK(f);
    // 60 bytes and the 69 of the line stay under 200, so the torn write does not rotate and lands
    // behind text that must survive.
    const std::string before(60, 'a');
    ASSERT_EQ((*f)->Write(before).N, before.size());
    (*f)->SetFileWriteForTesting([&](platform::File& file, std::string_view bytes, std::error_code& error) {
      // The first bytes really go to disk before the error is reported, so there is something to
      // cut back.
      const std::size_t n = file.Write(bytes.substr(0, stop), error);
      if (!error) error = std::make_error_code(std::errc::no_space_on_device);
      return n;
    });
    const Written torn = (*f)->Write(full);
    EXPECT_EQ(torn.N, 0u) << "nothing of the line stays";
    ASSERT_TRUE(torn.Error);
    EXPECT_THAT(torn.Error->text(), ::testing::StartsWith("write " + p + ": "));
    (*f)->SetFileWriteForTesting({});

    // 60 + 140 = 200. With a single torn byte still counted it would be 201, and the file would
    // rotate.
    const std::string after(140, 'b');  // exactly the limit with what stayed
    ASSERT_EQ((*f)->Write(after).N, after.size());
    EXPECT_EQ(read(p), before + after);
    EXPECT_FALSE(fs::exists(p + ".1")) << "the bytes cut were not counted";
  }
}

// Many tasks logging through one logger into a small rotating file: every line lands whole in one file.
TEST_F(RotatingFileTest, LinesFromManyTasksStayWholeAcrossRotations) {
  // A line takes at most 86 bytes, so 2400 of them make about 206 kB, far less than 1000 kept
  // files can hold. No file is dropped, which lets the count at the end be exact.
  auto f = OpenRotating(path("a.log"), 2000, 1000);
  ASSERT_OK(f);
  const Logger log = New(*f, Level::Debug);
  constexpr int kTasks = 8, kLines = 300;
  {
    // The block ends the vector's life, and a jthread joins when destroyed, so every line is
    // written before the files are read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is copied because the loop changes it while earlier threads run.
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // 0 to 39 dots vary the length, so that files fill up at different points of a line.
          log.Infof("task {} line {} {}", t, i, std::string(static_cast<std::size_t>(i % 40), '.'));
        }
      });
    }
  }
  // "2024-03-01T09:05:07.042Z INFO task 3 line 17 ................."
  auto whole = [](const std::string& l) {
    // A d stands for any digit, other characters for themselves. The task has a single d, so ten
    // tasks would be the most this shape can take.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ INFO task d line ";
    // At least one digit of the line number and the blank behind it must follow.
    if (l.size() < shape.size() + 2) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
    }
    const std::size_t blank = l.find(' ', shape.size());
    if (blank == std::string::npos || blank == shape.size()) return false;
    for (std::size_t i = shape.size(); i < blank; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return false;
    }
    // With no dots the line ends at the blank; the search then starts at the end and finds
    // nothing, which passes.
    return l.find_first_not_of('.', blank + 1) == std::string::npos;
  };
  int count = 0;
  for (const auto& [name, text] : files()) {
    EXPECT_LE(text.size(), 2000u) << name;
    ASSERT_TRUE(text.empty() || text.back() == '\n') << name << " ends mid-line: " << text;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(whole(l)) << name << ": " << l;
  }
  // Equality shows that no line was lost and none written twice.
  EXPECT_EQ(count, kTasks * kLines);
}

}  // namespace
}  // namespace hub::logx
