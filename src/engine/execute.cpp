// Command execution: the replay, the gate, the handler, the commit, the memory update and the events.

#include <chrono>
#include <memory>
#include <string>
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

domain::Error commandInvalid(std::vector<domain::Issue> issues) {
  domain::Error e = domain::NewError("COMMAND_INVALID");
  e.Issues = std::move(issues);
  return e;
}

}  // namespace

struct Engine::Outcome {
  domain::CommandResult Result;  // its after-state's checks are in Checks until the lock is released
  std::vector<std::shared_ptr<const domain::Check>> Checks;
  std::vector<domain::PrintJob> Jobs;
};

base::Result<domain::CommandResult> Engine::Execute(const domain::Context&, const domain::Actor& actor,
                                                    const domain::Command& command) {
  if (!validation::IsUUID(command.CommandID)) {
    return base::Fail(domain::InvalidCommand("commandId", std::string(kMsgBadCommandID)));
  }
  auto fp = Fingerprint(command, actor);
  if (!fp) return base::Fail(domain::InvalidCommand("payload", std::string(kMsgBadJSON)));

  auto out = withLock([&](State& s) -> base::Result<Outcome> {
    if (!lockMeter_) return execute(s, actor, command, *fp);
    const auto held = std::chrono::steady_clock::now();
    auto r = execute(s, actor, command, *fp);
    lockMeter_(std::chrono::steady_clock::now() - held);
    return r;
  });
  if (!out) return base::Fail(std::move(out).error());
  // The result's checks are copied from the frozen snapshots with no lock held.
  out->Result.After.Checks.reserve(out->Checks.size());
  for (const auto& c : out->Checks) out->Result.After.Checks.push_back(c->Clone());
  enqueue(out->Jobs);
  return std::move(out->Result);
}

void Engine::SetLockMeterForMeasuring(std::function<void(std::chrono::nanoseconds)> meter) {
  withLock([&](State&) { lockMeter_ = std::move(meter); });
}

base::Result<Engine::Outcome> Engine::execute(State& s, const domain::Actor& actor, const domain::Command& c,
                                              const std::string& fingerprint) {
  if (s.Closed) return base::Fail(ClosedError());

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

  TRY(commit(s, w, ops, [&](store::Tx& tx) {
    return tx.InsertCommand(c.CommandID, actor.DeviceID, actor.UserID, c.Type, fingerprint, response, w.NowS);
  }));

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
  out.Checks = applyWork(s, w);
  publishOps(s, ops);
  out.Jobs = std::move(w.Jobs);
  return out;
}

base::Result<void> Engine::commit(State& s, const Work& w, std::vector<PreparedOp>& ops,
                                  const ExtraStep& extra) {
  // Encoded before the transaction, so it holds the writer only for the inserts.
  std::string lastCreatedAt = s.LastCreatedAt;
  for (PreparedOp& op : ops) {
    if (op.JSON.empty()) op.JSON = json::Write(op.Op);
    lastCreatedAt = std::max(lastCreatedAt, op.Op.CreatedAt);
  }

  auto tx = db_->Begin();
  if (!tx) {
    log_.Errorf("begin: {}", tx.error().text());
    return base::Fail(StorageError());
  }
  std::string_view stage;
  auto write = [&]() -> base::Result<void> {
    stage = "check";
    for (std::size_t i = 0; i < w.Changed.size(); ++i) {
      const domain::Check& c = *w.Changed[i];
      if (i < w.EncodedChecks.size()) {
        TRY(tx->UpsertCheck(c, w.EncodedChecks[i]));
      } else {
        TRY(tx->UpsertCheck(c));
      }
    }
    stage = "shift";
    if (w.Shift && w.ShiftChanged) TRY(tx->UpsertShift(*w.Shift));
    stage = "day closure";
    if (w.Closure) TRY(tx->InsertDayClosure(*w.Closure));
    stage = "sold out";
    if (w.SoldOut) TRY(tx->UpsertSoldOut(*w.SoldOut));
    for (const domain::SoldOut& m : w.AutoSoldOut) TRY(tx->UpsertSoldOut(m));
    stage = "stock level";
    for (const std::string& id : w.LevelOrder) TRY(tx->UpsertStockLevel(w.Levels.at(id)));
    stage = "settled line";
    for (const auto& [line, check] : w.Settle) TRY(tx->SettleLine(line, check, w.NowS));
    stage = "counter";
    for (const auto& [date, number] : w.Counters) TRY(tx->SetCounter(date, number));
    stage = "meta";
    if (w.SetOpenDate) TRY(tx->SetMeta("openBusinessDate", *w.SetOpenDate));
    if (w.ClearOpenDate) TRY(tx->DeleteMeta("openBusinessDate"));
    if (w.SetLastClosed) TRY(tx->SetMeta("lastClosedBusinessDate", *w.SetLastClosed));
    stage = "print job";
    for (const domain::PrintJob& j : w.Jobs) TRY(tx->InsertPrintJob(j));
    for (const PreparedOp& op : ops) {
      stage = "op";
      TRY(tx->InsertOp(op.Op.Seq, op.Op.OpID, op.Op.Type, op.Op.CreatedAt, op.JSON));
      stage = "stock movement";
      for (const domain::StockMovement& m : op.Op.After.StockMovements)
        TRY(tx->InsertStockMovement(m, op.Op.Seq));
    }
    stage = "extra";
    if (extra) TRY(extra(*tx));
    // A commit without an operation (master data that changes no mark) keeps the log's bookkeeping: writing
    // "the last operation's seq" would have nothing to write, and a reset would hand out used seqs again.
    stage = "meta";
    if (!ops.empty()) {
      TRY(tx->SetMeta("lastSeq", std::to_string(ops.back().Op.Seq)));
      TRY(tx->SetMeta("lastCreatedAt", lastCreatedAt));
    }
    stage = "commit";
    return tx->Commit();
  };
  if (auto r = write(); !r) {
    log_.Errorf("commit {}: {}", stage, r.error().text());
    (void)tx->Rollback();
    return base::Fail(StorageError());
  }
  if (!ops.empty()) {
    s.LastSeq = ops.back().Op.Seq;
    s.LastCreatedAt = std::move(lastCreatedAt);
  }
  return {};
}

namespace {

// A check stays live while open, or while closed or voided on the open business date. Either way it is frozen
// into a snapshot, which the live state and the command's result share.
std::shared_ptr<const domain::Check> keepCheck(State& s, domain::Check&& c) {
  const bool live = c.Status == domain::kCheckOpen ||
                    ((c.Status == domain::kCheckClosed || c.Status == domain::kCheckVoided) && s.OpenBusinessDate &&
                     *s.OpenBusinessDate == c.BusinessDate);
  auto frozen = std::make_shared<const domain::Check>(std::move(c));
  if (live) {
    s.Checks.insert_or_assign(frozen->ID, frozen);
  } else {
    s.Checks.erase(frozen->ID);
  }
  return frozen;
}

}  // namespace

std::vector<std::shared_ptr<const domain::Check>> Engine::applyWork(State& s, Work& w) const {
  if (w.SetOpenDate) s.OpenBusinessDate = w.SetOpenDate;
  if (w.ClearOpenDate) s.OpenBusinessDate.reset();
  if (w.SetLastClosed) s.LastClosedBusinessDate = w.SetLastClosed;
  for (const auto& [date, number] : w.Counters) s.Counters.insert_or_assign(date, number);
  // The unit's checks move into frozen snapshots: the operation holds its own copies already.
  std::vector<std::shared_ptr<const domain::Check>> frozen;
  frozen.reserve(w.Changed.size());
  for (domain::Check* c : w.Changed) frozen.push_back(keepCheck(s, std::move(*c)));
  w.Changed.clear();
  if (w.Closure) {
    std::erase_if(s.Checks, [&](const auto& kv) {
      return kv.second->Status != domain::kCheckOpen && kv.second->BusinessDate == w.Closure->BusinessDate;
    });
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
  for (const auto& [line, check] : w.Settle) s.Settled.insert_or_assign(line, check);
  return frozen;
}

void Engine::publishOps(State& s, std::vector<PreparedOp>& ops) const {
  const int64_t pending = s.PendingOps();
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
