#include "engine/subscriptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/int128.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "engine/work.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"
#include "store/db.hpp"

namespace hub::engine {

// ---- the log ----

ReplayLog::ReplayLog(store::DB& db, logx::Logger log) : db_(db), log_(std::move(log)) {}

base::Result<std::vector<store::OpRow>> ReplayLog::Read(int64_t after, int64_t limit, int64_t budget) {
  std::function<void(int64_t)> seamBefore, seamAfter;
  {
    std::lock_guard lock(mu_);
    if (shut_) return base::Fail(ClosedError());
    ++reading_;
    seamBefore = beforeRead_;
    seamAfter = afterRead_;
  }
  // Counted out on every exit, an exception's too, or Shut would wait for this read for ever.
  struct CountOut {
    ReplayLog& log;
    ~CountOut() {
      std::lock_guard lock(log.mu_);
      if (--log.reading_ == 0 && log.shut_) log.cv_.notify_all();
    }
  } countOut{*this};
  if (seamBefore) seamBefore(after);
  auto rows = db_.OpsAfter(after, limit, budget);
  if (seamAfter) seamAfter(after);
  return rows;
}

std::shared_ptr<const ReplayPage> ReplayLog::Shared(int64_t after, int64_t epoch) {
  std::lock_guard lock(mu_);
  return sharedLocked(after, epoch);
}

std::shared_ptr<const ReplayPage> ReplayLog::sharedLocked(int64_t after, int64_t epoch) {
  if (shut_) return nullptr;
  // A page another subscriber holds serves when it starts here and was read for the same epoch; it may hold
  // fewer operations than a read would (its reader had fewer left), and the next page follows it.
  for (const auto& w : pages_) {
    if (auto p = w.lock(); p && p->After == after && p->Epoch == epoch) {
      served_.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
  }
  return nullptr;
}

base::Result<std::shared_ptr<const ReplayPage>> ReplayLog::Page(int64_t after, int64_t limit, int64_t budget,
                                                                int64_t epoch) {
  // An exception (an allocation that fails while a large page is decoded) fails the read like any error.
  try {
    return fetchPage(after, limit, budget, epoch);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("reading the log after seq {}: {}", after, e.what()));
  } catch (...) {
    return base::Fail(fmt::format("reading the log after seq {}: unknown exception", after));
  }
}

base::Result<std::shared_ptr<const ReplayPage>> ReplayLog::fetchPage(int64_t after, int64_t limit,
                                                                     int64_t budget, int64_t epoch) {
  std::shared_ptr<Reading> mine;
  {
    std::unique_lock lock(mu_);
    // Subscribers in step ask for the same page at once: one reads it, the others wait for that read.
    for (;;) {
      if (auto p = sharedLocked(after, epoch)) return p;
      const auto under = std::find_if(reads_.begin(), reads_.end(), [&](const std::shared_ptr<Reading>& r) {
        return r->After == after && r->Epoch == epoch;
      });
      if (under == reads_.end()) break;
      const std::shared_ptr<Reading> other = *under;
      ++waiting_;
      cv_.wait(lock, [&] { return other->Finished; });
      --waiting_;
      if (other->Page) {
        served_.fetch_add(1, std::memory_order_relaxed);
        return other->Page;
      }
      // That read failed: this one tries for itself.
    }
    mine = std::make_shared<Reading>(
        Reading{.After = after, .Epoch = epoch, .Page = nullptr, .Finished = false});
    reads_.push_back(mine);
  }
  // The read is finished on every exit, a failure's and an exception's too: the subscribers waiting for it,
  // and every later one that asks for the same page, would otherwise wait for ever. It allocates nothing.
  struct Finish {
    ReplayLog& log;
    const std::shared_ptr<Reading>& mine;
    std::shared_ptr<const ReplayPage> page;  // null: the read failed
    ~Finish() {
      {
        std::lock_guard lock(log.mu_);
        std::erase(log.reads_, mine);
        mine->Page = std::move(page);
        mine->Finished = true;
      }
      log.cv_.notify_all();
    }
  } finish{*this, mine, nullptr};

  auto rows = TRY(Read(after, limit, budget));
  auto page = std::make_shared<ReplayPage>();
  page->After = after;
  page->Epoch = epoch;
  // One read sees one state of a log without gaps, pruned from its oldest end only: when it does not start
  // at the next seq, the operations the subscriber needs are gone.
  page->Gap = rows.empty();
  for (store::OpRow& row : rows) {
    if (row.Seq != after + 1 + static_cast<int64_t>(page->Events.size())) {
      page->Gap = true;
      page->Events.clear();
      break;
    }
    auto e = OpEvent(row.JSON);
    if (!e) return base::Fail(std::move(e).error().wrap(fmt::format("operation {}", row.Seq)));
    std::string().swap(row.JSON);  // the stored text goes as its operation is decoded, not with the page
    page->Events.push_back(std::make_shared<const domain::Event>(std::move(*e)));
  }
  std::shared_ptr<const ReplayPage> shared = std::move(page);
  {
    std::lock_guard lock(mu_);
    std::erase_if(pages_, [](const std::weak_ptr<const ReplayPage>& w) { return w.expired(); });
    pages_.push_back(shared);
    served_.fetch_add(1, std::memory_order_relaxed);
  }
  finish.page = shared;
  return shared;
}

void ReplayLog::Shut() {
  std::unique_lock lock(mu_);
  shut_ = true;
  draining_ = true;
  cv_.wait(lock, [&] { return reading_ == 0; });
  draining_ = false;
}

bool ReplayLog::IsShut() {
  std::lock_guard lock(mu_);
  return shut_;
}

// ---- one subscriber ----

Subscriber::Subscriber(std::vector<EventPtr> initial, std::weak_ptr<Subscribers> set,
                       std::optional<Replay> replay)
    : queue_(std::make_move_iterator(initial.begin()), std::make_move_iterator(initial.end())),
      replayLeft_(initial.size()),
      set_(std::move(set)) {
  if (replay) {
    log_ = std::move(replay->Log);
    hub_ = replay->Hub;
    next_ = replay->After + 1;
    last_ = replay->Hub.Seq;
  }
  refillLocked();  // not shared yet: no lock needed
}

void Subscriber::refillLocked() {
  if (slot_) return;
  if (replayLeft_ > 0) {
    slot_ = std::move(queue_.front());
    queue_.pop_front();
    --replayLeft_;
  } else if (!page_.empty()) {
    slot_ = page_.take();
  } else if (!replayingLocked() && !queue_.empty()) {  // live events wait until the replay is through
    slot_ = std::move(queue_.front());
    queue_.pop_front();
  }
}

EventPtr Subscriber::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return nullptr;
    if (slot_) {
      EventPtr e = std::move(slot_);
      slot_.reset();
      refillLocked();
      return e;
    }
    if (fetchDueLocked()) {
      lock.unlock();
      (void)readPage(false);
      lock.lock();
      continue;
    }
    if (closing_) return nullptr;  // the last event of an overflow has been handed over
    waiting_ = true;
    const bool woken =
        cv_.wait(lock, stop, [&] { return closed_ || closing_ || slot_ != nullptr || fetchDueLocked(); });
    waiting_ = false;
    if (!woken) return nullptr;  // stop requested
  }
}

domain::Subscription::Polled Subscriber::Poll() {
  std::lock_guard lock(mu_);
  if (closed_) return {.Next = nullptr, .Ended = true};
  if (slot_) {
    EventPtr e = std::move(slot_);
    slot_.reset();
    refillLocked();
    return {.Next = std::move(e)};
  }
  if (fetchDueLocked()) {
    // A page another subscriber holds is taken at once; only one to be read waits for a Fetch.
    if (!takeSharedLocked()) return {.Next = nullptr, .Ended = false, .Fetch = true};
    refillLocked();
    EventPtr e = std::move(slot_);
    slot_.reset();
    refillLocked();
    return {.Next = std::move(e)};
  }
  if (closing_) return {.Next = nullptr, .Ended = true};
  armed_ = true;  // also while another thread reads a page: its end calls notify_
  return {};
}

bool Subscriber::takeSharedLocked() {
  auto shared = log_->Shared(next_ - 1, hub_.Epoch);
  if (!shared || shared->Gap) return false;
  PageLeft page{.Page = std::move(shared)};
  for (const EventPtr& e : page.Page->Events) {
    if (e->Cursor.Seq > last_) break;
    if (e->Cursor.Epoch != hub_.Epoch) return false;  // a claim: the read's own handling ends the replay
    ++page.End;
  }
  if (page.empty()) return false;
  next_ += static_cast<int64_t>(page.size());
  page_ = std::move(page);
  return true;
}

void Subscriber::Fetch() {
  (void)readPage(false);
}

base::Result<void> Subscriber::fetchFirst() {
  return readPage(true);
}

base::Result<void> Subscriber::readPage(bool first) {
  int64_t after = 0, last = 0;
  {
    std::lock_guard lock(mu_);
    if (!fetchDueLocked(first)) return {};
    fetching_ = true;
    after = next_ - 1;
    last = last_;
  }

  // No lock is held from here to the hand-over: the read may wait on the database.
  PageLeft page;
  bool tooOld = false;
  std::optional<domain::Cursor> otherEpoch;  // the first operation of another epoch met
  base::Result<void> read;
  auto got = log_->Page(after, std::min(kReplayPageOps, last - after), kReplayPageBytes, hub_.Epoch);
  if (!got) {
    read = base::Fail(std::move(got).error());
  } else {
    page.Page = std::move(*got);
    tooOld = page.Page->Gap;
    for (const EventPtr& e : page.Page->Events) {
      // The subscriber's own replay ends at the hub's cursor at subscription; a shared page may go on.
      if (e->Cursor.Seq > last) break;
      // A claim starts the log again at seq 1 under a new epoch, whose seqs reach past those handed over
      // already: they are not the operations this subscriber missed.
      if (e->Cursor.Epoch != hub_.Epoch) {
        otherEpoch = e->Cursor;
        break;
      }
      ++page.End;
    }
    if (page.empty()) page.clear();
  }

  std::function<void()> notify;
  bool wakeReceiver = false, leave = false;
  {
    std::lock_guard lock(mu_);
    fetching_ = false;
    if (first && !read) return read;  // Subscribe refuses the subscription
    if (closed_ || closing_) return {};  // ended meanwhile: the page is dropped
    if (read && otherEpoch) {
      // What the page holds of the old epoch goes out, then the request; the initial events not yet handed
      // over keep their place before them, and the live events, of either epoch, are dropped.
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(replayLeft_), queue_.end());
      queue_.push_back(SnapshotRequired(*otherEpoch, domain::kSnapshotEpochChanged));
      page_ = std::move(page);
      next_ = last_ + 1;
      closing_ = true;
      leave = true;
    } else if (!read || tooOld) {
      next_ = last_ + 1;  // the replay ends here
      if (first) {
        // Nothing has been handed over yet; live events may already wait behind the initial ones.
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(replayLeft_),
                      SnapshotRequired(hub_, domain::kSnapshotCursorTooOld));
        ++replayLeft_;
      } else {
        queue_.clear();
        if (read) queue_.push_back(SnapshotRequired(hub_, domain::kSnapshotCursorTooOld));
        replayLeft_ = 0;
        closing_ = true;
        leave = true;
      }
    } else {
      next_ += static_cast<int64_t>(page.size());
      page_ = std::move(page);
    }
    refillLocked();
    wakeReceiver = waiting_;
    if (armed_ && (slot_ || closing_)) {
      notify = notify_;
      armed_ = false;
    }
  }
  if (wakeReceiver) cv_.notify_one();
  if (notify) notify();
  if (!read) log_->Log().Warnf("subscription: reading the missed operations failed: {}", read.error().text());
  if (leave) {
    if (auto set = set_.lock()) set->Remove(this);
  }
  return {};
}

void Subscriber::OnReady(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  if (!closed_) notify_ = std::move(notify);
}

Subscriber::Pushed Subscriber::push(const EventPtr& e) {
  std::lock_guard lock(mu_);
  if (closed_ || closing_) return {.Kept = false};
  Pushed out;
  if (queue_.size() < replayLeft_ + kSubscriberQueueLimit) {
    queue_.push_back(e);
  } else {
    endLocked(SnapshotRequired(e->Cursor, domain::kSnapshotCursorTooOld));
    out.Kept = false;
  }
  refillLocked();
  out.Wake = waiting_ || armed_;
  return out;
}

Subscriber::Pushed Subscriber::end(const EventPtr& last) {
  std::lock_guard lock(mu_);
  if (closed_ || closing_) return {.Kept = false};
  endLocked(last);
  refillLocked();
  return {.Kept = false, .Wake = waiting_ || armed_};
}

void Subscriber::endLocked(EventPtr last) {
  queue_.clear();
  queue_.push_back(std::move(last));
  page_.clear();
  next_ = last_ + 1;
  replayLeft_ = 0;
  closing_ = true;
}

void Subscriber::wake() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (armed_) notify = notify_;
    armed_ = false;
  }
  cv_.notify_one();
  if (notify) notify();
}

void Subscriber::close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    page_.clear();
    slot_.reset();
    if (armed_) notify = std::move(notify_);
    notify_ = nullptr;  // it may hold its receiver: no cycle outlives the end
    armed_ = false;
  }
  cv_.notify_all();
  if (notify) notify();
}

void Subscriber::Close() {
  if (auto set = set_.lock()) set->Remove(this);
  close();
}

// ---- the set ----

Subscribers::Subscribers() : waker_([this](const std::stop_token& stop) { wakeLoop(stop); }) {}

Subscribers::~Subscribers() = default;  // the waker stops and is joined first

void Subscribers::Add(std::shared_ptr<Subscriber> s) {
  std::lock_guard lock(mu_);
  list_.push_back(std::move(s));
}

void Subscribers::Remove(const Subscriber* s) {
  std::lock_guard lock(mu_);
  const auto gone = std::erase_if(list_, [&](const std::shared_ptr<Subscriber>& x) { return x.get() == s; });
  left_.fetch_add(static_cast<int64_t>(gone), std::memory_order_relaxed);
}

void Subscribers::Publish(const EventPtr& e) {
  std::lock_guard lock(mu_);
  if (beforePublish_) beforePublish_(*e);
  const auto gone = std::erase_if(list_, [&](const std::shared_ptr<Subscriber>& s) {
    const Subscriber::Pushed p = s->push(e);
    if (p.Wake) asleep_.push_back(s);
    return !p.Kept;
  });
  left_.fetch_add(static_cast<int64_t>(gone), std::memory_order_relaxed);
  wakeAsleepLocked();
}

void Subscribers::EndAll(const EventPtr& last) {
  std::lock_guard lock(mu_);
  for (const auto& s : list_) {
    if (s->end(last).Wake) asleep_.push_back(s);
  }
  left_.fetch_add(static_cast<int64_t>(list_.size()), std::memory_order_relaxed);
  list_.clear();
  wakeAsleepLocked();
}

void Subscribers::wakeAsleepLocked() {
  if (asleep_.empty()) return;
  {
    std::lock_guard wl(wakeMu_);
    toWake_.insert(toWake_.end(), std::make_move_iterator(asleep_.begin()),
                   std::make_move_iterator(asleep_.end()));
  }
  asleep_.clear();
  wakeCv_.notify_one();
}

void Subscribers::wakeLoop(const std::stop_token& stop) {
  // Woken by a publish under the engine lock, the waker waits for a CPU of its own rather than taking the
  // publisher's, with the lock held, for the wake-ups of every receiver.
  platform::RunWhenWokenWithoutPreempting();
  std::vector<std::shared_ptr<Subscriber>> batch;
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      if (!wakeCv_.wait(lock, stop, [&] { return !toWake_.empty(); })) return;
      batch.swap(toWake_);
    }
    for (const auto& s : batch) s->wake();
    batch.clear();
  }
}

void Subscribers::CloseAll() {
  std::lock_guard lock(mu_);
  for (const auto& s : list_) s->close();
  left_.fetch_add(static_cast<int64_t>(list_.size()), std::memory_order_relaxed);
  list_.clear();
}

std::size_t Subscribers::Size() {
  std::lock_guard lock(mu_);
  return list_.size();
}

// ---- events ----

EventPtr SnapshotRequired(domain::Cursor cursor, std::string_view reason) {
  auto e = std::make_shared<domain::Event>();
  e->Type = std::string(domain::kEventSnapshotRequired);
  e->Cursor = cursor;
  e->Reason = std::string(reason);
  return e;
}

base::Result<domain::Event> OpEvent(std::string_view opJSON) {
  domain::Op op;
  TRY(json::DecodeLenient(opJSON, op));
  domain::Event e;
  e.Type = std::string(domain::kEventOp);
  e.Cursor = domain::Cursor{op.HubEpoch, op.Seq};
  e.OpType = std::move(op.Type);
  e.ActorUserID = std::move(op.ActorUserID);
  e.After = std::move(op.After);
  return e;
}

// ---- the engine's side ----

base::Result<std::shared_ptr<domain::Subscription>> Engine::Subscribe(
    const std::optional<domain::Cursor>& from) {
  // Under the lock only what fixes the order: the hub's cursor, the initial events, and the subscriber in the
  // set, so that every operation after the cursor taken here reaches it live, and none before it does.
  auto made = withLock([&](State& s) -> base::Result<std::shared_ptr<Subscriber>> {
    if (s.Closed) return base::Fail(ClosedError());
    const domain::Cursor hub{s.Ident.Epoch, s.LastSeq};
    std::vector<EventPtr> initial;
    {
      auto hello = std::make_shared<domain::Event>();
      hello->Type = std::string(domain::kEventHello);
      hello->Cursor = hub;
      hello->CloudOnline = s.CloudOnline;
      hello->PendingOps = s.PendingOps();
      hello->ClockSuspect = s.ClockSuspect;
      initial.push_back(std::move(hello));
    }
    std::optional<Subscriber::Replay> replay;
    if (from) {
      // Wide: a terminal's cursor may hold any seq.
      const base::Int128 behind = base::Int128(hub.Seq) - from->Seq;
      if (from->Epoch != hub.Epoch) {
        initial.push_back(SnapshotRequired(hub, domain::kSnapshotEpochChanged));
      } else if (behind < 0) {
        initial.push_back(SnapshotRequired(hub, domain::kSnapshotCursorAhead));
      } else if (behind > kMaxReplay) {
        initial.push_back(SnapshotRequired(hub, domain::kSnapshotCursorTooOld));
      } else if (behind > 0) {
        replay = Subscriber::Replay{.Log = replay_, .Hub = hub, .After = from->Seq};
      }
    }
    auto sub = std::make_shared<Subscriber>(std::move(initial), subs_, std::move(replay));
    subs_->Add(sub);
    return sub;
  });
  if (!made) return base::Fail(std::move(made).error());
  std::shared_ptr<Subscriber> sub = std::move(*made);
  // The first page is read here, after the lock is released but before the subscription is handed out, so
  // that a log that cannot be read still refuses the subscription with "HUB_STORAGE_ERROR", and a log that
  // no longer holds the operation after the cursor still answers "CURSOR_TOO_OLD" right after hello. The
  // later pages are read as the receiver takes the events.
  if (auto first = sub->fetchFirst(); !first) {
    sub->Close();
    if (replay_->IsShut()) return base::Fail(ClosedError());
    return base::Fail(StorageError());
  }
  return std::shared_ptr<domain::Subscription>(std::move(sub));
}

int64_t Engine::Activity() {
  return SyncInfo().Cursor.Seq + replay_->Served() + subs_->Left();
}

void Engine::PublishEvent(const domain::Event& event) {
  auto e = std::make_shared<domain::Event>(event);
  // Stamped and published under the lock, so no operation committed after the stamp reaches a subscriber
  // first.
  withLock([&](State& s) {
    if (e->Cursor == domain::Cursor{}) e->Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq};
    subs_->Publish(e);
  });
}

}  // namespace hub::engine
