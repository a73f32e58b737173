// Reports and stock history: the sales report and the best-selling products of one business day, computed on
// request from the stored checks (nothing is cached), and the latest stock movements.

#include "domain/reports.hpp"
#include "domain/stock.hpp"
#include "json/json.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/handlers.hpp"
#include "lanapi/read_params.hpp"
#include "lanapi/server.hpp"
#include "posmath/report.hpp"
#include "validation/validator.hpp"

namespace hub::lanapi {

namespace {

namespace d = domain;

// Answers read-only queries about sales and stock from the engine's data. Parameters are checked
// before any data is read, and the first bad one ends the request. Both sales handlers go through
// salesReportOf, so the best sellers are drawn from the same report the sales page shows, only
// without staff names.
constexpr int64_t kDefaultTopProducts = 8;
constexpr int64_t kMaxTopProducts = 20;
constexpr int64_t kDefaultMovements = 50;
constexpr int64_t kMaxMovements = 200;
// The bounds are written out in this text and the next, so they must change together with
// kMaxTopProducts and kMaxMovements.
constexpr std::string_view kMsgTopLimit = "1–20 arası bir sayı olmalı.";
constexpr std::string_view kMsgMovementLimit = "1 ile 200 arasında olmalı.";
constexpr std::string_view kMsgBadID = "Geçersiz kimlik.";

struct MovementsBody {
  std::vector<d::StockMovement> Movements;
};

constexpr auto FieldTable(json::Of<MovementsBody>) {
  return json::table(json::field("movements", &MovementsBody::Movements));
}

// The "limit" parameter: def when not given, else an integer from 1 to max.
base::Result<int64_t> limitParam(std::string_view rawQuery, int64_t def, int64_t max,
                                 std::string_view message) {
  const std::string text = QueryValue(rawQuery, "limit");
  // The default is returned without the range check, so it must itself lie between 1 and max.
  if (text.empty()) return def;
  const auto n = ParseInt64(text);
  // Out of range is an error, not clamped: with a max of 20, "20" passes while "0" and "21" are
  // refused.
  if (!n || *n < 1 || *n > max) return base::Fail(badRequest("limit", std::string(message)));
  return *n;
}

// Every staff member by user id, whatever their status; empty without master data.
posmath::StaffNames staffNames(Server& s) {
  posmath::StaffNames names;
  // A failed read of the master data is not passed on: the report then goes out with an empty name
  // table instead of failing.
  if (auto m = s.config().Engine->Master())
    for (const auto& member : m->Staff) names.emplace(member.UserID, member.FullName);
  return names;
}

base::Result<d::SalesReport> salesReportOf(Server& s, const std::string& date, bool withNames) {
  // A failed read of the checks leaves the function here with its error.
  auto checks = TRY(s.config().Engine->ChecksByDate(date));
  const posmath::StaffNames names = withNames ? staffNames(s) : posmath::StaffNames{};
  // The same date as both ends makes it a one-day report. Without names a null pointer is passed,
  // not an empty table.
  d::SalesReport r = posmath::SalesReport(date, date, checks, withNames ? &names : nullptr);
  r.Normalize();
  return r;
}

}  // namespace

void handleSalesReport(Server& s, Call& c) {
  auto date = businessDateParam(s, c.R.RawQuery);
  if (!date) return writeError(c.W, date.error());
  writeResult(c.W, salesReportOf(s, *date, true));
}

void handleTopProducts(Server& s, Call& c) {
  auto date = businessDateParam(s, c.R.RawQuery);
  if (!date) return writeError(c.W, date.error());
  auto limit = limitParam(c.R.RawQuery, kDefaultTopProducts, kMaxTopProducts, kMsgTopLimit);
  if (!limit) return writeError(c.W, limit.error());
  // The answer holds only the date and the products, so the staff names are not loaded.
  auto report = salesReportOf(s, *date, false);
  if (!report) return writeError(c.W, report.error());
  writeJSON(c.W, 200, d::TopProducts{.BusinessDate = *date, .Items = posmath::TopProducts(*report, *limit)});
}

void handleStockMovements(Server& s, Call& c) {
  const std::string item = QueryValue(c.R.RawQuery, "stockItemId");
  // The item filter is optional: an empty id skips the check and is handed to the engine empty.
  if (!item.empty() && !validation::IsUUID(item))
    return writeError(c.W, badRequest("stockItemId", std::string(kMsgBadID)));
  auto limit = limitParam(c.R.RawQuery, kDefaultMovements, kMaxMovements, kMsgMovementLimit);
  if (!limit) return writeError(c.W, limit.error());
  auto movements = s.config().Engine->StockMovements({.StockItemID = item, .Limit = *limit});
  if (!movements) return writeError(c.W, movements.error());
  writeJSON(c.W, 200, MovementsBody{std::move(*movements)});
}

}  // namespace hub::lanapi
