// What the engine holds of the rows the retention pruning deletes goes with them: the settled lines of a day
// closed forty days ago, and the closed checks of a business day left open for more than a year. A hub that
// prunes while it runs, and one that prunes at its opening, each hold what an opening of the pruned file
// holds.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "check_steps.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/terminal_ids.hpp"

namespace hub::engine::checktest {
namespace {

using namespace std::chrono_literals;

struct PruneCase {
  const char* name;
  std::chrono::hours after;  // from the first day's check
  bool running;              // pruned by the running hub, else by its opening
  int64_t settledPruned, checksPruned;
};

class Retention : public CheckTest, public ::testing::WithParamInterface<PruneCase> {
 protected:
  // A check of the owner with two lines, fired (so settled); closed when `close`, paid by card first.
  std::string Fired(bool close) {
    const std::string c = h.OpenCheck(h.Owner());
    Add(c, {{sample::kAyran, 2}, {sample::kCorba, 1}});
    FireAll(c);
    if (close) {
      EXPECT_OK(Pay(c, "CARD", h.LiveCheck(c).Totals.BalanceKurus));
      Ok(h.Owner(), "CHECK_CLOSED", Payload(c, R"("printReceipt":false)"), At(c));
    }
    return c;
  }
  std::size_t SettledInMemory() { return Probe::Snapshot(h.E()).Settled.Size(); }
};

// A closed day with a closed check, then an open day with an open check and a closed one, all fired; the
// clock goes on past the retention.
TEST_P(Retention, MemoryHoldsWhatAnOpeningOfThePrunedFileHolds) {
  const PruneCase& tc = GetParam();
  (void)Fired(true);
  ASSERT_OK(h.Exec(h.Manager(), "DAY_CLOSED",
                   fmt::format(R"({{"dayClosureId":"{}","businessDate":"2026-03-10"}})", testing::NewV4())));
  h.Clock().Advance(24h);
  (void)Fired(false);
  const std::string closedOnOpenDay = Fired(true);
  ASSERT_EQ(SettledInMemory(), 6u);
  ASSERT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_consumed_lines"), 6);

  if (tc.running) {
    h.Clock().Advance(tc.after - 24h);
    auto pruned = h.E().Prune();
    ASSERT_OK(pruned);
    EXPECT_EQ(pruned->SettledLines, tc.settledPruned);
    EXPECT_EQ(pruned->Checks, tc.checksPruned);
    if (tc.checksPruned > 0) {
      EXPECT_THAT(h.E().Check(closedOnOpenDay), ErrorIs("CHECK_NOT_FOUND")) << "gone with its row";
    }
  } else {
    h.Close();
    h.Clock().Advance(tc.after - 24h);
    ASSERT_OK(h.Open());
    EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_consumed_lines"), 6 - tc.settledPruned);
  }
  EXPECT_EQ(SettledInMemory(), static_cast<std::size_t>(6 - tc.settledPruned));
  const std::map<std::string, std::string> pruned = Probe::Memory(h.E());
  h.Reopen();
  EXPECT_EQ(pruned, Probe::Memory(h.E()));
}

// The pruning deletes its rows without the engine lock, so a command may file a pruned line under another
// check before memory lets go of the rows: memory keeps a line that is no longer under the pruned check.
TEST_F(Retention, ALineFiledUnderAnotherCheckSinceStaysInMemory) {
  const std::string old = Fired(true);
  ASSERT_OK(h.Exec(h.Manager(), "DAY_CLOSED",
                   fmt::format(R"({{"dayClosureId":"{}","businessDate":"2026-03-10"}})", testing::NewV4())));
  h.Clock().Advance(24h);
  const std::string open = Fired(false);
  const std::string moved = h.LiveCheck(old).Lines.at(0).ID, stays = h.LiveCheck(old).Lines.at(1).ID;
  // What such a command leaves in memory.
  Probe::WithState(h.E(), [&](State& s) { s.Settled.Set(moved, open); });
  h.Clock().Advance(41 * 24h);
  auto pruned = h.E().Prune();
  ASSERT_OK(pruned);
  ASSERT_EQ(pruned->SettledLines, 2);
  const State after = Probe::Snapshot(h.E());
  EXPECT_EQ(after.Settled.Find(moved), open);
  EXPECT_EQ(after.Settled.Find(stays), std::nullopt);
  EXPECT_EQ(after.Settled.Size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Pruning, Retention,
    ::testing::Values(
        // The first day's lines go; those of the open check and of the open day stay.
        PruneCase{"SettledLinesWhileRunning", 42 * 24h, true, 2, 0},
        PruneCase{"SettledLinesAtOpening", 42 * 24h, false, 2, 0},
        // Both closed checks go, the open day's with its lines; the open check's lines stay.
        PruneCase{"ClosedChecksOfTheOpenDayWhileRunning", 402 * 24h, true, 4, 2},
        PruneCase{"ClosedChecksOfTheOpenDayAtOpening", 402 * 24h, false, 4, 2}),
    [](const ::testing::TestParamInfo<PruneCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hub::engine::checktest
