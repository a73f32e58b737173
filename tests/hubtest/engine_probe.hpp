#pragma once
// The tests' window on the engine's state: reads under the engine lock, and the commit driven directly. The
// engine names Probe its friend; nothing outside the tests defines it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "engine/subscriptions.hpp"
#include "engine/work.hpp"
#include "json/json.hpp"
#include "store/db.hpp"

namespace hub::engine {

struct Probe {
  // A copy of the whole state, taken under the engine lock.
  static State Snapshot(Engine& e) {
    return e.withLock([](State& s) { return s; });
  }
  // Runs f on the state under the engine lock.
  template <class F>
  static decltype(auto) WithState(Engine& e, F&& f) {
    return e.withLock(std::forward<F>(f));
  }
  // What the engine holds in memory of the records the database keeps, one entry per record as its JSON, so
  // that a test compares it whole with what a fresh open of the same file loads: the identity, the log's
  // bookkeeping, the business dates, the live checks and how many are open, the open shift, the check-number
  // counters, the sold-out marks, the stock levels and the settled lines.
  static std::map<std::string, std::string> Memory(Engine& e) {
    return e.withLock([](State& s) {
      std::map<std::string, std::string> m;
      m["identity"] = json::Write(s.Ident);
      m["superseded"] = s.Superseded ? "true" : "false";
      m["lastSeq"] = std::to_string(s.LastSeq);
      m["pushedThrough"] = std::to_string(s.PushedThrough);
      m["lastCreatedAt"] = s.LastCreatedAt;
      m["lastPushAt"] = s.LastPushAt.value_or("none");
      m["openBusinessDate"] = s.OpenBusinessDate.value_or("none");
      m["lastClosedBusinessDate"] = s.LastClosedBusinessDate.value_or("none");
      m["masterVersion"] = s.Master ? s.Master->MasterVersion : "none";
      m["shift"] = s.Shift ? json::Write(*s.Shift) : "none";
      for (const auto& [id, c] : s.Checks) m[fmt::format("check {}", id)] = c.Held();
      m["openChecks"] = std::to_string(s.Checks.OpenCount());
      for (const auto& [date, n] : s.Counters) m[fmt::format("counter {}", date)] = std::to_string(n);
      for (const auto& [id, mark] : s.SoldOut) m[fmt::format("sold out {}", id)] = json::Write(mark);
      for (const auto& [id, l] : s.StockLevels) m[fmt::format("stock {}", id)] = json::Write(l);
      for (const auto& [line, check] : s.Settled) m[fmt::format("settled {}", line)] = check;
      return m;
    });
  }
  // The ids of the live checks, in id order.
  static std::vector<std::string> LiveCheckIDs(Engine& e) {
    return e.withLock([](State& s) {
      std::vector<std::string> ids;
      for (const auto& [id, c] : s.Checks) ids.push_back(id);
      return ids;
    });
  }
  static std::size_t Subscribers(Engine& e) { return e.subs_->Size(); }
  // The events each subscriber in the set holds that its receiver has not taken, in the set's order.
  static std::vector<std::size_t> Untaken(Engine& e) {
    std::lock_guard lock(e.subs_->mu_);
    std::vector<std::size_t> out;
    for (const auto& s : e.subs_->list_) {
      std::lock_guard sl(s->mu_);
      out.push_back(s->queue_.size() + s->page_.size() + (s->slot_ ? 1 : 0));
    }
    return out;
  }
  // The commands waiting for the next shared commit.
  static std::size_t Queued(Engine& e) {
    std::lock_guard lock(e.queueMu_);
    return e.queue_.size();
  }
  // Runs f on the leading task, under the engine lock, each time its batch is about to take the commands
  // queued meanwhile; an empty f removes it.
  static void BeforeJoin(Engine& e, std::function<void()> f) {
    e.withLock([&](State&) { e.beforeJoin_ = std::move(f); });
  }
  // Runs f(command) on the leading task, under the engine lock, inside each unit's changes to memory: after
  // its checks, before the rest; an empty f removes it.
  static void MidApply(Engine& e, std::function<void(const domain::Command&)> f) {
    e.withLock([&](State&) { e.midApply_ = std::move(f); });
  }
  // Runs before and after under the engine lock, right before and after the undo of a failed batch puts the
  // memory back; empty ones remove them.
  static void AroundRestore(Engine& e, std::function<void()> before, std::function<void()> after) {
    e.withLock([&](State&) {
      e.beforeRestore_ = std::move(before);
      e.afterRestore_ = std::move(after);
    });
  }
  // Runs before and after on the reading task each time the kitchen screens read closed checks' stored rows;
  // empty ones remove them.
  static void AroundStoredRead(Engine& e, std::function<void()> before, std::function<void()> after) {
    e.withLock([&](State&) {
      e.beforeStoredRead_ = std::move(before);
      e.afterStoredRead_ = std::move(after);
    });
  }
  // The engine's database, whose read-only connections a test may hold.
  static store::DB& DB(Engine& e) { return *e.db_; }
  // Runs f on every event as it is published, on the publishing thread, under the subscriber set's lock; an
  // empty f removes it.
  static void BeforePublish(Engine& e, std::function<void(const domain::Event&)> f) {
    std::lock_guard lock(e.subs_->mu_);
    e.subs_->beforePublish_ = std::move(f);
  }
  // Whether some thread holds the engine lock now, asked from another thread (so also when the caller holds
  // it).
  static bool EngineLockHeld(Engine& e) {
    bool held = false;
    std::thread([&] {
      held = !e.mu_.try_lock();
      if (!held) e.mu_.unlock();
    }).join();
    return held;
  }
  // Runs f(after) before every read of the log for a subscription, on the reading thread and with no lock
  // held; an empty f removes it.
  static void BeforeReplayRead(Engine& e, std::function<void(int64_t after)> f) {
    std::lock_guard lock(e.replay_->mu_);
    e.replay_->beforeRead_ = std::move(f);
  }
  // Runs f(after) after every read of the log for a subscription, before its rows are decoded, on the reading
  // thread and with no lock held; an empty f removes it.
  static void AfterReplayRead(Engine& e, std::function<void(int64_t after)> f) {
    std::lock_guard lock(e.replay_->mu_);
    e.replay_->afterRead_ = std::move(f);
  }
  // Runs f after each window of the scrub of erased staff, with no lock held; set it before the scrub runs.
  static void AfterScrubWindow(Engine& e, std::function<void()> f) { e.afterScrubWindow_ = std::move(f); }
  // The subscribers waiting for another's read of the page they need.
  static int ReplayWaiters(Engine& e) {
    std::lock_guard lock(e.replay_->mu_);
    return e.replay_->waiting_;
  }
  // The log as the subscriptions read it; it outlives the engine.
  static std::shared_ptr<ReplayLog> ReplayLogOf(Engine& e) { return e.replay_; }
  // Whether the engine's Close waits in the log for a read under way.
  static bool ShutWaitsForARead(ReplayLog& log) {
    std::lock_guard lock(log.mu_);
    return log.draining_ && log.reading_ > 0;
  }

  // Runs f(work, state) on a fresh unit of work of the command, under the engine lock; nothing is committed.
  template <class F>
  static auto WithWork(Engine& e, const domain::Actor& actor, const domain::Command& command, F&& f) {
    return e.withLock([&](State& s) {
      Work w(s, *e.db_, e.loc_, actor, command, e.clk_->Now());
      return f(w, s);
    });
  }
  // Hands jobs to the print sink as Execute does after its lock is released.
  static void Enqueue(Engine& e, const std::vector<domain::PrintJob>& jobs) { e.enqueue(jobs); }

  // The shared commit with a unit of work of the given command that changed nothing and no operation: what
  // a master update that changes no mark commits.
  static base::Result<void> CommitWithoutOps(Engine& e, const domain::Actor& actor,
                                             const domain::Command& command, const ExtraStep& extra) {
    return e.withLock([&](State& s) -> base::Result<void> {
      Work w(s, *e.db_, e.loc_, actor, command, e.clk_->Now());
      std::vector<PreparedOp> none;
      return e.commit(s, w, none, extra);
    });
  }
};

}  // namespace hub::engine
