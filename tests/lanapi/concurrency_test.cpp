// The concurrent parts of the LAN server, also run under ThreadSanitizer: the handler pool, the shut-down
// with requests in progress, many clients at once, and the rate limiter's slots.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "domain/instant.hpp"
#include "lan_fixture.hpp"
#include "lanapi/rate_limit.hpp"

namespace hub::lanapi {
namespace {

using namespace std::chrono_literals;

// A web UI handler that holds its request until the test lets it go.
class Gate {
 public:
  Handler handler() {
    return [this](const Request&, Response& w) {
      entered_.set_value();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
      w.WriteHeader(200);
      w.Write("late");
    };
  }
  void AwaitEntered() { entered_.get_future().wait(); }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::promise<void> entered_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The in-flight count drops just after an answer's last byte is written, so a client that has read its
// answer may look a moment before that: wait for the count, within a bound.
int awaitInFlight(HttpServer& s, int want) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (s.InFlight() != want && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return s.InFlight();
}

LanSetup gated(Gate& g) {
  LanSetup s;
  s.Http.Fallback = g.handler();
  return s;
}

TEST(LanServerConcurrency, ASlowHandlerDoesNotStallOtherConnections) {
  Gate gate;
  LanHarness h(gated(gate));
  auto slow = std::async(std::launch::async, [&] { return h.Client().Send("GET", "/kurulum"); });
  gate.AwaitEntered();
  EXPECT_EQ(h.Client().Send("GET", "/hub/v1/info").Status, 200);
  EXPECT_EQ(awaitInFlight(h.HTTP(), 1), 1);
  gate.Open();
  EXPECT_EQ(slow.get().Body, "late");
}

TEST(LanServerConcurrency, ShutdownLetsTheRequestInProgressFinish) {
  Gate gate;
  LanHarness h(gated(gate));
  auto idle = h.Client();
  ASSERT_EQ(idle.Send("GET", "/hub/v1/info").Status, 200);
  auto slow = std::async(std::launch::async, [&] { return h.Client().Send("GET", "/kurulum"); });
  gate.AwaitEntered();
  auto drained = std::async(std::launch::async, [&] { return h.HTTP().Shutdown(10s); });
  EXPECT_EQ(idle.AwaitClose(5s), "eof");  // a connection waiting for a request is closed at once
  EXPECT_EQ(awaitInFlight(h.HTTP(), 1), 1);
  gate.Open();
  auto a = slow.get();
  EXPECT_EQ(a.Body, "late");
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(h.HTTP().InFlight(), 0);
}

TEST(LanServerConcurrency, ShutdownCutsWhatOutlastsItsLimit) {
  Gate gate;
  LanHarness h(gated(gate));
  auto c = h.Client();
  c.SendRaw("GET /kurulum HTTP/1.1\r\nHost: kasa-pc\r\n\r\n");
  gate.AwaitEntered();
  EXPECT_FALSE(h.HTTP().Shutdown(50ms));
  EXPECT_NE(c.AwaitClose(5s), "open");
  gate.Open();
  h.HTTP().Close();  // waits for the handler pool
  EXPECT_EQ(h.HTTP().InFlight(), 0);
}

TEST(LanServerConcurrency, ManyKeepAliveClientsAtOnce) {
  LanHarness h;
  auto owner = h.Pair("u-owner");
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < 12; ++t)
      clients.emplace_back([&, t] {
        auto c = h.Client();
        for (int i = 0; i < 15; ++i) {
          auto a =
              t % 2 ? c.Send("GET", "/hub/v1/me", LanHarness::AuthOf(owner)) : c.Send("GET", "/hub/v1/info");
          if (a.Status == 200) ++ok;
        }
      });
  }
  EXPECT_EQ(ok.load(), 12 * 15);
}

TEST(LanServerConcurrency, ParallelPairingAttemptsKeepTheLimiterCounts) {
  LanHarness h;
  std::atomic<int> answered{0}, limited{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&, t] {
        auto c = h.Client();
        for (int i = 0; i < 5; ++i) {
          auto a = c.Send("POST", "/hub/v1/pair", {{"X-Forwarded-For", "10.0.0." + std::to_string(t)}}, "{}");
          ++answered;
          if (a.Status == 429) ++limited;
        }
      });
  }
  EXPECT_EQ(answered.load(), 40);
  EXPECT_EQ(limited.load(), 0);
  EXPECT_EQ(h.LAN().pairLimit().running(), 0);
}

// Acquire and release from many tasks never lose a running slot.
TEST(LanServerConcurrency, ParallelLimiterSlotsAreNeverLost) {
  const domain::Instant T0 = domain::ParseInstant("2026-03-10T09:00:00.000Z").value();
  RateLimiter l(RateLimiter::Limits{.PerKey = 1000000, .Total = 1000000, .MaxRunning = 4, .Window = 60s});
  std::vector<std::jthread> workers;
  std::atomic<int> passed{0};
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto r = l.acquire(fmt::format("k{}", t % 3), T0);
        if (auto* rel = std::get_if<RateLimiter::Release>(&r)) {
          ++passed;
          (*rel)();
        }
      }
    });
  workers.clear();
  EXPECT_EQ(l.running(), 0);
  EXPECT_GT(passed.load(), 0);
}

}  // namespace
}  // namespace hub::lanapi
