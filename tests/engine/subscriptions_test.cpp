// Event subscriptions: hello, the cursor rules and the replay from the log, the queue limit and its overflow,
// closing, and events published from outside the engine.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "domain/ops.hpp"
#include "engine/subscriptions.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::Queued;
namespace sample = hub::testing::sample;

std::vector<std::string> TypesAndReasons(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e->Type + (e->Reason.empty() ? "" : " " + e->Reason));
  return out;
}

domain::Event Live(int64_t seq) {
  return domain::Event{.Type = "sync", .Cursor = {1, seq}};
}

TEST(Subscriptions, HelloThenLiveEvents) {
  EngineHarness h;
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  auto first = Queued(**sub);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Type, "hello");
  EXPECT_EQ(first[0]->Cursor, (domain::Cursor{1, 1}));
  EXPECT_EQ(first[0]->PendingOps, 1);
  EXPECT_TRUE(first[0]->OpType.empty());

  const std::string id = h.OpenCheck(h.Waiter());
  auto live = Queued(**sub);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->Type, "op");
  EXPECT_EQ(live[0]->Cursor, (domain::Cursor{1, 2}));
  EXPECT_EQ(live[0]->After->Checks.at(0).ID, id);
}

TEST(Subscriptions, CursorRules) {
  EngineHarness h;
  SeedOps(h, 5010);
  const domain::Cursor hub{1, 5010};
  const struct {
    const char* name;
    domain::Cursor from;
    std::vector<std::string> kinds;  // after hello; "op xN" as a count
    std::size_t ops;
  } cases[] = {
      {"equal", {1, 5010}, {}, 0},
      {"other epoch", {2, 3}, {"snapshot-required EPOCH_CHANGED"}, 0},
      {"other epoch, same seq", {0, 5010}, {"snapshot-required EPOCH_CHANGED"}, 0},
      {"ahead", {1, 5011}, {"snapshot-required CURSOR_AHEAD"}, 0},
      {"three behind", {1, 5007}, {}, 3},
      {"exactly 5000 behind", {1, 10}, {}, 5000},
      {"5001 behind", {1, 9}, {"snapshot-required CURSOR_TOO_OLD"}, 0},
      {"negative seq", {1, -1}, {"snapshot-required CURSOR_TOO_OLD"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sub = h.E().Subscribe(tc.from);
    ASSERT_OK(sub);
    auto events = Queued(**sub);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0]->Type, "hello");
    EXPECT_EQ(events[0]->Cursor, hub);
    events.erase(events.begin());
    if (tc.ops == 0) {
      EXPECT_EQ(TypesAndReasons(events), tc.kinds);
      for (const auto& e : events) EXPECT_EQ(e->Cursor, hub) << "a snapshot request carries the hub's cursor";
    } else {
      ASSERT_EQ(events.size(), tc.ops);
      for (std::size_t i = 0; i < events.size(); ++i) {
        const int64_t seq = tc.from.Seq + 1 + static_cast<int64_t>(i);
        EXPECT_EQ(events[i]->Type, "op");
        ASSERT_EQ(events[i]->Cursor, (domain::Cursor{1, seq}));
        EXPECT_EQ(events[i]->ActorUserID, "u" + std::to_string(seq));
        EXPECT_EQ(events[i]->OpType, "CHECK_DETAILS_UPDATED");
      }
    }
    (*sub)->Close();
  }
}

TEST(Subscriptions, AGapInTheLogAsksForASnapshot) {
  EngineHarness h;
  SeedOps(h, 20);
  h.Close();
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Run("DELETE FROM ops WHERE seq <= 12"));
  }
  ASSERT_OK(h.Open());
  auto sub = h.E().Subscribe(domain::Cursor{1, 10});
  ASSERT_OK(sub);
  EXPECT_EQ(TypesAndReasons(Queued(**sub)), (std::vector<std::string>{"hello", "snapshot-required CURSOR_TOO_OLD"}));
  auto fine = h.E().Subscribe(domain::Cursor{1, 12});
  ASSERT_OK(fine);
  EXPECT_EQ(Queued(**fine).size(), 9u);
}

TEST(Subscriptions, AnUnreadableLogRowRefusesTheSubscription) {
  EngineHarness h;
  SeedOps(h, 3);
  h.Close();
  {
    auto db = store::DB::Open(h.DBPath());
    ASSERT_OK(db);
    auto w = (*db)->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Run("UPDATE ops SET json='{\"seq\":\"zwei\"}' WHERE seq = 2"));
  }
  ASSERT_OK(h.Open());
  EXPECT_THAT(h.E().Subscribe(domain::Cursor{1, 0}), ErrorIs("HUB_STORAGE_ERROR"));
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
  EXPECT_OK(h.E().Subscribe(domain::Cursor{1, 2}));
}

TEST(Subscriptions, AStalledReceiverOverflowsExactlyAtItsLimit) {
  EngineHarness h;
  auto stalled = h.E().Subscribe(std::nullopt);
  ASSERT_OK(stalled);
  auto reader = h.E().Subscribe(std::nullopt);
  ASSERT_OK(reader);
  ASSERT_EQ(Queued(**reader).size(), 1u);

  // hello waits in the hand-over; 256 live events fit behind it.
  for (int64_t i = 1; i <= 256; ++i) h.E().PublishEvent(Live(100 + i));
  EXPECT_EQ(Probe::Subscribers(h.E()), 2u);
  std::size_t read = Queued(**reader).size();
  h.E().PublishEvent(Live(357));
  EXPECT_EQ(Probe::Subscribers(h.E()), 1u) << "the 257th event overflows the stalled receiver";
  h.E().PublishEvent(Live(358));

  auto events = Queued(**stalled);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Type, "hello");
  EXPECT_EQ(events[1]->Type, "snapshot-required");
  EXPECT_EQ(events[1]->Reason, "CURSOR_TOO_OLD");
  EXPECT_EQ(events[1]->Cursor, (domain::Cursor{1, 357})) << "the cursor of the event that did not fit";
  EXPECT_EQ((*stalled)->Receive({}), nullptr) << "then the subscription has ended";

  read += Queued(**reader).size();
  EXPECT_EQ(read, 258u) << "the receiver that reads missed nothing";
}

TEST(Subscriptions, AReplayLeavesRoomForLiveEventsBehindIt) {
  EngineHarness h;
  SeedOps(h, 5001);
  auto sub = h.E().Subscribe(domain::Cursor{1, 1});
  ASSERT_OK(sub);
  for (int64_t i = 1; i <= 256; ++i) h.E().PublishEvent(Live(6000 + i));
  EXPECT_EQ(Probe::Subscribers(h.E()), 1u);
  h.E().PublishEvent(Live(7000));
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
  auto events = Queued(**sub);
  ASSERT_EQ(events.size(), 2u) << "hello was in the hand-over; the replay was dropped with the queue";
  EXPECT_EQ(events[1]->Cursor, (domain::Cursor{1, 7000}));
}

TEST(Subscriptions, ReadingMakesRoom) {
  EngineHarness h;
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  for (int round = 0; round < 4; ++round) {
    for (int64_t i = 0; i < 200; ++i) h.E().PublishEvent(Live(round * 1000 + i));
    EXPECT_GE(Queued(**sub).size(), 200u);
  }
  EXPECT_EQ(Probe::Subscribers(h.E()), 1u);
}

TEST(Subscriptions, CloseEndsAtOnceAndOnlyOnce) {
  EngineHarness h;
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  h.E().PublishEvent(Live(5));
  (*sub)->Close();  // hello is waiting in the hand-over: it is lost
  EXPECT_EQ((*sub)->Receive({}), nullptr);
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
  (*sub)->Close();
  h.E().PublishEvent(Live(6));
  EXPECT_EQ((*sub)->Receive({}), nullptr);
}

TEST(Subscriptions, ASubscriptionMayOutliveTheEngine) {
  std::shared_ptr<domain::Subscription> kept;
  {
    EngineHarness h;
    auto sub = h.E().Subscribe(std::nullopt);
    ASSERT_OK(sub);
    kept = *sub;
  }
  EXPECT_EQ(kept->Receive({}), nullptr);
  kept->Close();
}

TEST(Subscriptions, PublishedEventsGetTheCurrentCursorWhenTheyHaveNone) {
  EngineHarness h;
  h.OpenCheck(h.Waiter());
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  (void)Queued(**sub);
  h.E().PublishEvent(domain::Event{.Type = "print-failed"});
  h.E().PublishEvent(domain::Event{.Type = "print-failed", .Cursor = {7, 3}});
  auto events = Queued(**sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Cursor, (domain::Cursor{1, 2}));
  EXPECT_EQ(events[1]->Cursor, (domain::Cursor{7, 3}));
}

// A polling receiver is told once per empty Poll: at the next event, at an overflow and at the end.
TEST(Subscriptions, PollingReceiversAreNotifiedOncePerEmptyPoll) {
  EngineHarness h;
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  (*sub)->OnReady([&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  });
  auto awaitCalls = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls >= n; });
  };
  auto polled = (*sub)->Poll();
  ASSERT_NE(polled.Next, nullptr);
  EXPECT_EQ(polled.Next->Type, "hello");
  polled = (*sub)->Poll();
  EXPECT_EQ(polled.Next, nullptr);
  EXPECT_FALSE(polled.Ended);

  h.E().PublishEvent(Live(10));
  h.E().PublishEvent(Live(11));
  ASSERT_TRUE(awaitCalls(1));
  EXPECT_EQ((*sub)->Poll().Next->Cursor.Seq, 10);
  h.E().PublishEvent(Live(12));  // not armed: the receiver has not found the queue empty yet
  EXPECT_EQ((*sub)->Poll().Next->Cursor.Seq, 11);
  EXPECT_EQ((*sub)->Poll().Next->Cursor.Seq, 12);
  EXPECT_EQ((*sub)->Poll().Next, nullptr);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);
  }

  // One in the hand-over, 256 behind it, one more overflows.
  for (int64_t i = 0; i < 258; ++i) h.E().PublishEvent(Live(100 + i));
  ASSERT_TRUE(awaitCalls(2));
  EXPECT_EQ((*sub)->Poll().Next->Cursor.Seq, 100);
  polled = (*sub)->Poll();
  ASSERT_NE(polled.Next, nullptr);
  EXPECT_EQ(polled.Next->Type, "snapshot-required");
  EXPECT_TRUE((*sub)->Poll().Ended);

  auto other = h.E().Subscribe(std::nullopt);
  ASSERT_OK(other);
  bool ended = false;
  (*other)->OnReady([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  (void)(*other)->Poll();
  EXPECT_EQ((*other)->Poll().Next, nullptr);
  h.Close();  // the engine ends every subscription
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; }));
  }
  EXPECT_TRUE((*other)->Poll().Ended);
}

}  // namespace
}  // namespace hub::engine
