// The engine under concurrent use: many threads executing, subscribers that read, stall, come and go, replay
// missed operations page by page while commands commit, events published from outside, Close while commands
// run and replays are read, a command beside a long scrub of erased staff, and the daily maintenance on its
// own thread. Also built and run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "domain/ops.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/gate.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "seed.hpp"

namespace hub::engine {
namespace {

using namespace std::chrono_literals;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::Gate;
namespace sample = hub::testing::sample;

// Only a fault makes a wait reach it.
constexpr auto kAnswerCap = 2min;
constexpr int kThreads = 8;
constexpr int kCommandsPerThread = 12;

// Receives on its own thread until the subscription ends, keeping the seqs of the op events.
class Reader {
 public:
  explicit Reader(std::shared_ptr<domain::Subscription> sub)
      : sub_(std::move(sub)), thread_([this](std::stop_token stop) {
          while (auto e = sub_->Receive(stop)) {
            {
              std::lock_guard lock(mu_);
              if (e->Type == domain::kEventOp) seqs_.push_back(e->Cursor.Seq);
              types_.insert(e->Type);
            }
            received_.notify_all();
          }
        }) {}
  void Join() { thread_.join(); }
  // Close drops what a subscriber has not taken yet, so a test that counts every event waits for the last
  // one before it closes the engine.
  bool WaitForSeq(int64_t seq) {
    std::unique_lock lock(mu_);
    return received_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return !seqs_.empty() && seqs_.back() >= seq; });
  }
  std::vector<int64_t> Seqs() {
    std::lock_guard lock(mu_);
    return seqs_;
  }
  std::set<std::string> Types() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  std::shared_ptr<domain::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable received_;
  std::vector<int64_t> seqs_;
  std::set<std::string> types_;
  std::jthread thread_;
};

// Polls on its own thread as an event stream does: takes what Poll hands over, fetches when it is asked to,
// and otherwise sleeps until the subscription's notify function wakes it.
class Poller {
 public:
  explicit Poller(std::shared_ptr<domain::Subscription> sub) : sub_(std::move(sub)) {
    sub_->OnReady([this] {
      {
        std::lock_guard lock(mu_);
        ready_ = true;
      }
      cv_.notify_all();
    });
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  void Join() { thread_.join(); }
  bool WaitForSeq(int64_t seq) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !seqs_.empty() && seqs_.back() >= seq; });
  }
  std::vector<int64_t> Seqs() {
    std::lock_guard lock(mu_);
    return seqs_;
  }
  int Fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto p = sub_->Poll();
      if (p.Next) {
        {
          std::lock_guard lock(mu_);
          if (p.Next->Type == domain::kEventOp) seqs_.push_back(p.Next->Cursor.Seq);
        }
        cv_.notify_all();
        continue;
      }
      if (p.Ended) return;
      if (p.Fetch) {
        sub_->Fetch();
        std::lock_guard lock(mu_);
        ++fetches_;
        continue;
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return ready_; });
      ready_ = false;
    }
  }

  std::shared_ptr<domain::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ = false;
  std::vector<int64_t> seqs_;
  int fetches_ = 0;
  std::jthread thread_;
};

std::vector<int64_t> Iota(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The n seqs after the claim's epoch operation (seq 1).
std::vector<int64_t> AfterClaim(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 2; i <= n + 1; ++i) out.push_back(i);
  return out;
}

TEST(EngineConcurrency, ManyThreadsExecuteWhileSubscribersReadAndStall) {
  EngineHarness h;
  auto stalled = h.E().Subscribe(std::nullopt);  // never read
  ASSERT_OK(stalled);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) {
    auto sub = h.E().Subscribe(std::nullopt);
    ASSERT_OK(sub);
    readers.push_back(std::make_unique<Reader>(*sub));
  }

  std::mutex mu;
  std::vector<int64_t> seqs;
  std::atomic<int> failures{0};
  std::vector<std::string> checks(kThreads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        const domain::Actor& actor = t % 2 == 0 ? h.Waiter() : h.Cashier();
        checks[t] = ids::NewV7();
        for (int i = 0; i < kCommandsPerThread; ++i) {
          std::string type, payload;
          if (i == 0) {
            type = "CHECK_OPENED";
            payload = fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":1}})",
                                  checks[t]);
          } else if (i % 2 == 1) {
            type = "CHECK_LINES_ADDED";
            payload = EngineHarness::LinesJSON(checks[t], {{sample::kAyran, 1}, {sample::kCorba, 2}});
          } else {
            type = "CHECK_DETAILS_UPDATED";
            payload = fmt::format(R"({{"checkId":"{}","guestCount":{}}})", checks[t], i);
          }
          auto r = h.Exec(actor, type, payload);
          if (!r) {
            ++failures;
            ADD_FAILURE() << type << ": " << hub::testing::DescribeError(r.error());
            continue;
          }
          {
            std::lock_guard lock(mu);
            seqs.push_back(r->Seq);
          }
          // Events from outside the engine meanwhile, enough to overflow the stalled subscriber.
          for (int k = 0; k < 2; ++k) h.E().PublishEvent(domain::Event{.Type = "print-failed"});
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  ASSERT_EQ(failures.load(), 0);

  const int64_t total = kThreads * kCommandsPerThread;
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, AfterClaim(total)) << "seqs without gaps or repeats";
  for (int t = 0; t < kThreads; ++t) {
    const domain::Check c = h.LiveCheck(checks[t]);
    EXPECT_EQ(c.Version, kCommandsPerThread);
    EXPECT_EQ(c.Lines.size(), static_cast<std::size_t>(kCommandsPerThread));
  }
  EXPECT_EQ(Probe::Subscribers(h.E()), 2u)
      << "the stalled subscriber overflowed and left; the readers stayed";

  for (auto& r : readers) EXPECT_TRUE(r->WaitForSeq(AfterClaim(total).back()));
  h.Close();  // ends the readers' subscriptions
  for (auto& r : readers) {
    r->Join();
    EXPECT_EQ(r->Seqs(), AfterClaim(total)) << "every op event, in seq order";
    EXPECT_TRUE(r->Types().contains("print-failed"));
  }
  auto events = hub::testing::Queued(**stalled);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->Type, "hello");
  EXPECT_EQ(events[1]->Type, "snapshot-required");
}

TEST(EngineConcurrency, SubscribersComeAndGoWhileEventsArePublished) {
  EngineHarness h;
  const std::string check = h.OpenCheck(h.Waiter());
  std::atomic<bool> done{false};
  std::vector<std::jthread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      while (!done.load()) {
        auto sub = h.E().Subscribe(domain::Cursor{1, 1});
        if (!sub) continue;
        std::stop_source stop;
        std::jthread receiver([&] { (void)(*sub)->Receive(stop.get_token()); });
        stop.request_stop();
        receiver.join();
        (*sub)->Close();
        (*sub)->Close();
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED",
                     fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, i % 9)));
    h.E().PublishEvent(domain::Event{.Type = "print-failed"});
  }
  done = true;
  churn.clear();
  EXPECT_EQ(Probe::Subscribers(h.E()), 0u);
}

TEST(EngineConcurrency, CloseWaitsForCommandsInFlightAndRefusesTheRest) {
  EngineHarness h;
  auto sub = h.E().Subscribe(std::nullopt);
  ASSERT_OK(sub);
  Reader reader(*sub);

  std::mutex mu;
  std::condition_variable enough;
  std::vector<int64_t> acknowledged;
  std::atomic<int> refusedAfterClose{0};
  std::atomic<int> openings{0};
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string check = ids::NewV7();
      const domain::Actor& actor = t % 2 == 0 ? h.Waiter() : h.Manager();
      auto opened = h.Exec(
          actor, "CHECK_OPENED",
          fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":1}})", check));
      if (opened) {
        ++openings;
      } else {
        EXPECT_THAT(opened, ErrorIs("HUB_NOT_READY"));
        ++refusedAfterClose;
      }
      for (int i = 0; opened; ++i) {
        auto r = i % 2 == 0 ? h.Exec(actor, "CHECK_LINES_ADDED",
                                     EngineHarness::LinesJSON(check, {{sample::kAyran, 1}}))
                            : h.Exec(actor, "CHECK_DETAILS_UPDATED",
                                     fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, i % 9));
        if (!r) {
          EXPECT_THAT(r, ErrorIs("HUB_NOT_READY")) << "only the closed engine refuses these commands";
          ++refusedAfterClose;
          break;
        }
        std::lock_guard lock(mu);
        acknowledged.push_back(r->Seq);
        enough.notify_all();
      }
      // Reads after the close answer too, and nothing crashes.
      (void)h.E().Identity();
      (void)h.E().Check(check);
      (void)h.E().Subscribe(std::nullopt);
      h.E().PublishEvent(domain::Event{.Type = "print-failed"});
    });
  }
  {
    std::unique_lock lock(mu);
    enough.wait(lock, [&] { return acknowledged.size() >= 40; });
  }
  ASSERT_OK(h.E().Close());
  workers.clear();
  reader.Join();
  EXPECT_EQ(refusedAfterClose.load(), kThreads);

  // Every acknowledged command was committed before the database closed.
  h.Close();
  ASSERT_OK(h.Open());
  std::sort(acknowledged.begin(), acknowledged.end());
  const int64_t stored = h.QueryInt("SELECT COUNT(*) FROM ops");
  EXPECT_EQ(h.QueryInt("SELECT MAX(seq) FROM ops"), stored);
  for (int64_t seq : acknowledged) {
    EXPECT_EQ(h.QueryInt(fmt::format("SELECT COUNT(*) FROM ops WHERE seq = {}", seq)), 1) << "seq " << seq;
  }
  EXPECT_EQ(stored, 1 + static_cast<int64_t>(acknowledged.size()) + openings.load())
      << "acknowledged commands only";
  const std::vector<int64_t> seen = reader.Seqs();
  EXPECT_EQ(seen, AfterClaim(static_cast<int64_t>(seen.size()))) << "events in seq order up to the close";
}

// The scrub of erased staff takes the engine lock one window at a time, and ApplyMaster has released it
// before the scrub begins: a command completes while a scrub of many rows runs.
TEST(EngineConcurrency, ACommandCompletesWhileALongScrubRuns) {
  EngineHarness h;
  const std::string erased = h.Waiter2().UserID;
  constexpr int kRows = 40'000;  // 80 windows
  h.RunSQL(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                  "INSERT INTO checks(id, status, business_date, number, version, updated_at, json) "
                  "SELECT 'eski-' || i, 'CLOSED', '2026-03-01', i, 1, '2026-03-01T10:00:00.000Z', "
                  "json_object('id', 'eski-' || i, 'waiterUserId', '{1}', 'waiterName', 'Can Öztürk') FROM n",
                  kRows, erased));
  const std::string id = h.OpenCheck(h.Waiter());
  domain::MasterData m = hub::testing::SampleMaster();
  for (auto& st : m.Staff) {
    if (st.UserID == erased) st.Status = "ERASED";
  }

  // The scrub waits after its first window until the command has been answered: the command must not need
  // the rest of the scrub, however fast or slow the machine is.
  hub::testing::Gate windowDone, answered;
  bool first = true;
  Probe::AfterScrubWindow(h.E(), [&] {
    if (!std::exchange(first, false)) return;
    windowDone.CountDown();
    (void)answered.WaitFor(std::chrono::seconds(60));  // a scrub that held the lock would hold it up here
  });
  std::atomic<bool> done{false};
  std::jthread update([&] {
    EXPECT_OK(h.E().ApplyMaster(m));
    done = true;
  });
  auto rewritten = [&] {
    return h.QueryInt(
        "SELECT COUNT(*) FROM checks WHERE json_extract(json, '$.waiterName') = 'Silinmiş personel'");
  };
  windowDone.Wait();
  auto r =
      h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", fmt::format(R"({{"checkId":"{}","guestCount":3}})", id));
  const bool scrubbing = !done;
  answered.CountDown();
  ASSERT_OK(r);
  EXPECT_TRUE(scrubbing) << "the command waited for the whole scrub";
  update.join();
  EXPECT_EQ(rewritten(), kRows);
  EXPECT_EQ(h.LiveCheck(id).GuestCount, 3);
}

// The daily maintenance runs on its own thread, on the engine's clock: a second after 05:09:59 it prunes.
TEST(EngineConcurrency, MaintenanceRunsOnTheClockUntilStopped) {
  // 05:09:59 in Istanbul.
  EngineHarness h(EngineHarness::Setup{.Start = EngineHarness::DefaultStart() - 6h - 50min - 1s});
  std::jthread loop([&](std::stop_token stop) { h.E().RunMaintenance(stop); });
  h.Clock().AwaitSleepers(1);
  EXPECT_FALSE(h.Log().Contains("INFO prune:"));
  h.Clock().Advance(1s);
  // The run logs its counts, then the loop waits for the next day.
  while (!h.Log().Contains("INFO prune: {Commands:0 Ops:0")) std::this_thread::yield();
  h.Clock().AwaitSleepers(1);
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(
      h.Log().Contains("INFO prune: {Commands:0 Ops:0 PrintJobs:0 Devices:0 Checks:0 StockMovements:0 "
                       "SettledLines:0}"))
      << h.Log().Text();
}

// The terminals' reads take the live checks' frozen snapshots under the lock and copy them after it, while
// commands replace those snapshots.
TEST(EngineConcurrency, ReadsRunBesideCommands) {
  EngineHarness h;
  constexpr int kWriters = 3, kEach = 10;
  std::vector<std::string> checks;
  for (int i = 0; i < kWriters; ++i) checks.push_back(h.OpenCheck(h.Waiter()));
  std::atomic<bool> writing{true};
  std::vector<std::jthread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      do {
        auto b = h.E().Bootstrap(h.Manager());
        ASSERT_OK(b);
        EXPECT_EQ(b->OpenChecks.size(), static_cast<std::size_t>(kWriters));
        ASSERT_OK(h.E().Kitchen(h.Manager(), ""));
        auto c = h.E().Check(checks[0]);
        ASSERT_OK(c);
        EXPECT_EQ(c->Lines.size(), static_cast<std::size_t>(c->Version - 1)) << "one line per version";
        ++reads;
      } while (writing);
    });
  }
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        for (int n = 0; n < kEach; ++n) h.AddLines(h.Waiter(), checks[i], {{sample::kAyran, 1}});
      });
    }
  }
  writing = false;
  readers.clear();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(h.LiveCheck(checks[0]).Lines.size(), static_cast<std::size_t>(kEach));
}

// A kitchen refresh that reads a closed check's stored row waits for a read-only connection of the store
// without the engine lock: while every one of them is held, as long report reads and replays may hold them, a
// command is answered; the refresh ends once one is free, with the closed check's ticket.
TEST(EngineConcurrency, ACommandIsAnsweredWhileTheKitchenWaitsForAReader) {
  EngineHarness h;
  const std::string closed = h.OpenCheck(h.Waiter());
  h.AddLines(h.Waiter(), closed, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  ASSERT_OK(h.Exec(h.Owner(), "CHECK_LINES_FIRED", fmt::format(R"({{"checkId":"{}"}})", closed)));
  hub::testing::PayAndClose(h, closed);
  h.Reopen();  // the screens hold no copy of it: the next refresh reads its row

  // Declared first, ended last: a failed assertion lets the readers go before it waits for the two.
  std::future<base::Result<std::vector<domain::KitchenTicket>>> kitchen;
  std::future<std::string> command;
  std::vector<store::ReaderLease> readers;
  readers.reserve(store::DB::kMaxReaders);
  for (int i = 0; i < store::DB::kMaxReaders; ++i) {
    auto r = Probe::DB(h.E()).Reader();
    ASSERT_OK(r);
    readers.push_back(std::move(*r));
  }
  Gate reading;
  Probe::AroundStoredRead(h.E(), [&] { reading.CountDown(); }, {});
  kitchen = std::async(std::launch::async, [&] { return h.E().Kitchen(h.Manager(), ""); });
  ASSERT_TRUE(reading.WaitFor(kAnswerCap)) << "the refresh reads the closed check's row";
  command = std::async(std::launch::async, [&] { return h.OpenCheck(h.Waiter()); });
  const bool answered = command.wait_for(kAnswerCap) == std::future_status::ready;
  readers.clear();
  EXPECT_TRUE(answered) << "a command is answered while every reader is held";
  const std::string opened = command.get();
  ASSERT_EQ(kitchen.wait_for(kAnswerCap), std::future_status::ready);
  auto tickets = kitchen.get();
  Probe::AroundStoredRead(h.E(), {}, {});
  ASSERT_OK(tickets);
  ASSERT_EQ(tickets->size(), 1u);
  EXPECT_EQ(tickets->at(0).CheckID, closed);
  EXPECT_EQ(h.LiveCheck(opened).Status, "OPEN");
}

// Receivers that subscribe far behind while commands commit from many threads replay their missed operations
// page by page, blocking and polling, and then follow live: every one sees every seq once and in order.
TEST(EngineConcurrency, ReplaysReadPageByPageWhileCommandsCommit) {
  EngineHarness h;
  constexpr int64_t kMissed = 1500;  // 24 pages
  hub::testing::SeedOps(h, kMissed);
  std::atomic<int> reads{0};
  Probe::BeforeReplayRead(h.E(), [&](int64_t) { reads.fetch_add(1); });
  std::atomic<int> acknowledged{0};
  std::mutex mu;
  std::condition_variable progressed;
  auto awaitAcknowledged = [&](int n) {
    std::unique_lock lock(mu);
    return progressed.wait_for(lock, 60s, [&] { return acknowledged.load() >= n; });
  };
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::unique_ptr<Poller>> pollers;
  auto subscribe = [&] {
    auto blocking = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(blocking);
    readers.push_back(std::make_unique<Reader>(*blocking));
    auto polling = h.E().Subscribe(domain::Cursor{1, 0});
    ASSERT_OK(polling);
    pollers.push_back(std::make_unique<Poller>(*polling));
  };
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        const domain::Actor& actor = t % 2 == 0 ? h.Waiter() : h.Cashier();
        const std::string check = ids::NewV7();
        for (int i = 0; i < kCommandsPerThread; ++i) {
          auto r = i == 0 ? h.Exec(actor, "CHECK_OPENED",
                                   fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,)"
                                               R"("guestCount":1}})",
                                               check))
                          : h.Exec(actor, "CHECK_DETAILS_UPDATED",
                                   fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, i % 9));
          EXPECT_OK(r);
          {
            std::lock_guard lock(mu);
            ++acknowledged;
          }
          progressed.notify_all();
        }
      });
    }
    subscribe();  // before the first command, or beside it
    ASSERT_TRUE(awaitAcknowledged(kThreads * kCommandsPerThread / 3));
    subscribe();
    ASSERT_TRUE(awaitAcknowledged(2 * kThreads * kCommandsPerThread / 3));
    subscribe();
  }
  const int64_t last = kMissed + kThreads * kCommandsPerThread;
  for (auto& r : readers) EXPECT_TRUE(r->WaitForSeq(last));
  for (auto& p : pollers) EXPECT_TRUE(p->WaitForSeq(last));
  h.Close();
  for (auto& r : readers) {
    r->Join();
    EXPECT_EQ(r->Seqs(), Iota(1, last)) << "blocking: the replay, then every command once, in seq order";
  }
  for (auto& p : pollers) {
    p->Join();
    EXPECT_EQ(p->Seqs(), Iota(1, last)) << "polling: the replay, then every command once, in seq order";
  }
  // The receivers share the pages that one of them reads while the others hold or wait for it.
  EXPECT_GE(reads.load(), kMissed / kReplayPageOps) << "the replay was read page by page";
}

// The engine closes while receivers replay and a command runs: the replays end, later subscriptions are
// refused, and no read reaches the closed database.
TEST(EngineConcurrency, CloseWhileReplaysAreRead) {
  EngineHarness h;
  hub::testing::SeedOps(h, 3000);
  Gate reading(20);  // page reads before the close
  Probe::BeforeReplayRead(h.E(), [&](int64_t) { reading.CountDown(); });
  const std::string check = h.OpenCheck(h.Waiter());
  std::atomic<int> refused{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0;; ++round) {
        auto sub = h.E().Subscribe(domain::Cursor{1, 0});
        if (!sub) {
          EXPECT_THAT(sub, ErrorIs("HUB_NOT_READY"));
          ++refused;
          return;
        }
        std::stop_source stopped;
        stopped.request_stop();
        if ((t + round) % 2 == 0) {
          while ((*sub)->Receive(stopped.get_token())) {
          }
        } else {
          for (;;) {
            auto p = (*sub)->Poll();
            if (p.Fetch) (*sub)->Fetch();
            if (!p.Next && !p.Fetch) break;
          }
        }
        (*sub)->Close();
        (*sub)->Fetch();  // after the end: nothing
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0;; ++i) {
      auto r = h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED",
                      fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check, i % 9));
      if (!r) {
        EXPECT_THAT(r, ErrorIs("HUB_NOT_READY"));
        return;
      }
    }
  });
  reading.Wait();
  ASSERT_OK(h.E().Close());
  threads.clear();
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
}  // namespace hub::engine
