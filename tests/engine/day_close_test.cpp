// The close of a busy day, as to memory: the summary sums the day's checks as they are read, and the day's
// entries leave memory without being copied, so that the close holds no copy of the day in either form. Every
// block operator new hands out is counted (failing_allocations.hpp).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/state.hpp"
#include "failing_allocations.hpp"
#include "hubtest/day_checks.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"

namespace hub::engine {
namespace {

using hub::testing::BytesInUse;
using hub::testing::EngineHarness;
using hub::testing::MarkAllocations;
using hub::testing::PeakBytesSinceMark;

constexpr std::string_view kDate = "2026-03-10";
constexpr int kChecks = 600;

// The most the step held above what was in use before it, in bytes.
template <class F>
std::int64_t HeldBy(F&& step) {
  MarkAllocations();
  const std::int64_t before = BytesInUse();
  step();
  return PeakBytesSinceMark() - before;
}

TEST(DayCloseMemory, HoldsNoCopyOfTheDaysChecksNorOfTheirEntries) {
  EngineHarness h;
  h.SetMeta("openBusinessDate", kDate);
  std::vector<domain::Check> day;
  int closed = 0;
  std::size_t live = 0;
  for (int n = 1; n <= kChecks; ++n) {
    day.push_back(hub::testing::DayCheck(kDate, n, std::nullopt));
    if (day.back().Status == domain::kCheckClosed) ++closed;
    if (day.back().Status != domain::kCheckMerged) ++live;
  }
  h.StoreChecks(day);
  day.clear();
  ASSERT_EQ(Probe::Snapshot(h.E()).Checks.size(), live) << "the day's closed and voided checks are live";

  // What a copy of the day takes: its records decoded all at once, and its entries in memory.
  const std::int64_t records = HeldBy([&] {
    auto all = h.E().ChecksByDate(kDate);
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), static_cast<std::size_t>(kChecks));
  });
  const std::int64_t entries = HeldBy([&] {
    Probe::WithState(h.E(), [](State& s) {
      const LiveChecks copy = s.Checks;
      EXPECT_EQ(copy.size(), s.Checks.size());
    });
  });

  const std::int64_t held = HeldBy([&] {
    auto r = h.Exec(
        h.Manager(), "DAY_CLOSED",
        fmt::format(R"({{"dayClosureId":"{}","businessDate":"{}"}})", hub::testing::DayID(9, 1), kDate));
    ASSERT_OK(r);
    EXPECT_EQ(r->After.DayClosures.at(0).Summary.CheckCount, closed);
  });
  EXPECT_TRUE(Probe::Snapshot(h.E()).Checks.empty());
  EXPECT_LT(held, entries / 2) << fmt::format(
      "the close held {} bytes at its most, where the day's {} checks take {} decoded and {} as entries in "
      "memory",
      held, kChecks, records, entries);
}

}  // namespace
}  // namespace hub::engine
