#pragma once
// In-memory stand-ins for the engine and the print sink. FakeEngine answers every operation with a configured
// result and records what it was asked; it can also deliver events to the subscriptions it handed out. Every
// fake is safe to call from any thread: services under test call them from their own tasks.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/engine_port.hpp"
#include "domain/errors.hpp"
#include "domain/print_port.hpp"
#include "hubtest/fake_store.hpp"

namespace hub::testing {

// ---- the engine ----------------------------------------------------------------------------------------------

// A subscription fed by the test through FakeEngine::Deliver.
class FakeSubscription final : public domain::Subscription {
 public:
  // Queues the event; ignored once the subscription has ended.
  void Push(std::shared_ptr<const domain::Event> e) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  std::shared_ptr<const domain::Event> Receive(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    if (closed_ || queue_.empty()) return nullptr;
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<const domain::Event>> queue_;
  bool closed_ = false;
};

class FakeEngine final : public domain::Engine {
 public:
  // What each operation answers, named after it. Change it with Configure while services run.
  struct Config {
    base::Result<void> AckPushed;
    base::Result<void> ApplyMaster;
    base::Result<domain::Bootstrap> Bootstrap = domain::Bootstrap{};
    std::map<std::string, domain::Check> Checks;  // Check answers from here, "CHECK_NOT_FOUND" otherwise
    base::Result<std::vector<domain::Check>> ChecksByDate = std::vector<domain::Check>{};
    base::Result<void> ClaimIdentity;
    domain::ClockStatus ClockStatus;
    base::Result<void> ConfirmClock;
    base::Result<std::optional<domain::Shift>> CurrentShift = std::optional<domain::Shift>{};
    base::Result<std::vector<domain::DayClosure>> DayClosures = std::vector<domain::DayClosure>{};
    base::Result<domain::DaySummary> DaySummary = domain::DaySummary{};
    base::Result<domain::CommandResult> Execute = domain::CommandResult{};
    domain::HubIdentity Identity;
    base::Result<std::vector<domain::KitchenTicket>> Kitchen = std::vector<domain::KitchenTicket>{};
    base::Result<std::vector<domain::Check>> ListChecks = std::vector<domain::Check>{};
    base::Result<std::vector<domain::Shift>> ListShifts = std::vector<domain::Shift>{};
    std::shared_ptr<const domain::MasterData> Master;
    domain::Instant Now{};
    // A successful batch without operations answers with the seq it was asked after, as the engine does.
    base::Result<domain::PendingOpsBatch> PendingOps = domain::PendingOpsBatch{};
    int64_t PushedThrough = 0;
    base::Result<void> RecordDevice;
    base::Result<void> ResetPushedForTest;
    base::Result<void> SetNeedsReclaim;
    base::Result<std::vector<domain::StockMovement>> StockMovements = std::vector<domain::StockMovement>{};
    std::optional<base::Err> SubscribeFailure;
    domain::SyncInfo SyncInfo;  // its Cursor is also what PublishEvent stamps on events
  };

  struct ExecuteCall {
    domain::Actor Actor;
    domain::Command Command;
  };
  struct ClaimCall {
    domain::HubIdentity Identity;
    std::optional<domain::StateSnapshot> Snapshot;
  };
  // What the engine was asked, in call order per operation.
  struct Recorded {
    std::vector<std::string> Calls;  // every operation's name, in call order
    std::vector<int64_t> AckPushed;
    std::vector<domain::MasterData> ApplyMaster;
    std::vector<domain::Instant> ApplyServerTime;
    std::vector<ClaimCall> ClaimIdentity;
    std::vector<domain::Actor> ConfirmClock;
    std::vector<ExecuteCall> Execute;
    std::vector<domain::Event> PublishEvent;
    std::vector<domain::DeviceEvent> RecordDevice;
    std::vector<int64_t> ResetPushedForTest;
    std::vector<bool> SetCloudState;
    std::vector<bool> SetSuperseded;
    std::vector<std::optional<domain::Cursor>> Subscribe;
  };

  void Configure(const std::function<void(Config&)>& change) {
    std::lock_guard lock(mu_);
    change(config_);
  }
  Recorded Calls() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  FakeStore& InMemoryStore() { return store_; }

  // Hands the event to every subscription still open.
  void Deliver(const domain::Event& e) {
    auto shared = std::make_shared<const domain::Event>(e);
    for (const auto& s : Subscriptions()) s->Push(shared);
  }
  // Ends every subscription, as closing the engine does.
  void CloseSubscriptions() {
    for (const auto& s : Subscriptions()) s->Close();
  }
  // Blocks until at least n subscriptions have been handed out, so a test delivers only once its service
  // listens.
  void AwaitSubscribers(std::size_t n) const {
    std::unique_lock lock(mu_);
    subscribed_.wait(lock, [&] { return subs_.size() >= n; });
  }
  std::vector<std::shared_ptr<FakeSubscription>> Subscriptions() const {
    std::lock_guard lock(mu_);
    return subs_;
  }

  // ---- the port ----

  base::Result<void> AckPushed(int64_t seq) override {
    std::lock_guard lock(mu_);
    note("AckPushed").AckPushed.push_back(seq);
    return config_.AckPushed;
  }
  base::Result<void> ApplyMaster(const domain::MasterData& master) override {
    std::lock_guard lock(mu_);
    note("ApplyMaster").ApplyMaster.push_back(master);
    return config_.ApplyMaster;
  }
  void ApplyServerTime(domain::Instant serverTime) override {
    std::lock_guard lock(mu_);
    note("ApplyServerTime").ApplyServerTime.push_back(serverTime);
  }
  base::Result<domain::Bootstrap> Bootstrap(const domain::Actor&) override {
    std::lock_guard lock(mu_);
    note("Bootstrap");
    return config_.Bootstrap;
  }
  base::Result<domain::Check> Check(std::string_view checkID) override {
    std::lock_guard lock(mu_);
    note("Check");
    auto it = config_.Checks.find(std::string(checkID));
    if (it == config_.Checks.end()) return base::Fail(domain::NewError("CHECK_NOT_FOUND"));
    return it->second;
  }
  base::Result<std::vector<domain::Check>> ChecksByDate(std::string_view) override {
    std::lock_guard lock(mu_);
    note("ChecksByDate");
    return config_.ChecksByDate;
  }
  base::Result<void> ClaimIdentity(const domain::HubIdentity& identity,
                                   const std::optional<domain::StateSnapshot>& snapshot) override {
    std::lock_guard lock(mu_);
    note("ClaimIdentity").ClaimIdentity.push_back({identity, snapshot});
    return config_.ClaimIdentity;
  }
  domain::ClockStatus ClockStatus() override {
    std::lock_guard lock(mu_);
    note("ClockStatus");
    return config_.ClockStatus;
  }
  base::Result<void> ConfirmClock(const domain::Actor& actor) override {
    std::lock_guard lock(mu_);
    note("ConfirmClock").ConfirmClock.push_back(actor);
    return config_.ConfirmClock;
  }
  base::Result<std::optional<domain::Shift>> CurrentShift() override {
    std::lock_guard lock(mu_);
    note("CurrentShift");
    return config_.CurrentShift;
  }
  base::Result<std::vector<domain::DayClosure>> DayClosures(std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    note("DayClosures");
    return config_.DayClosures;
  }
  base::Result<domain::DaySummary> DaySummary(std::string_view) override {
    std::lock_guard lock(mu_);
    note("DaySummary");
    return config_.DaySummary;
  }
  base::Result<domain::CommandResult> Execute(const domain::Context&, const domain::Actor& actor,
                                              const domain::Command& command) override {
    std::lock_guard lock(mu_);
    note("Execute").Execute.push_back({actor, command});
    return config_.Execute;
  }
  domain::HubIdentity Identity() override {
    std::lock_guard lock(mu_);
    note("Identity");
    return config_.Identity;
  }
  base::Result<std::vector<domain::KitchenTicket>> Kitchen(const domain::Actor&, std::string_view) override {
    std::lock_guard lock(mu_);
    note("Kitchen");
    return config_.Kitchen;
  }
  base::Result<std::vector<domain::Check>> ListChecks(const domain::CheckQuery&) override {
    std::lock_guard lock(mu_);
    note("ListChecks");
    return config_.ListChecks;
  }
  base::Result<std::vector<domain::Shift>> ListShifts(std::string_view) override {
    std::lock_guard lock(mu_);
    note("ListShifts");
    return config_.ListShifts;
  }
  std::shared_ptr<const domain::MasterData> Master() override {
    std::lock_guard lock(mu_);
    note("Master");
    return config_.Master;
  }
  domain::Instant Now() override {
    std::lock_guard lock(mu_);
    note("Now");
    return config_.Now;
  }
  base::Result<domain::PendingOpsBatch> PendingOps(int64_t afterSeq, int64_t, int64_t) override {
    std::lock_guard lock(mu_);
    note("PendingOps");
    auto r = config_.PendingOps;
    if (r && r->Ops.empty()) r->LastSeq = afterSeq;
    return r;
  }
  void PublishEvent(const domain::Event& event) override {
    domain::Event stamped = event;
    {
      std::lock_guard lock(mu_);
      note("PublishEvent").PublishEvent.push_back(event);
      stamped.Cursor = config_.SyncInfo.Cursor;
    }
    Deliver(stamped);
  }
  int64_t PushedThrough() override {
    std::lock_guard lock(mu_);
    note("PushedThrough");
    return config_.PushedThrough;
  }
  base::Result<void> RecordDevice(const domain::DeviceEvent& event) override {
    std::lock_guard lock(mu_);
    note("RecordDevice").RecordDevice.push_back(event);
    return config_.RecordDevice;
  }
  base::Result<void> ResetPushedForTest(int64_t seq) override {
    std::lock_guard lock(mu_);
    note("ResetPushedForTest").ResetPushedForTest.push_back(seq);
    return config_.ResetPushedForTest;
  }
  void SetCloudState(bool online) override {
    std::lock_guard lock(mu_);
    note("SetCloudState").SetCloudState.push_back(online);
  }
  base::Result<void> SetNeedsReclaim() override {
    std::lock_guard lock(mu_);
    note("SetNeedsReclaim");
    return config_.SetNeedsReclaim;
  }
  void SetSuperseded(bool superseded) override {
    std::lock_guard lock(mu_);
    note("SetSuperseded").SetSuperseded.push_back(superseded);
  }
  base::Result<std::vector<domain::StockMovement>> StockMovements(
      const domain::StockMovementQuery&) override {
    std::lock_guard lock(mu_);
    note("StockMovements");
    return config_.StockMovements;
  }
  domain::Store& Store() override { return store_; }
  base::Result<std::shared_ptr<domain::Subscription>> Subscribe(
      const std::optional<domain::Cursor>& from) override {
    std::shared_ptr<FakeSubscription> sub;
    {
      std::lock_guard lock(mu_);
      note("Subscribe").Subscribe.push_back(from);
      if (config_.SubscribeFailure) return base::Fail(*config_.SubscribeFailure);
      sub = std::make_shared<FakeSubscription>();
      subs_.push_back(sub);
    }
    subscribed_.notify_all();
    return std::shared_ptr<domain::Subscription>(sub);
  }
  domain::SyncInfo SyncInfo() override {
    std::lock_guard lock(mu_);
    note("SyncInfo");
    return config_.SyncInfo;
  }

 private:
  Recorded& note(const char* op) {
    recorded_.Calls.emplace_back(op);
    return recorded_;
  }

  mutable std::mutex mu_;  // guards config_, recorded_ and subs_; never held while a subscription is fed
  mutable std::condition_variable subscribed_;
  Config config_;
  Recorded recorded_;
  std::vector<std::shared_ptr<FakeSubscription>> subs_;
  FakeStore store_;
};

// ---- printing ------------------------------------------------------------------------------------------------

// Records the jobs handed to it and answers the configured result.
class FakePrintSink final : public domain::PrintSink {
 public:
  base::Result<void> Enqueue(const domain::PrintJob& job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
    return result_;
  }
  void SetResult(base::Result<void> r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }
  std::vector<domain::PrintJob> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  mutable std::mutex mu_;
  base::Result<void> result_;
  std::vector<domain::PrintJob> jobs_;
};

}  // namespace hub::testing
