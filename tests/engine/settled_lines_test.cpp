// The settled lines, held packed, answer as a plain map of the same entries would: ids in the canonical UUID
// form and in any other form, settled in any order, refiled and given back. What they cost
// does not depend on the order of the ids nor grow with their number.

#include "engine/settled_lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "failing_allocations.hpp"
#include "hubtest/terminal_ids.hpp"
#include "ids/ids.hpp"

namespace hub::engine {
namespace {

std::string RandomID(std::mt19937_64& rng) {
  const std::uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

// Ids the hub makes, and ids in other forms that must come back exactly as given.
struct Pools {
  std::vector<std::string> Lines, Checks;
};

Pools MakePools(std::mt19937_64& rng) {
  Pools p;
  for (int i = 0; i < 400; ++i) p.Lines.push_back(RandomID(rng));
  for (int i = 0; i < 40; ++i) p.Checks.push_back(RandomID(rng));
  std::string upper = RandomID(rng);
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  for (const std::string& odd : {upper, std::string("l1"), std::string("0190f1a2-0000-7000-8000-00000000000"),
                                 RandomID(rng) + "x", std::string()}) {
    p.Lines.push_back(odd);
    p.Checks.push_back(odd);
  }
  return p;
}

void ExpectSame(const SettledLines& got, const std::map<std::string, std::string>& want, const Pools& p) {
  EXPECT_EQ(got.Size(), want.size());
  std::map<std::string, std::string> walked;
  for (const auto& [line, check] : got) EXPECT_TRUE(walked.emplace(line, check).second) << "twice: " << line;
  EXPECT_EQ(walked, want);
  for (const std::string& line : p.Lines) {
    auto it = want.find(line);
    const std::optional<std::string> check = it == want.end() ? std::nullopt : std::optional(it->second);
    ASSERT_EQ(got.Find(line), check) << line;
    ASSERT_EQ(got.Contains(line), check.has_value()) << line;
    for (const std::string& c : {p.Checks[0], p.Checks.back(), check.value_or("none")}) {
      ASSERT_EQ(got.IsUnder(line, c), check == c) << line << " under " << c;
    }
  }
}

TEST(SettledLines, AnswerAsAMapOfTheSameEntries) {
  std::mt19937_64 rng(42);
  const Pools p = MakePools(rng);
  SettledLines got;
  std::map<std::string, std::string> want;
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  for (int step = 0; step < 6000; ++step) {
    const std::string& line = pick(p.Lines);
    switch (rng() % 10) {
      case 0:
        got.Erase(line);
        want.erase(line);
        break;
      case 1:
        got.Compact();
        break;
      default: {
        const std::string& check = pick(p.Checks);
        got.Set(line, check);
        want.insert_or_assign(line, check);
      }
    }
    if (step % 500 == 0) ExpectSame(got, want, p);
    if (step == 3000) {
      got.Clear();
      want.clear();
    }
  }
  ExpectSame(got, want, p);
}

TEST(SettledLines, TheSameEntriesSettledInAnyOrderAreEqual) {
  std::mt19937_64 rng(7);
  const Pools p = MakePools(rng);
  SettledLines oneByOne;
  std::map<std::string, std::string> want;
  for (const std::string& line : p.Lines) {
    const std::string& check = p.Checks[rng() % p.Checks.size()];
    oneByOne.Set(line, check);
    want.insert_or_assign(line, check);
  }
  std::vector<std::pair<std::string, std::string>> rows(want.begin(), want.end());
  std::ranges::shuffle(rows, rng);

  SettledLines loaded;
  loaded.Set(p.Lines[0], "stale");  // an opening starts from nothing
  loaded.Clear();
  for (const auto& [line, check] : rows) loaded.Set(line, check);
  ExpectSame(loaded, want, p);
  EXPECT_EQ(loaded, oneByOne);
  loaded.Set(p.Lines[1], p.Checks[2]);
  want.insert_or_assign(p.Lines[1], p.Checks[2]);
  ExpectSame(loaded, want, p);
  EXPECT_FALSE(loaded == oneByOne);
  // Given back one by one, down to nothing, then compacted: the tables shrink.
  for (const auto& [line, check] : rows) {
    loaded.Erase(line);
    want.erase(line);
  }
  ExpectSame(loaded, want, p);
  loaded.Compact();
  ExpectSame(loaded, want, p);
  EXPECT_EQ(loaded, SettledLines{});
  loaded.Set(p.Lines[2], p.Checks[3]);
  EXPECT_EQ(loaded.Find(p.Lines[2]), p.Checks[3]);
}

// The undo of a failed batch gives back the lines the batch settled and files the ones it moved back under
// their checks, where no allocation may fail: neither allocates, even for a check whose last line the batch
// took away and after the batch gave back more lines than the tables hold after shrinking.
TEST(SettledLines, GivingBackAndFilingBackUnderAKnownCheckAllocateNothing) {
  hub::testing::V4Generator next(5);
  SettledLines s;
  const std::string from = next.Next(), into = next.Next(), moved = next.Next();
  s.Set(moved, from);
  std::vector<std::string> settled;
  for (int i = 0; i < 1000; ++i) {
    settled.push_back(next.Next());
    s.Set(settled.back(), i % 2 == 0 ? into : next.Next());
  }
  s.Set(moved, into);  // the batch's merge: from has no line left

  hub::testing::FailNextAllocation();
  for (const std::string& line : settled) s.Erase(line);
  s.Set(moved, from);
  EXPECT_FALSE(hub::testing::DisarmAllocationFailure()) << "putting back asked for memory";
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_TRUE(s.IsUnder(moved, from));

  s.Compact();  // forgets into and the other checks, and gives the room back
  EXPECT_TRUE(s.IsUnder(moved, from));
  s.Set(settled[0], into);
  EXPECT_EQ(s.Find(settled[0]), into);
  EXPECT_EQ(s.Size(), 2u);
}

// The structure's work per line over a stretch of days, with ids from next: lines settled ten to a check,
// each found again (a command's stock pass asks for every line of its checks), one in ten refiled under a
// check of its own (moved), and one in ten given back (pruned).
double WorkPerLine(const std::function<std::string()>& next, int lines) {
  SettledLines s;
  std::vector<std::string> settled;
  std::string check;
  for (int i = 0; i < lines; ++i) {
    if (i % 10 == 0) check = next();
    settled.push_back(next());
    s.Set(settled.back(), check);
  }
  for (const std::string& line : settled) EXPECT_TRUE(s.Contains(line));
  for (int i = 0; i < lines; i += 10) s.Set(settled[static_cast<std::size_t>(i)], next());
  for (int i = 5; i < lines; i += 10) s.Erase(settled[static_cast<std::size_t>(i)]);
  EXPECT_EQ(s.Size(), static_cast<std::size_t>(lines - lines / 10));
  return static_cast<double>(s.Work()) / lines;
}

TEST(SettledLines, CostTheSamePerLineWhateverTheIdsOrderAndHowManyThereAre) {
  // The hub's own ids grow with time; a terminal's are random.
  auto timeOrdered = [] {
    auto t = std::make_shared<std::chrono::system_clock::time_point>(
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    auto gen = std::make_shared<ids::V7Generator>([t] { return *t += std::chrono::milliseconds(1); });
    return std::function<std::string()>([gen] { return gen->Next(); });
  };
  auto random = [] {
    auto gen = std::make_shared<hub::testing::V4Generator>(11);
    return std::function<std::string()>([gen] { return gen->Next(); });
  };
  const double base = WorkPerLine(timeOrdered(), 10'000);
  struct Case {
    const char* order;
    std::function<std::string()> next;
    int lines;
  };
  for (const Case& c : {Case{"time-ordered", timeOrdered(), 40'000}, Case{"random", random(), 10'000},
                        Case{"random", random(), 40'000}}) {
    EXPECT_LE(WorkPerLine(c.next, c.lines), 1.5 * base)
        << c.lines << " lines of " << c.order << " ids, against " << base
        << " per line of 10000 time-ordered";
  }
}

}  // namespace
}  // namespace hub::engine
