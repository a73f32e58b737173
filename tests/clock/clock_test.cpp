/*
 * Checks that an adjustable clock reports its base's local time plus a settable offset, and that
 * sleeps end either by deadline or by stop request. The manual-clock tests keep a handle on the
 * base, so time moves only when they advance it and a 24h sleep needs no real waiting.
 */
#include "clock/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace hub::clock {
namespace {

using namespace std::chrono_literals;

const Time kStart = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 9h + 5min;

TEST(Adjustable, NowIsLocalPlusTheOffset) {
  auto base = std::make_shared<ManualClock>(kStart);
  auto c = NewAdjustable(base);
  EXPECT_EQ(c->Now(), c->Local());
  EXPECT_EQ(c->Offset(), 0ns);

  c->SetOffset(-90s);
  EXPECT_EQ(c->Offset(), -90s);
  EXPECT_EQ(c->Local(), kStart);
  // 09:05:00 less 90s gives 09:03:30, while Local() stays at 09:05:00.
  EXPECT_EQ(c->Now(), kStart - 90s);

  c->SetOffset(3h + 1ns);
  EXPECT_EQ(c->Now(), kStart + 3h + 1ns);

  c->SetOffset(0ns);
  EXPECT_EQ(c->Now(), c->Local());

  // The offset moves the hub's time, not the measure of spans.
  base->Advance(10s);
  EXPECT_EQ(c->Steady(), base->Steady());
  EXPECT_EQ(c->Local(), kStart + 10s);
}

TEST(Adjustable, WithoutABaseFollowsTheSystemClock) {
  for (auto c : {NewSystem(), NewAdjustable(nullptr)}) {
    const auto before = std::chrono::system_clock::now();
    const auto local = c->Local();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, local);
    EXPECT_LE(local, after);
    // A full day dwarfs the time the test itself takes, so Now() must fall below the earlier
    // reading.
    c->SetOffset(-24h);
    EXPECT_LT(c->Now(), before);
  }
}

TEST(ManualClock, SleepEndsWhenTheTimeIsAdvancedPastTheDeadline) {
  auto base = std::make_shared<ManualClock>(kStart);
  Adjustable c(base);
  c.SetOffset(5h);  // the hub's correction does not change how long a wait lasts
  bool ranOut = false;
  std::jthread sleeper([&](std::stop_token st) { ranOut = c.Sleep(24h, st); });
  // Advancing before the sleeper has registered could set its deadline after the jump, and join()
  // would then hang.
  base->AwaitSleepers(1);
  base->Advance(24h - 1ns);
  EXPECT_EQ(base->Sleepers(), 1u);  // a sleeper only leaves at or after its deadline
  base->Advance(1ns);
  // Joining first makes the plain bool safe to read here.
  sleeper.join();
  EXPECT_TRUE(ranOut);
  EXPECT_EQ(base->Sleepers(), 0u);
}

TEST(ManualClock, SleepEndsFalseOnStop) {
  ManualClock base(kStart);
  bool ranOut = true;
  std::jthread sleeper([&](std::stop_token st) { ranOut = base.Sleep(1h, st); });
  base.AwaitSleepers(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(ranOut);

  std::stop_source stopped;
  stopped.request_stop();
  // A stop already requested wins even when there is nothing left to wait for.
  EXPECT_FALSE(base.Sleep(0ns, stopped.get_token()));
}

TEST(SystemClock, SleepEndsFalseOnStopAndTrueForNothingToWait) {
  auto sys = SystemClock();
  bool ranOut = true;
  std::jthread sleeper([&](std::stop_token st) { ranOut = sys->Sleep(24h, st); });
  // The stop may land before or during Sleep; both must give false.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(ranOut);
  EXPECT_TRUE(sys->Sleep(0ns, {}));
  EXPECT_TRUE(sys->Sleep(-1s, {}));
}

}  // namespace
}  // namespace hub::clock
