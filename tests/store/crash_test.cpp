// Crash safety: a child process commits commands (several rows each, the operation after the others, as the
// engine writes them) and reports each seq only after its commit returned; the parent kills it with SIGKILL
// at random moments, reopens the file and checks that every reported seq is there, that no command is half
// applied, and that SQLite finds the file sound. Most rounds count their random moment from the child's first
// commit, so each of them tests commits whatever the machine's speed; every third, the first among them,
// counts it from the fork, so the kill may also land in an open, the first one's migration or a recovery. A
// SIGKILL never loses what reached the operating system; power_loss_test.cpp covers what must reach the disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "command_log.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/pipe_records.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::store {
namespace {

using hub::testing::TempDir;

constexpr int kRounds = 10;
constexpr int kMaxRunMillis = 400;
constexpr int kAnyMomentEvery = 3;  // rounds 0, 3, 6 … may kill the child before its first commit

// The child: commits one command after another, as the engine does, and reports each after its commit
// returned. Never returns.
[[noreturn]] void commitForever(const std::string& path, std::int64_t first, int reportFd) {
  auto db = DB::Open(path);
  if (!db) _exit(2);
  std::mt19937 rng(static_cast<unsigned>(first));
  for (std::int64_t n = first;; ++n) {
    auto tx = (*db)->Begin();
    if (!tx) _exit(3);
    if (!testing::WriteCommand(*tx, n, 100 + rng() % 2000)) _exit(4);  // varied sizes fill pages unevenly
    if (!tx->Commit()) _exit(7);
    if (write(reportFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(8);
  }
}

TEST(CrashSafety, EveryReportedCommitSurvivesSigkill) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::set<std::int64_t> reported;
  std::int64_t next = 1;
  std::int64_t totalReported = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      commitForever(path, next, fds[1]);
    }
    close(fds[1]);
    hub::testing::ReportingChild<std::int64_t> child(pid, fds[0]);
    const bool anyMoment = round % kAnyMomentEvery == 0;
    if (!anyMoment && !child.AwaitFirst()) {
      ASSERT_TRUE(child.Kill());  // fails with its status when the child ended on its own
      FAIL() << "the child committed nothing within " << hub::testing::kFirstRecordLimit.count() << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % kMaxRunMillis));
    ASSERT_TRUE(child.Kill());
    const auto& numbers = child.Records();
    reported.insert(numbers.begin(), numbers.end());
    totalReported += static_cast<std::int64_t>(numbers.size());

    auto db = DB::Open(path);
    ASSERT_OK(db);
    {
      auto w = (*db)->Writer();
      ASSERT_OK(w);
      EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), SchemaVersion);
    }
    std::int64_t maxStored = 0;
    EXPECT_THAT(testing::Survivors(**db, reported, maxStored), ::testing::IsEmpty());
    next = maxStored + 1;
  }
  EXPECT_GT(totalReported, 0) << "no round committed anything: the harness tested nothing";
}

}  // namespace
}  // namespace hub::store
