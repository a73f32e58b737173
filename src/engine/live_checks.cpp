/*
 * Reduces each live check to the few values that are read after closing, and keeps the full record
 * only where it is needed. The constructor derives cash per shift and kitchen times once from the
 * full check; later calls answer from those values, or read the stored row when no snapshot is
 * held. Snapshots are shared and never edited, so a change of name replaces the pointer. The set
 * around the entries adjusts its count of open checks at every insertion and removal.
 */
#include "engine/live_checks.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "engine/hub_records.hpp"
#include "engine/work.hpp"
#include "json/json.hpp"
#include "posmath/report.hpp"
#include "store/db.hpp"

namespace hub::engine {

namespace {

// Absent text and text that does not parse both give no instant, and within() is false for that,
// so a bad time never keeps a check on the screens.
std::optional<domain::InstantMs> instantOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = domain::ParseInstant(*text);
  if (!t) return std::nullopt;
  return *t;
}

void writeInstant(std::string& out, const std::optional<domain::InstantMs>& t) {
  if (t) {
    json::WriteString(out, domain::FormatInstant(*t));
  } else {
    out += "null";
  }
}

// Whether the instant lies at most window before now; a moment after now counts too.
bool within(const std::optional<domain::InstantMs>& t, clock::Time now, std::chrono::seconds window) {
  return t && now - *t <= window;
}

}  // namespace

LiveCheck::LiveCheck(std::shared_ptr<const domain::Check> check)
    : status_(check->Status),
      version_(check->Version),
      businessDate_(check->BusinessDate),
      waiterUserID_(check->WaiterUserID) {
  const domain::Check& c = *check;
  for (const domain::Payment& p : c.Payments) {
    if (!p.ShiftID) continue;
    const std::string& shift = *p.ShiftID;
    // The sum below covers all of the check's payments for a shift, so each shift is added once:
    // payments in shifts A, A and B give two entries.
    if (std::ranges::any_of(cash_, [&](const auto& kv) { return kv.first == shift; })) continue;
    cash_.emplace_back(shift, posmath::CashPaymentsForShift(std::span(&c, 1), shift));
  }
  // A voided check skips this block, so its times stay empty and it never shows in the kitchen.
  if (c.Status == domain::kCheckClosed) {
    closedAt_ = instantOf(c.ClosedAt);
    for (const domain::CheckLine& l : c.Lines) {
      if (l.Void || l.SendState != domain::kSendFired || !l.StationID || !l.FireBatchID || !l.KitchenStatus)
        continue;
      const std::string& k = *l.KitchenStatus;
      if (k == domain::kKitchenQueued || k == domain::kKitchenPreparing) {
        kitchenWaits_ = true;
      } else if (k == domain::kKitchenReady) {
        if (auto ready = instantOf(l.ReadyAt); ready && (!lastReadyAt_ || *ready > *lastReadyAt_))
          lastReadyAt_ = ready;
      }
    }
  }
  // Must stay last: `c` refers to the record that `check` owns, and for a closed or voided check
  // that record may be freed when the constructor returns.
  if (IsOpen()) snapshot_ = std::move(check);
}

int64_t LiveCheck::CashFor(std::string_view shiftID) const {
  for (const auto& [shift, cash] : cash_) {
    if (shift == shiftID) return cash;
  }
  return 0;
}

// Both windows must hold unless a line still waits. Closed 50 minutes ago with the last line ready
// 20 minutes ago is hidden: 3000 s is within 3600, but 1200 s is over 900.
bool LiveCheck::ShownInKitchen(clock::Time now) const {
  return status_ == domain::kCheckClosed && within(closedAt_, now, kKitchenClosedShown) &&
         (kitchenWaits_ || within(lastReadyAt_, now, kKitchenReadyShown));
}

void LiveCheck::Release() {
  if (!IsOpen()) snapshot_.reset();
}

bool LiveCheck::Hold(domain::Check&& stored) {
  // Tested before anything is moved, so `stored` is unchanged when this returns false.
  if (stored.Version != version_ || stored.Status != status_) return false;
  name(stored);
  snapshot_ = std::make_shared<const domain::Check>(std::move(stored));
  return true;
}

void LiveCheck::Pseudonymise() {
  // Set even without a snapshot, because Hold and Whole apply the name later through this flag.
  pseudonymised_ = true;
  if (!snapshot_ || snapshot_->WaiterName == kErasedStaffName) return;
  // Readers may share the old snapshot, so a copy is renamed and swapped in.
  domain::Check renamed = snapshot_->Clone();
  renamed.WaiterName = std::string(kErasedStaffName);
  snapshot_ = std::make_shared<const domain::Check>(std::move(renamed));
}

std::string LiveCheck::Held() const {
  if (IsOpen()) return json::Write(*snapshot_);
  std::string out = R"({"status":)";
  json::WriteString(out, status_);
  out += R"(,"version":)";
  json::WriteInt(out, version_);
  out += R"(,"businessDate":)";
  json::WriteString(out, businessDate_);
  out += R"(,"waiterUserId":)";
  if (waiterUserID_) {
    json::WriteString(out, *waiterUserID_);
  } else {
    out += "null";
  }
  out += pseudonymised_ ? R"(,"pseudonymised":true,"cash":[)" : R"(,"pseudonymised":false,"cash":[)";
  // Each shift is a pair in an inner array: s1 with 500 and s2 with 0 give [["s1",500],["s2",0]].
  for (std::size_t i = 0; i < cash_.size(); ++i) {
    out += i == 0 ? "[" : ",[";
    json::WriteString(out, cash_[i].first);
    out += ",";
    json::WriteInt(out, cash_[i].second);
    out += "]";
  }
  out += R"(],"closedAt":)";
  writeInstant(out, closedAt_);
  out += R"(,"lastReadyAt":)";
  writeInstant(out, lastReadyAt_);
  out += kitchenWaits_ ? R"(,"kitchenWaits":true})" : R"(,"kitchenWaits":false})";
  return out;
}

base::Result<domain::Check> LiveCheck::Whole(store::DB& db, std::string_view id) const {
  // No renaming is needed here, as Pseudonymise and Hold have already named the snapshot.
  if (snapshot_) return snapshot_->Clone();
  auto stored = db.CheckByID(id);
  if (!stored || !*stored) return base::Fail(StorageError());
  domain::Check c = std::move(**stored);
  name(c);
  return c;
}

void LiveCheck::name(domain::Check& stored) const {
  if (pseudonymised_) stored.WaiterName = std::string(kErasedStaffName);
}

// ---- the set ----

const LiveCheck& LiveChecks::at(std::string_view id) const {
  auto it = map_.find(id);
  if (it == map_.end()) throw std::out_of_range("live check");
  return it->second;
}

void LiveChecks::insert_or_assign(std::string id, LiveCheck c) {
  const bool open = c.IsOpen();
  // When the id exists, try_emplace leaves `c` unmoved, so it can still be assigned below. The old
  // entry's status is read before it is overwritten: closed replacing open lowers the count by
  // one.
  auto [it, inserted] = map_.try_emplace(std::move(id), std::move(c));
  if (!inserted) {
    if (it->second.IsOpen()) --open_;
    it->second = std::move(c);
  }
  if (open) ++open_;
}

void LiveChecks::insert(Map::node_type&& node) noexcept {
  // Read before the node is moved away; an empty node or a duplicate id leaves the count alone.
  const bool open = !node.empty() && node.mapped().IsOpen();
  if (map_.insert(std::move(node)).inserted && open) ++open_;
}

void LiveChecks::erase(std::string_view id) {
  if (auto it = map_.find(id); it != map_.end()) eraseAt(it);
}

LiveChecks::iterator LiveChecks::eraseAt(iterator it) {
  // The status must be read before the erase invalidates the iterator. EraseIf continues from the
  // iterator returned.
  if (it->second.IsOpen()) --open_;
  return map_.erase(it);
}

}  // namespace hub::engine
