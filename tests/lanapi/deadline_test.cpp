#include "lanapi/deadline.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::Clock;

// A timer the test drives: waits are kept in order, and the test delivers their completions when it wants,
// as the strand would run them, with the expiry they had or as cancelled.
struct HandTimer final : DeadlineTimer {
  struct Pending {
    Clock::time_point at;
    std::function<void(bool)> done;
  };
  Clock::time_point now{};
  Clock::time_point at{};
  std::deque<Pending>* waits;

  explicit HandTimer(std::deque<Pending>* w) : waits(w) {}
  Clock::time_point Now() const override { return now; }
  void ExpiresAt(Clock::time_point t) override { at = t; }
  void Wait(std::function<void(bool)> done) override { waits->push_back({at, std::move(done)}); }
};

struct Rig {
  std::deque<HandTimer::Pending> waits;
  HandTimer* timer = nullptr;
  std::unique_ptr<Deadline> deadline;
  int cuts = 0;

  Rig() {
    auto t = std::make_unique<HandTimer>(&waits);
    timer = t.get();
    deadline = std::make_unique<Deadline>(std::move(t));
  }
  void arm(Clock::duration d) {
    deadline->Arm(d, [this] { ++cuts; });
  }
  void advance(Clock::duration d) { timer->now += d; }
  // Runs the oldest completion as the strand would: expired when its time has passed.
  void deliverOldest() {
    auto w = std::move(waits.front());
    waits.pop_front();
    w.done(timer->now >= w.at);
  }
  // Runs every completion whose time has passed, in order, and those cancelled (set again) before them.
  void runDue() {
    while (!waits.empty() && (waits.front().at <= timer->now || waits.size() > 1)) deliverOldest();
  }
};

TEST(Deadline, CutsOnlyWhenNoProgressWasMadeWithinTheLimit) {
  Rig r;
  r.arm(10s);
  r.advance(6s);
  r.deadline->Renew();  // progress: 10 s from here
  r.advance(6s);
  r.runDue();  // the timer's first expiry has passed, the deadline in force has not
  EXPECT_EQ(r.cuts, 0);
  ASSERT_EQ(r.waits.size(), 1u) << "the timer waits again for the renewed deadline";
  EXPECT_EQ(r.waits.front().at, Clock::time_point{} + 16s);
  r.advance(4s);
  r.runDue();
  EXPECT_EQ(r.cuts, 1);
  EXPECT_FALSE(r.deadline->Armed());
}

// The completion was already queued as expired when the operation finished: it must not cut the connection,
// neither once the deadline is disarmed nor once it is armed for the next operation.
TEST(Deadline, AStaleCompletionNeverCuts) {
  {
    Rig r;
    r.arm(10s);
    r.advance(10s);           // the timer fires; its completion waits behind the write's
    r.deadline->Disarm();     // the write's completion runs first
    r.deliverOldest();        // then the timer's, expired
    EXPECT_EQ(r.cuts, 0);
  }
  {
    Rig r;
    r.arm(10s);
    r.advance(10s);
    r.arm(120s);  // the next operation, a longer wait
    r.deliverOldest();
    EXPECT_EQ(r.cuts, 0);
    r.advance(119s);
    r.runDue();
    EXPECT_EQ(r.cuts, 0);
    r.advance(1s);
    r.runDue();
    EXPECT_EQ(r.cuts, 1);
  }
}

TEST(Deadline, AShorterLimitSetsTheTimerSooner) {
  Rig r;
  r.arm(120s);  // idle
  r.advance(1s);
  r.arm(10s);  // a header began: the 120 s wait must not be the one that decides
  r.advance(10s);
  r.runDue();
  EXPECT_EQ(r.cuts, 1);
}

TEST(Deadline, ADestroyedDeadlineIgnoresItsCompletions) {
  std::deque<HandTimer::Pending> waits;
  int cuts = 0;
  {
    auto t = std::make_unique<HandTimer>(&waits);
    Deadline d(std::move(t));
    d.Arm(1s, [&] { ++cuts; });
  }
  ASSERT_EQ(waits.size(), 1u);
  waits.front().done(true);
  EXPECT_EQ(cuts, 0);
}

}  // namespace
}  // namespace hub::lanapi
