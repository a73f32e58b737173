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
#include <fmt/format.h>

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

// ---- the engine
// ----------------------------------------------------------------------------------------------

// A subscription fed by the test through FakeEngine::Deliver, and by Replay with missed operations handed out
// in pages, as the engine reads them from its log.
class FakeSubscription final : public domain::Subscription {
 public:
  // Queues the event; ignored once the subscription has ended. While pages of a replay remain, it follows
  // the last of them.
  void Push(std::shared_ptr<const domain::Event> e);
  // Appends missed operations in pages of pageSize: Poll answers Fetch where a page is used up and another
  // remains, and Fetch moves the next one in.
  void Replay(const std::vector<std::shared_ptr<const domain::Event>>& events, std::size_t pageSize);
  // The events Poll and Receive have handed out, and the pages Fetch has read.
  std::size_t HandedOut() const;
  std::size_t Fetches() const;

  std::shared_ptr<const domain::Event> Receive(std::stop_token stop) override;
  Polled Poll() override;
  void Fetch() override;
  void OnReady(std::function<void()> notify) override;

  void Close() override;

  bool Closed() const;

 private:
  void fetchLocked();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<const domain::Event>> queue_;
  std::deque<std::vector<std::shared_ptr<const domain::Event>>> pages_;  // the replay not read yet
  std::vector<std::shared_ptr<const domain::Event>> later_;              // pushed while pages remain
  std::size_t handedOut_ = 0;
  std::size_t fetches_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;  // called after every Push and Replay, and at the close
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
    // When set, ListChecks answers the query through it instead (paging tests); called under the fake's lock.
    std::function<base::Result<std::vector<domain::Check>>(const domain::CheckQuery&)> ListChecksBy;
    base::Result<std::vector<domain::Shift>> ListShifts = std::vector<domain::Shift>{};
    // When not empty, ListShifts answers a date from here, and an empty list for a date it lacks.
    std::map<std::string, std::vector<domain::Shift>> ShiftsByDate;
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
    std::vector<domain::CheckQuery> ListChecks;
    std::vector<std::string> ListShifts;  // the dates asked for
    std::vector<domain::Event> PublishEvent;
    std::vector<domain::DeviceEvent> RecordDevice;
    std::vector<int64_t> ResetPushedForTest;
    std::vector<bool> SetCloudState;
    std::vector<bool> SetSuperseded;
    std::vector<std::optional<domain::Cursor>> Subscribe;
  };

  FakeEngine();
  ~FakeEngine() override;

  void Configure(const std::function<void(Config&)>& change);
  Recorded Calls() const;
  FakeStore& InMemoryStore() { return store_; }

  // Hands the event to every subscription still open.
  void Deliver(const domain::Event& e);
  // Ends every subscription, as closing the engine does.
  void CloseSubscriptions();
  // Blocks until at least n subscriptions have been handed out, so a test delivers only once its service
  // listens.
  void AwaitSubscribers(std::size_t n) const;
  std::vector<std::shared_ptr<FakeSubscription>> Subscriptions() const;

  // ---- the port ----

  base::Result<void> AckPushed(int64_t seq) override;
  base::Result<void> ApplyMaster(const domain::MasterData& master) override;
  void ApplyServerTime(domain::Instant serverTime) override;
  base::Result<domain::Bootstrap> Bootstrap(const domain::Actor&) override;
  base::Result<domain::Check> Check(std::string_view checkID) override;
  base::Result<std::vector<domain::Check>> ChecksByDate(std::string_view) override;
  base::Result<void> ClaimIdentity(const domain::HubIdentity& identity,
                                   const std::optional<domain::StateSnapshot>& snapshot) override;
  domain::ClockStatus ClockStatus() override;
  base::Result<void> ConfirmClock(const domain::Actor& actor) override;
  base::Result<std::optional<domain::Shift>> CurrentShift() override;
  base::Result<std::vector<domain::DayClosure>> DayClosures(std::string_view, std::string_view) override;
  base::Result<domain::DaySummary> DaySummary(std::string_view) override;
  base::Result<domain::CommandResult> Execute(const domain::Context&, const domain::Actor& actor,
                                              const domain::Command& command) override;
  domain::HubIdentity Identity() override;
  base::Result<std::vector<domain::KitchenTicket>> Kitchen(const domain::Actor&, std::string_view) override;
  base::Result<std::vector<domain::Check>> ListChecks(const domain::CheckQuery&) override;
  base::Result<std::vector<domain::Shift>> ListShifts(std::string_view) override;
  std::shared_ptr<const domain::MasterData> Master() override;
  domain::Instant Now() override;
  base::Result<domain::PendingOpsBatch> PendingOps(int64_t afterSeq, int64_t, int64_t) override;
  void PublishEvent(const domain::Event& event) override;
  int64_t PushedThrough() override;
  base::Result<void> RecordDevice(const domain::DeviceEvent& event) override;
  base::Result<void> ResetPushedForTest(int64_t seq) override;
  void SetCloudState(bool online) override;
  base::Result<void> SetNeedsReclaim() override;
  void SetSuperseded(bool superseded) override;
  base::Result<std::vector<domain::StockMovement>> StockMovements(const domain::StockMovementQuery&) override;
  base::Result<std::shared_ptr<domain::Subscription>> Subscribe(
      const std::optional<domain::Cursor>& from) override;
  domain::SyncInfo SyncInfo() override;

 private:
  Recorded& note(const char* op);

  mutable std::mutex mu_;  // guards config_, recorded_ and subs_; never held while a subscription is fed
  mutable std::condition_variable subscribed_;
  Config config_;
  Recorded recorded_;
  std::vector<std::shared_ptr<FakeSubscription>> subs_;
  FakeStore store_;
};

// ---- printing
// ------------------------------------------------------------------------------------------------

// Records the jobs handed to it and answers the configured result.
class FakePrintSink final : public domain::PrintSink {
 public:
  base::Result<void> Enqueue(const domain::PrintJob& job) override;
  void SetResult(base::Result<void> r);
  std::vector<domain::PrintJob> Jobs() const;

 private:
  mutable std::mutex mu_;
  base::Result<void> result_;
  std::vector<domain::PrintJob> jobs_;
};

// A missed operation of about 3 KiB as the owner sees it, as the engine hands it out of its log: forty
// sold-out marks.
inline std::shared_ptr<const domain::Event> MissedOp(int64_t seq) {
  domain::OpAfter after;
  for (int i = 0; i < 40; ++i)
    after.SoldOut.push_back(
        {.ProductID = fmt::format("urun-{}-{}", seq, i), .SoldOut = true, .At = "", .ByUserID = "u-owner"});
  auto e = std::make_shared<domain::Event>();
  e->Type = "op";
  e->Cursor = {3, seq};
  e->OpType = "SOLD_OUT_SET";
  e->After = std::move(after);
  return e;
}

}  // namespace hub::testing
