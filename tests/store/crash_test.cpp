// Crash safety: a child process commits the operation log's transactions and reports each seq only after its
// commit returned; the parent kills it with SIGKILL at random moments (also during the first open and
// migration), reopens the file and checks that every reported seq is there, that no transaction is half
// applied, and that SQLite finds the file sound.

#include <fmt/format.h>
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

// One command's worth of the operation log: the op row with a check in its after-state, the remembered
// command and the log's bookkeeping in meta, all in one transaction, as the engine commits a command.
std::string opJSON(std::int64_t seq, std::size_t padding) {
  return fmt::format(
      R"({{"opId":"op-{0}","type":"CHECK_OPENED","schemaVersion":1,"restaurantId":"r1","hubId":"h1",)"
      R"("hubEpoch":1,"seq":{0},"commandId":"cmd-{0}","createdAt":"2026-12-15T09:00:00.000Z",)"
      R"("actorUserId":"u1","deviceId":"d1","businessDate":"2026-12-15","payload":{{"note":"{1}"}},"after":{{}}}})",
      seq, std::string(padding, 'x'));
}

// The child: never returns.
[[noreturn]] void commitForever(const std::string& path, std::int64_t first, int reportFd) {
  auto db = DB::Open(path);
  if (!db) _exit(2);
  std::mt19937 rng(static_cast<unsigned>(first));
  for (std::int64_t n = first;; ++n) {
    const std::string json = opJSON(n, 100 + rng() % 2000);  // varied sizes fill pages unevenly
    const std::string seq = std::to_string(n);
    auto tx = (*db)->Begin();
    if (!tx) _exit(3);
    if (!tx->InsertOp(n, "op-" + seq, "CHECK_OPENED", "2026-12-15T09:00:00.000Z", json)) _exit(4);
    if (!tx->InsertCommand("cmd-" + seq, "d1", "u1", "CHECK_OPENED", "fp", R"({"seq":)" + seq + "}",
                           "2026-12-15T09:00:00.000Z")) {
      _exit(5);
    }
    if (!tx->SetMeta("lastSeq", seq)) _exit(6);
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
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    auto integrity = (*w)->QueryText("PRAGMA integrity_check");
    ASSERT_OK(integrity);
    EXPECT_EQ(integrity->value_or("NULL"), "ok");
    EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), SchemaVersion);

    std::set<std::int64_t> stored;
    {
      auto st = (*w)->Prepare("SELECT seq FROM ops");
      ASSERT_OK(st);
      while (st->Step().value_or(false)) stored.insert(st->Int64(0));
    }
    const std::int64_t maxStored = stored.empty() ? 0 : *stored.rbegin();
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), maxStored) << "the log has a gap";
    const auto lastSeq = (*w)->QueryText("SELECT value FROM meta WHERE key = 'lastSeq'");
    ASSERT_OK(lastSeq);
    EXPECT_EQ(lastSeq->value_or("0"), std::to_string(maxStored)) << "a transaction was half applied";
    EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM commands").value_or(-1), maxStored)
        << "a transaction was half applied";
    for (std::int64_t n : reported) {
      if (!stored.contains(n)) {
        ADD_FAILURE() << "committed seq " << n << " is missing after the crash";
        break;
      }
    }
    next = maxStored + 1;
  }
  EXPECT_GT(totalReported, 0) << "no round committed anything: the harness tested nothing";
}

}  // namespace
}  // namespace hub::store
