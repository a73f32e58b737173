// Crash safety: a child process commits numbered transactions and reports each number only after its commit
// returned; the parent kills it with SIGKILL at random moments (also during the first open and migration),
// reopens the file and checks that every reported number is there, that no transaction is half applied, and
// that SQLite finds the file sound.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::store {
namespace {

using hub::testing::TempDir;

constexpr int kRounds = 10;
constexpr int kMaxRunMillis = 400;

// A table of the test's own: one row per transaction, and a row that every transaction also updates, so a
// half-applied transaction would show as a mismatch.
constexpr std::string_view kProbeSchema =
    "CREATE TABLE IF NOT EXISTS crash_probe (n INTEGER PRIMARY KEY, pad TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS crash_last (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO crash_last (id, n) VALUES (1, 0);";

Result<void> createProbe(DB& db) {
  auto tx = TRY(db.Begin());
  TRY(tx.Exec(kProbeSchema));
  return tx.Commit();
}

// The child: never returns.
[[noreturn]] void commitForever(const std::string& path, std::int64_t first, int reportFd) {
  auto db = DB::Open(path);
  if (!db || !createProbe(**db)) _exit(2);
  std::mt19937 rng(static_cast<unsigned>(first));
  for (std::int64_t n = first;; ++n) {
    std::string pad(100 + rng() % 900, static_cast<char>('a' + n % 26));  // varied sizes fill pages unevenly
    auto tx = (*db)->Begin();
    if (!tx) _exit(3);
    if (!tx->Run("INSERT INTO crash_probe (n, pad) VALUES (?, ?)", n, pad)) _exit(4);
    if (!tx->Run("UPDATE crash_last SET n = ? WHERE id = 1", n)) _exit(5);
    if (n % 7 == 0 && !tx->Run("DELETE FROM crash_probe WHERE n = ? AND n % 7 = 1", n - 6)) _exit(6);
    if (!tx->Commit()) _exit(7);
    if (write(reportFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(8);
  }
}

std::vector<std::int64_t> readReports(int fd) {
  std::vector<std::int64_t> out;
  std::int64_t n = 0;
  std::size_t got = 0;
  for (;;) {
    ssize_t r = read(fd, reinterpret_cast<char*>(&n) + got, sizeof n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    if (got == sizeof n) {
      out.push_back(n);
      got = 0;
    }
  }
  return out;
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

    // Read the reports on a thread of our own so a full pipe never stalls the child before the kill.
    std::vector<std::int64_t> numbers;
    std::thread reader([&] { numbers = readReports(fds[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % kMaxRunMillis));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    reported.insert(numbers.begin(), numbers.end());
    totalReported += static_cast<std::int64_t>(numbers.size());

    auto db = DB::Open(path);
    ASSERT_OK(db);
    ASSERT_OK(createProbe(**db));  // the child may have died before it made the table
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    auto integrity = (*w)->QueryText("PRAGMA integrity_check");
    ASSERT_OK(integrity);
    EXPECT_EQ(integrity->value_or("NULL"), "ok");
    EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), SchemaVersion);

    std::set<std::int64_t> stored;
    {
      auto st = (*w)->Prepare("SELECT n FROM crash_probe");
      ASSERT_OK(st);
      while (st->Step().value_or(false)) stored.insert(st->Int64(0));
    }
    const std::int64_t last = (*w)->QueryInt64("SELECT n FROM crash_last WHERE id = 1").value_or(-1);
    const std::int64_t maxStored = stored.empty() ? 0 : *stored.rbegin();
    EXPECT_EQ(last, maxStored) << "a transaction was half applied";
    for (std::int64_t m : stored) {
      if (m % 7 == 1 && stored.contains(m + 6)) {
        ADD_FAILURE() << "number " << m + 6 << " is stored but its deletion of " << m << " is not";
        break;
      }
    }
    for (std::int64_t n : reported) {
      // A row deleted by a later transaction that committed is the only one allowed to be missing.
      if (n % 7 == 1 && stored.contains(n + 6)) continue;
      if (!stored.contains(n)) {
        ADD_FAILURE() << "committed number " << n << " is missing after the crash";
        break;
      }
    }
    next = maxStored + 1;
  }
  EXPECT_GT(totalReported, 0) << "no round committed anything: the harness tested nothing";
}

}  // namespace
}  // namespace hub::store
