// What terminals read all day: the start-up picture, the check list and single checks, the kitchen tickets,
// the shifts, the day summary and closures, and a whole business day as a download. Every read goes through
// the engine afresh; the live reads copy under the engine's lock, the history reads use its read-only
// connections, so no handler holds a lock of its own.

#include <algorithm>

#include "domain/permissions.hpp"
#include "json/json.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/handlers.hpp"
#include "lanapi/projector.hpp"
#include "lanapi/read_params.hpp"
#include "lanapi/server.hpp"
#include "validation/validator.hpp"

namespace hub::lanapi {

namespace {

namespace d = domain;

// Applies when the request names no limit.
constexpr int64_t kDefaultPageLimit = 50;
// Length caps for text taken from the query, checked before the engine sees it.
constexpr std::size_t kMaxCursorBytes = 200;
constexpr std::size_t kMaxStationBytes = 64;
constexpr int kMaxOwnScanPages = 50;  // 10,000 checks per request for a waiter restricted to own tables

constexpr std::string_view kMsgBadCursor = "Sayfa imleci geçersiz.";
constexpr std::string_view kMsgBadPageLimit = "Sayfa boyu 1–200 olmalı.";
constexpr std::string_view kMsgBadStation = "İstasyon geçersiz.";
constexpr std::string_view kExportFilePrefix = "rir-odazazedov-";

// One page of checks. Next, when set, is the cursor that the client sends back as "before" to go
// on.
struct CheckPage {
  std::vector<d::Check> Items;
  std::optional<std::string> Next;
};

constexpr auto FieldTable(json::Of<CheckPage>) {
  return json::table(json::field("items", &CheckPage::Items), json::field("next", &CheckPage::Next));
}

// The download of one business day; DayClosure stays empty when the engine has no closure for that
// date.
struct ExportBody {
  std::vector<d::Check> Checks;
  std::vector<d::Shift> Shifts;
  std::optional<d::DayClosure> DayClosure;
};

constexpr auto FieldTable(json::Of<ExportBody>) {
  return json::table(json::field("checks", &ExportBody::Checks), json::field("shifts", &ExportBody::Shifts),
                     json::field("dayClosure", &ExportBody::DayClosure));
}

// The engine pointer is dereferenced without a check, so the configuration must hold one before
// any handler here runs.
d::Engine& engine(Server& s) {
  return *s.config().Engine;
}

// The checks of a waiter restricted to own tables: the engine's pages scanned for theirs, at most 50 of them.
base::Result<CheckPage> ownChecks(d::Engine& e, const d::Actor& a, d::CheckQuery q) {
  // The caller's limit is saved before the query's own is raised to the engine's page size: a
  // request for 50 scans full engine pages but stops at 50 matches. The limit must be at least 1,
  // which handleChecks ensures, because the equality test below could never hold for 0.
  const auto limit = static_cast<std::size_t>(q.Limit);
  q.Limit = kEnginePage;
  CheckPage out;
  // The page bound caps the work of one request. When it is used up, the answer holds what was
  // found so far, which may be fewer checks than asked for or none.
  for (int page = 0; page < kMaxOwnScanPages; ++page) {
    // An engine error ends the scan, and the checks gathered so far are dropped.
    auto checks = TRY(e.ListChecks(q));
    for (auto& c : checks) {
      if (!ownCheck(a, c)) continue;
      out.Items.push_back(std::move(c));
      if (out.Items.size() == limit) {
        // The cursor is that of the last check handed out and not of the last one read, so own
        // checks further down the same engine page are left for the next request.
        out.Next = d::CheckPageCursor(out.Items.back());
        return out;
      }
    }
    // A page that is not full is the engine's last, so the scan ends with Next empty.
    if (static_cast<int64_t>(checks.size()) < kEnginePage) return out;
    q.Before = d::CheckPageCursor(checks.back());
  }
  out.Next = q.Before;
  return out;
}

}  // namespace

void handleBootstrap(Server& s, Call& c) {
  auto b = engine(s).Bootstrap(*c.Actor);
  if (!b) return writeError(c.W, b.error());
  // The version comes from the server's configuration and must be set before the line below moves
  // the picture into the projection.
  b->Hub.Version = s.config().Version;
  writeJSON(c.W, 200, ProjectBootstrap(*c.Actor, s.settings(), std::move(*b)));
}

void handleChecks(Server& s, Call& c) {
  const std::string_view q = c.R.RawQuery;
  d::CheckQuery query{.Status = QueryValue(q, "status"),
                      .BusinessDate = QueryValue(q, "businessDate"),
                      .Limit = kDefaultPageLimit,
                      .Before = QueryValue(q, "before")};
  const std::string limit = QueryValue(q, "limit");
  // An empty filter means that none was given and passes; a filled one must be a known status.
  if (!query.Status.empty() && std::ranges::find(d::kCheckStatuses, query.Status) == d::kCheckStatuses.end())
    return writeError(c.W, badRequest("status", std::string(kMsgBadStatus)));
  if (!query.BusinessDate.empty() && !validation::IsBusinessDate(query.BusinessDate))
    return writeError(c.W, badRequest("businessDate", std::string(kMsgDateForm)));
  if (query.Before.size() > kMaxCursorBytes)
    return writeError(c.W, badRequest("before", std::string(kMsgBadCursor)));
  if (!limit.empty()) {
    const auto n = ParseInt64(limit);
    // Values outside the range are refused and not clamped: 0 gets an error, and so does a number
    // above the engine's page size.
    if (!n || *n < 1 || *n > kEnginePage)
      return writeError(c.W, badRequest("limit", std::string(kMsgBadPageLimit)));
    query.Limit = *n;
  }
  // Restricted waiters take a separate path because filtering an ordinary page afterwards would
  // return fewer checks than asked for: of 50 read, perhaps 3 would be theirs.
  if (isRestrictedWaiter(*c.Actor, s.settings())) {
    return writeResult(c.W, ownChecks(engine(s), *c.Actor, std::move(query)));
  }
  auto checks = engine(s).ListChecks(query);
  if (!checks) return writeError(c.W, checks.error());
  CheckPage page{.Items = std::move(*checks), .Next = std::nullopt};
  // A full page may have a successor, so it gets a cursor; with exactly 50 checks and a limit of
  // 50 the following page is simply empty. The limit is at least 1, so back() has an element here.
  if (static_cast<int64_t>(page.Items.size()) == query.Limit)
    page.Next = d::CheckPageCursor(page.Items.back());
  writeJSON(c.W, 200, page);
}

// The check is read first and the caller's scope then decides what is shown: the whole check, a
// kitchen view of it, or an error.
void handleCheck(Server& s, Call& c) {
  auto check = engine(s).Check(c.ID);
  if (!check) return writeError(c.W, check.error());
  switch (visibilityOf(*c.Actor, s.settings())) {
    case ViewScope::Full:
      return writeJSON(c.W, 200, *check);
    case ViewScope::Kitchen: {
      auto [view, visible] = KitchenView(*c.Actor, *check);
      // A check with nothing for this kitchen user is answered as if it did not exist, whereas a
      // waiter asking for a colleague's check is told that it is not their own.
      if (!visible) return writeError(c.W, d::NewError("CHECK_NOT_FOUND"));
      return writeJSON(c.W, 200, view);
    }
    case ViewScope::OwnTables:
      if (!ownCheck(*c.Actor, *check)) return writeError(c.W, d::NewError("POS_CHECK_NOT_OWN"));
      return writeJSON(c.W, 200, *check);
    case ViewScope::None:
      // Leaves the switch for the forbidden answer below; the other scopes have returned by then.
      break;
  }
  writeError(c.W, forbidden());
}

void handleKitchen(Server& s, Call& c) {
  const std::string station = QueryValue(c.R.RawQuery, "stationId");
  // Only the length is checked here; a missing station reaches the engine as empty text.
  if (station.size() > kMaxStationBytes)
    return writeError(c.W, badRequest("stationId", std::string(kMsgBadStation)));
  writeResult(c.W, engine(s).Kitchen(*c.Actor, station));
}

void handleShifts(Server& s, Call& c) {
  // A bad date ends the request before the engine is asked.
  auto date = businessDateParam(s, c.R.RawQuery);
  if (!date) return writeError(c.W, date.error());
  writeResult(c.W, engine(s).ListShifts(*date));
}

void handleCurrentShift(Server& s, Call& c) {
  writeResult(c.W, engine(s).CurrentShift());
}

void handleDaySummary(Server& s, Call& c) {
  auto date = businessDateParam(s, c.R.RawQuery);
  if (!date) return writeError(c.W, date.error());
  writeResult(c.W, engine(s).DaySummary(*date));
}

void handleDayClosures(Server& s, Call& c) {
  const std::string from = QueryValue(c.R.RawQuery, "from"), to = QueryValue(c.R.RawQuery, "to");
  // Each bound may be left out on its own, and a missing one goes to the engine as empty text.
  if (!from.empty() && !validation::IsBusinessDate(from))
    return writeError(c.W, badRequest("from", std::string(kMsgDateForm)));
  if (!to.empty() && !validation::IsBusinessDate(to))
    return writeError(c.W, badRequest("to", std::string(kMsgDateForm)));
  writeResult(c.W, engine(s).DayClosures(from, to));
}

void handleExport(Server& s, Call& c) {
  const std::string date = QueryValue(c.R.RawQuery, "businessDate");
  // Has no exemption for an empty date, unlike the bounds of the closures. The date also becomes
  // part of the file name below, so its form must be checked first.
  if (!validation::IsBusinessDate(date))
    return writeError(c.W, badRequest("businessDate", std::string(kMsgDateForm)));
  ExportBody body;
  // Checks, shifts and closures come from three engine reads in turn, and the first failure ends
  // the request with its error, so a partial day is not sent.
  auto checks = allChecksOfDate(engine(s), date);
  if (!checks) return writeError(c.W, checks.error());
  body.Checks = std::move(*checks);
  auto shifts = engine(s).ListShifts(date);
  if (!shifts) return writeError(c.W, shifts.error());
  body.Shifts = std::move(*shifts);
  // Asks for a range of a single day; the loop then takes the first closure that carries exactly
  // this date.
  auto closures = engine(s).DayClosures(date, date);
  if (!closures) return writeError(c.W, closures.error());
  for (auto& dc : *closures)
    if (dc.BusinessDate == date) {
      body.DayClosure = std::move(dc);
      break;
    }
  // Set after the last read that can fail, so error answers do not carry the download name, and
  // before writeJSON sends the answer.
  c.W.Headers().Set("Content-Disposition",
                    "attachment; filename=\"" + std::string(kExportFilePrefix) + date + ".json\"");
  writeJSON(c.W, 200, body);
}

}  // namespace hub::lanapi
