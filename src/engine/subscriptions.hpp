#pragma once
// Event subscriptions: every event the engine makes goes to every subscriber's own bounded queue, so a
// receiver that does not keep up never slows a command or another receiver; one that falls too far behind is
// told to fetch a snapshot and its subscription ends. Internal to the engine.
//
// Each subscriber is a mutex, a condition variable and a queue with a hand-over slot. The slot is what a pump
// task would hold while it waits for the receiver: the queue's oldest event moves into it as soon as it is
// free, and the queue limit counts the events behind it. Receive takes the slot; publish only appends. A
// receiver that sleeps is woken by the set's one waker thread, so that a publish under the engine lock costs
// a queue append per subscriber and at most one wake-up, however many subscribers there are. A receiver that
// polls instead (an event stream on an I/O loop) is "asleep" after a Poll that found nothing, and the waker
// calls its notify function instead of waking a thread.
//
// The operations a subscriber missed are not read under the engine lock. Subscribe takes the hub's cursor
// and puts the subscriber in the set under the lock, so every later operation reaches its queue live; the
// ones up to that cursor are read from the log afterwards, a page at a time, and handed over between the
// initial events and the live ones. A page is read when the previous one has been handed over: by Receive
// itself, or, for a receiver that polls, by Fetch when Poll asks for it, so the replay moves at the pace of
// the receiver and a subscriber holds one page of it at most. The subscribers that replay the same stretch
// of the log share its pages: a page read and decoded once is handed to every subscriber that asks for it
// while any of them still holds it, so a storm of terminals reconnecting from the same cursor costs the hub
// the pages that the fastest and the slowest of them hold, not one page each, and one read and decoding of
// each operation rather than one per terminal.
//
// Lock order: the engine lock, then the subscriber set's, then one subscriber's or the waker's; never the
// other way round. A page is read holding none of them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "domain/ops.hpp"
#include "logx/logger.hpp"
#include "store/records.hpp"

namespace hub::store {
class DB;
}  // namespace hub::store

namespace hub::engine {

using EventPtr = std::shared_ptr<const domain::Event>;

// Live events that may wait behind the initial ones not yet handed over.
inline constexpr std::size_t kSubscriberQueueLimit = 256;
// A cursor further behind than this gets a snapshot instead of a replay.
inline constexpr int64_t kMaxReplay = 5000;
// A replay is read from the log one page at a time: at most this many operations, and no more than this many
// bytes of their stored JSON (except that an operation larger than that alone is a page of its own). A
// subscriber holds at most one page of decoded events, however far behind its cursor is.
//
// Sixty-four terminals reconnecting at once 4,000 operations behind (checks of up to 20 lines, about 9 KiB
// of stored JSON each) while 16 terminals send commands, on the built hub (bench/lanapi/storm_bench.cpp):
// when each subscriber read its own pages, pages of 256 operations and 256 KiB raised the hub's high-water
// mark by 46 to 54 MiB, 64 and 32 KiB by 14 to 22 MiB, but those streams were all cut with a snapshot request
// after a few hundred operations. Streams that are to keep up must have the whole replay before 256 live
// events wait behind it; with the pages shared, the subscriber that reads each page waits for the read of
// every three or four operations with 32 KiB, and the streams were still cut after 800 to 1,700 of them at a
// command a second from each terminal. With 128 KiB every stream had every operation in 6.4 s and the hub's
// highest sample was 18 MiB above the pre-storm figure; with 256 KiB 29 MiB (5.3 s), as each of the few
// pages that the streams hold at once is decoded whole. The streams in step asked for each page at once and
// each read it until one read served them all: with that, 4.7 s and 16 MiB, and the commands' p99 31 ms
// beside 17 ms alone. 64 operations keep a page of small ones near the same bytes.
inline constexpr int64_t kReplayPageOps = 64;
inline constexpr int64_t kReplayPageBytes = 128 * 1024;

class Subscribers;
struct Probe;

// One page of a replay as read from the log and decoded, shared by the subscribers that read it.
struct ReplayPage {
  int64_t After = 0;             // the seq before the page's first operation
  int64_t Epoch = 0;             // the epoch of the subscriber it was read for
  std::vector<EventPtr> Events;  // the operations from After + 1 on, without a gap, of any epoch
  bool Gap = false;              // the log no longer holds the operation after After: Events is empty
};

// The operation log as the subscriptions read it. The engine's Close shuts it before it closes the database:
// Shut waits for the reads under way and every later read fails, so a read never touches a closed or
// destroyed database, and a subscription may outlive the engine. Its lock is held only to count a read in or
// out, never during one.
class ReplayLog {
 public:
  ReplayLog(store::DB& db, logx::Logger log);
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  // The stored operations after seq `after`, as DB::OpsAfter reads them on the read-only pool; once shut,
  // the engine's closed error.
  [[nodiscard]] base::Result<std::vector<store::OpRow>> Read(int64_t after, int64_t limit, int64_t budget);
  // The page of the operations after seq `after` for a subscriber of the epoch: one that another subscriber
  // holds or is reading, else read (at most limit operations, within budget bytes of their stored JSON) and
  // decoded. An operation that does not decode fails the read, and so does an exception while it is read or
  // decoded (an allocation that fails on a large page); a failed read is finished for those waiting for it,
  // who then read the page themselves.
  [[nodiscard]] base::Result<std::shared_ptr<const ReplayPage>> Page(int64_t after, int64_t limit,
                                                                     int64_t budget, int64_t epoch);
  // The page after seq `after` that another subscriber of the epoch holds, or null; it never waits for a
  // read.
  std::shared_ptr<const ReplayPage> Shared(int64_t after, int64_t epoch);
  // Refuses every later read and waits for those under way.
  void Shut();
  bool IsShut();
  const logx::Logger& Log() const { return log_; }
  // The pages handed to subscribers so far, shared or read.
  int64_t Served() const { return served_.load(std::memory_order_relaxed); }

 private:
  friend struct Probe;
  std::shared_ptr<const ReplayPage> sharedLocked(int64_t after, int64_t epoch);
  // Page without its guard against exceptions.
  [[nodiscard]] base::Result<std::shared_ptr<const ReplayPage>> fetchPage(int64_t after, int64_t limit,
                                                                          int64_t budget, int64_t epoch);

  store::DB& db_;
  logx::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  int reading_ = 0;         // under mu_
  bool shut_ = false;       // under mu_
  bool draining_ = false;   // under mu_: Shut waits for the reads under way
  // The tests' seams: run before and after each read, once the read is counted in and without mu_. Under
  // mu_.
  std::function<void(int64_t after)> beforeRead_, afterRead_;
  // The pages some subscriber may still hold, by the seq before each; under mu_. Those nobody holds are
  // forgotten as later pages are read.
  std::vector<std::weak_ptr<const ReplayPage>> pages_;
  // The pages being read, which other subscribers of the same stretch wait for; under mu_.
  struct Reading {
    int64_t After = 0, Epoch = 0;
    std::shared_ptr<const ReplayPage> Page;  // once finished: null when the read failed
    bool Finished = false;
  };
  std::vector<std::shared_ptr<Reading>> reads_;
  int waiting_ = 0;  // under mu_: subscribers waiting for another's read
  std::atomic<int64_t> served_{0};
};

class Subscriber final : public domain::Subscription {
 public:
  // The operations a subscriber missed: those after seq After, up to the hub's cursor at subscription.
  struct Replay {
    std::shared_ptr<ReplayLog> Log;
    domain::Cursor Hub;
    int64_t After = 0;
  };

  // The initial events (hello, a snapshot request) come first, in this order, then the replay, then the live
  // events.
  Subscriber(std::vector<EventPtr> initial, std::weak_ptr<Subscribers> set,
             std::optional<Replay> replay = std::nullopt);

  // Reads the missed operations itself, also when stop is requested: they are in the log, not awaited.
  EventPtr Receive(std::stop_token stop) override;
  Polled Poll() override;
  // Reads the next page when Poll would ask for it; otherwise, and after the end, does nothing.
  void Fetch() override;
  void OnReady(std::function<void()> notify) override;
  // Leaves the set and ends at once; events not yet received are dropped.
  void Close() override;

  // Reads the replay's first page, before the subscription is handed out. Fails when the log cannot be read
  // (the subscriber is then to be closed). When the log no longer holds the operation after the cursor, a
  // "snapshot-required" "CURSOR_TOO_OLD" follows the initial events instead of the replay, and live events
  // follow it.
  [[nodiscard]] base::Result<void> fetchFirst();

  struct Pushed {
    bool Kept = true;   // false when the subscriber is to leave the set (overflowed, closing or closed)
    bool Wake = false;  // the receiver sleeps and has something to take
  };
  // Queues one event; on overflow the queue becomes one "snapshot-required" and the subscriber ends after it
  // (the rest of the replay is dropped with it).
  Pushed push(const EventPtr& e);
  // Ends after the event being handed over and then last, dropping everything else queued and the rest of
  // the replay (a claim's "snapshot-required"); Kept is always false.
  Pushed end(const EventPtr& last);
  // Wakes a receiver that push found asleep.
  void wake();
  // Ends at once (the engine's close, or Close).
  void close();

 private:
  friend struct Probe;
  // Reads and hands over one page when one is due. A later page that finds the log pruned ends the
  // subscription after a "snapshot-required" "CURSOR_TOO_OLD" with the hub's cursor at subscription, as
  // Subscribe's own; one that cannot be read ends it at once. A page that meets an operation of another
  // epoch (a claim started the log again) ends it after a "snapshot-required" "EPOCH_CHANGED" with that
  // operation's cursor, on the first page too, and none of that epoch is handed out. A page read after the
  // end is dropped.
  [[nodiscard]] base::Result<void> readPage(bool first);
  bool replayingLocked() const { return next_ <= last_; }
  // The queue becomes the one event last, the replay ends and so does the subscriber, after last.
  void endLocked(EventPtr last);
  // A page is to be read: the previous one has been handed over and no read is under way. The first is read
  // while hello waits in the slot.
  bool fetchDueLocked(bool first = false) const {
    return replayingLocked() && page_.empty() && (first || !slot_) && !fetching_ && !closed_ && !closing_;
  }
  void refillLocked();
  // Takes the next page of the replay from another subscriber that holds it, when one does and it holds
  // nothing but operations of the replay's epoch; false leaves the page to be read.
  bool takeSharedLocked();

  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled only when the receiver waits
  std::deque<EventPtr> queue_;      // the initial events not yet handed over, then the live ones
  // The replay's page being handed over, after the initial events: the shared page and what of it is left.
  struct PageLeft {
    std::shared_ptr<const ReplayPage> Page;
    std::size_t At = 0, End = 0;
    std::size_t size() const { return End - At; }
    bool empty() const { return At == End; }
    void clear() { *this = {}; }
    EventPtr take() {
      EventPtr e = Page->Events[At++];
      if (empty()) clear();
      return e;
    }
  };
  PageLeft page_;
  EventPtr slot_;                   // the event being handed over
  std::size_t replayLeft_ = 0;      // initial events still in queue_
  int64_t next_ = 1, last_ = 0;     // the replay's operations still in the log: seqs next_ to last_
  bool fetching_ = false;           // a page is being read, without mu_
  bool closing_ = false;            // overflowed: hand over what is left, then end
  bool closed_ = false;
  bool waiting_ = false;  // the receiver sleeps in Receive
  bool armed_ = false;    // a Poll found nothing: the next event or the end calls notify_
  std::function<void()> notify_;
  std::weak_ptr<Subscribers> set_;
  std::shared_ptr<ReplayLog> log_;  // null without a replay; set at construction
  domain::Cursor hub_;              // the hub's cursor at subscription
};

// The live subscribers, under their own lock.
class Subscribers {
 public:
  Subscribers();
  ~Subscribers();
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  void Add(std::shared_ptr<Subscriber> s);
  void Remove(const Subscriber* s);
  // Hands the event to every subscriber; drops those that answer false.
  void Publish(const EventPtr& e);
  // Ends every subscriber after the event it is handing over and then last, and empties the set.
  void EndAll(const EventPtr& last);
  // Ends every subscriber and empties the set.
  void CloseAll();
  std::size_t Size();
  // The subscribers that have left the set so far.
  int64_t Left() const { return left_.load(std::memory_order_relaxed); }

 private:
  friend struct Probe;
  void wakeLoop(const std::stop_token& stop);
  // Hands the receivers found asleep to the waker.
  void wakeAsleepLocked();

  std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> list_;
  std::function<void(const domain::Event&)> beforePublish_;  // the tests' window on each publish, under mu_
  std::vector<std::shared_ptr<Subscriber>> asleep_;  // Publish's scratch list, under mu_
  std::atomic<int64_t> left_{0};

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  std::vector<std::shared_ptr<Subscriber>> toWake_;  // under wakeMu_
  std::jthread waker_;                               // last: it runs on the members above
};

// The "op" event of an operation as stored.
[[nodiscard]] base::Result<domain::Event> OpEvent(std::string_view opJSON);
// A "snapshot-required" with the cursor and reason, every other field empty.
EventPtr SnapshotRequired(domain::Cursor cursor, std::string_view reason);

}  // namespace hub::engine
