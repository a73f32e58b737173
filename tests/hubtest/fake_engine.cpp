/*
 * Answers engine calls from a configuration the test sets, records what was asked, and feeds
 * events to subscriptions the test controls. An engine call takes the engine's lock, notes its
 * name and often its arguments, then returns a copy of the configured answer. Events pass from the
 * engine to its subscriptions, each with its own lock and queue; readers either block for them, or
 * poll and fetch pages after being notified. Both locks are released before a subscription's
 * callback runs. The print sink follows the same record-and-answer pattern.
 */
#include "hubtest/fake_engine.hpp"

namespace hub::testing {

FakeEngine::FakeEngine() = default;
FakeEngine::~FakeEngine() = default;

// The change runs under the engine's lock, so it must not call back into this engine: the mutex is
// not recursive.
void FakeEngine::Configure(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  change(config_);
}

auto FakeEngine::Calls() const -> Recorded {
  std::lock_guard lock(mu_);
  return recorded_;
}

// Subscriptions() returns a copy of the list and releases the engine's lock before the first Push,
// so a callback run by Push may call the engine. All subscribers share one immutable copy of the
// event.
void FakeEngine::Deliver(const domain::Event& e) {
  auto shared = std::make_shared<const domain::Event>(e);
  for (const auto& s : Subscriptions()) s->Push(shared);
}

void FakeEngine::CloseSubscriptions() {
  for (const auto& s : Subscriptions()) s->Close();
}

// Counts subscriptions ever handed out, closed ones included, and has no time limit.
void FakeEngine::AwaitSubscribers(std::size_t n) const {
  std::unique_lock lock(mu_);
  subscribed_.wait(lock, [&] { return subs_.size() >= n; });
}

std::vector<std::shared_ptr<FakeSubscription>> FakeEngine::Subscriptions() const {
  std::lock_guard lock(mu_);
  return subs_;
}

base::Result<void> FakeEngine::AckPushed(int64_t seq) {
  std::lock_guard lock(mu_);
  note("AckPushed").AckPushed.push_back(seq);
  return config_.AckPushed;
}

base::Result<void> FakeEngine::ApplyMaster(const domain::MasterData& master) {
  std::lock_guard lock(mu_);
  note("ApplyMaster").ApplyMaster.push_back(master);
  return config_.ApplyMaster;
}

// Only recorded: Now() goes on answering the configured instant.
void FakeEngine::ApplyServerTime(domain::Instant serverTime) {
  std::lock_guard lock(mu_);
  note("ApplyServerTime").ApplyServerTime.push_back(serverTime);
}

base::Result<domain::Bootstrap> FakeEngine::Bootstrap(const domain::Actor&) {
  std::lock_guard lock(mu_);
  note("Bootstrap");
  return config_.Bootstrap;
}

base::Result<domain::Check> FakeEngine::Check(std::string_view checkID) {
  std::lock_guard lock(mu_);
  note("Check");
  auto it = config_.Checks.find(std::string(checkID));
  if (it == config_.Checks.end()) return base::Fail(domain::NewError("CHECK_NOT_FOUND"));
  return it->second;
}

base::Result<std::vector<domain::Check>> FakeEngine::ChecksByDate(std::string_view) {
  std::lock_guard lock(mu_);
  note("ChecksByDate");
  return config_.ChecksByDate;
}

base::Result<void> FakeEngine::ClaimIdentity(const domain::HubIdentity& identity,
                                             const std::optional<domain::StateSnapshot>& snapshot) {
  std::lock_guard lock(mu_);
  note("ClaimIdentity").ClaimIdentity.push_back({identity, snapshot});
  return config_.ClaimIdentity;
}

domain::ClockStatus FakeEngine::ClockStatus() {
  std::lock_guard lock(mu_);
  note("ClockStatus");
  return config_.ClockStatus;
}

base::Result<void> FakeEngine::ConfirmClock(const domain::Actor& actor) {
  std::lock_guard lock(mu_);
  note("ConfirmClock").ConfirmClock.push_back(actor);
  return config_.ConfirmClock;
}

base::Result<std::optional<domain::Shift>> FakeEngine::CurrentShift() {
  std::lock_guard lock(mu_);
  note("CurrentShift");
  return config_.CurrentShift;
}

base::Result<std::vector<domain::DayClosure>> FakeEngine::DayClosures(std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  note("DayClosures");
  return config_.DayClosures;
}

base::Result<domain::DaySummary> FakeEngine::DaySummary(std::string_view) {
  std::lock_guard lock(mu_);
  note("DaySummary");
  return config_.DaySummary;
}

base::Result<domain::CommandResult> FakeEngine::Execute(const domain::Context&, const domain::Actor& actor,
                                                        const domain::Command& command) {
  std::lock_guard lock(mu_);
  note("Execute").Execute.push_back({actor, command});
  return config_.Execute;
}

domain::HubIdentity FakeEngine::Identity() {
  std::lock_guard lock(mu_);
  note("Identity");
  return config_.Identity;
}

base::Result<std::vector<domain::KitchenTicket>> FakeEngine::Kitchen(const domain::Actor&, std::string_view) {
  std::lock_guard lock(mu_);
  note("Kitchen");
  return config_.Kitchen;
}

base::Result<std::vector<domain::Check>> FakeEngine::ListChecks(const domain::CheckQuery& q) {
  std::lock_guard lock(mu_);
  note("ListChecks").ListChecks.push_back(q);
  if (config_.ListChecksBy) return config_.ListChecksBy(q);
  return config_.ListChecks;
}

base::Result<std::vector<domain::Shift>> FakeEngine::ListShifts(std::string_view date) {
  std::lock_guard lock(mu_);
  note("ListShifts").ListShifts.push_back(std::string(date));
  if (config_.ShiftsByDate.empty()) return config_.ListShifts;
  auto it = config_.ShiftsByDate.find(std::string(date));
  if (it == config_.ShiftsByDate.end()) return std::vector<domain::Shift>{};
  return it->second;
}

std::shared_ptr<const domain::MasterData> FakeEngine::Master() {
  std::lock_guard lock(mu_);
  note("Master");
  return config_.Master;
}

domain::Instant FakeEngine::Now() {
  std::lock_guard lock(mu_);
  note("Now");
  return config_.Now;
}

base::Result<domain::PendingOpsBatch> FakeEngine::PendingOps(int64_t afterSeq, int64_t, int64_t) {
  std::lock_guard lock(mu_);
  note("PendingOps");
  // The sequence is filled in on a copy, so the configured batch stays as it was: with an empty
  // batch, asking after 41 answers LastSeq 41, and asking after 57 then answers 57. A configured
  // failure passes through untouched.
  auto r = config_.PendingOps;
  if (r && r->Ops.empty()) r->LastSeq = afterSeq;
  return r;
}

void FakeEngine::PublishEvent(const domain::Event& event) {
  domain::Event stamped = event;
  {
    std::lock_guard lock(mu_);
    // The record keeps the event as the caller gave it; only the delivered copy carries the
    // configured cursor.
    note("PublishEvent").PublishEvent.push_back(event);
    stamped.Cursor = config_.SyncInfo.Cursor;
  }
  // Delivered after the block ends, because Deliver takes the same lock again to read the
  // subscriptions.
  Deliver(stamped);
}

// Answers the configured number only; AckPushed and ResetPushedForTest record their argument
// without moving it.
int64_t FakeEngine::PushedThrough() {
  std::lock_guard lock(mu_);
  note("PushedThrough");
  return config_.PushedThrough;
}

base::Result<void> FakeEngine::RecordDevice(const domain::DeviceEvent& event) {
  std::lock_guard lock(mu_);
  note("RecordDevice").RecordDevice.push_back(event);
  return config_.RecordDevice;
}

base::Result<void> FakeEngine::ResetPushedForTest(int64_t seq) {
  std::lock_guard lock(mu_);
  note("ResetPushedForTest").ResetPushedForTest.push_back(seq);
  return config_.ResetPushedForTest;
}

void FakeEngine::SetCloudState(bool online) {
  std::lock_guard lock(mu_);
  note("SetCloudState").SetCloudState.push_back(online);
}

base::Result<void> FakeEngine::SetNeedsReclaim() {
  std::lock_guard lock(mu_);
  note("SetNeedsReclaim");
  return config_.SetNeedsReclaim;
}

void FakeEngine::SetSuperseded(bool superseded) {
  std::lock_guard lock(mu_);
  note("SetSuperseded").SetSuperseded.push_back(superseded);
}

base::Result<std::vector<domain::StockMovement>> FakeEngine::StockMovements(
    const domain::StockMovementQuery&) {
  std::lock_guard lock(mu_);
  note("StockMovements");
  return config_.StockMovements;
}

base::Result<std::shared_ptr<domain::Subscription>> FakeEngine::Subscribe(
    const std::optional<domain::Cursor>& from) {
  std::shared_ptr<FakeSubscription> sub;
  {
    std::lock_guard lock(mu_);
    note("Subscribe").Subscribe.push_back(from);
    // A refused subscription is still recorded, but it adds nothing to the list, so
    // AwaitSubscribers does not count it.
    if (config_.SubscribeFailure) return base::Fail(*config_.SubscribeFailure);
    sub = std::make_shared<FakeSubscription>();
    subs_.push_back(sub);
  }
  subscribed_.notify_all();
  return std::shared_ptr<domain::Subscription>(sub);
}

domain::SyncInfo FakeEngine::SyncInfo() {
  std::lock_guard lock(mu_);
  note("SyncInfo");
  return config_.SyncInfo;
}

// The caller must hold the engine's lock, also while it appends its arguments through the returned
// reference.
auto FakeEngine::note(const char* op) -> Recorded& {
  recorded_.Calls.emplace_back(op);
  return recorded_;
}

void FakeSubscription::Push(std::shared_ptr<const domain::Event> e) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // An event that arrives during a replay is newer than the pages still to be read, so it is
    // held back to keep the order.
    if (pages_.empty())
      queue_.push_back(std::move(e));
    else
      later_.push_back(std::move(e));
    // The callback is copied under the lock and called after it is released, so it can call Poll
    // or Fetch on this subscription without deadlock.
    notify = notify_;
  }
  cv_.notify_all();
  if (notify) notify();
}

void FakeSubscription::Replay(const std::vector<std::shared_ptr<const domain::Event>>& events,
                              std::size_t pageSize) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // pageSize must be above zero or the loop does not advance. Five events with pageSize 2 give
    // pages of 2, 2 and 1.
    for (std::size_t i = 0; i < events.size(); i += pageSize)
      pages_.emplace_back(
          events.begin() + static_cast<std::ptrdiff_t>(i),
          events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), i + pageSize)));
    notify = notify_;
  }
  cv_.notify_all();
  if (notify) notify();
}

std::size_t FakeSubscription::HandedOut() const {
  std::lock_guard lock(mu_);
  return handedOut_;
}

std::size_t FakeSubscription::Fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

domain::Subscription::Polled FakeSubscription::Poll() {
  std::lock_guard lock(mu_);
  if (closed_) return {.Next = nullptr, .Ended = true};
  // Fetch is set only once the queue is used up, so the reader finishes one page before it is told
  // to read the next.
  if (queue_.empty()) return {.Next = nullptr, .Ended = false, .Fetch = !pages_.empty()};
  auto e = std::move(queue_.front());
  queue_.pop_front();
  ++handedOut_;
  return {.Next = std::move(e)};
}

void FakeSubscription::Fetch() {
  std::lock_guard lock(mu_);
  if (!closed_) fetchLocked();
}

// Needs the lock held. With pages [1, 2] and [3] and event 4 pushed meanwhile, the first call
// queues 1 and 2, and the second queues 3 and then 4. From then on Push queues directly.
void FakeSubscription::fetchLocked() {
  if (pages_.empty()) return;
  queue_.insert(queue_.end(), pages_.front().begin(), pages_.front().end());
  pages_.pop_front();
  ++fetches_;
  if (!pages_.empty()) return;
  queue_.insert(queue_.end(), later_.begin(), later_.end());
  later_.clear();
}

// Only stores the callback: events already waiting do not trigger it, so a reader has to poll once
// after registering.
void FakeSubscription::OnReady(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  if (!closed_) notify_ = std::move(notify);
}

std::shared_ptr<const domain::Event> FakeSubscription::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty() || !pages_.empty(); });
  // A blocking reader gets its next page here and need not call Fetch; the page still counts in
  // Fetches().
  if (!closed_ && queue_.empty()) fetchLocked();
  // Null means closed, or stopped with nothing to hand out. An event already queued is returned
  // even after a stop request.
  if (closed_ || queue_.empty()) return nullptr;
  auto e = std::move(queue_.front());
  queue_.pop_front();
  ++handedOut_;
  return e;
}

void FakeSubscription::Close() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Events not yet handed out are dropped, so readers see the end at once.
    queue_.clear();
    pages_.clear();
    later_.clear();
    // Moving the callback out makes this its last call and releases what it captured. The explicit
    // null is needed because a moved-from std::function has an unspecified state.
    notify = std::move(notify_);
    notify_ = nullptr;
  }
  cv_.notify_all();
  if (notify) notify();
}

bool FakeSubscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Result<void> FakePrintSink::Enqueue(const domain::PrintJob& job) {
  std::lock_guard lock(mu_);
  // The job is recorded even when the configured result is a failure.
  jobs_.push_back(job);
  return result_;
}

void FakePrintSink::SetResult(base::Result<void> r) {
  std::lock_guard lock(mu_);
  result_ = std::move(r);
}

std::vector<domain::PrintJob> FakePrintSink::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

}  // namespace hub::testing
