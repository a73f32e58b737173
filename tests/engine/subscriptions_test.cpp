// Event subscriptions: hello, the cursor rules and the replay from the log, read page by page outside the
// engine lock, the queue limit and its overflow, closing, and events published from outside the engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "domain/ops.hpp"
#include "engine/subscriptions.hpp"
#include "failing_allocations.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/gate.hpp"
#include "hubtest/matchers.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::Gate;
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

// The seqs of the "op" events, in the order received.
std::vector<int64_t> Seqs(const std::vector<EventPtr>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) {
    if (e->Type == domain::kEventOp) out.push_back(e->Cursor.Seq);
  }
  return out;
}

std::vector<int64_t> Iota(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// What a polling receiver took: the events in order, and how many it had taken each time Poll told it to
// fetch the next page.
struct PollRun {
  std::vector<EventPtr> Events;
  std::vector<std::size_t> FetchedAt;
  bool FetchDue = false;  // it stopped where Poll asked for a Fetch
  bool Ended = false;
};

constexpr std::size_t kEveryFetch = std::numeric_limits<std::size_t>::max();

// Polls until nothing is ready or the subscription has ended, fetching whenever Poll asks for it (at most
// maxFetches times) and running `between` after each Fetch.
PollRun PollAll(domain::Subscription& sub, std::size_t maxFetches,
                const std::function<void()>& between = {}) {
  PollRun run;
  for (;;) {
    auto p = sub.Poll();
    if (p.Next) {
      run.Events.push_back(std::move(p.Next));
      continue;
    }
    if (p.Ended) {
      run.Ended = true;
      return run;
    }
    if (!p.Fetch) return run;
    if (run.FetchedAt.size() >= maxFetches) {
      run.FetchDue = true;
      return run;
    }
    run.FetchedAt.push_back(run.Events.size());
    sub.Fetch();
    if (between) between();
  }
}

// The stored JSON length of every operation, by seq from 1 (the log as SeedOps leaves it).
std::vector<int64_t> OpBytes(EngineHarness& h) {
  const auto list =
      h.QueryText("SELECT group_concat(n) FROM (SELECT length(json) AS n FROM ops ORDER BY seq)");
  std::vector<int64_t> out;
  std::size_t at = 0;
  while (list && at < list->size()) {
    const std::size_t comma = std::min(list->find(',', at), list->size());
    out.push_back(std::stoll(list->substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

// Waits, with a generous cap, until the condition holds.
bool Eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A call on a thread of its own, waited for with a generous cap. One that has not returned by then is left
// to run on holding `keep`, what the call uses, so that a hang fails the test rather than holding up the
// program.
class Capped {
 public:
  Capped(std::shared_ptr<void> keep, std::function<void()> f) : done_(std::make_shared<Gate>()) {
    thread_ = std::thread([keep = std::move(keep), done = done_, f = std::move(f)] {
      f();
      done->CountDown();
    });
  }
  Capped(const Capped&) = delete;
  Capped& operator=(const Capped&) = delete;
  ~Capped() { (void)Returned(); }
  // Whether the call has returned within the cap.
  bool Returned() {
    if (!thread_.joinable()) return returned_;
    returned_ = done_->WaitFor(60s);
    if (returned_) {
      thread_.join();
    } else {
      thread_.detach();
    }
    return returned_;
  }

 private:
  std::shared_ptr<Gate> done_;
  std::thread thread_;
  bool returned_ = false;
};

// An event tells a terminal what the log holds: a write whose commit failed reaches no subscriber.
TEST(Subscriptions, NoEventForAWriteWhoseCommitFailed) {
  struct Case {
    std::string name;
    std::string trigger;                        // makes the commit fail
    std::function<bool(EngineHarness&)> write;  // true when it succeeded
  };
  const Case cases[] = {
      {"a command", "CREATE TRIGGER fail BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       [](EngineHarness& h) {
         return h
             .Exec(h.Waiter(), "CHECK_OPENED",
                   R"({"checkId":"0190a000-0000-7000-8000-000000000001","orderType":"TAKEAWAY",)"
                   R"("tableId":null,"guestCount":1})")
             .has_value();
       }},
      {"a pairing", "CREATE TRIGGER fail BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       [](EngineHarness& h) {
         domain::DeviceEvent paired;
         paired.Type = std::string(domain::kOpDevicePaired);
         paired.ActorUserID = paired.Device.UserID = h.Waiter().UserID;
         paired.Device.DeviceID = "0190f1a2-0000-7000-8000-00000000000c";
         paired.Device.TokenHash = "ozet";
         paired.Device.DeviceName = "El terminali";
         paired.Device.Platform = "android";
         return h.E().RecordDevice(paired).has_value();
       }},
      {"new master data",
       "CREATE TRIGGER fail BEFORE INSERT ON master BEGIN SELECT RAISE(ABORT, 'disk full'); END",
       [](EngineHarness& h) {
         domain::MasterData next = hub::testing::SampleMaster();
         next.MasterVersion = "m-2";
         return h.E().ApplyMaster(next).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    auto sub = h.E().Subscribe(std::nullopt);
    ASSERT_OK(sub);
    (void)Queued(**sub);
    const int64_t seq = h.E().SyncInfo().Cursor.Seq;
    h.RunSQL(c.trigger);
    EXPECT_FALSE(c.write(h)) << "the commit fails";
    EXPECT_TRUE(Queued(**sub).empty()) << "nothing of it reaches a subscriber";
    EXPECT_EQ(h.E().SyncInfo().Cursor.Seq, seq);
  }
}

// Every event is published under the engine lock, as the operations are, so it takes its place in the order
// of the log: an operation committed after a master update can never reach a stream before "master-updated"
// (and be projected under the permissions the update replaced), nor one committed after an event's cursor
// was taken come before that event.
TEST(Subscriptions, EveryEventIsPublishedInTheOrderOfTheLog) {
  struct Case {
    std::string name;
    std::string type;
    bool suspectClock;
    std::function<void(EngineHarness&)> cause;
  };
  const Case cases[] = {
      {"a master update", "master-updated", false,
       [](EngineHarness& h) {
         domain::MasterData next = hub::testing::SampleMaster();
         next.MasterVersion = "m-2";
         ASSERT_OK(h.E().ApplyMaster(next));
       }},
      {"printing's event", "print-failed", false,
       [](EngineHarness& h) {
         domain::Event e;
         e.Type = "print-failed";
         h.E().PublishEvent(e);
       }},
      {"printing's event with a cursor of its own", "print-failed", false,
       [](EngineHarness& h) {
         domain::Event e;
         e.Type = "print-failed";
         e.Cursor = domain::Cursor{1, 1};
         h.E().PublishEvent(e);
       }},
      {"the cloud's reachability", "sync", false, [](EngineHarness& h) { h.E().SetCloudState(true); }},
      {"a takeover", "superseded", false, [](EngineHarness& h) { h.E().SetSuperseded(true); }},
      {"the cloud's time on a suspect clock", "sync", true,
       [](EngineHarness& h) { h.E().ApplyServerTime(h.E().Now()); }},
      {"a confirmed clock", "sync", true, [](EngineHarness& h) { ASSERT_OK(h.E().ConfirmClock(h.Owner())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    if (c.suspectClock) {
      h.SetMeta("lastCreatedAt", "2026-03-11T09:00:00.000Z");  // ahead of the clock: suspect at opening
      h.Reopen();
      ASSERT_TRUE(h.E().ClockStatus().Suspect);
    }
    auto sub = h.E().Subscribe(std::nullopt);
    ASSERT_OK(sub);
    (void)Queued(**sub);
    std::vector<std::pair<std::string, bool>> published;  // each event's type, and the lock held
    Probe::BeforePublish(
        h.E(), [&](const domain::Event& e) { published.emplace_back(e.Type, Probe::EngineLockHeld(h.E())); });
    c.cause(h);
    Probe::BeforePublish(h.E(), nullptr);
    EXPECT_THAT(published, ::testing::Contains(std::pair(c.type, true)));
    for (const auto& [type, held] : published) EXPECT_TRUE(held) << type << " published without the lock";
  }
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
        EXPECT_EQ(events[i]->ActorUserID, fmt::format("u{}", seq));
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
  EXPECT_EQ(TypesAndReasons(Queued(**sub)),
            (std::vector<std::string>{"hello", "snapshot-required CURSOR_TOO_OLD"}));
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

// ---- the replay, page by page ----

// The replay reaches a polling receiver one page at a time, as it asks for them, and the commands committed
// between the pages come after it with no gap and no repeat. Small operations fill a page by count, large
// ones by bytes; every page but the last is full.
TEST(Subscriptions, AReplayIsReadPageByPageAsThePollerAsks) {
  const struct {
    const char* name;
    int64_t ops;
    int pad;  // bytes added to each operation's payload
  } cases[] = {
      {"small operations", 1000, 0},
      {"large operations", 60, static_cast<int>(kReplayPageBytes / 6)},  // a few to a page
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EngineHarness h;
    SeedOps(h, tc.ops);
    if (tc.pad > 0) {
      h.RunSQL(fmt::format(
          "UPDATE ops SET json = json_set(json, '$.payload', json_object('pad', printf('%.*c', {}, 'x')))",
          tc.pad));
    }
    const std::vector<int64_t> bytes = OpBytes(h);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(tc.ops));
    auto sub = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(sub);
    int64_t commands = 0;
    const PollRun run = PollAll(**sub, kEveryFetch, [&] {
      h.OpenCheck(h.Waiter());
      ++commands;
    });
    EXPECT_FALSE(run.Ended);
    ASSERT_FALSE(run.Events.empty());
    EXPECT_EQ(run.Events[0]->Type, "hello");
    EXPECT_EQ(run.Events[0]->Cursor, (domain::Cursor{1, tc.ops}));
    EXPECT_EQ(Seqs(run.Events), Iota(1, tc.ops + commands))
        << "the replay, then the commands between its pages";

    // Event i (after hello at 0) is the operation of seq i; a page ends where a Fetch was asked for.
    std::vector<std::size_t> bounds{1};
    bounds.insert(bounds.end(), run.FetchedAt.begin(), run.FetchedAt.end());
    bounds.push_back(static_cast<std::size_t>(1 + tc.ops));
    ASSERT_GE(bounds.size(), 3u) << "the replay came in one piece";
    for (std::size_t p = 0; p + 1 < bounds.size(); ++p) {
      const std::size_t first = bounds[p], end = bounds[p + 1];
      ASSERT_LT(first, end) << "page " << p << " is empty";
      int64_t sum = 0;
      for (std::size_t i = first; i < end; ++i) sum += bytes[i - 1];
      EXPECT_LE(end - first, static_cast<std::size_t>(kReplayPageOps)) << "page " << p;
      EXPECT_LE(sum, kReplayPageBytes) << "page " << p;
      if (p + 2 < bounds.size()) {
        EXPECT_TRUE(end - first == static_cast<std::size_t>(kReplayPageOps) ||
                    sum + bytes[end - 1] > kReplayPageBytes)
            << "page " << p << " of " << end - first << " operations and " << sum << " bytes is not full";
      }
    }
  }
}

// A blocking receiver reads the pages itself, each where the last one ended, and the commands committed while
// it reads follow the replay.
TEST(Subscriptions, ABlockingReceiverReadsThePagesItself) {
  EngineHarness h;
  SeedOps(h, 1000);
  std::mutex mu;
  std::vector<int64_t> reads;
  Probe::BeforeReplayRead(h.E(), [&](int64_t after) {
    std::lock_guard lock(mu);
    reads.push_back(after);
  });
  auto sub = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(sub);
  std::vector<EventPtr> events;
  constexpr int64_t kCommands = 10;
  int64_t commands = 0;
  std::stop_source stopped;  // Receive reads missed operations without waiting, even when told to stop
  stopped.request_stop();
  while (auto e = (*sub)->Receive(stopped.get_token())) {
    events.push_back(std::move(e));
    if (events.size() % 100 == 0 && commands < kCommands) {
      h.OpenCheck(h.Waiter());
      ++commands;
    }
  }
  EXPECT_EQ(commands, kCommands);
  EXPECT_EQ(Seqs(events), Iota(1, 1000 + kCommands));
  std::lock_guard lock(mu);
  std::vector<int64_t> pages;  // each page starts where the last one ended
  for (int64_t after = 0; after < 1000; after += kReplayPageOps) pages.push_back(after);
  EXPECT_EQ(reads, pages);
}

// A page that finds the log pruned under it ends the replay with a snapshot request, and the subscription
// after it: the live events behind it are dropped.
TEST(Subscriptions, APageThatFindsTheLogPrunedAsksForASnapshotAndEnds) {
  EngineHarness h;
  SeedOps(h, 600);
  auto sub = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(sub);
  const PollRun first = PollAll(**sub, 0);
  ASSERT_TRUE(first.FetchDue);
  EXPECT_EQ(Seqs(first.Events), Iota(1, kReplayPageOps));

  h.RunSQL("DELETE FROM ops WHERE seq <= 300");
  h.OpenCheck(h.Waiter());  // its event waits behind the replay
  (*sub)->Fetch();
  const PollRun rest = PollAll(**sub, 0);
  ASSERT_EQ(TypesAndReasons(rest.Events), (std::vector<std::string>{"snapshot-required CURSOR_TOO_OLD"}));
  EXPECT_EQ(rest.Events[0]->Cursor, (domain::Cursor{1, 600})) << "the hub's cursor at subscription";
  EXPECT_TRUE(rest.Ended);
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
}

// The first page is read in Subscribe after the lock is released: when it finds the log pruned, the
// snapshot request still comes right after hello, before a command committed meanwhile, and the subscription
// goes on with live events.
TEST(Subscriptions, AFirstPageThatFindsTheLogPrunedAsksForASnapshotAndGoesOn) {
  EngineHarness h;
  SeedOps(h, 20);
  Gate committed;
  std::jthread command;  // joined after Subscribe, whatever it holds
  Probe::BeforeReplayRead(h.E(), [&](int64_t) {
    h.RunSQL("DELETE FROM ops WHERE seq <= 12");
    command = std::jthread([&] {
      h.OpenCheck(h.Waiter());
      committed.CountDown();
    });
    EXPECT_TRUE(committed.WaitFor(60s)) << "the command waited for the first page";
  });
  auto sub = h.E().Subscribe(domain::Cursor{1, 10});
  ASSERT_OK(sub);
  command.join();
  Probe::BeforeReplayRead(h.E(), {});
  h.OpenCheck(h.Waiter());
  const PollRun run = PollAll(**sub, kEveryFetch);
  EXPECT_EQ(TypesAndReasons(run.Events),
            (std::vector<std::string>{"hello", "snapshot-required CURSOR_TOO_OLD", "op", "op"}));
  EXPECT_EQ(run.Events[1]->Cursor, (domain::Cursor{1, 20}));
  EXPECT_EQ(Seqs(run.Events), (std::vector<int64_t>{21, 22}));
  EXPECT_TRUE(run.FetchedAt.empty());
  EXPECT_FALSE(run.Ended);
  EXPECT_EQ(Probe::Subscribers(h.E()), 1u);
}

// A claim starts the log again at seq 1 under a new epoch: every subscription ends with a snapshot request,
// a replay under way included, so that no stream hands out the new epoch's operations as the old one's it
// missed (the seqs go on from where the replay stood) or takes them as replayed, outside its live bounds
// (their seqs lie at or below its hello's).
TEST(Subscriptions, AClaimEndsEverySubscriptionWithASnapshotRequest) {
  EngineHarness h;
  SeedOps(h, 400);
  auto replaying = h.E().Subscribe(domain::Cursor{1, 100});
  ASSERT_OK(replaying);
  auto live = h.E().Subscribe(std::nullopt);
  ASSERT_OK(live);
  const PollRun first = PollAll(**replaying, 0);
  ASSERT_TRUE(first.FetchDue);
  EXPECT_EQ(Seqs(first.Events), Iota(101, 100 + kReplayPageOps));
  EXPECT_EQ(Queued(**live).size(), 1u);  // the hello

  ASSERT_OK(h.E().SetNeedsReclaim());
  domain::HubIdentity identity = EngineHarness::SampleIdentity();
  identity.Epoch = 2;
  ASSERT_OK(h.E().ClaimIdentity(identity, std::nullopt));
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
  // The new epoch's log reaches past the page the replay would read next.
  for (int64_t seq = 2; seq <= 100 + 2 * kReplayPageOps + 10; ++seq) h.OpenCheck(h.Waiter());

  (*replaying)->Fetch();
  const PollRun rest = PollAll(**replaying, kEveryFetch);
  EXPECT_EQ(TypesAndReasons(rest.Events), (std::vector<std::string>{"snapshot-required EPOCH_CHANGED"}));
  EXPECT_TRUE(rest.Ended);
  const std::vector<EventPtr> ended = Queued(**live);
  EXPECT_EQ(TypesAndReasons(ended), (std::vector<std::string>{"snapshot-required EPOCH_CHANGED"}));
  EXPECT_TRUE((*live)->Poll().Ended);
  for (const auto* events : {&rest.Events, &ended}) {
    ASSERT_FALSE(events->empty());
    EXPECT_EQ(events->front()->Cursor, (domain::Cursor{2, 1})) << "the hub's cursor after the claim";
  }

  // A subscription of the new epoch goes on as usual.
  auto next = h.E().Subscribe(domain::Cursor{2, 1});
  ASSERT_OK(next);
  const PollRun again = PollAll(**next, kEveryFetch);
  ASSERT_FALSE(again.Events.empty());
  EXPECT_EQ(Seqs(again.Events), Iota(2, 100 + 2 * kReplayPageOps + 10));
}

// A page of the log never hands out an operation of another epoch than the hub's at subscription: the replay
// ends there with a snapshot request, on its first page as on a later one.
TEST(Subscriptions, APageNeverHandsOutAnOperationOfAnotherEpoch) {
  for (const int64_t from : {int64_t{101}, 101 + kReplayPageOps}) {
    SCOPED_TRACE(from);
    EngineHarness h;
    SeedOps(h, 400, [&](domain::Op& op) {
      if (op.Seq >= from) op.HubEpoch = 2;
    });
    auto sub = h.E().Subscribe(domain::Cursor{1, 100});
    ASSERT_OK(sub);
    const PollRun run = PollAll(**sub, kEveryFetch);
    ASSERT_FALSE(run.Events.empty());
    EXPECT_EQ(Seqs(run.Events), Iota(101, from - 1));
    EXPECT_EQ(TypesAndReasons(run.Events).back(), "snapshot-required EPOCH_CHANGED");
    EXPECT_EQ(run.Events.back()->Cursor, (domain::Cursor{2, from}));
    for (const auto& e : run.Events) {
      if (e->Type == domain::kEventOp) {
        EXPECT_EQ(e->Cursor.Epoch, 1) << e->Cursor.Seq;
      }
    }
    EXPECT_TRUE(run.Ended);
    EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
  }
}

// A page that cannot be read ends the subscription, for a polling and for a blocking receiver, and the
// failure is logged; the first page read well, so Subscribe succeeded.
TEST(Subscriptions, APageThatCannotBeReadEndsTheSubscription) {
  for (const bool polling : {true, false}) {
    SCOPED_TRACE(polling ? "polling" : "blocking");
    EngineHarness h;
    SeedOps(h, 600);
    ASSERT_LT(2 * kReplayPageOps, 600);
    // An operation of the second page.
    h.RunSQL(fmt::format("UPDATE ops SET json='{{\"seq\":\"zwei\"}}' WHERE seq = {}",
                         kReplayPageOps + kReplayPageOps / 2));
    auto sub = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(sub);
    std::vector<EventPtr> events;
    if (polling) {
      const PollRun run = PollAll(**sub, kEveryFetch);
      EXPECT_EQ(run.FetchedAt, std::vector<std::size_t>{1 + kReplayPageOps});
      events = run.Events;
    } else {
      events = Queued(**sub);
    }
    EXPECT_EQ(Seqs(events), Iota(1, kReplayPageOps));
    EXPECT_TRUE((*sub)->Poll().Ended);
    EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
    EXPECT_TRUE(h.Log().Contains("WARN subscription: reading the missed operations failed"))
        << h.Log().Text();
  }
}

// No page is read under the engine lock: a command completes while a page read is held up, the first page's
// in Subscribe as well as a later one's in Fetch, and its event follows the replay.
TEST(Subscriptions, ACommandCompletesWhileAPageReadIsHeldUp) {
  const struct {
    const char* name;
    int64_t heldAfter;  // the page read that is held up starts after this seq
  } cases[] = {
      {"the first page, in Subscribe", 0},
      {"a later page, in Fetch", kReplayPageOps},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EngineHarness h;
    SeedOps(h, 600);
    Gate reached, release, committed;
    Probe::BeforeReplayRead(h.E(), [&](int64_t after) {
      if (after != tc.heldAfter) return;
      reached.CountDown();
      release.Wait();
    });
    std::shared_ptr<domain::Subscription> sub;
    std::vector<EventPtr> events;
    std::jthread reader, command;
    struct ReleaseAtEnd {
      Gate& g;
      ~ReleaseAtEnd() { g.CountDown(); }
    } releaseAtEnd{release};  // before the threads are joined, also when an assertion returns early
    reader = std::jthread([&] {
      auto s = h.E().Subscribe(domain::Cursor{1, 0});
      ASSERT_OK(s);
      sub = *s;
      if (tc.heldAfter == 0) return;
      const PollRun first = PollAll(*sub, 0);
      events = first.Events;
      sub->Fetch();
    });
    ASSERT_TRUE(reached.WaitFor(60s)) << "no page was read after seq " << tc.heldAfter;
    command = std::jthread([&] {
      h.OpenCheck(h.Waiter());
      committed.CountDown();
    });
    EXPECT_TRUE(committed.WaitFor(60s)) << "the command waited for the page read";
    release.CountDown();
    command.join();
    reader.join();
    ASSERT_NE(sub, nullptr);
    const PollRun rest = PollAll(*sub, kEveryFetch);
    events.insert(events.end(), rest.Events.begin(), rest.Events.end());
    EXPECT_EQ(Seqs(events), Iota(1, 601));
  }
}

// A Poll while another thread reads the next page finds nothing, and the receiver is notified when the page
// has landed, as after any Poll that found nothing.
TEST(Subscriptions, APollWhileAPageIsReadIsNotifiedWhenItLands) {
  EngineHarness h;
  SeedOps(h, 600);
  auto sub = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(sub);
  ASSERT_TRUE(PollAll(**sub, 0).FetchDue);
  Gate reached, release, notified;
  Probe::BeforeReplayRead(h.E(), [&](int64_t) {
    reached.CountDown();
    release.Wait();
  });
  (*sub)->OnReady([&] { notified.CountDown(); });
  std::jthread fetcher;
  struct ReleaseAtEnd {
    Gate& g;
    ~ReleaseAtEnd() { g.CountDown(); }
  } releaseAtEnd{release};
  fetcher = std::jthread([&] { (*sub)->Fetch(); });
  ASSERT_TRUE(reached.WaitFor(60s));
  const auto during = (*sub)->Poll();
  EXPECT_EQ(during.Next, nullptr);
  EXPECT_FALSE(during.Fetch) << "one read at a time";
  EXPECT_FALSE(during.Ended);
  release.CountDown();
  EXPECT_TRUE(notified.WaitFor(60s));
  fetcher.join();
  const auto next = (*sub)->Poll();
  ASSERT_NE(next.Next, nullptr);
  EXPECT_EQ(next.Next->Cursor, (domain::Cursor{1, kReplayPageOps + 1}));
}

// The engine's Close waits for a page read under way rather than close the database under it; the page is
// dropped, and a Fetch after the end reads nothing.
TEST(Subscriptions, CloseWaitsForAPageReadUnderWay) {
  EngineHarness h;
  SeedOps(h, 600);
  auto sub = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(sub);
  ASSERT_TRUE(PollAll(**sub, 0).FetchDue);
  Gate reached, release;
  std::atomic<int> reads{0};
  Probe::BeforeReplayRead(h.E(), [&](int64_t) {
    ++reads;
    reached.CountDown();
    release.Wait();
  });
  const std::shared_ptr<ReplayLog> log = Probe::ReplayLogOf(h.E());
  std::jthread fetcher, closer;
  struct ReleaseAtEnd {
    Gate& g;
    ~ReleaseAtEnd() { g.CountDown(); }
  } releaseAtEnd{release};
  fetcher = std::jthread([&] { (*sub)->Fetch(); });
  ASSERT_TRUE(reached.WaitFor(60s));
  std::atomic<bool> closed{false};
  closer = std::jthread([&] {
    h.Close();  // closes the engine and destroys it with its database
    closed = true;
  });
  ASSERT_TRUE(Eventually([&] { return closed || Probe::ShutWaitsForARead(*log); }));
  EXPECT_FALSE(closed) << "Close went on while a page was being read";
  release.CountDown();  // the read goes on, on a database that is still open
  closer.join();
  fetcher.join();
  EXPECT_TRUE((*sub)->Poll().Ended);
  (*sub)->Fetch();
  EXPECT_EQ(reads.load(), 1) << "a Fetch after the end reads nothing";
  EXPECT_TRUE((*sub)->Poll().Ended);
  (*sub)->Close();
}

// Terminals that reconnect from the same cursor at once share the replay's pages: each page is read from the
// log and decoded once however many subscribers replay it in step, and each of them still gets every
// operation once and in order. The pages are not kept for later: a subscriber that replays the same stretch
// once the others are through reads them itself.
TEST(Subscriptions, SubscribersReplayingInStepShareThePages) {
  constexpr int64_t kOps = 1000;  // small operations: a page is full by count
  constexpr int64_t kPages = (kOps + kReplayPageOps - 1) / kReplayPageOps;
  constexpr int kSubs = 8;
  EngineHarness h;
  SeedOps(h, kOps);
  std::atomic<int64_t> reads{0};
  Probe::BeforeReplayRead(h.E(), [&](int64_t) { reads.fetch_add(1); });

  std::vector<std::shared_ptr<domain::Subscription>> subs;
  for (int i = 0; i < kSubs; ++i) {
    auto sub = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(sub);
    subs.push_back(std::move(*sub));
  }
  // In step: each takes what it holds, then each reads its next page, in turn.
  std::vector<std::vector<EventPtr>> got(kSubs);
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < kSubs; ++i) {
      PollRun run = PollAll(*subs[i], 0);
      got[i].insert(got[i].end(), run.Events.begin(), run.Events.end());
      if (run.FetchDue) {
        subs[i]->Fetch();
        more = true;
      }
    }
  }
  for (int i = 0; i < kSubs; ++i) EXPECT_EQ(Seqs(got[i]), Iota(1, kOps)) << "subscriber " << i;
  EXPECT_EQ(reads.load(), kPages) << "the pages of one replay";

  auto late = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(late);
  EXPECT_EQ(Seqs(PollAll(**late, kEveryFetch).Events), Iota(1, kOps));
  EXPECT_EQ(reads.load(), 2 * kPages) << "a later replay of the same stretch";
  for (auto& s : subs) s->Close();
  (*late)->Close();
}

// Subscribers in step that ask for the same page at once wait for the one read of it under way, and each
// gets the page.
TEST(Subscriptions, SubscribersAskingForAPageAtOnceWaitForItsOneRead) {
  constexpr int64_t kOps = 2 * kReplayPageOps;
  EngineHarness h;
  SeedOps(h, kOps);
  auto a = h.E().Subscribe(domain::Cursor{1, 0});
  auto b = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(a);
  ASSERT_OK(b);
  PollRun ra = PollAll(**a, 0), rb = PollAll(**b, 0);
  ASSERT_TRUE(ra.FetchDue && rb.FetchDue) << "both through the first page";

  Gate held;
  std::atomic<int> reads{0};
  Probe::BeforeReplayRead(h.E(), [&](int64_t) {
    if (reads.fetch_add(1) == 0) held.Wait();
  });
  std::jthread first([&] { (*a)->Fetch(); });
  ASSERT_TRUE(Eventually([&] { return reads.load() >= 1; }));
  std::jthread second([&] { (*b)->Fetch(); });
  ASSERT_TRUE(Eventually([&] { return Probe::ReplayWaiters(h.E()) == 1 || reads.load() > 1; }));
  held.CountDown();
  first.join();
  second.join();
  EXPECT_EQ(reads.load(), 1) << "the second subscriber read the page too";
  Probe::BeforeReplayRead(h.E(), {});
  for (auto* run : {&ra, &rb}) {
    auto& sub = run == &ra ? *a : *b;
    const PollRun rest = PollAll(*sub, kEveryFetch);
    run->Events.insert(run->Events.end(), rest.Events.begin(), rest.Events.end());
    EXPECT_EQ(Seqs(run->Events), Iota(1, kOps));
    sub->Close();
  }
}

// A subscriber that waits for another's read of the page it needs reads the page itself when that read fails,
// whether the read ends by an error or by an exception (an allocation that fails on a large page), and gets
// its whole replay; the subscriber whose read failed ends, the failure logged; a later subscriber of the same
// page is not held up by the failed read, and the engine still closes.
TEST(Subscriptions, ASubscriberWhoseAwaitedReadFailedReadsThePageItself) {
  const struct {
    const char* name;
    bool throws;  // else an operation of the page does not decode, for that one read only
  } cases[] = {
      {"the read ends by an error", false},
      {"the read ends by an exception", true},
  };
  constexpr int64_t kOps = 2 * kReplayPageOps;
  static constexpr int64_t kBroken = kReplayPageOps + kReplayPageOps / 2;  // an operation of the second page
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Held by every call a hang may leave running.
    struct Scene {
      EngineHarness h;
      std::shared_ptr<domain::Subscription> a, b;
      std::atomic<int> reads{0};
      std::atomic<bool> threwOut{false};
    };
    auto scene = std::make_shared<Scene>();
    EngineHarness& h = scene->h;
    SeedOps(h, kOps);
    const std::optional<std::string> stored =
        h.QueryText(fmt::format("SELECT json FROM ops WHERE seq = {}", kBroken));
    ASSERT_TRUE(stored);
    for (auto* sub : {&scene->a, &scene->b}) {
      auto s = h.E().Subscribe(domain::Cursor{1, 0});
      ASSERT_OK(s);
      *sub = std::move(*s);
    }
    PollRun ra = PollAll(*scene->a, 0), rb = PollAll(*scene->b, 0);
    ASSERT_TRUE(ra.FetchDue && rb.FetchDue) << "both through the first page";

    Probe::BeforeReplayRead(h.E(), [&h, &tc, &stored, s = scene.get()](int64_t) {
      switch (s->reads.fetch_add(1)) {
        case 0:  // a's read, which fails once b waits for it
          EXPECT_TRUE(Eventually([&] { return Probe::ReplayWaiters(h.E()) == 1; })) << "b never waited for a";
          if (tc.throws) throw std::bad_alloc();
          h.RunSQL(fmt::format("UPDATE ops SET json = '{{\"seq\":\"zwei\"}}' WHERE seq = {}", kBroken));
          break;
        case 1:  // b's own read
          if (!tc.throws) {
            h.RunSQL(fmt::format("UPDATE ops SET json = '{}' WHERE seq = {}", *stored, kBroken));
          }
          break;
      }
    });
    Capped first(scene, [s = scene.get()] {
      try {
        s->a->Fetch();
      } catch (...) {
        s->threwOut = true;
      }
    });
    ASSERT_TRUE(Eventually([&] { return scene->reads.load() >= 1; }));
    Capped second(scene, [s = scene.get()] { s->b->Fetch(); });
    ASSERT_TRUE(first.Returned()) << "the failed read's own subscriber";
    ASSERT_TRUE(second.Returned()) << "the subscriber waiting for the failed read waits still";
    EXPECT_FALSE(scene->threwOut) << "the exception left Fetch";
    EXPECT_EQ(scene->reads.load(), 2) << "b read the page itself";

    EXPECT_TRUE(PollAll(*scene->a, 0).Ended) << "the subscriber whose read failed";
    const PollRun rest = PollAll(*scene->b, kEveryFetch);
    rb.Events.insert(rb.Events.end(), rest.Events.begin(), rest.Events.end());
    EXPECT_EQ(Seqs(rb.Events), Iota(1, kOps)) << Seqs(rb.Events).size() << " operations";
    EXPECT_FALSE(rest.Ended);
    EXPECT_TRUE(h.Log().Contains("WARN subscription: reading the missed operations failed"))
        << h.Log().Text();
    if (tc.throws) {
      EXPECT_TRUE(h.Log().Contains("std::bad_alloc")) << h.Log().Text();
    }

    std::vector<EventPtr> late;
    Capped later(scene, [&h, &late] {
      auto s = h.E().Subscribe(domain::Cursor{1, kReplayPageOps});
      ASSERT_OK(s);
      late = PollAll(**s, kEveryFetch).Events;
    });
    ASSERT_TRUE(later.Returned()) << "a later subscriber of the page";
    EXPECT_EQ(Seqs(late), Iota(kReplayPageOps + 1, kOps));
    scene->a->Close();
    scene->b->Close();
    Capped closing(scene, [&h] { h.Close(); });
    ASSERT_TRUE(closing.Returned()) << "the engine's close waits for the failed read";
  }
}

// A page read for one epoch never serves a subscriber of another: once a claim has started the log again, a
// subscriber of the new epoch from the same seq gets the new epoch's operations, whether the old epoch's
// page of that stretch, read before the claim, is still being decoded or still held.
TEST(Subscriptions, APageReadForAnotherEpochIsNeverSharedAcrossAClaim) {
  constexpr int64_t kAt = 100 + kReplayPageOps;  // the old subscriber's second page starts after it
  constexpr int64_t kLast = kAt + kReplayPageOps + 10;
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "being decoded" : "held");
    EngineHarness h;
    SeedOps(h, 400);
    auto old = h.E().Subscribe(domain::Cursor{1, 100});
    ASSERT_OK(old);
    ASSERT_TRUE(PollAll(**old, 0).FetchDue);
    Gate reached, release;
    struct ReleaseAtEnd {
      Gate& g;
      ~ReleaseAtEnd() { g.CountDown(); }
    } releaseAtEnd{release};
    std::atomic<int> heldReads{0};
    std::shared_ptr<const ReplayPage> kept;
    std::jthread fetcher;
    if (reading) {
      Probe::AfterReplayRead(h.E(), [&](int64_t after) {
        if (after != kAt || heldReads.fetch_add(1) > 0) return;
        reached.CountDown();
        release.Wait();
      });
      fetcher = std::jthread([&] { (*old)->Fetch(); });
      ASSERT_TRUE(reached.WaitFor(60s));
    } else {
      auto page = Probe::ReplayLogOf(h.E())->Page(kAt, kReplayPageOps, kReplayPageBytes, 1);
      ASSERT_OK(page);
      kept = *page;
    }
    ASSERT_OK(h.E().SetNeedsReclaim());
    domain::HubIdentity identity = EngineHarness::SampleIdentity();
    identity.Epoch = 2;
    ASSERT_OK(h.E().ClaimIdentity(identity, std::nullopt));
    for (int64_t seq = 2; seq <= kLast; ++seq) h.OpenCheck(h.Waiter());

    std::shared_ptr<domain::Subscription> next;
    std::atomic<bool> subscribed{false};
    std::jthread subscriber([&] {
      auto s = h.E().Subscribe(domain::Cursor{2, kAt});
      if (s) next = *s;
      subscribed = true;
    });
    // Sharing the old read, it would wait for it.
    ASSERT_TRUE(Eventually([&] { return subscribed || Probe::ReplayWaiters(h.E()) > 0; }));
    release.CountDown();
    subscriber.join();
    if (fetcher.joinable()) fetcher.join();
    ASSERT_NE(next, nullptr);
    const PollRun run = PollAll(*next, kEveryFetch);
    EXPECT_THAT(TypesAndReasons(run.Events),
                ::testing::Not(::testing::Contains("snapshot-required EPOCH_CHANGED")));
    EXPECT_EQ(Seqs(run.Events), Iota(kAt + 1, kLast)) << Seqs(run.Events).size() << " operations";
    for (const auto& e : run.Events) EXPECT_EQ(e->Cursor.Epoch, 2) << e->Type << " " << e->Cursor.Seq;
    EXPECT_FALSE(run.Ended);
  }
}

// A subscriber whose next page another subscriber holds takes it with no read of its own, a poller with no
// Fetch either, and only as far as its own replay goes: the page may reach past the hub's cursor at its
// subscription, and the operations after that come live, once.
TEST(Subscriptions, ASubscriberTakesAPageAnotherHoldsWithoutAReadAndOnlyUpToItsReplaysEnd) {
  constexpr int64_t kEarly = 100, kLate = 140;
  static_assert(kReplayPageOps < kEarly && kEarly < 2 * kReplayPageOps && 2 * kReplayPageOps <= kLate);
  for (const bool polling : {true, false}) {
    SCOPED_TRACE(polling ? "polling" : "blocking");
    EngineHarness h;
    SeedOps(h, kEarly);
    auto early = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(early);
    for (int64_t seq = kEarly + 1; seq <= kLate; ++seq) h.OpenCheck(h.Waiter());
    auto late = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(late);
    ASSERT_TRUE(PollAll(**late, 0).FetchDue);
    (*late)->Fetch();  // it holds the page after kReplayPageOps, a whole one, past the early one's replay

    std::atomic<int> reads{0};
    Probe::BeforeReplayRead(h.E(), [&](int64_t) { reads.fetch_add(1); });
    std::vector<EventPtr> events;
    if (polling) {
      const PollRun run = PollAll(**early, 0);
      EXPECT_FALSE(run.FetchDue) << "the poller was told to fetch the page another holds";
      events = run.Events;
    } else {
      events = Queued(**early);
    }
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(Seqs(events), Iota(1, kLate)) << "the replay up to " << kEarly << ", then the live operations; "
                                            << Seqs(events).size() << " operations";
    (*late)->Close();
  }
}

// A page gives each operation's stored text back as it decodes it, not with the page: read whole, 500
// operations of about 2 KiB each (a check with a long note, which the decoded event keeps) are never held
// twice over, as their text and as their events at once. Every block operator new hands out is counted
// (failing_allocations.hpp); SQLite's own memory is not.
TEST(Subscriptions, APageGivesEachOperationsTextBackAsItDecodesIt) {
  constexpr int64_t kOps = 500;
  EngineHarness h;
  SeedOps(h, kOps, [](domain::Op& op) {
    domain::Check c;
    c.ID = fmt::format("c-{}", op.Seq);
    c.Note.emplace(2048, 'n');
    op.After.Checks.push_back(std::move(c));
  });
  int64_t text = 0;
  for (const int64_t b : OpBytes(h)) text += b;
  ASSERT_GT(text, kOps * 2048);
  const std::shared_ptr<ReplayLog> log = Probe::ReplayLogOf(h.E());

  const int64_t base = hub::testing::BytesInUse();
  hub::testing::MarkAllocations();
  auto page = log->Page(0, kOps, 2 * text, 1);
  const int64_t peak = hub::testing::PeakBytesSinceMark() - base;
  ASSERT_OK(page);
  ASSERT_EQ((*page)->Events.size(), static_cast<std::size_t>(kOps));
  ASSERT_EQ((*page)->Events.back()->After->Checks.at(0).Note->size(), 2048u);
  // What the page holds once read: its decoded events, about as large as their text.
  const int64_t held = hub::testing::BytesInUse() - base;
  ASSERT_GT(held, text / 2) << "events this small would hide the text kept beside them";
  // Text and events together at the end of the decoding would be text + held; freed as it goes, the most
  // held at once is the larger of the two and a few operations more.
  EXPECT_LT(peak, text + held / 2) << "text " << text << " B, events " << held << " B, peak " << peak << " B";
}

// The hub's activity, which its trim loop follows to give memory back once the hub pauses, moves with each
// page of a replay and with each subscription that ends, though no command is made: the memory of a storm
// of terminals reconnecting is given back once their replays are through, whether or not commands came
// meanwhile.
TEST(Subscriptions, TheHubsActivityMovesWithAReplayAndAnEndWithoutACommand) {
  EngineHarness h;
  SeedOps(h, 300);
  const int64_t idle = h.E().Activity();
  auto sub = h.E().Subscribe(domain::Cursor{1, 0});
  ASSERT_OK(sub);
  const int64_t subscribed = h.E().Activity();
  EXPECT_GT(subscribed, idle) << "the first page";
  PollRun run = PollAll(**sub, 1);
  ASSERT_TRUE(run.FetchDue);
  const int64_t replaying = h.E().Activity();
  EXPECT_GT(replaying, subscribed) << "a later page";
  run = PollAll(**sub, kEveryFetch);
  ASSERT_FALSE(run.Ended);
  const int64_t replayed = h.E().Activity();
  EXPECT_GT(replayed, replaying) << "the replay's last pages";
  EXPECT_EQ(h.E().Activity(), replayed) << "nothing happened since";
  (*sub)->Close();
  EXPECT_GT(h.E().Activity(), replayed) << "the subscription's end";
}

}  // namespace
}  // namespace hub::engine
