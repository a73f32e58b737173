// Power loss, not only a killed process: commands are committed through a VFS shim that keeps each file's
// content as of its last sync apart from the writes since. The power goes at a random step; what a disk may
// hold afterwards is put on the real files (each unsynced write dropped, done whole or torn), and the
// database is opened again on those bytes: every command whose commit was reported must be there, whole, and
// SQLite must find the file sound. Many cuts, each on what the one before left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "command_log.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "test_vfs.hpp"

namespace hub::store {
namespace {

using hub::testing::TempDir;
using testing::PowerCut;

constexpr int kPowerCuts = 30;
// A command takes some twenty steps (its pages written into the log, one sync); a round ends within about
// forty commands.
constexpr std::uint64_t kMaxSteps = 800;
constexpr std::int64_t kCommandsWithoutCut = 100'000;  // the power never went: the harness is broken

// What the cuts left wrong, by round; empty when every reopened database held what it must.
struct Outcome {
  std::vector<std::string> problems;
  std::int64_t reported = 0;  // commits reported, over all rounds
  int restarts = 0;           // starts of the log from its beginning seen after a commit, over all rounds
};

// The log's checkpoint sequence, which SQLite counts up in the log's header each time it starts the log again
// from its beginning; 0 while there is no log.
std::uint32_t logRestarts(const std::string& path) {
  std::ifstream in(path + "-wal", std::ios::binary);
  unsigned char b[16] = {};
  if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
  return std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
}

// With bookkeeping, each command is followed by a write of the hub's own bookkeeping that does not wait for
// the disk (Durability::WithNextSync), as the cloud's acknowledgements and the devices' last-seen times are.
Outcome cutRepeatedly(const std::string& path, int rounds, std::mt19937& rng, bool bookkeeping = false,
                      LogLimits limits = {}) {
  PowerCut& power = PowerCut::Get();
  power.Forget();
  Outcome out;
  std::set<std::int64_t> reported;
  for (int round = 0; round <= rounds; ++round) {
    auto db = DB::Open(path, OpenOptions{.VFS = power.Name(), .Log = limits});
    if (!db) {
      out.problems.push_back(fmt::format("round {}: open: {}", round, db.error().text()));
      return out;
    }
    std::int64_t highest = 0;
    for (const std::string& p : testing::Survivors(**db, reported, highest)) {
      out.problems.push_back(fmt::format("round {}: {}", round, p));
    }
    if (!out.problems.empty() || round == rounds) {
      (void)(*db)->Close();
      power.Forget();
      return out;
    }

    power.Arm(1 + rng() % kMaxSteps);
    std::uint32_t seen = logRestarts(path);
    for (std::int64_t n = highest + 1; n <= highest + kCommandsWithoutCut; ++n) {
      auto tx = (*db)->Begin();
      if (!tx) break;
      if (!testing::WriteCommand(*tx, n, 100 + rng() % 1500)) break;
      if (!tx->Commit()) break;
      reported.insert(n);
      ++out.reported;
      const std::uint32_t restarts = logRestarts(path);
      if (restarts > seen) out.restarts += static_cast<int>(restarts - seen);
      seen = restarts;
      if (bookkeeping) {
        auto mark = (*db)->Begin(Durability::WithNextSync);
        if (!mark || !mark->SetMeta("pushedThroughSeq", std::to_string(n)) || !mark->Commit()) break;
      }
    }
    if (!power.Happened()) out.problems.push_back(fmt::format("round {}: the power never went", round));
    (void)(*db)->Close();  // nothing reaches the files any more
    db->reset();
    power.Settle(rng);
  }
  return out;
}

// A database made the ordinary way, which the rounds then commit to.
void makeDatabase(const std::string& path) {
  auto db = DB::Open(path);
  ASSERT_OK(db);
  ASSERT_OK((*db)->Close());
}

// Rounds of cuts on a new database from a random seed: every reported commit survives each of them.
Outcome expectEveryReportedCommitSurvives(bool bookkeeping, LogLimits limits = {}) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  makeDatabase(path);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  Outcome out = cutRepeatedly(path, kPowerCuts, rng, bookkeeping, limits);
  EXPECT_THAT(out.problems, ::testing::IsEmpty());
  EXPECT_GT(out.reported, 0) << "no round committed anything: the harness tested nothing";
  return out;
}

TEST(PowerLoss, EveryReportedCommitSurvivesAPowerCut) { expectEveryReportedCommitSurvives(false); }

// A write that need not wait for the disk takes nothing from the commits around it: each command's sync still
// makes it durable, and the bookkeeping between them lowers no command's sync.
TEST(PowerLoss, WritesThatDoNotWaitForTheDiskLeaveEveryReportedCommitSafe) { expectEveryReportedCommitSurvives(true); }

// Limits so small that the log starts again from its beginning every few commands: a cut may fall in a copy
// into the database file, in the restart that holds the writer, or in the first commit after it, which
// writes the log's new header over the old one; every reported commit survives all the same.
TEST(PowerLoss, EveryReportedCommitSurvivesACutAcrossTheLogsRestarts) {
  const Outcome out = expectEveryReportedCommitSurvives(true, LogLimits{.CopyPages = 8, .RestartPages = 24});
  EXPECT_GT(out.restarts, 0) << "the log never started again: the rounds tested no restart";
}

// The harness itself: on a disk that ignores flushes (what synchronous=OFF amounts to) the cuts lose
// reported commits, and the checks see it.
TEST(PowerLoss, TheChecksSeeTheLossOnADiskThatIgnoresFlushes) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  makeDatabase(path);
  std::mt19937 rng(20240301);
  PowerCut::Get().SetSyncsDurable(false);
  Outcome out = cutRepeatedly(path, kPowerCuts, rng);
  PowerCut::Get().SetSyncsDurable(true);
  EXPECT_THAT(out.problems, ::testing::Not(::testing::IsEmpty())) << out.reported << " commits reported";
}

}  // namespace
}  // namespace hub::store
