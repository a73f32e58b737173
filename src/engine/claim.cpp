// The hub claim: a new epoch whose log starts at seq 1, the cloud's open checks, shift, counters, marks and
// stock levels taken over, everything an earlier identity left behind wiped, all in one transaction.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "domain/payloads.hpp"
#include "engine/business_day.hpp"
#include "engine/engine.hpp"
#include "engine/hub_records.hpp"
#include "engine/state.hpp"
#include "engine/stock.hpp"
#include "engine/subscriptions.hpp"
#include "engine/work.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "validation/validator.hpp"

namespace hub::engine {

namespace {

// Prepares the takeover in memory before it writes: prepare turns the snapshot into an Imports,
// and ClaimIdentity builds the epoch operation and one operation per imported check and shift.
// Rows, marks and log are then committed together, and the in-memory state follows only after the
// commit. The identity is the exception: it is set early because the operations are built from it,
// and the local fail puts it back. The whole claim runs under the engine lock, and publishing
// comes last.
constexpr std::string_view kMsgBadIdentity = "Ana bilgisayar kimliği geçersiz.";
constexpr std::string_view kMsgAlreadyClaimed = "Ana bilgisayar zaten kurulu.";

// What a claim takes over from the snapshot, prepared before anything is written.
struct Imports {
  // Checks and From run in parallel: From[i] points at the snapshot check Checks[i] was copied
  // from, so the snapshot must outlive this struct.
  std::vector<domain::Check> Checks;
  std::vector<const domain::Check*> From;  // each import's check as received
  std::optional<domain::Shift> Shift;
  std::vector<domain::StockLevel> Levels;
  std::optional<std::string> OpenDate, LastClosed;
  // The highest check number known for a business date.
  IdMap<int64_t> Counters;
  IdMap<std::string> Settled;  // line id → check id
};

// The counters passed in are the starting point; numbers from the snapshot can raise them but not
// lower them.
Imports prepare(const domain::StateSnapshot& snap, const domain::HubIdentity& id, std::string_view at,
                IdMap<int64_t> counters) {
  Imports im;
  for (const domain::Check& c : snap.OpenChecks) {
    // Skipped checks get no entry in either list, so an index into Checks does not match one into
    // snap.OpenChecks.
    if (c.Status != domain::kCheckOpen) continue;
    domain::Check copy = c.Clone();
    copy.Normalize();
    copy.HubID = id.HubID;
    copy.HubEpoch = id.Epoch;
    // One above the version received: a check that arrives at 7 is imported as 8, while its
    // operation reports 7 as FromVersion.
    copy.Version = c.Version + 1;
    copy.UpdatedAt = std::string(at);
    for (const domain::CheckLine& l : copy.Lines) {
      // A fired line counts as having consumed its stock, even when it was voided later, so Void
      // is not asked.
      if (l.SendState == domain::kSendFired) im.Settled.insert_or_assign(l.ID, copy.ID);
    }
    im.Checks.push_back(std::move(copy));
    im.From.push_back(&c);
  }
  if (snap.OpenShift && snap.OpenShift->Status == domain::kShiftOpen) {
    domain::Shift sh = snap.OpenShift->Clone();
    sh.Normalize();
    sh.HubID = id.HubID;
    sh.HubEpoch = id.Epoch;
    sh.Version = snap.OpenShift->Version + 1;
    sh.UpdatedAt = std::string(at);
    im.Shift = std::move(sh);
  }
  im.Levels = ImportedStockLevels(snap.StockLevels);

  im.LastClosed = snap.LastClosedBusinessDate;
  // The open day becomes the earliest date among the snapshot's own, the checks' and the shift's.
  // With a snapshot date of 2024-05-10 and a check of 2024-05-09 it is 2024-05-09. Empty dates are
  // passed over, since they would sort before real ones.
  auto earliest = [&](const std::string& d) {
    if (!d.empty() && (!im.OpenDate || d < *im.OpenDate)) im.OpenDate = d;
  };
  if (snap.OpenBusinessDate) earliest(*snap.OpenBusinessDate);
  for (const domain::Check& c : im.Checks) earliest(c.BusinessDate);
  if (im.Shift) earliest(im.Shift->BusinessDate);
  // A closed day is not opened again: with 2024-05-09 closed last, an earliest date of 2024-05-09
  // or before becomes 2024-05-10.
  if (im.OpenDate && im.LastClosed && *im.OpenDate <= *im.LastClosed)
    im.OpenDate = AddDays(*im.LastClosed, 1);

  // A counter at 40 stays there for number 37 and rises to 52 for number 52.
  auto raise = [&](const std::string& date, int64_t number) {
    auto [it, added] = counters.try_emplace(date, 0);
    it->second = std::max(it->second, number);
  };
  for (const domain::LastCheckNumber& n : snap.LastCheckNumbers) raise(n.BusinessDate, n.LastNumber);
  // The imported checks are counted too, in case the snapshot's last numbers lag behind them; a
  // number in use must not be given out again.
  for (const domain::Check& c : im.Checks) raise(c.BusinessDate, c.Number);
  im.Counters = std::move(counters);
  return im;
}

}  // namespace

// Keeps the usable levels in their order, the first usable one for an item winning.
std::vector<domain::StockLevel> ImportedStockLevels(const std::vector<domain::StockLevel>& levels) {
  std::vector<domain::StockLevel> kept;
  IdMap<bool> seen;
  for (const domain::StockLevel& l : levels) {
    if (!validation::IsUUID(l.StockItemID) || seen.contains(l.StockItemID)) continue;
    // Both limits are inclusive: a level of exactly kMaxLevelMilli, or its negative, is kept.
    if (l.Version <= 0 || l.HubEpoch <= 0 || l.LevelMilli < -kMaxLevelMilli || l.LevelMilli > kMaxLevelMilli)
      continue;
    // Marked as seen after the tests, so a refused level does not block a later good one for the
    // same item.
    seen.emplace(l.StockItemID, true);
    domain::StockLevel copy = l.Clone();
    // A missing start is taken from the last count, or from the last movement when the level is
    // above zero. A level of zero or less that was never counted stays without a start.
    if (!copy.StartedAt) {
      if (copy.LastCountAt) {
        copy.StartedAt = copy.LastCountAt;
      } else if (copy.LevelMilli > 0) {
        copy.StartedAt = copy.LastMovementAt;
      }
    }
    kept.push_back(std::move(copy));
  }
  return kept;
}

base::Result<void> Engine::ClaimIdentity(const domain::HubIdentity& identity,
                                         const std::optional<domain::StateSnapshot>& snapshot) {
  if (!validation::IsUUID(identity.HubID) || identity.RestaurantID.empty() || identity.Epoch < 1) {
    return base::Fail(domain::InvalidCommand("hubId", std::string(kMsgBadIdentity)));
  }
  return withLock([&](State& s) -> base::Result<void> {
    if (s.Closed) return base::Fail(ClosedError());
    // A hub that is back to unregistered may still hold an old hub id; it may claim again, and
    // hadIdentity below then has its data wiped.
    if (s.Ident.State != domain::kHubUnregistered && !s.Ident.HubID.empty()) {
      domain::Error e = domain::NewError("HUB_NOT_READY");
      e.Message = std::string(kMsgAlreadyClaimed);
      return base::Fail(std::move(e));
    }
    const clock::Time now = nowMillis();
    const std::string at = domain::FormatInstant(now);
    // A log without a hub id counts as well, because its seqs would collide with the new ones from
    // 1.
    const bool hadIdentity = !s.Ident.HubID.empty() || s.LastSeq > 0;
    const bool masterStays = s.Master && s.Master->Restaurant.ID == identity.RestaurantID;

    // The operations carry the new identity; every failure below puts the old one back.
    const domain::HubIdentity before = s.Ident;
    s.Ident.HubID = identity.HubID;
    s.Ident.RestaurantID = identity.RestaurantID;
    s.Ident.Epoch = identity.Epoch;
    // Restoring the identity is enough, because no other part of the state has changed before the
    // commit.
    auto fail = [&](base::Err err) -> base::Result<void> {
      s.Ident = before;
      return base::Fail(std::move(err));
    };

    // Kept as a local because im.From points into it until the operations are built. Without a
    // snapshot it is empty, and the claim writes just the epoch operation.
    const domain::StateSnapshot snap = snapshot.value_or(domain::StateSnapshot{});
    // After an earlier identity the counters start empty, like the data that gets wiped; otherwise
    // the local ones carry on.
    Imports im = prepare(snap, s.Ident, at, hadIdentity ? IdMap<int64_t>{} : s.Counters);
    std::optional<std::string> actor;
    if (!identity.ClaimedByUserID.empty()) actor = identity.ClaimedByUserID;

    // The first business date of the new epoch follows the settings in force after the claim.
    const domain::Settings& settings = SettingsOf(masterStays ? s.Master.get() : nullptr);
    const std::string epochDate = OperationalDate(now, loc_, settings.BusinessDayStartHour);

    std::vector<PreparedOp> ops;
    {
      domain::HubEpochStartedPayload p;
      p.HubEpoch = identity.Epoch;
      // Sold-out marks and stock levels alone do not count as a restore.
      p.RestoredFromCloud = !im.Checks.empty() || im.Shift.has_value();
      // The identity's own value comes first, then the hub of the first imported check, then that
      // of the shift.
      if (!identity.PreviousHubID.empty()) {
        p.PreviousHubID = identity.PreviousHubID;
      } else if (!im.From.empty()) {
        p.PreviousHubID = im.From.front()->HubID;
      } else if (im.Shift) {
        p.PreviousHubID = snap.OpenShift->HubID;
      }
      auto op = internalOp(s, 1, domain::kOpHubEpochStarted, std::nullopt, domain::kHubDeviceID, epochDate,
                           at, domain::PayloadRecord(p), {});
      if (!op) return fail(std::move(op).error());
      ops.push_back(PreparedOp{std::move(*op), {}});
    }
    // The seqs follow the list's length: the epoch takes 1, three checks take 2 to 4 and a shift
    // takes 5.
    for (std::size_t i = 0; i < im.Checks.size(); ++i) {
      const domain::Check& c = im.Checks[i];
      const domain::Check& from = *im.From[i];
      domain::OpAfter after;
      // A clone, since the check itself is still needed for its row and for the live state.
      after.Checks.push_back(c.Clone());
      const domain::CheckImportedPayload p{.CheckID = c.ID,
                                           .FromHubID = from.HubID,
                                           .FromHubEpoch = from.HubEpoch,
                                           .FromVersion = from.Version};
      auto op =
          internalOp(s, static_cast<int64_t>(ops.size()) + 1, domain::kOpCheckImported, actor,
                     domain::kHubDeviceID, c.BusinessDate, at, domain::PayloadRecord(p), std::move(after));
      if (!op) return fail(std::move(op).error());
      ops.push_back(PreparedOp{std::move(*op), {}});
    }
    if (im.Shift) {
      const domain::Shift& from = *snap.OpenShift;
      domain::OpAfter after;
      after.Shifts.push_back(im.Shift->Clone());
      const domain::ShiftImportedPayload p{.ShiftID = from.ID,
                                           .FromHubID = from.HubID,
                                           .FromHubEpoch = from.HubEpoch,
                                           .FromVersion = from.Version};
      auto op = internalOp(s, static_cast<int64_t>(ops.size()) + 1, domain::kOpShiftImported, actor,
                           domain::kHubDeviceID, im.Shift->BusinessDate, at, domain::PayloadRecord(p),
                           std::move(after));
      if (!op) return fail(std::move(op).error());
      ops.push_back(PreparedOp{std::move(*op), {}});
    }
    for (PreparedOp& op : ops) op.JSON = json::Write(op.Op);
    // The epoch operation is in the list by now, so back() has an element.
    const int64_t lastSeq = ops.back().Op.Seq;
    // Without master data for this restaurant the hub waits in this state until ApplyMaster makes
    // it ready.
    const std::string state(masterStays ? domain::kHubReady : domain::kHubNoMasterData);

    auto tx = db_->Begin();
    if (!tx) return fail(StorageError());
    auto write = [&]() -> base::Result<void> {
      // The wipe comes before the writes below, or it would take the imported rows with it.
      if (hadIdentity) TRY(tx->WipeHubData());
      if (!masterStays) {
        TRY(tx->ClearMaster());
        TRY(tx->DeleteMeta("masterVersion"));
      }
      TRY(tx->SetMeta("pushedThroughSeq", "0"));
      TRY(tx->SetMeta("superseded", "0"));
      TRY(tx->SetMeta("hubId", identity.HubID));
      TRY(tx->SetMeta("restaurantId", identity.RestaurantID));
      TRY(tx->SetMeta("hubEpoch", std::to_string(identity.Epoch)));
      TRY(tx->SetMeta("state", state));
      TRY(tx->SetMeta("lastSeq", std::to_string(lastSeq)));
      TRY(tx->SetMeta("lastCreatedAt", at));
      // Old values go first; the two business dates are then written again when the import has
      // them, so a missing key means none.
      for (const char* key :
           {"restoreNeedsReclaim", "openBusinessDate", "lastClosedBusinessDate", "lastPushAt"})
        TRY(tx->DeleteMeta(key));
      if (im.OpenDate) TRY(tx->SetMeta("openBusinessDate", *im.OpenDate));
      if (im.LastClosed) TRY(tx->SetMeta("lastClosedBusinessDate", *im.LastClosed));
      for (const auto& [date, number] : im.Counters) TRY(tx->SetCounter(date, number));
      for (const domain::Check& c : im.Checks) TRY(tx->UpsertCheck(c));
      if (im.Shift) TRY(tx->UpsertShift(*im.Shift));
      for (const domain::SoldOut& m : snap.SoldOut) TRY(tx->UpsertSoldOut(m));
      for (const domain::StockLevel& l : im.Levels) TRY(tx->UpsertStockLevel(l));
      // The same rule as im.Settled in prepare; the two must agree, or the stored marks and those
      // in memory would differ.
      for (const domain::Check& c : im.Checks) {
        for (const domain::CheckLine& l : c.Lines) {
          if (l.SendState == domain::kSendFired) TRY(tx->SettleLine(l.ID, c.ID, at));
        }
      }
      for (const PreparedOp& op : ops)
        TRY(tx->InsertOp(op.Op.Seq, op.Op.OpID, op.Op.Type, op.Op.CreatedAt, op.JSON));
      return tx->Commit();
    };
    // The cause goes to the log, while the caller gets the general storage error.
    if (auto r = write(); !r) {
      log_.Errorf("claim: {}", r.error().text());
      (void)tx->Rollback();
      return fail(StorageError());
    }

    // No step from here on returns an error: memory now follows the rows just committed.
    s.Ident.State = state;
    s.Superseded = false;
    s.LastSeq = lastSeq;
    s.PushedThrough = 0;
    s.LastCreatedAt = at;
    s.LastPushAt.reset();
    s.OpenBusinessDate = im.OpenDate;
    s.LastClosedBusinessDate = im.LastClosed;
    s.Counters = std::move(im.Counters);
    // The same condition as the wipe in the transaction, so that memory and database drop the old
    // entries together.
    if (hadIdentity) {
      s.Checks.clear();
      s.SoldOut.clear();
      s.StockLevels.clear();
      s.Settled.Clear();
    }
    for (domain::StockLevel& l : im.Levels) {
      // The id is copied out first, because the level it belongs to is moved in the same call.
      std::string id = l.StockItemID;
      s.StockLevels.insert_or_assign(std::move(id), std::move(l));
    }
    for (const auto& [line, check] : im.Settled) s.Settled.Set(line, check);
    for (domain::Check& c : im.Checks) {
      std::string id = c.ID;
      s.Checks.insert_or_assign(std::move(id),
                                LiveCheck(std::make_shared<const domain::Check>(std::move(c))));
    }
    for (const domain::SoldOut& m : snap.SoldOut) s.SoldOut.insert_or_assign(m.ProductID, m);
    s.Shift = std::move(im.Shift);
    if (!masterStays) {
      s.Master.reset();
      publishMasterLocked(s);
      s.Ix = BuildIndex(nullptr);
    }
    // The log starts again at seq 1: a subscriber that holds the old one, or replays it, can go on with
    // neither, and seqs at or below its hello's would pass for replayed ones. Each is told to fetch a
    // snapshot, and comes back with the new epoch. A hub that had no identity had no log to leave.
    if (hadIdentity) subs_->EndAll(SnapshotRequired({s.Ident.Epoch, lastSeq}, domain::kSnapshotEpochChanged));
    // Published after the old subscribers were ended, so their streams do not receive seqs that
    // start over.
    publishOps(s, ops);
    return {};
  });
}

}  // namespace hub::engine
