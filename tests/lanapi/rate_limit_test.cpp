/*
 * Drives the limiter with instants passed in by hand, so whole windows go by without sleeping.
 * acquire answers with either a Release, which holds a running slot until it is called or dropped,
 * or a Refused with the time to wait. Attempts count per key and in total within a window, and
 * slots are limited separately; a test that ignores the result frees its slot at once.
 */
#include "lanapi/rate_limit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "domain/instant.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;
const domain::Instant T0 = domain::ParseInstant("2026-03-10T09:00:00.000Z").value();

bool allowed(const std::variant<RateLimiter::Release, RateLimiter::Refused>& v) {
  return std::holds_alternative<RateLimiter::Release>(v);
}
// Call only after a refusal: std::get throws if the variant holds a Release.
std::chrono::nanoseconds waitOf(const std::variant<RateLimiter::Release, RateLimiter::Refused>& v) {
  return std::get<RateLimiter::Refused>(v).Wait;
}

TEST(RateLimiter, TenPerAddressThenTheRestOfTheWindow) {
  RateLimiter l;
  for (int i = 0; i < 10; ++i) {
    auto r = l.acquire("10.0.0.1", T0 + std::chrono::seconds(i));
    ASSERT_TRUE(allowed(r)) << i;
    // Frees the slot at once, so the limit on running attempts never interferes.
    std::get<RateLimiter::Release>(r)();
  }
  auto refused = l.acquire("10.0.0.1", T0 + 18800ms);
  ASSERT_FALSE(allowed(refused));
  // The window runs from the first attempt, not the last: 60 s less 18.8 s leaves 41.2 s, rounded
  // up to 42.
  EXPECT_EQ(waitOf(refused), 41200ms);
  EXPECT_EQ(RetryAfterSeconds(waitOf(refused)), 42);
  EXPECT_TRUE(allowed(l.acquire("10.0.0.2", T0 + 18800ms)));  // another address still passes
  EXPECT_TRUE(allowed(l.acquire("10.0.0.1", T0 + 60s)));      // a new window
}

TEST(RateLimiter, ThirtyInAllAcrossAddresses) {
  RateLimiter l;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(allowed(l.acquire("10.0.0." + std::to_string(i), T0))) << i;
  EXPECT_FALSE(allowed(l.acquire("10.9.9.9", T0 + 59999ms)));
  EXPECT_TRUE(allowed(l.acquire("10.9.9.9", T0 + 60s)));
}

TEST(RateLimiter, AFifthRunningAttemptWaitsOneSecondAndStillCounts) {
  RateLimiter l;
  std::vector<RateLimiter::Release> running;
  for (int i = 0; i < 4; ++i) running.push_back(std::get<RateLimiter::Release>(l.acquire("k", T0)));
  auto fifth = l.acquire("k", T0);
  ASSERT_FALSE(allowed(fifth));
  EXPECT_EQ(waitOf(fifth), 1s);
  EXPECT_EQ(RetryAfterSeconds(waitOf(fifth)), 1);
  // Two calls on one slot must take the count from 4 to 3, not to 2.
  running[0]();
  running[0]();  // a second release does nothing
  EXPECT_EQ(l.running(), 3);
  running.clear();  // dropping the slots releases them
  EXPECT_EQ(l.running(), 0);
  // 5 counted so far: 5 more pass, the 11th is refused.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(allowed(l.acquire("k", T0))) << i;
  EXPECT_FALSE(allowed(l.acquire("k", T0)));
}

TEST(RateLimiter, RefusalsOverTheLimitsCountNothing) {
  RateLimiter l(RateLimiter::Limits{.PerKey = 1, .Total = 30, .MaxRunning = 4, .Window = 60s});
  ASSERT_TRUE(allowed(l.acquire("k", T0)));
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(allowed(l.acquire("k", T0)));
  // One counted attempt plus these 29 reaches the total of 30 exactly; had the 40 refusals
  // counted, these would fail.
  for (int i = 0; i < 29; ++i) EXPECT_TRUE(allowed(l.acquire(fmt::format("k{}", i), T0))) << i;
}

TEST(RateLimiter, ClockSetBackOpensANewWindow) {
  RateLimiter l(RateLimiter::Limits{.PerKey = 1, .Total = 30, .MaxRunning = 4, .Window = 60s});
  ASSERT_TRUE(allowed(l.acquire("k", T0)));
  ASSERT_FALSE(allowed(l.acquire("k", T0 + 1s)));
  // Earlier than the window's start.
  EXPECT_TRUE(allowed(l.acquire("k", T0 - 1s)));
}

TEST(RateLimiter, RetryAfterRoundsUpToWholeSeconds) {
  // Even no wait is reported as one second.
  EXPECT_EQ(RetryAfterSeconds(0ns), 1);
  EXPECT_EQ(RetryAfterSeconds(1ns), 1);
  EXPECT_EQ(RetryAfterSeconds(1s), 1);
  EXPECT_EQ(RetryAfterSeconds(1001ms), 2);
}

}  // namespace
}  // namespace hub::lanapi
