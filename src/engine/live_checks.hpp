#pragma once
// The live checks: every open check, and the closed and voided checks of the open business date. Internal to
// the engine.
//
// A busy day closes a few thousand checks, and the whole records of them all would take most of the hub's
// memory, though after closing hardly anything reads them. So an open check is held whole, as a frozen
// snapshot that a command copies and replaces after its commit (a reader may keep one without the lock). A
// closed or voided check is held by what the reads and commands that walk every live check use: its status,
// business date, cash per shift, waiter and what the kitchen screens need to know. Its whole record is its
// stored row, which under the engine lock holds what memory would: a command writes the row in its
// transaction before memory follows, a read made inside that transaction sees it, and a transaction that does
// not commit puts memory back. While a kitchen screen shows a closed check, its record is held as a snapshot
// again, read once when the screens first show it, so that their refreshes read nothing from the database.
// That read is made without the engine lock, so an entry keeps the version of its record: the row read is
// held only when it is the version the entry describes, never a copy that a command has changed since.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "domain/check.hpp"
#include "domain/instant.hpp"
#include "engine/master_index.hpp"

namespace hub::store {
class DB;
}

namespace hub::engine {

// The kitchen screens' windows: a ticket whose lines are all ready stays on them this long after the last was
// ready; a closed check's tickets this long after it was closed.
inline constexpr std::chrono::seconds kKitchenReadyShown{900};
inline constexpr std::chrono::seconds kKitchenClosedShown{3600};

class LiveCheck {
 public:
  // Of an open, closed or voided check.
  explicit LiveCheck(std::shared_ptr<const domain::Check> check);

  const std::string& Status() const { return status_; }
  int64_t Version() const { return version_; }
  const std::string& BusinessDate() const { return businessDate_; }
  bool IsOpen() const { return status_ == domain::kCheckOpen; }
  const std::optional<std::string>& WaiterUserID() const { return waiterUserID_; }

  // The frozen snapshot, null when not held: always held for an open check, for a closed one while the
  // kitchen screens show it.
  const std::shared_ptr<const domain::Check>& Snapshot() const { return snapshot_; }
  // The cash payments of the shift on it, as posmath::CashPaymentsForShift counts them.
  int64_t CashFor(std::string_view shiftID) const;
  // Whether a kitchen screen shows any of its tickets at now: a closed check within the closed window that
  // has a fired line still waiting, or one ready within the ready window. Never an open or voided one.
  bool ShownInKitchen(clock::Time now) const;

  // Drops the snapshot of a closed or voided check; an open check keeps it.
  void Release();
  // Holds the record of a closed check as read back from the store, with the name pseudonymisation gave it in
  // memory, when it is the version this entry describes; false, holding nothing, when it is another.
  bool Hold(domain::Check&& stored);
  // Gives the waiter the placeholder name of erased staff, in memory only: the snapshot is renamed, and a
  // record read back from the store gets the name too, also before the scrub has rewritten the row.
  void Pseudonymise();

  // What the entry holds, as text: an open check's record as its JSON, a closed or voided one's kept fields.
  // A snapshot held for the kitchen screens is left out, so that the entries of a running engine compare with
  // those an opening of the same file makes.
  std::string Held() const;

  // The whole record: a copy of the snapshot, else the stored row (read on the task's own transaction when
  // it holds one) with the name pseudonymisation gave it in memory. "HUB_STORAGE_ERROR" when it cannot be
  // read, or when the row is missing.
  [[nodiscard]] base::Result<domain::Check> Whole(store::DB& db, std::string_view id) const;

 private:
  // Gives a record read back from the store the name pseudonymisation gave the entry.
  void name(domain::Check& stored) const;

  std::shared_ptr<const domain::Check> snapshot_;
  std::string status_;
  int64_t version_ = 0;
  std::string businessDate_;
  std::optional<std::string> waiterUserID_;
  bool pseudonymised_ = false;
  std::vector<std::pair<std::string, int64_t>> cash_;  // shift id → cash taken in it on this check
  // The kitchen screens' view of a closed check: when it was closed, whether a fired line still waits (queued
  // or in preparation), and when the last ready one became ready. Absent times never show.
  std::optional<domain::InstantMs> closedAt_;
  std::optional<domain::InstantMs> lastReadyAt_;
  bool kitchenWaits_ = false;
};

// The live checks by check id, counting the open ones as entries come and go, so that a read of the count
// does not walk the day's closed checks. An entry's status is fixed when it is made: an entry changes status
// only by being put again (insert_or_assign), never through a reference the iterators give.
class LiveChecks {
 public:
  using Map = IdMap<LiveCheck>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator find(std::string_view id) const { return map_.find(id); }
  iterator find(std::string_view id) { return map_.find(id); }
  bool contains(std::string_view id) const { return map_.contains(id); }
  std::size_t count(std::string_view id) const { return map_.count(id); }
  const LiveCheck& at(std::string_view id) const;
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  void insert_or_assign(std::string id, LiveCheck c);
  void erase(std::string_view id);
  // Links in the node of an entry taken from a map of the same kind, allocating nothing; the node of an id
  // already present is dropped.
  void insert(Map::node_type&& node) noexcept;
  // Removes the entries pred holds true for.
  template <class Pred>
  void EraseIf(Pred pred) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(*it)) {
        it = eraseAt(it);
      } else {
        ++it;
      }
    }
  }
  // Takes out the entries pred holds true for, handing each one's node to take.
  template <class Pred, class Take>
  void ExtractIf(Pred pred, Take take) {
    for (auto it = map_.begin(); it != map_.end();) {
      if (!pred(*it)) {
        ++it;
        continue;
      }
      if (it->second.IsOpen()) --open_;
      take(map_.extract(it++));
    }
  }
  void clear() {
    map_.clear();
    open_ = 0;
  }

  // The open checks among them.
  int64_t OpenCount() const { return open_; }

 private:
  iterator eraseAt(iterator it);

  Map map_;
  int64_t open_ = 0;
};

}  // namespace hub::engine
