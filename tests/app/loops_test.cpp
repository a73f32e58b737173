// The background loops' runner: bounded waits, loops left behind alive, and the sync loop started once.

#include "app/loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "hubtest/gate.hpp"

namespace hub::app {
namespace {

using namespace std::chrono_literals;
using hub::testing::Gate;

TEST(Loops, StoppedLoopsAreJoinedWithinTheWait) {
  // The count belongs to the process, not to one runner, so tests compare it with its value at
  // their start.
  const int before = LoopsLeftBehind();
  std::stop_source stop;
  loopRunner r;
  r.set(stop.get_token(), nullptr);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    // Capturing ended by reference relies on the wait below succeeding; a loop left behind would
    // outlive it.
    r.start([&](std::stop_token t) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      // The predicate is never true, so only the stop request ends this wait. The stop token
      // overload exists on condition_variable_any, not on condition_variable.
      cv.wait(l, t, [] { return false; });
      ++ended;
    });
  }
  stop.request_stop();
  EXPECT_TRUE(r.wait(10s));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(LoopsLeftBehind(), before);
}

TEST(Loops, ALoopThatDoesNotStopIsLeftBehindWithItsServices) {
  struct Service {
    std::atomic<bool> used{false};
  };
  auto service = std::make_shared<Service>();
  std::weak_ptr<Service> alive = service;
  auto release = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  const int before = LoopsLeftBehind();
  std::stop_source stop;
  {
    loopRunner r;
    r.set(stop.get_token(), nullptr);
    // The closure becomes the service's only owner, which lets the weak pointer show when the loop
    // releases it. The gates are shared by value because the loop outlives the runner.
    r.start([service = std::move(service), release, done](std::stop_token) {
      release->Wait();  // ignores its token
      service->used = true;
      done->CountDown();
    });
    stop.request_stop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.wait(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the wait is bounded";
    EXPECT_EQ(LoopsLeftBehind(), before + 1);
  }
  EXPECT_FALSE(alive.expired()) << "the runner is gone, the loop still holds its service";
  release->CountDown();
  done->Wait();
  // done is counted down inside the loop's body, before its closure is destroyed, so the release
  // may come slightly later; up to 1000 sleeps of 1 ms allow for that.
  for (int i = 0; i < 1000 && !alive.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(alive.expired()) << "the loop let its service go when it ended";
}

TEST(Loops, TheSyncLoopStartsOnceAndNeverAfterTheStop) {
  std::stop_source stop;
  loopRunner r;
  std::atomic<int> runs{0};
  r.startSync();  // no token yet: nothing
  r.set(stop.get_token(), [&](std::stop_token) { ++runs; });
  // The gate lets the eight callers go together, so that their startSync calls compete for the
  // single start.
  Gate go(8);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      go.ArriveAndWait();
      r.startSync();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(r.wait(10s));
  EXPECT_EQ(runs.load(), 1);

  loopRunner late;
  std::atomic<int> lateRuns{0};
  late.set(stop.get_token(), [&](std::stop_token) { ++lateRuns; });
  // The stop falls between set and startSync: the token was still live when the runner received
  // it. The wait then succeeds with no loop to join.
  stop.request_stop();
  late.startSync();
  EXPECT_TRUE(late.wait(10s));
  EXPECT_EQ(lateRuns.load(), 0) << "a claim during the stop starts nothing";
}

}  // namespace
}  // namespace hub::app
