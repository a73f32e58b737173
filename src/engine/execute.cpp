// Command execution: the replay, the gate, the handler, the commit, the memory update and the events.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "engine/dispatch.hpp"
#include "engine/encode.hpp"
#include "engine/engine.hpp"
#include "engine/fingerprint.hpp"
#include "engine/handlers.hpp"
#include "engine/state.hpp"
#include "engine/subscriptions.hpp"
#include "engine/work.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "validation/limits.hpp"
#include "validation/validator.hpp"

namespace hub::engine {

namespace {

constexpr std::string_view kMsgBadCommandID = "Geçersiz kimlik.";
constexpr std::string_view kMsgBadJSON = "Geçersiz JSON.";
// The commands that queue while a batch runs join it before its commit, up to this many in the batch: a
// burst shares one sync rather than waiting for the next, and no batch holds the engine lock for ever.
constexpr std::size_t kJoinLimit = 64;

domain::Error commandInvalid(std::vector<domain::Issue> issues) {
  domain::Error e = domain::NewError("COMMAND_INVALID");
  e.Issues = std::move(issues);
  return e;
}

// Runs step; an exception it throws (an allocation that fails on a large check, a broken invariant, a
// throwing seam) is logged as "<what>: <its text>" and answered false, so that it ends the step and not the
// batch, whose other commands wait for their answers.
template <class F>
bool withoutThrowing(const logx::Logger& log, std::string_view what, F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    log.Errorf("{}: {}", what, e.what());
  } catch (...) {
    log.Errorf("{}: unknown exception", what);
  }
  return false;
}

}  // namespace

struct Engine::Outcome {
  domain::CommandResult Result;  // its after-state's checks are in Checks until the lock is released
  std::vector<std::shared_ptr<const domain::Check>> Checks;
  std::vector<domain::PrintJob> Jobs;
};

// A command in the queue of the shared commit. It lives on its caller's stack: once Done is set, under
// queueMu_, nothing else touches it.
struct Engine::Pending {
  Pending(const domain::Actor& actor, const domain::Command& command, const std::string& fingerprint)
      : Actor(actor), Command(command), Fingerprint(fingerprint) {}

  const domain::Actor& Actor;
  const domain::Command& Command;
  const std::string& Fingerprint;
  std::optional<base::Result<Outcome>> Answer;
  std::vector<PreparedOp> Ops;  // published once the commit that holds them has returned
  int64_t PendingOps = 0;       // the sync bookkeeping as it stood after this command
  bool Done = false;            // under queueMu_
  bool Lead = false;            // under queueMu_: the task that led before hands the lead on
  std::condition_variable Wake;
};

// What the commands of one transaction changed in the engine's memory, each entry as it stood before the
// first of them: the memory is put back when the transaction does not commit. Putting back cannot fail, since
// a failure half-way would leave the memory ahead of the file: each record is copied before its entry first
// changes (a failed allocation then only ends the batch), into a node of a map of the live map's kind, and
// putting back moves values and links nodes, which allocates nothing.
struct Engine::Undo {
  // The entries of one live map that the batch touched.
  template <class Map>
  struct Entries {
    Map Before;                                // those that existed, as they stood
    std::set<std::string, std::less<>> Added;  // the ids of those that did not

    template <class Live>
    void keep(const Live& live, const std::string& id) {
      if (Before.contains(id) || Added.contains(id)) return;
      if (auto it = live.find(id); it != live.end()) {
        Before.emplace(id, it->second);
      } else {
        Added.insert(id);
      }
    }
    // The node of an entry that leaves the live map, as keep would have copied it before its first change;
    // one already kept, or added by the batch, is dropped.
    void take(typename Map::node_type&& node) noexcept {
      if (Before.contains(node.key()) || Added.contains(node.key())) return;
      Before.insert(std::move(node));
    }
    template <class Live>
    void putBack(Live& live) noexcept {
      for (const std::string& id : Added) live.erase(id);
      while (!Before.empty()) {
        auto node = Before.extract(Before.begin());
        live.erase(node.key());
        live.insert(std::move(node));
      }
    }
  };

  // The settled lines the batch touched: each line's check before it, none for a line it settled.
  struct Lines {
    std::map<std::string, std::optional<std::string>, std::less<>> Before;

    void keep(const SettledLines& live, const std::string& line) {
      if (!Before.contains(line)) Before.emplace(line, live.Find(line));
    }
    // The lines the batch settled are erased, which allocates nothing; then the lines it filed under another
    // check go back under theirs, which needs room only for ids outside the canonical form. False when that
    // room could not be had: the settled lines are then to be read from the file.
    bool putBack(SettledLines& live) noexcept {
      for (const auto& [line, check] : Before) {
        if (!check) live.Erase(line);
      }
      try {
        for (const auto& [line, check] : Before) {
          if (check) live.Set(line, *check);
        }
        return true;
      } catch (...) {
        return false;
      }
    }
  };

  explicit Undo(const State& s)
      : LastSeq(s.LastSeq),
        LastCreatedAt(s.LastCreatedAt),
        OpenBusinessDate(s.OpenBusinessDate),
        LastClosedBusinessDate(s.LastClosedBusinessDate),
        Shift(s.Shift) {}

  // Moves what it kept back into the state, once; false when the settled lines are to be read from the file.
  [[nodiscard]] bool Restore(State& s) noexcept {
    static_assert(std::is_nothrow_move_assignable_v<std::optional<domain::Shift>> &&
                  std::is_nothrow_move_assignable_v<LiveCheck> &&
                  std::is_nothrow_move_assignable_v<domain::SoldOut> &&
                  std::is_nothrow_move_assignable_v<domain::StockLevel>);
    s.LastSeq = LastSeq;
    s.LastCreatedAt = std::move(LastCreatedAt);
    s.OpenBusinessDate = std::move(OpenBusinessDate);
    s.LastClosedBusinessDate = std::move(LastClosedBusinessDate);
    s.Shift = std::move(Shift);
    Checks.putBack(s.Checks);
    Counters.putBack(s.Counters);
    SoldOut.putBack(s.SoldOut);
    StockLevels.putBack(s.StockLevels);
    return Settled.putBack(s.Settled);
  }

  int64_t LastSeq;
  std::string LastCreatedAt;
  std::optional<std::string> OpenBusinessDate;
  std::optional<std::string> LastClosedBusinessDate;
  std::optional<domain::Shift> Shift;
  Entries<LiveChecks::Map> Checks;
  Entries<IdMap<int64_t>> Counters;
  Entries<IdMap<domain::SoldOut>> SoldOut;
  Entries<IdMap<domain::StockLevel>> StockLevels;
  Lines Settled;
};

base::Result<domain::CommandResult> Engine::Execute(const domain::Context&, const domain::Actor& actor,
                                                    const domain::Command& command) {
  if (!validation::IsUUID(command.CommandID)) {
    return base::Fail(domain::InvalidCommand("commandId", std::string(kMsgBadCommandID)));
  }
  auto fp = Fingerprint(command, actor);
  if (!fp) return base::Fail(domain::InvalidCommand("payload", std::string(kMsgBadJSON)));

  Pending p(actor, command, *fp);
  auto out = submit(p);
  if (!out) return base::Fail(std::move(out).error());
  // The result's checks are copied from the frozen snapshots with no lock held.
  out->Result.After.Checks.reserve(out->Checks.size());
  for (const auto& c : out->Checks) out->Result.After.Checks.push_back(c->Clone());
  enqueue(out->Jobs);
  return std::move(out->Result);
}

// Commands that arrive while a commit is on its way wait in the queue; the task whose turn comes next leads
// them all through one transaction, so that a slow disk's sync is paid once for all of them. Each command
// still runs alone under the engine lock against the state the ones before it left.
base::Result<Engine::Outcome> Engine::submit(Pending& p) {
  std::unique_lock lk(queueMu_);
  queue_.push_back(&p);
  if (leading_) {
    p.Wake.wait(lk, [&] { return p.Done || p.Lead; });
    if (p.Done) return std::move(*p.Answer);
  }
  leading_ = true;
  std::vector<Pending*> batch = std::exchange(queue_, {});
  lk.unlock();

  std::vector<Pending*> later;  // not run: the leader's own command was refused
  std::vector<Pending*> held;
  const bool ran = withoutThrowing(log_, "command batch", [&] {
    held = withLock([&](State& s) {
      if (!lockMeter_) return runBatch(s, batch, &later);
      const auto start = std::chrono::steady_clock::now();
      auto r = runBatch(s, batch, &later);
      lockMeter_(std::chrono::steady_clock::now() - start);
      return r;
    });
  });

  lk.lock();
  if (!ran) {
    // runBatch keeps its own exceptions to the step that threw; one that still escapes it leaves no command
    // of the batch waiting for ever. A command answered so is not lost when it did commit: its caller sends
    // it again under the same id and gets the remembered result.
    held.clear();
    later.clear();
    for (Pending* q : batch) {
      if (q == nullptr) continue;  // answered already
      q->Answer = base::Fail(StorageError());
      held.push_back(q);
    }
  }
  for (Pending* q : held) {
    q->Done = true;
    q->Wake.notify_one();
  }
  queue_.insert(queue_.begin(), later.begin(), later.end());
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->Lead = true;
    queue_.front()->Wake.notify_one();
  }
  return std::move(*p.Answer);
}

void Engine::answerNow(Pending*& slot) {
  std::lock_guard lk(queueMu_);
  slot->Done = true;
  slot->Wake.notify_one();
  slot = nullptr;  // its caller may be gone from here on
}

std::vector<Engine::Pending*> Engine::takeQueued(std::size_t limit) {
  std::lock_guard lk(queueMu_);
  const auto n = static_cast<std::ptrdiff_t>(std::min(limit, queue_.size()));
  std::vector<Pending*> out(queue_.begin(), queue_.begin() + n);
  queue_.erase(queue_.begin(), queue_.begin() + n);
  return out;
}

std::vector<Engine::Pending*> Engine::runBatch(State& s, std::vector<Pending*>& batch,
                                               std::vector<Pending*>* later) {
  if (s.Closed) {
    for (Pending* q : batch) q->Answer = base::Fail(ClosedError());
    return batch;
  }
  if (s.SettledFromFile && !reloadSettled(s)) {
    for (Pending* q : batch) q->Answer = base::Fail(StorageError());
    return batch;
  }
  if (later != nullptr) {
    // Room made before anything runs: a command taken from the queue is in the batch, and the commands left
    // to the next leader are in later, without an allocation that could fail half-way.
    batch.reserve(std::max(batch.size(), kJoinLimit));
    later->reserve(batch.size());
  }
  auto tx = db_->Begin();
  if (!tx) {
    log_.Errorf("begin: {}", tx.error().text());
    for (Pending* q : batch) q->Answer = base::Fail(StorageError());
    return batch;
  }
  Undo undo(s);
  std::vector<Pending*> held;  // answered once the commit has returned
  // The commands that queued meanwhile share this commit rather than wait for the next one. A seam that
  // throws here has taken nothing from the queue, and the insert has its room already.
  const auto join = [&] {
    if (later == nullptr || batch.size() >= kJoinLimit) return false;
    if (beforeJoin_) beforeJoin_();
    const std::vector<Pending*> more = takeQueued(kJoinLimit - batch.size());
    batch.insert(batch.end(), more.begin(), more.end());
    return !more.empty();
  };
  std::size_t next = 0;
  bool broken = false;
  bool handedOn = false;  // the leader's own command was refused: the others are in later
  // A command that throws may have changed the memory half-way (undo holds what it replaced) and written
  // half its unit; a join that throws has taken nothing. Either way the transaction is given up as after a
  // failed write, and the commands not answered yet run again alone.
  const bool ran = withoutThrowing(log_, "command batch", [&] {
    for (; next < batch.size() || join(); ++next) {
      Pending& q = *batch[next];
      auto r = execute(s, *tx, q, undo);
      if (r) {
        q.Answer = std::move(r);
        held.push_back(&q);
        continue;
      }
      // A storage failure may have ended the transaction inside SQLite, so nothing after it may be written
      // into it; a refusal wrote nothing, and its answer does not wait for the others' commit.
      const domain::Error* e = domain::AsError(r.error());
      if (e != nullptr && e->Code == StorageError().Code) {
        broken = true;
        return;
      }
      q.Answer = std::move(r);
      answerNow(batch[next]);
      // The leader's own command comes first. Refused, it goes back to its caller now, and the others wait
      // for the next leader rather than for this one's commit of them.
      if (next == 0 && later != nullptr && batch.size() > 1) {
        handedOn = true;
        later->assign(batch.begin() + 1, batch.end());
        return;
      }
    }
  });
  if (handedOn) {
    (void)tx->Rollback();
    return {};
  }
  if (!ran) broken = true;
  if (!broken) {
    base::Result<void> c = base::Fail(StorageError());
    if (!withoutThrowing(log_, "commit", [&] { c = tx->Commit(); })) {
      broken = true;
    } else if (!c) {
      log_.Errorf("commit: {}", c.error().text());
      broken = true;
    }
  }
  if (!broken) {
    if (!withoutThrowing(log_, "publish", [&] {
          for (Pending* q : held) publishOps(s, q->Ops, q->PendingOps);
        })) {
      // The commit stands, but a subscriber may have missed an operation of it: every subscription ends, and
      // each receiver comes back with its cursor for the replay of what it missed.
      subs_->CloseAll();
    }
    return held;
  }

  (void)tx->Rollback();
  if (beforeRestore_) beforeRestore_();
  if (!undo.Restore(s)) reloadSettled(s);
  if (afterRestore_) afterRestore_();
  if (batch.size() == 1) {
    batch.front()->Answer = base::Fail(StorageError());
    return batch;
  }
  // Each command that is not answered yet runs again in a transaction of its own: only the one that fails
  // is refused for it.
  std::vector<Pending*> again = std::move(held);
  again.insert(again.end(), batch.begin() + static_cast<std::ptrdiff_t>(next), batch.end());
  std::ranges::sort(again, [&](Pending* a, Pending* b) {
    return std::ranges::find(batch, a) < std::ranges::find(batch, b);
  });
  std::vector<Pending*> answered;
  for (Pending* q : again) {
    q->Ops.clear();
    std::vector<Pending*> alone{q};
    std::vector<Pending*> done = runBatch(s, alone);
    if (alone.front() == nullptr) *std::ranges::find(batch, q) = nullptr;
    answered.insert(answered.end(), done.begin(), done.end());
  }
  return answered;
}

bool Engine::reloadSettled(State& s) {
  s.SettledFromFile = true;  // until the read below has replaced them, however it ends
  (void)withoutThrowing(log_, "settled lines", [&] {
    SettledLines stored;
    auto read =
        db_->LoadSettledLines([&](std::string_view line, std::string_view check) { stored.Set(line, check); });
    if (!read) {
      log_.Errorf("settled lines: {}", read.error().text());
      return;
    }
    s.Settled = std::move(stored);
    s.SettledFromFile = false;
  });
  return !s.SettledFromFile;
}

void Engine::SetLockMeterForMeasuring(std::function<void(std::chrono::nanoseconds)> meter) {
  withLock([&](State&) { lockMeter_ = std::move(meter); });
}

base::Result<Engine::Outcome> Engine::execute(State& s, store::Tx& tx, Pending& p, Undo& undo) {
  const domain::Actor& actor = p.Actor;
  const domain::Command& c = p.Command;
  const std::string& fingerprint = p.Fingerprint;

  // The replay, in every hub state: nothing is executed, written, published or printed again.
  auto stored = db_->GetCommand(c.CommandID);
  if (!stored) {
    log_.Errorf("command lookup: {}", stored.error().text());
    return base::Fail(StorageError());
  }
  if (*stored) {
    if ((*stored)->Fingerprint != fingerprint) return base::Fail(domain::NewError("COMMAND_ID_REUSED"));
    Outcome replay;
    if (!json::DecodeLenient((*stored)->Response, replay.Result)) return base::Fail(StorageError());
    return replay;
  }

  const std::string state = s.ReportedState();
  if (state == domain::kHubSuperseded) return base::Fail(domain::NewError("HUB_SUPERSEDED"));
  if (state != domain::kHubReady) return base::Fail(domain::NewError("HUB_NOT_READY"));
  if (domain::IsHubInternalOp(c.Type)) {
    return base::Fail(domain::InvalidCommand("type", std::string(domain::kMsgHubInternalOpType)));
  }
  auto payload = domain::DecodePayload(c.Type, c.Payload.Bytes);
  if (!payload) return base::Fail(commandInvalid(std::move(payload).error()));
  NormalizePayload(*payload);
  // Limit breaches wait for the validation of the whole operation.
  if (auto issues = domain::FormatIssues(validation::ValidatePayload(*payload)); !issues.empty()) {
    return base::Fail(commandInvalid(std::move(issues)));
  }
  const CommandRow* row = FindCommand(c.Type);
  if (row == nullptr)
    return base::Fail(domain::InvalidCommand("type", std::string(domain::kMsgUnknownOpType)));

  Work w(s, *db_, loc_, actor, c, clk_->Now());
  TRY(row->Handle(w, *payload));
  TRY(w.finalize());
  TRY(stockPass(w));

  std::vector<PreparedOp> ops;
  std::string response;
  {
    domain::Op op;
    op.OpID = ids::NewV7();
    op.Type = c.Type;
    op.SchemaVersion = domain::kOpSchemaVersion;
    op.RestaurantID = s.Ident.RestaurantID;
    op.HubID = s.Ident.HubID;
    op.HubEpoch = s.Ident.Epoch;
    op.Seq = s.LastSeq + 1;
    op.CommandID = c.CommandID;
    op.CreatedAt = w.NowS;
    op.ActorUserID = actor.UserID;
    op.DeviceID = actor.DeviceID;
    op.BusinessDate = w.BusinessDate;
    op.Payload = json::RawJSON(domain::WritePayload(*payload));
    op.After = w.after();
    // Each changed check is written once: for its row, the operation and the remembered result.
    w.EncodedChecks = EncodeChecks(op.After.Checks);
    const std::string after = EncodeAfter(op.After, w.EncodedChecks);
    std::string json = EncodeOp(op, after);
    TRY(validation::ValidateOp(op, json));
    response = EncodeResult(op.Seq, op.OpID, after);
    ops.push_back(PreparedOp{std::move(op), std::move(json)});
  }
  for (domain::Op& f : TRY(followUpOps(s, w, ops.front().Op.Seq))) ops.push_back(PreparedOp{std::move(f), {}});

  const std::string lastCreatedAt = encodeOps(s, ops);
  TRY(writeUnit(tx, w, ops, lastCreatedAt, [&](store::Tx& t) {
    return t.InsertCommand(c.CommandID, actor.DeviceID, actor.UserID, c.Type, fingerprint, response, w.NowS);
  }));
  s.LastSeq = ops.back().Op.Seq;
  s.LastCreatedAt = lastCreatedAt;

  Outcome out;
  out.Result.Seq = ops.front().Op.Seq;
  out.Result.OpID = ops.front().Op.OpID;
  {
    // The checks, the large part, are copied after the lock is released, from their frozen snapshots.
    domain::OpAfter& after = ops.front().Op.After;
    std::vector<domain::Check> checks = std::exchange(after.Checks, {});
    out.Result.After = after;
    after.Checks = std::move(checks);
  }
  out.Checks = applyWork(s, w, &undo);
  p.PendingOps = s.PendingOps();
  p.Ops = std::move(ops);
  out.Jobs = std::move(w.Jobs);
  return out;
}

std::string Engine::encodeOps(const State& s, std::vector<PreparedOp>& ops) const {
  // Encoded before the writes, so the transaction holds the writer only for the inserts.
  std::string lastCreatedAt = s.LastCreatedAt;
  for (PreparedOp& op : ops) {
    if (op.JSON.empty()) op.JSON = json::Write(op.Op);
    lastCreatedAt = std::max(lastCreatedAt, op.Op.CreatedAt);
  }
  return lastCreatedAt;
}

base::Result<void> Engine::commit(State& s, const Work& w, std::vector<PreparedOp>& ops,
                                  const ExtraStep& extra) {
  std::string lastCreatedAt = encodeOps(s, ops);
  auto tx = db_->Begin();
  if (!tx) {
    log_.Errorf("begin: {}", tx.error().text());
    return base::Fail(StorageError());
  }
  if (auto r = writeUnit(*tx, w, ops, lastCreatedAt, extra); !r) {
    (void)tx->Rollback();
    return r;
  }
  if (auto r = tx->Commit(); !r) {
    log_.Errorf("commit: {}", r.error().text());
    (void)tx->Rollback();
    return base::Fail(StorageError());
  }
  if (!ops.empty()) {
    s.LastSeq = ops.back().Op.Seq;
    s.LastCreatedAt = std::move(lastCreatedAt);
  }
  return {};
}

base::Result<void> Engine::writeUnit(store::Tx& tx, const Work& w, const std::vector<PreparedOp>& ops,
                                     std::string_view lastCreatedAt, const ExtraStep& extra) {
  std::string_view stage;
  auto write = [&]() -> base::Result<void> {
    stage = "check";
    for (std::size_t i = 0; i < w.Changed.size(); ++i) {
      const domain::Check& c = *w.Changed[i];
      if (i < w.EncodedChecks.size()) {
        TRY(tx.UpsertCheck(c, w.EncodedChecks[i]));
      } else {
        TRY(tx.UpsertCheck(c));
      }
    }
    stage = "shift";
    if (w.Shift && w.ShiftChanged) TRY(tx.UpsertShift(*w.Shift));
    stage = "day closure";
    if (w.Closure) TRY(tx.InsertDayClosure(*w.Closure));
    stage = "sold out";
    if (w.SoldOut) TRY(tx.UpsertSoldOut(*w.SoldOut));
    for (const domain::SoldOut& m : w.AutoSoldOut) TRY(tx.UpsertSoldOut(m));
    stage = "stock level";
    for (const std::string& id : w.LevelOrder) TRY(tx.UpsertStockLevel(w.Levels.at(id)));
    stage = "settled line";
    for (const auto& [line, check] : w.Settle) TRY(tx.SettleLine(line, check, w.NowS));
    stage = "counter";
    for (const auto& [date, number] : w.Counters) TRY(tx.SetCounter(date, number));
    stage = "meta";
    if (w.SetOpenDate) TRY(tx.SetMeta("openBusinessDate", *w.SetOpenDate));
    if (w.ClearOpenDate) TRY(tx.DeleteMeta("openBusinessDate"));
    if (w.SetLastClosed) TRY(tx.SetMeta("lastClosedBusinessDate", *w.SetLastClosed));
    stage = "print job";
    for (const domain::PrintJob& j : w.Jobs) TRY(tx.InsertPrintJob(j));
    for (const PreparedOp& op : ops) {
      stage = "op";
      TRY(tx.InsertOp(op.Op.Seq, op.Op.OpID, op.Op.Type, op.Op.CreatedAt, op.JSON));
      stage = "stock movement";
      for (const domain::StockMovement& m : op.Op.After.StockMovements)
        TRY(tx.InsertStockMovement(m, op.Op.Seq));
    }
    stage = "extra";
    if (extra) TRY(extra(tx));
    // A commit without an operation (master data that changes no mark) keeps the log's bookkeeping: writing
    // "the last operation's seq" would have nothing to write, and a reset would hand out used seqs again.
    stage = "meta";
    if (!ops.empty()) {
      TRY(tx.SetMeta("lastSeq", std::to_string(ops.back().Op.Seq)));
      TRY(tx.SetMeta("lastCreatedAt", lastCreatedAt));
    }
    return {};
  };
  if (auto r = write(); !r) {
    log_.Errorf("commit {}: {}", stage, r.error().text());
    return base::Fail(StorageError());
  }
  return {};
}

namespace {

// A check stays live while open, or while closed or voided on the open business date. Either way it is frozen
// into a snapshot, which the command's result shares with the live state while that holds it whole.
std::shared_ptr<const domain::Check> keepCheck(State& s, domain::Check&& c) {
  const bool live = c.Status == domain::kCheckOpen ||
                    ((c.Status == domain::kCheckClosed || c.Status == domain::kCheckVoided) && s.OpenBusinessDate &&
                     *s.OpenBusinessDate == c.BusinessDate);
  auto frozen = std::make_shared<const domain::Check>(std::move(c));
  if (live) {
    s.Checks.insert_or_assign(frozen->ID, LiveCheck(frozen));
  } else {
    s.Checks.erase(frozen->ID);
  }
  return frozen;
}

}  // namespace

std::vector<std::shared_ptr<const domain::Check>> Engine::applyWork(State& s, Work& w, Undo* undo) const {
  if (undo != nullptr) {
    for (const auto& [date, number] : w.Counters) undo->Counters.keep(s.Counters, date);
    for (domain::Check* c : w.Changed) undo->Checks.keep(s.Checks, c->ID);
    if (w.SoldOut) undo->SoldOut.keep(s.SoldOut, w.SoldOut->ProductID);
    for (const domain::SoldOut& m : w.AutoSoldOut) undo->SoldOut.keep(s.SoldOut, m.ProductID);
    for (const std::string& id : w.LevelOrder) undo->StockLevels.keep(s.StockLevels, id);
    for (const auto& [line, check] : w.Settle) undo->Settled.keep(s.Settled, line);
  }
  if (w.SetOpenDate) s.OpenBusinessDate = w.SetOpenDate;
  if (w.ClearOpenDate) s.OpenBusinessDate.reset();
  if (w.SetLastClosed) s.LastClosedBusinessDate = w.SetLastClosed;
  for (const auto& [date, number] : w.Counters) s.Counters.insert_or_assign(date, number);
  // The unit's checks move into frozen snapshots: the operation holds its own copies already.
  std::vector<std::shared_ptr<const domain::Check>> frozen;
  frozen.reserve(w.Changed.size());
  for (domain::Check* c : w.Changed) frozen.push_back(keepCheck(s, std::move(*c)));
  w.Changed.clear();
  if (midApply_) midApply_(w.Cmd);
  if (w.Closure) {
    const auto ofTheDay = [&](const auto& kv) {
      return !kv.second.IsOpen() && kv.second.BusinessDate() == w.Closure->BusinessDate;
    };
    if (undo != nullptr) {
      // The closed day's entries move into the undo as they leave: a busy day's are tens of thousands, which
      // a copy would hold twice until the commit. Moving a node allocates nothing, so this cannot fail
      // half-way.
      s.Checks.ExtractIf(ofTheDay,
                         [&](LiveChecks::Map::node_type&& node) { undo->Checks.take(std::move(node)); });
    } else {
      s.Checks.EraseIf(ofTheDay);
    }
  }
  if (w.Shift && w.ShiftChanged) {
    if (w.Shift->Status == domain::kShiftOpen) {
      s.Shift = *w.Shift;
    } else if (s.Shift && s.Shift->ID == w.Shift->ID) {
      s.Shift.reset();
    }
  }
  if (w.SoldOut) s.SoldOut.insert_or_assign(w.SoldOut->ProductID, *w.SoldOut);
  for (const domain::SoldOut& m : w.AutoSoldOut) s.SoldOut.insert_or_assign(m.ProductID, m);
  for (const std::string& id : w.LevelOrder) s.StockLevels.insert_or_assign(id, w.Levels.at(id).Clone());
  for (const auto& [line, check] : w.Settle) s.Settled.Set(line, check);
  return frozen;
}

void Engine::publishOps(State& s, std::vector<PreparedOp>& ops) const {
  publishOps(s, ops, s.PendingOps());
}

void Engine::publishOps(const State& s, std::vector<PreparedOp>& ops, int64_t pending) const {
  for (PreparedOp& p : ops) {
    auto e = std::make_shared<domain::Event>();
    e->Type = std::string(domain::kEventOp);
    e->Cursor = domain::Cursor{p.Op.HubEpoch, p.Op.Seq};
    e->OpType = p.Op.Type;
    e->ActorUserID = p.Op.ActorUserID;
    e->After = std::move(p.Op.After);
    e->CloudOnline = s.CloudOnline;
    e->PendingOps = pending;
    e->ClockSuspect = s.ClockSuspect;
    subs_->Publish(e);
  }
}

base::Result<domain::Op> Engine::internalOp(const State& s, int64_t seq, std::string_view type,
                                            std::optional<std::string> actorUserID, std::string_view deviceID,
                                            std::string_view businessDate, std::string_view createdAt,
                                            const domain::PayloadRecord& payload,
                                            domain::OpAfter after) const {
  domain::Op op;
  op.OpID = ids::NewV7();
  op.Type = std::string(type);
  op.SchemaVersion = domain::kOpSchemaVersion;
  op.RestaurantID = s.Ident.RestaurantID;
  op.HubID = s.Ident.HubID;
  op.HubEpoch = s.Ident.Epoch;
  op.Seq = seq;
  op.CreatedAt = std::string(createdAt);
  op.ActorUserID = std::move(actorUserID);
  op.DeviceID = std::string(deviceID);
  op.BusinessDate = std::string(businessDate);
  op.Payload = json::RawJSON(domain::WritePayload(payload));
  op.After = std::move(after);
  TRY(validation::ValidateOp(op));
  return op;
}

// One "STOCK_CONSUMED" per consumption, then one "PRODUCT_SOLD_OUT_SET" per automatic sold-out change, from
// the seq after the command's own.
base::Result<std::vector<domain::Op>> Engine::followUpOps(const State& s, const Work& w, int64_t seq) const {
  std::vector<domain::Op> out;
  const std::optional<std::string> actor = w.A.UserID;
  for (const Consumption& c : w.Consumptions) {
    domain::OpAfter after;
    after.StockLevels = c.Levels;
    after.StockMovements = c.Movements;
    out.push_back(
        TRY(internalOp(s, ++seq, domain::kOpStockConsumed, actor, domain::kHubDeviceID, w.BusinessDate,
                       w.NowS, domain::PayloadRecord(c.Payload), std::move(after))));
  }
  for (const domain::SoldOut& m : w.AutoSoldOut) {
    domain::OpAfter after;
    after.SoldOut.push_back(m);
    const domain::ProductSoldOutSetPayload payload{.ProductID = m.ProductID, .SoldOut = m.SoldOut};
    out.push_back(TRY(internalOp(s, ++seq, domain::kOpProductSoldOutSet, actor, domain::kHubDeviceID,
                                 w.BusinessDate, w.NowS, domain::PayloadRecord(payload), std::move(after))));
  }
  return out;
}

void Engine::enqueue(const std::vector<domain::PrintJob>& jobs) {
  if (jobs.empty()) return;
  std::shared_ptr<domain::PrintSink> sink;
  {
    std::lock_guard lock(sinkMu_);
    sink = sink_;
  }
  if (!sink) return;
  for (const domain::PrintJob& j : jobs) {
    // The job is stored as PENDING already: a refused one waits in the database for the printing service.
    if (auto r = sink->Enqueue(j); !r)
      log_.Warnf("print enqueue {} ({}): {}", j.ID, j.Kind, r.error().text());
  }
}

}  // namespace hub::engine
