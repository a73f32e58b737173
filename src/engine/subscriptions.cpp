#include "engine/subscriptions.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/int128.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "engine/work.hpp"
#include "json/json.hpp"
#include "store/db.hpp"

namespace hub::engine {

// ---- the log ----

ReplayLog::ReplayLog(store::DB& db, logx::Logger log) : db_(db), log_(std::move(log)) {}

base::Result<std::vector<store::OpRow>> ReplayLog::Read(int64_t after, int64_t limit, int64_t budget) {
  std::function<void(int64_t)> seam;
  {
    std::lock_guard lock(mu_);
    if (shut_) return base::Fail(ClosedError());
    ++reading_;
    seam = beforeRead_;
  }
  if (seam) seam(after);
  auto rows = db_.OpsAfter(after, limit, budget);
  std::lock_guard lock(mu_);
  if (--reading_ == 0 && shut_) cv_.notify_all();
  return rows;
}

void ReplayLog::Shut() {
  std::unique_lock lock(mu_);
  shut_ = true;
  cv_.wait(lock, [&] { return reading_ == 0; });
}

bool ReplayLog::IsShut() {
  std::lock_guard lock(mu_);
  return shut_;
}

// ---- one subscriber ----

Subscriber::Subscriber(std::vector<EventPtr> initial, std::weak_ptr<Subscribers> set)
    : queue_(std::make_move_iterator(initial.begin()), std::make_move_iterator(initial.end())),
      replayLeft_(initial.size()),
      set_(std::move(set)) {
  refillLocked();  // not shared yet: no lock needed
}

void Subscriber::refillLocked() {
  if (slot_ || queue_.empty()) return;
  slot_ = std::move(queue_.front());
  queue_.pop_front();
  if (replayLeft_ > 0) --replayLeft_;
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
    if (closing_) return nullptr;  // the last event of an overflow has been handed over
    waiting_ = true;
    const bool woken = cv_.wait(lock, stop, [&] { return closed_ || closing_ || slot_ != nullptr; });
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
  if (closing_) return {.Next = nullptr, .Ended = true};
  armed_ = true;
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
    queue_.clear();
    queue_.push_back(SnapshotRequired(e->Cursor, domain::kSnapshotCursorTooOld));
    replayLeft_ = 0;
    closing_ = true;
    out.Kept = false;
  }
  refillLocked();
  out.Wake = waiting_ || armed_;
  return out;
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
  std::erase_if(list_, [&](const std::shared_ptr<Subscriber>& x) { return x.get() == s; });
}

void Subscribers::Publish(const EventPtr& e) {
  std::lock_guard lock(mu_);
  std::erase_if(list_, [&](const std::shared_ptr<Subscriber>& s) {
    const Subscriber::Pushed p = s->push(e);
    if (p.Wake) asleep_.push_back(s);
    return !p.Kept;
  });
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
  return withLock([&](State& s) -> base::Result<std::shared_ptr<domain::Subscription>> {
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
        auto rows = replay_->Read(from->Seq, 0, 0);
        if (!rows) return base::Fail(StorageError());
        if (rows->empty() || rows->front().Seq != from->Seq + 1) {
          initial.push_back(SnapshotRequired(hub, domain::kSnapshotCursorTooOld));
        } else {
          for (const store::OpRow& row : *rows) {
            if (row.Seq > hub.Seq) break;
            auto e = OpEvent(row.JSON);
            if (!e) return base::Fail(StorageError());
            initial.push_back(std::make_shared<const domain::Event>(std::move(*e)));
          }
        }
      }
    }
    auto sub = std::make_shared<Subscriber>(std::move(initial), subs_);
    subs_->Add(sub);
    return std::shared_ptr<domain::Subscription>(std::move(sub));
  });
}

void Engine::PublishEvent(const domain::Event& event) {
  auto e = std::make_shared<domain::Event>(event);
  if (e->Cursor == domain::Cursor{}) {
    withLock([&](State& s) { e->Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq}; });
  }
  subs_->Publish(e);
}

}  // namespace hub::engine
