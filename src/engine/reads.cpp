// The read models: live reads copy the in-memory state under the engine lock; reads of history go to the
// store's read-only connections without it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "domain/read_models.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "engine/work.hpp"
#include "posmath/report.hpp"
#include "store/db.hpp"
#include "validation/validator.hpp"

namespace hub::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMsgBadDate = "Tarih YYYY-AA-GG biçiminde olmalı.";

template <class T>
base::Result<T> stored(base::Result<T> r) {
  if (!r) return base::Fail(StorageError());
  return r;
}

// Whether the instant text reads and lies at most `window` before now.
bool within(const std::optional<std::string>& text, clock::Time now, clock::Duration window) {
  if (!text) return false;
  auto t = domain::ParseInstant(*text);
  return t && now - *t <= window;
}

}  // namespace

// ---- history, on the read-only connections ----

base::Result<std::vector<domain::Check>> Engine::ChecksByDate(std::string_view businessDate) {
  return stored(db_->ChecksByDate(businessDate));
}

base::Result<std::vector<domain::Check>> Engine::ListChecks(const domain::CheckQuery& query) {
  return stored(db_->ListChecks(query));
}

base::Result<std::vector<domain::Shift>> Engine::ListShifts(std::string_view businessDate) {
  return stored(db_->ShiftsByDate(businessDate));
}

base::Result<std::vector<domain::DayClosure>> Engine::DayClosures(std::string_view fromDate,
                                                                  std::string_view toDate) {
  return stored(db_->DayClosures(fromDate, toDate));
}

base::Result<domain::DaySummary> Engine::DaySummary(std::string_view businessDate) {
  if (!validation::IsBusinessDate(businessDate)) {
    return base::Fail(domain::InvalidCommand("businessDate", std::string(kMsgBadDate)));
  }
  // Summed as the checks are read, as the day's close sums them.
  auto shifts = TRY(stored(db_->ShiftsByDate(businessDate)));
  posmath::DaySummaryBuilder summary(businessDate, shifts);
  TRY(stored(db_->ChecksByDate(businessDate, [&](domain::Check&& c) { summary.Add(c); })));
  return std::move(summary).Finish();
}

// ---- the live state, under the engine lock ----

base::Result<std::optional<domain::Shift>> Engine::CurrentShift() {
  return withLock([](State& s) -> std::optional<domain::Shift> {
    if (!s.Shift) return std::nullopt;
    return s.Shift->Clone();
  });
}

base::Result<domain::Bootstrap> Engine::Bootstrap(const domain::Actor& actor) {
  // The small parts are copied under the lock; the master data and the live checks are frozen snapshots that
  // no one changes, so they are taken under it and copied after it.
  std::shared_ptr<const domain::MasterData> master;
  std::vector<std::shared_ptr<const domain::Check>> open;
  auto taken = withLock([&](State& s) -> base::Result<domain::Bootstrap> {
    if (s.Closed) return base::Fail(ClosedError());
    if (!s.Master || s.Ident.HubID.empty()) return base::Fail(domain::NewError("HUB_NOT_READY"));
    master = s.Master;
    const clock::Time now = nowMillis();
    domain::Bootstrap b;
    b.Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq};
    b.ServerTime = domain::FormatInstant(now);
    b.Hub = domain::BootstrapHub{.HubID = s.Ident.HubID,
                                 .RestaurantID = s.Ident.RestaurantID,
                                 .RestaurantName = {},
                                 .HubEpoch = s.Ident.Epoch,
                                 .Version = {}};
    b.OpenBusinessDate = s.OpenBusinessDate;
    for (const auto& [id, mark] : s.SoldOut) {  // the map is in product id order
      if (mark.SoldOut) b.SoldOut.push_back(mark);
    }
    b.StockLevels.reserve(s.StockLevels.size());
    for (const auto& [id, level] : s.StockLevels) b.StockLevels.push_back(level.Clone());
    for (const auto& [id, c] : s.Checks) {
      if (c.IsOpen()) open.push_back(c.Snapshot());
    }
    if (s.Shift) b.OpenShift = s.Shift->Clone();
    b.Sync = domain::BootstrapSync{.CloudOnline = s.CloudOnline,
                                   .PendingOps = s.PendingOps(),
                                   .LastPushAt = s.LastPushAt,
                                   .DayEndOverdue = dayEndOverdueLocked(s, now),
                                   .ClockSuspect = s.ClockSuspect};
    return b;
  });
  if (!taken) return base::Fail(std::move(taken).error());
  domain::Bootstrap& b = *taken;
  b.Hub.RestaurantName = master->Restaurant.Name;
  b.Me = domain::MeOf(actor);
  b.MasterVersion = master->MasterVersion;
  b.Config = master->Config;
  b.Products = master->Products;
  for (const domain::StaffMember& m : master->Staff) {
    if (m.Status == "ACTIVE")
      b.Staff.push_back(domain::StaffRef{m.UserID, m.FullName, m.RestaurantStaffRole});
  }
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
    return std::tie(a->BusinessDate, a->Number, a->ID) < std::tie(b->BusinessDate, b->Number, b->ID);
  });
  b.OpenChecks.reserve(open.size());
  for (const auto& c : open) b.OpenChecks.push_back(c->Clone());
  return std::move(b);
}

base::Result<void> Engine::kitchenChecks(std::vector<std::shared_ptr<const domain::Check>>& live,
                                         std::optional<std::string>& openDate, clock::Time& now) {
  // A closed check that the screens show for the first time, or again, has its record read from the store,
  // which may wait for a connection of the read-only pool; under the lock only what memory holds is taken.
  struct Unread {
    std::string ID;
    int64_t Version = 0;  // of the entry when the check was found unread
    std::optional<domain::Check> Row;
  };
  std::vector<Unread> unread;
  std::function<void()> before, after;
  // A round after the first reads only the checks found unread since: those that a command changed while the
  // round before read them. So the rounds end with the first read that no commit on those checks overtakes.
  for (;;) {
    auto taken = withLock([&](State& s) -> base::Result<bool> {
      if (s.Closed) return base::Fail(ClosedError());
      // A row is kept only for the entry it was read for, unchanged since: a check that a command changed
      // meanwhile is found unread again below.
      for (Unread& u : unread) {
        auto it = s.Checks.find(u.ID);
        if (it == s.Checks.end() || it->second.Snapshot() || it->second.Version() != u.Version) continue;
        if (!u.Row || !it->second.Hold(std::move(*u.Row))) {
          log_.Errorf("kitchen: check {} is not stored at version {}", u.ID, u.Version);
          return base::Fail(StorageError());
        }
      }
      unread.clear();
      live.clear();
      now = clk_->Now();
      openDate = s.OpenBusinessDate;
      for (auto& [id, c] : s.Checks) {
        if (!c.IsOpen() && !c.ShownInKitchen(now)) {
          c.Release();
        } else if (c.Snapshot()) {
          live.push_back(c.Snapshot());
        } else {
          unread.push_back(Unread{.ID = id, .Version = c.Version(), .Row = std::nullopt});
        }
      }
      before = beforeStoredRead_;
      after = afterStoredRead_;
      return unread.empty();
    });
    if (!taken) return base::Fail(std::move(taken).error());
    if (*taken) return {};
    if (before) before();
    for (Unread& u : unread) {
      auto row = db_->CheckByID(u.ID);
      if (!row) return base::Fail(closed_ ? ClosedError() : StorageError());
      u.Row = std::move(*row);
    }
    if (after) after();
  }
}

base::Result<std::vector<domain::KitchenTicket>> Engine::Kitchen(const domain::Actor& actor,
                                                                 std::string_view stationID) {
  const bool kitchenRole = actor.Role == domain::kRoleKitchen;
  if (!actor.Has(domain::kPermKitchenDisplay) ||
      (kitchenRole && !stationID.empty() && !actor.HasStation(stationID))) {
    return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
  }
  struct Ticket {
    domain::KitchenTicket T;
    bool Shown = false;
  };
  std::map<std::string, Ticket, std::less<>> tickets;
  // The open checks and the closed ones still on the screens, as frozen snapshots: taken under the lock,
  // walked after it.
  std::vector<std::shared_ptr<const domain::Check>> live;
  std::optional<std::string> openDate;
  clock::Time now;
  TRY(kitchenChecks(live, openDate, now));
  for (const auto& cp : live) {
    const domain::Check& c = *cp;
    if (c.Status == domain::kCheckClosed) {
      if (!openDate || c.BusinessDate != *openDate || !within(c.ClosedAt, now, kKitchenClosedShown)) continue;
    } else if (c.Status != domain::kCheckOpen) {
      continue;
    }
    Ticket* last = nullptr;
    const std::string *lastBatch = nullptr, *lastStation = nullptr;
    for (const domain::CheckLine& l : c.Lines) {
      if (l.SendState != domain::kSendFired || !l.StationID || !l.FireBatchID || !l.KitchenStatus) continue;
      if (!stationID.empty() && *l.StationID != stationID) continue;
      if (kitchenRole && !actor.HasStation(*l.StationID)) continue;
      // Lines of one batch and station mostly follow each other: the ticket of the line before is tried
      // first.
      if (last == nullptr || *l.FireBatchID != *lastBatch || *l.StationID != *lastStation) {
        auto [it, made] = tickets.try_emplace(domain::KitchenTicketID(c.ID, *l.FireBatchID, *l.StationID));
        last = &it->second;
        lastBatch = &*l.FireBatchID;
        lastStation = &*l.StationID;
        if (made) {
          domain::KitchenTicket& t = last->T;
          t.ID = it->first;
          t.CheckID = c.ID;
          t.CheckNumber = c.Number;
          t.TableName = c.TableName;
          t.AreaName = c.AreaName;
          t.WaiterName = c.WaiterName;
          t.OrderType = c.OrderType;
          t.StationID = *l.StationID;
          t.FiredAt = l.FiredAt.value_or("");
          t.Course = l.Course;
        }
      }
      domain::KitchenTicket& t = last->T;
      const std::string_view firedAt = l.FiredAt ? std::string_view(*l.FiredAt) : std::string_view();
      t.Course = std::min(t.Course, l.Course);
      if (t.FiredAt.empty() || (!firedAt.empty() && firedAt < t.FiredAt)) t.FiredAt = std::string(firedAt);
      domain::KitchenTicketLine tl{.LineID = l.ID,
                                   .Name = l.Name,
                                   .Quantity = l.Quantity,
                                   .Options = {},
                                   .Note = l.Note,
                                   .KitchenStatus = *l.KitchenStatus,
                                   .Voided = l.Void.has_value()};
      tl.Options.reserve(l.Options.size());
      for (const domain::LineOption& o : l.Options) tl.Options.push_back(o.Name);
      t.Lines.push_back(std::move(tl));
      if (!l.Void) {
        const std::string& k = *l.KitchenStatus;
        if (k == domain::kKitchenQueued || k == domain::kKitchenPreparing ||
            (k == domain::kKitchenReady && within(l.ReadyAt, now, kKitchenReadyShown))) {
          last->Shown = true;
        }
      }
    }
  }
  std::vector<domain::KitchenTicket> out;
  for (auto& [key, t] : tickets) {
    if (t.Shown) out.push_back(std::move(t.T));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const domain::KitchenTicket& a, const domain::KitchenTicket& b) {
                     return std::tie(a.FiredAt, a.ID) < std::tie(b.FiredAt, b.ID);
                   });
  return out;
}

domain::SyncInfo Engine::SyncInfo() {
  return withLock([&](State& s) {
    domain::SyncInfo info;
    info.Cursor = domain::Cursor{s.Ident.Epoch, s.LastSeq};
    info.PushedThrough = s.PushedThrough;
    info.PendingOps = s.PendingOps();
    info.OpenCheckCount = s.Checks.OpenCount();
    info.OpenBusinessDate = s.OpenBusinessDate;
    info.LastClosedBusinessDate = s.LastClosedBusinessDate;
    info.DayEndOverdue = dayEndOverdueLocked(s, clk_->Now());
    info.CloudOnline = s.CloudOnline;
    info.State = s.ReportedState();
    info.MasterVersion = s.Master ? s.Master->MasterVersion : std::string();
    info.LastPushAt = s.LastPushAt;
    info.Clock = clockStatusLocked(s);
    return info;
  });
}

}  // namespace hub::engine
