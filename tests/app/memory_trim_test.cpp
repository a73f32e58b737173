// The trim loop: freed memory goes back once, on the first quiet tick after a burst of commands, on the
// injected clock.

#include "app/memory_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace hub::app {
namespace {

using namespace std::chrono_literals;

constexpr clock::Duration kTick = 5s;
constexpr auto kCap = 2min;  // the suite's cap on waiting for the loop

struct TrimLoop {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>(clock::Time(1'700'000'000s));
  std::atomic<int64_t> seq{12};  // what the hub's start-up wrote
  std::atomic<int> looks{0}, trims{0};
  std::jthread loop{[this](std::stop_token t) {
    RunMemoryTrim(t, {.Clock = clk,
                      .Tick = kTick,
                      .Activity =
                          [this] {
                            looks.fetch_add(1);
                            return seq.load();
                          },
                      .Trim = [this] { trims.fetch_add(1); }});
  }};

  // One tick of the clock, once the loop sleeps; returns when the loop has looked and sleeps again.
  void Tick() {
    clk->AwaitSleepers(1);
    const int before = looks.load();
    clk->Advance(kTick);
    const auto cap = std::chrono::steady_clock::now() + kCap;
    while (looks.load() == before && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
    ASSERT_GT(looks.load(), before) << "the loop did not look within the cap";
    clk->AwaitSleepers(1);
  }
};

TEST(MemoryTrim, GivesBackOnceOnTheFirstQuietTickAfterEachBurst) {
  // Each step: the commands the hub took during the tick, then the trims counted so far.
  struct Step {
    int commands;
    int trims;
  };
  const std::vector<Step> steps = {
      {0, 0},   // idle since start-up: nothing to give back
      {0, 0},   //
      {40, 0},  // a burst: no trim while commands keep coming
      {55, 0},  //
      {3, 0},   //
      {0, 1},   // the first quiet tick after it
      {0, 1},   // idle: not again
      {0, 1},   //
      {1, 1},   // one more command
      {0, 2},   // given back after it too
  };
  TrimLoop t;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    t.seq.fetch_add(steps[i].commands);
    t.Tick();
    EXPECT_EQ(t.trims.load(), steps[i].trims) << "after tick " << i + 1;
  }
}

}  // namespace
}  // namespace hub::app
