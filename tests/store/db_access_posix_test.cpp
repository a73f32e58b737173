// A database file the system refuses this process: file modes and user ids, POSIX's alone, as Windows
// decides by access lists and its read-only attribute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "hubtest/result_matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "test_util.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using hub::testing::TempDir;

// While it lives, the file system takes this thread for nobody (Linux's per-thread file-system ids): root
// passes every file mode, so a test run as root meets the modes as a plain user does.
class FilesSeenAsNobody {
 public:
  explicit FilesSeenAsNobody(const passwd& nobody)
      : gid_(::setfsgid(nobody.pw_gid)), uid_(::setfsuid(nobody.pw_uid)) {}
  ~FilesSeenAsNobody() {
    ::setfsuid(uid_);
    ::setfsgid(gid_);
  }
  FilesSeenAsNobody(const FilesSeenAsNobody&) = delete;
  FilesSeenAsNobody& operator=(const FilesSeenAsNobody&) = delete;

 private:
  int gid_, uid_;
};

// A file the system lets this process write but not read, or read but not write (SQLite would open it
// read-only without a word and fail every write), is told at once with the hint of its cause, by the open
// and by CheckWritable alike: it is no file another process holds for a moment, and waiting would not help.
TEST(DBOpen, AFileTheSystemRefusesIsToldAtOnceWithItsCause) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() == 0 && nobody == nullptr)
    GTEST_SKIP() << "no user nobody, and root passes every file mode";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.text().c_str(), 0755), 0);
  struct Case {
    mode_t mode;
    std::string hint;
  };
  const Case cases[] = {
      {0200,
       "veritabanı dosyası okunamıyor: ana bilgisayarı çalıştıran kullanıcıya bu dosyayı okuma ve yazma izni "
       "verin"},
      {0444,
       "veritabanı dosyasına yazılamıyor: dosyanın salt okunur özniteliğini kaldırın ya da ana bilgisayarı "
       "çalıştıran kullanıcıya bu dosyaya yazma izni verin"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(fmt::format("{:o}.db", c.mode));
    {
      auto db = testing::MustOpen(path);
      ASSERT_TRUE(db);
      ASSERT_OK(db->Close());
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    int sleeps = 0;
    const RetryClock counted{[] { return std::chrono::steady_clock::now(); },
                             [&](std::chrono::milliseconds) { ++sleeps; }};
    const std::string refusal = "open " + path + ": permission denied (" + c.hint + ")";
    {
      std::optional<FilesSeenAsNobody> seen;
      if (::geteuid() == 0) seen.emplace(*nobody);
      EXPECT_THAT(DB::Open(path, OpenOptions{.Retry = counted}), FailsWith(refusal));
      EXPECT_THAT(CheckWritable(path), FailsWith(refusal));
    }
    EXPECT_EQ(sleeps, 0) << "not waited out as a held file";
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

}  // namespace
}  // namespace hub::store
