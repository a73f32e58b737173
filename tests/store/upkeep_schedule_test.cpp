// The log upkeep's schedule as a table of times: how long a hold of the writer may wait for another
// program's reads, by the log's size and a commit's hold, from what size it may wait for reads of a length,
// and when the next try at restarting the log comes after what the tries met.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "store/upkeep_schedule.hpp"

namespace hub::store {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr int kMark = 4096;

struct Wait {
  const char* name;
  int pages;
  Duration commit;
  Duration wait;  // what a hold may wait
};

void PrintTo(const Wait& c, std::ostream* os) {
  *os << c.name;
}

class OutsideWaits : public ::testing::TestWithParam<Wait> {};

// A commit's hold at the restart's mark, kWaitAtEightTimes at eight times it, and kLongestWait at most
// however far the log has grown, and however long a commit holds the writer (a slow disk's).
TEST_P(OutsideWaits, GrowWithTheLogUpToTheLongest) {
  const Wait& c = GetParam();
  EXPECT_EQ(UpkeepSchedule::OutsideWait(c.pages, kMark, c.commit), c.wait);
}

INSTANTIATE_TEST_SUITE_P(
    , OutsideWaits,
    ::testing::Values(Wait{"AtTheMark", kMark, 2ms, 2ms}, Wait{"AtEightTimes", 8 * kMark, 2ms, 200ms},
                      Wait{"AtTwelveTimes", 12 * kMark, 2ms, 300ms},
                      Wait{"AThousandTimesTheMark", 1000 * kMark, 2ms, 300ms},
                      Wait{"SlowCommitsAtTheMark", kMark, 250ms, 250ms},
                      Wait{"SlowCommitsFarPast", 100 * kMark, 250ms, 250ms},
                      Wait{"CommitsSlowerThanTheLongest", kMark, 400ms, 300ms},
                      Wait{"CommitsSlowerThanTheLongestFarPast", 100 * kMark, 400ms, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

struct Cover {
  const char* name;
  Duration need, commit;
  std::optional<int> pages;  // the fewest at which a hold may wait as long
};

void PrintTo(const Cover& c, std::ostream* os) {
  *os << c.name;
}

class CoverPages : public ::testing::TestWithParam<Cover> {};

// The size of the log from which a hold may wait for reads of a length, also where commits take as long as
// kWaitAtEightTimes or longer (a slow disk), at which the wait no longer grows with the log.
TEST_P(CoverPages, IsTheFewestPagesWhoseWaitCoversTheNeed) {
  const Cover& c = GetParam();
  const std::optional<int> at = UpkeepSchedule::CoverPages(c.need, kMark, c.commit);
  EXPECT_EQ(at, c.pages);
  if (!at || *at == 0) return;
  EXPECT_GE(UpkeepSchedule::OutsideWait(*at, kMark, c.commit), c.need);
  EXPECT_LT(UpkeepSchedule::OutsideWait(*at - 2, kMark, c.commit), c.need);
}

INSTANTIATE_TEST_SUITE_P(
    , CoverPages,
    ::testing::Values(Cover{"WithinACommit", 2ms, 2ms, 0}, Cover{"AtEightTimes", 200ms, 2ms, 8 * kMark + 1},
                      Cover{"TheLongest", 300ms, 2ms, 47249},
                      Cover{"PastTheLongest", 301ms, 2ms, std::nullopt},
                      Cover{"SlowDiskWithinItsCommit", 150ms, 200ms, 0},
                      Cover{"SlowDiskPastItsCommit", 250ms, 200ms, std::nullopt},
                      Cover{"SlowerDiskPastItsCommit", 260ms, 250ms, std::nullopt},
                      Cover{"SlowerDiskWithinItsCommit", 240ms, 250ms, 0},
                      Cover{"DiskSlowerThanTheLongest", 300ms, 400ms, 0},
                      Cover{"DiskSlowerThanTheLongestPastIt", 310ms, 400ms, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- when the next try comes ----

using TimePoint = std::chrono::steady_clock::time_point;
using Restart = UpkeepSchedule::Restart;

constexpr LogLimits kLimits{.CopyPages = 1000, .RestartPages = kMark};
constexpr Duration kCommit = 2ms;
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

// A schedule and commits on it: one every millisecond of four pages, as sixteen terminals make them.
struct Upkeep {
  UpkeepSchedule s{kLimits};
  TimePoint now = kT0;
  int pages = 0;

  void CommitFor(Duration d) {
    for (const TimePoint end = now + d; now < end; now += 1ms) s.Committed(pages += 4, now);
  }
  // The restart, due now.
  UpkeepSchedule::Step Step() {
    EXPECT_TRUE(s.Due(now, kCommit));
    const UpkeepSchedule::Step step = s.Take(now, kCommit);
    EXPECT_TRUE(step.restart);
    return step;
  }
  // Another program's read began d ago: the frame it holds the copy at.
  int BegunAgo(Duration d) const { return pages - static_cast<int>(d / 1ms) * 4; }
  Duration May() const { return UpkeepSchedule::OutsideWait(pages, kMark, kCommit); }
  // A try whose look found a read on frame, which the schedule did not hold the writer for.
  void PutOff(int frame) {
    const UpkeepSchedule::Step step = Step();
    EXPECT_FALSE(s.HoldFor(frame, now, May()));
    s.After(step, {Restart::HeldElsewhere, frame}, now, kCommit);
  }
  // When the next try is due, from now, with no commit.
  Duration NextTry() const { return s.DueAt(kCommit) - now; }
};

struct Row {
  const char* name;
  std::function<Duration(Upkeep&)> run;  // the time it gives
  Duration want;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

class NextTry : public ::testing::TestWithParam<Row> {};

TEST_P(NextTry, ComesAtItsTime) {
  Upkeep u;
  EXPECT_EQ(GetParam().run(u), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    , NextTry,
    ::testing::Values(
        // A hold that gave up after keeping the commands 300 ms is followed by the next only 300 ms later,
        // though the log has grown so far that a hold may wait for those reads.
        Row{"AfterAHoldThatGaveUp",
            [](Upkeep& u) {
              u.CommitFor(12s);
              const UpkeepSchedule::Step step = u.Step();
              const int frame = u.BegunAgo(50ms);
              EXPECT_TRUE(u.s.HoldFor(frame, u.now, u.May()));
              u.now += 300ms;
              u.s.HoldEnded({.waited = 300ms}, u.pages, u.now);
              u.s.After(step, {Restart::HeldElsewhere, frame, 300ms}, u.now, kCommit);
              return u.NextTry();
            },
            300ms},
        // Reads of 250 ms, the log at twelve times its mark (a wait of 300 ms): the read on the copy, begun
        // 20 ms ago, is waited for in the middle of the span in which its end and the next read fit in the
        // wait (from 200 ms of it to its end), at 225 ms.
        Row{"ReadsOfAFixedLengthAreWaitedForLateInTheRead",
            [](Upkeep& u) {
              u.CommitFor(12s);
              u.s.HoldFor(u.BegunAgo(250ms), u.now - 250ms, 0ms);  // one seen as it began
              u.s.HoldFor(u.BegunAgo(250ms), u.now, 0ms);          // and still on 250 ms later
              EXPECT_EQ(u.s.Need(), 250ms);
              u.CommitFor(20ms);  // it ends; the next begins
              const UpkeepSchedule::Step step = u.Step();
              const int frame = u.BegunAgo(20ms);
              EXPECT_FALSE(u.s.HoldFor(frame, u.now, u.May()));
              u.s.After(step, {Restart::HeldElsewhere, frame}, u.now, kCommit);
              return u.NextTry();
            },
            205ms},
        // A hold that gave up before its copy went through, on a read 100 ms on after a wait of 117 ms,
        // learns that their reads last 217 ms at least, no more: the next try, at the first wait, holds the
        // writer for them once the log lets a hold wait 300 ms (as the last one learned twice that, 434 ms,
        // longer than the longest wait, and never held the writer for them again).
        Row{"AfterAHoldThatGaveUpBeforeItsCopy",
            [](Upkeep& u) {
              u.CommitFor(12s);
              const UpkeepSchedule::Step step = u.Step();
              const int frame = u.BegunAgo(100ms);
              u.s.HoldFor(frame, u.now, 300ms);
              u.now += 117ms;
              u.s.HoldEnded({.waited = 117ms}, u.pages, u.now);
              u.s.After(step, {Restart::HeldElsewhere, frame, 117ms}, u.now, kCommit);
              EXPECT_EQ(u.s.Need(), 217ms);
              return u.NextTry();
            },
            117ms},
        // A need learned from a read of 400 ms is forgotten once the reads seen end sooner: the next one,
        // seen some 10 ms after it began and seen ended 100 ms later, lasted 111 ms at most, and the one
        // after it is waited for at once.
        Row{"ANeedThatForgets",
            [](Upkeep& u) {
              u.CommitFor(12s);
              u.s.HoldFor(u.BegunAgo(400ms), u.now, 0ms);
              EXPECT_EQ(u.s.Need(), 400ms);
              u.CommitFor(20ms);
              u.s.HoldFor(u.BegunAgo(10ms), u.now, 0ms);
              u.CommitFor(100ms);
              (void)u.Step();
              EXPECT_TRUE(u.s.HoldFor(u.BegunAgo(5ms), u.now, u.May()));
              return u.s.Need();
            },
            111ms},
        // Commits of 250 ms (a slow disk): a hold waits 250 ms at every size, never more, and reads of
        // 260 ms are never held for; the next try comes at its back-off, not at the next commit.
        Row{"ASlowDisk",
            [](Upkeep& u) {
              u.CommitFor(12s);
              EXPECT_EQ(UpkeepSchedule::OutsideWait(u.pages, kMark, 250ms), 250ms);
              EXPECT_TRUE(u.s.Due(u.now, 250ms));
              const UpkeepSchedule::Step step = u.s.Take(u.now, 250ms);
              const int frame = u.BegunAgo(260ms);
              EXPECT_FALSE(u.s.HoldFor(frame, u.now, 250ms));
              u.s.After(step, {Restart::HeldElsewhere, frame}, u.now, 250ms);
              u.s.Committed(u.pages += 4, u.now);
              return u.s.DueAt(250ms) - u.now;
            },
            100ms},
        // However far the log has grown, a hold waits 300 ms at most: reads of 290 ms are not waited for.
        Row{"TheLongestWaitAtAThousandTimesTheMark",
            [](Upkeep& u) {
              u.CommitFor(1024s);
              EXPECT_EQ(u.May(), 300ms);
              u.PutOff(u.BegunAgo(290ms));
              return u.NextTry();
            },
            100ms}),
    [](const auto& info) { return std::string(info.param.name); });

// The hub's log says that another program reads only of a read seen twice at its frame: one look alone may
// have met a commit of the hub's that had not let go of the copy yet, as happened once the reads had ended
// and the log was said to be back. Said once while the reads go on, and back only once they have been quiet.
TEST(LogWarnings, AreSaidOfAReadSeenTwiceAndBackOnceTheReadsAreQuiet) {
  constexpr std::int64_t kPast = 200 << 20;  // the log's file, past the bound
  Upkeep u;
  u.CommitFor(12s);
  const int frame = u.BegunAgo(400ms);  // longer than a hold may wait
  u.PutOff(frame);
  EXPECT_FALSE(u.s.SayHeld(kPast)) << "a single look";
  u.CommitFor(u.NextTry());
  u.PutOff(frame);
  EXPECT_TRUE(u.s.SayHeld(kPast)) << "the same read, still on";
  EXPECT_FALSE(u.s.SayHeld(kPast)) << "said once";

  // The reads end and the log starts again: back only once they have been quiet for a while.
  u.pages = 0;
  u.CommitFor(1ms);
  EXPECT_FALSE(u.s.SayBack(0, u.now));
  u.CommitFor(UpkeepSchedule::kQuietBeforeBack);
  EXPECT_TRUE(u.s.SayBack(0, u.now));

  // Back: one look that meets a read, or a commit of the hub's for a moment, is not yet another program.
  u.PutOff(u.BegunAgo(400ms));
  EXPECT_FALSE(u.s.SayHeld(kPast));
}

}  // namespace
}  // namespace hub::store
