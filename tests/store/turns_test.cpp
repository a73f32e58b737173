// The connections handed out in turn. The read-only pool when every connection is leased: a task that waits
// for one (the push's read of its next batch) is served before a task that gives its connection back and asks
// again at once, as each stream replay does page after page. Served whenever it happened to win a race
// instead, the push waited behind the replays for as long as they kept reading, and a stop found it there.
// The writer likewise: a task that waits for it (the log's restart, an acknowledgement) takes it before the
// task that commits again and again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubtest/gate.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"

namespace hub::store {
namespace {

using namespace std::chrono_literals;
using hub::testing::Gate;
using hub::testing::TempDir;

constexpr auto kEventCap = 2min;
// Each race the waiter loses by chance alone once in a few tries: so many in a row it never wins by chance.
constexpr int kRaces = 20;

// Counts the waits of the tasks that ask for a connection.
class Waits {
 public:
  void Note() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool AwaitMoreThan(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kEventCap, [&] { return n_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// kRaces races between a task that waits for what take gives and one that holds it, gives it back and asks
// again at once: how many of them the one that asked again won.
template <class Take>
int racesLostByTheWaiter(Waits& waits, const Take& take) {
  int lost = 0;
  for (int race = 0; race < kRaces; ++race) {
    enum Served { None, Waiter, AskedAgain };
    std::atomic<int> first{None};
    Gate holds, goesOn, served;
    auto serve = [&](Served who) {
      int none = None;
      first.compare_exchange_strong(none, who);
      served.CountDown();
    };
    // Each ends its hold when its task ends, so the other is served then.
    std::jthread again([&] {
      {
        auto held = take();
        ASSERT_OK(held);
        holds.CountDown();
        goesOn.Wait();
      }
      auto next = take();
      serve(AskedAgain);
    });
    if (!holds.WaitFor(kEventCap)) {
      ADD_FAILURE() << "the first task never held it";
      return -1;
    }
    const int before = waits.Count();
    std::jthread waiter([&] {
      auto r = take();
      serve(Waiter);
    });
    if (!waits.AwaitMoreThan(before)) {
      ADD_FAILURE() << "the waiter never had to wait: it is held";
      return -1;
    }
    goesOn.CountDown();
    if (!served.WaitFor(kEventCap)) {
      ADD_FAILURE() << "neither task was served";
      return -1;
    }
    if (first.load() != Waiter) ++lost;
  }
  return lost;
}

TEST(ReaderPool, ATaskThatWaitsIsServedBeforeOneThatGivesBackAndAsksAgain) {
  TempDir dir;
  Waits waits;
  auto db = DB::Open(dir.file("rir-odazazedov.db"), OpenOptions{.OnReaderWait = [&] { waits.Note(); }});
  ASSERT_OK(db);
  // Every connection but the one raced for is leased.
  std::vector<ReaderLease> held;
  for (int i = 0; i + 1 < DB::kMaxReaders; ++i) {
    auto r = (*db)->Reader();
    ASSERT_OK(r);
    held.push_back(std::move(*r));
  }
  EXPECT_EQ(racesLostByTheWaiter(waits, [&] { return (*db)->Reader(); }), 0)
      << "the connection given back went to the task that asked after the waiter";
  held.clear();
  ASSERT_OK((*db)->Close());
}

TEST(WriterTurn, ATaskThatWaitsTakesTheWriterBeforeOneThatGivesItBackAndTakesItAgain) {
  TempDir dir;
  Waits waits;
  auto db = DB::Open(dir.file("rir-odazazedov.db"), OpenOptions{.OnWriterWait = [&] { waits.Note(); }});
  ASSERT_OK(db);
  EXPECT_EQ(racesLostByTheWaiter(waits, [&] { return (*db)->Writer(); }), 0)
      << "the writer went to the task that gave it back and asked again";
  ASSERT_OK((*db)->Close());
}

}  // namespace
}  // namespace hub::store
