// Reading the hub's state back: the live state at opening, small facts while commands run, and history.

#include <string>

#include "store/db.hpp"
#include "store/rows.hpp"

namespace hub::store {

namespace {

// ---- on the writer ----
constexpr std::string_view kLoadMetaSQL = "SELECT key,value FROM meta";
constexpr std::string_view kLoadMasterSQL = "SELECT kind,json FROM master";
constexpr std::string_view kLoadStateChecksSQL =
    "SELECT json FROM checks WHERE status='OPEN' OR (business_date=? AND status IN ('CLOSED','VOIDED')) "
    "ORDER BY business_date, number, id";
// JSON functions get text: a json value stored as a BLOB would otherwise be read as binary JSON.
constexpr std::string_view kLoadOpenShiftSQL =
    "SELECT json FROM shifts WHERE status='OPEN' ORDER BY json_extract(CAST(json AS TEXT),'$.openedAt') DESC LIMIT 1";
constexpr std::string_view kLoadCountersSQL = "SELECT business_date,last_check_number FROM counters";
constexpr std::string_view kLoadSoldOutSQL = "SELECT json FROM sold_out ORDER BY product_id";
constexpr std::string_view kLoadStockLevelsSQL = "SELECT json FROM stock_levels ORDER BY stock_item_id";
constexpr std::string_view kLoadSettledLinesSQL = "SELECT line_id, check_id FROM stock_consumed_lines";
constexpr std::string_view kStockMovementExistsSQL = "SELECT COUNT(*) FROM stock_movements WHERE id=?";
constexpr std::string_view kGetCommandSQL =
    "SELECT command_id,device_id,user_id,type,fingerprint,response FROM commands WHERE command_id=?";
constexpr std::string_view kMaxSeqSQL = "SELECT MAX(seq) FROM ops";

// ---- on the read-only pool ----
constexpr std::string_view kOpsAfterSQL = "SELECT seq,type,json FROM ops WHERE seq>? ORDER BY seq";
constexpr std::string_view kOpsAfterLimitSQL = "SELECT seq,type,json FROM ops WHERE seq>? ORDER BY seq LIMIT ?";
constexpr std::string_view kCheckByIDSQL = "SELECT json FROM checks WHERE id=?";
constexpr std::string_view kChecksByDateSQL = "SELECT json FROM checks WHERE business_date=? ORDER BY number, id";
constexpr std::string_view kShiftByIDSQL = "SELECT json FROM shifts WHERE id=?";
constexpr std::string_view kShiftsByDateSQL =
    "SELECT json FROM shifts WHERE business_date=? ORDER BY json_extract(CAST(json AS TEXT),'$.openedAt'), id";
constexpr std::string_view kStockMovementsOfItemSQL =
    "SELECT json FROM stock_movements WHERE stock_item_id=? ORDER BY seq DESC, id DESC LIMIT ?";
constexpr std::string_view kStockMovementsSQL =
    "SELECT json FROM stock_movements ORDER BY seq DESC, id DESC LIMIT ?";

constexpr std::int64_t kListChecksDefault = 50;
constexpr std::int64_t kListChecksMax = 200;
constexpr std::int64_t kStockMovementsDefault = 50;

// A statement on one connection with its arguments bound: every row's json column decoded.
template <class T, class... A>
base::Result<std::vector<T>> jsonRows(Connection& c, std::string_view sql, const A&... args) {
  auto st = TRY(c.Prepare(sql));
  TRY(st.BindAll(args...));
  return rows::decodeAll<T>(st);
}

template <class T, class... A>
base::Result<std::optional<T>> firstJSONRow(Connection& c, std::string_view sql, const A&... args) {
  auto list = TRY(jsonRows<T>(c, sql, args...));
  if (list.empty()) return std::optional<T>{};
  return std::optional<T>(std::move(list.front()));
}

// A two-column statement read into a lookup table.
template <class V, class Get>
base::Result<std::map<std::string, V>> lookup(Connection& c, std::string_view sql, Get get) {
  auto st = TRY(c.Prepare(sql));
  std::map<std::string, V> out;
  while (TRY(st.Step())) out.insert_or_assign(st.Text(0), get(st));
  return out;
}

}  // namespace

// ---- the live state, on the writer ----

base::Result<std::map<std::string, std::string>> DB::LoadMeta() {
  auto w = TRY(Writer());
  return lookup<std::string>(*w, kLoadMetaSQL, [](const Stmt& st) { return st.Text(1); });
}

base::Result<void> DB::SetMeta(std::string_view key, std::string_view value) {
  auto w = TRY(Writer());
  return w->Run(rows::kSetMetaSQL, key, value);
}

base::Result<std::map<std::string, std::string>> DB::LoadMaster() {
  auto w = TRY(Writer());
  return lookup<std::string>(*w, kLoadMasterSQL, [](const Stmt& st) { return st.Text(1); });
}

base::Result<std::vector<domain::Check>> DB::LoadStateChecks(std::string_view businessDate) {
  auto w = TRY(Writer());
  return jsonRows<domain::Check>(*w, kLoadStateChecksSQL, businessDate);
}

base::Result<void> DB::LoadStateChecks(std::string_view businessDate,
                                       const std::function<void(domain::Check&&)>& each) {
  auto w = TRY(Writer());
  auto st = TRY(w->Prepare(kLoadStateChecksSQL));
  TRY(st.Bind(1, businessDate));
  while (TRY(st.Step())) each(TRY(rows::decode<domain::Check>(st, 0)));
  return {};
}

base::Result<std::optional<domain::Shift>> DB::LoadOpenShift() {
  auto w = TRY(Writer());
  return firstJSONRow<domain::Shift>(*w, kLoadOpenShiftSQL);
}

base::Result<std::map<std::string, std::int64_t>> DB::LoadCounters() {
  auto w = TRY(Writer());
  return lookup<std::int64_t>(*w, kLoadCountersSQL, [](const Stmt& st) { return st.Int64(1); });
}

base::Result<std::vector<domain::SoldOut>> DB::LoadSoldOut() {
  auto w = TRY(Writer());
  return jsonRows<domain::SoldOut>(*w, kLoadSoldOutSQL);
}

base::Result<std::vector<domain::StockLevel>> DB::LoadStockLevels() {
  auto w = TRY(Writer());
  return jsonRows<domain::StockLevel>(*w, kLoadStockLevelsSQL);
}

base::Result<std::map<std::string, std::string>> DB::LoadSettledLines() {
  auto w = TRY(Writer());
  return lookup<std::string>(*w, kLoadSettledLinesSQL, [](const Stmt& st) { return st.Text(1); });
}

base::Result<void> DB::LoadSettledLines(
    const std::function<void(std::string_view line, std::string_view check)>& each) {
  auto w = TRY(Writer());
  auto st = TRY(w->Prepare(kLoadSettledLinesSQL));
  while (TRY(st.Step())) each(st.Text(0), st.Text(1));
  return {};
}

base::Result<bool> DB::StockMovementExists(std::string_view movementID) {
  auto w = TRY(liveRead());
  return TRY(w->QueryInt64(kStockMovementExistsSQL, movementID)) > 0;
}

base::Result<std::optional<CommandRow>> DB::GetCommand(std::string_view commandID) {
  auto w = TRY(liveRead());
  auto st = TRY(w->Prepare(kGetCommandSQL));
  TRY(st.Bind(1, commandID));
  return rows::first<CommandRow>(st, [](const Stmt& s) {
    return CommandRow{.CommandID = s.Text(0),
                      .DeviceID = s.Text(1),
                      .UserID = s.Text(2),
                      .Type = s.Text(3),
                      .Fingerprint = s.Text(4),
                      .Response = s.Text(5)};
  });
}

base::Result<std::int64_t> DB::MaxSeq() {
  auto w = TRY(Writer());
  return w->QueryInt64(kMaxSeqSQL);
}

// ---- history, on the read-only pool ----

base::Result<std::vector<OpRow>> DB::OpsAfter(std::int64_t after, std::int64_t limit, std::int64_t budget) {
  auto r = TRY(Reader());
  std::vector<OpRow> out;
  {
    auto st = TRY(r->Prepare(limit > 0 ? kOpsAfterLimitSQL : kOpsAfterSQL));
    if (limit > 0) {
      TRY(st.BindAll(after, limit));
    } else {
      TRY(st.Bind(1, after));
    }
    std::int64_t used = 0;
    while (TRY(st.Step())) {
      OpRow row{.Seq = st.Int64(0), .Type = st.Text(1), .JSON = st.Text(2)};
      const auto size = static_cast<std::int64_t>(row.JSON.size());
      // The first row is always taken, so a step makes progress even past an operation larger than the
      // budget.
      if (budget > 0 && !out.empty() && used + size > budget) break;
      used += size;
      out.push_back(std::move(row));
    }
  }
  // The log is read front to back, each stretch once: its pages kept in the connection's cache would only
  // fill it, up to the cache's 2 MiB on each of the pool's connections, as replays of terminals that
  // reconnected together went through the log (64 of them on weak Wi-Fi: 4.1 MiB of the heap at the hub's
  // peak, heaptrack, and 6 to 9 MiB of its resident memory). They go back as soon as the read ends; what a
  // failure to give them back costs is memory, not the read.
  (void)r->Exec("PRAGMA shrink_memory");
  return out;
}

base::Result<std::optional<domain::Check>> DB::CheckByID(std::string_view checkID) {
  auto r = TRY(historyRead());
  return firstJSONRow<domain::Check>(*r, kCheckByIDSQL, checkID);
}

base::Result<std::vector<domain::Check>> DB::ChecksByDate(std::string_view businessDate) {
  auto r = TRY(historyRead());
  return jsonRows<domain::Check>(*r, kChecksByDateSQL, businessDate);
}

base::Result<void> DB::ChecksByDate(std::string_view businessDate,
                                    const std::function<void(domain::Check&&)>& each) {
  auto r = TRY(historyRead());
  auto st = TRY(r->Prepare(kChecksByDateSQL));
  TRY(st.Bind(1, businessDate));
  while (TRY(st.Step())) each(TRY(rows::decode<domain::Check>(st, 0)));
  return {};
}

base::Result<std::vector<domain::Check>> DB::ListChecks(const domain::CheckQuery& query) {
  std::int64_t limit = query.Limit;
  if (limit <= 0) limit = kListChecksDefault;
  if (limit > kListChecksMax) limit = kListChecksMax;

  // Only the placeholders vary; every value is bound.
  std::string sql = "SELECT json FROM checks WHERE 1=1";
  std::vector<std::string> args;
  if (!query.Status.empty()) {
    sql += " AND status=?";
    args.push_back(query.Status);
  }
  if (!query.BusinessDate.empty()) {
    sql += " AND business_date=?";
    args.push_back(query.BusinessDate);
  }
  if (!query.Before.empty()) {
    // A cursor is updatedAt "|" id; split at the last bar. Without one it is an updatedAt alone.
    std::string updatedAt = query.Before;
    std::string id;
    if (auto bar = query.Before.rfind('|'); bar != std::string::npos) {
      updatedAt = query.Before.substr(0, bar);
      id = query.Before.substr(bar + 1);
    }
    // The first term is the one an index on updated_at seeks to, so that a page far down the list starts at
    // its cursor rather than at the newest check.
    sql += " AND updated_at <= ? AND (updated_at < ? OR (updated_at = ? AND id < ?))";
    args.push_back(updatedAt);
    args.push_back(updatedAt);
    args.push_back(updatedAt);
    args.push_back(std::move(id));
  }
  sql += " ORDER BY updated_at DESC, id DESC LIMIT ?";

  auto r = TRY(Reader());
  auto st = TRY(r->Prepare(sql));
  int i = 0;
  for (const std::string& a : args) TRY(st.Bind(++i, a));
  TRY(st.Bind(++i, limit));
  return rows::decodeAll<domain::Check>(st);
}

base::Result<std::optional<domain::Shift>> DB::ShiftByID(std::string_view shiftID) {
  auto r = TRY(historyRead());
  return firstJSONRow<domain::Shift>(*r, kShiftByIDSQL, shiftID);
}

base::Result<std::vector<domain::Shift>> DB::ShiftsByDate(std::string_view businessDate) {
  auto r = TRY(historyRead());
  return jsonRows<domain::Shift>(*r, kShiftsByDateSQL, businessDate);
}

base::Result<std::vector<domain::DayClosure>> DB::DayClosures(std::string_view fromDate,
                                                              std::string_view toDate) {
  std::string sql = "SELECT json FROM day_closures WHERE 1=1";
  if (!fromDate.empty()) sql += " AND business_date>=?";
  if (!toDate.empty()) sql += " AND business_date<=?";
  sql += " ORDER BY business_date";

  auto r = TRY(historyRead());
  auto st = TRY(r->Prepare(sql));
  int i = 0;
  if (!fromDate.empty()) TRY(st.Bind(++i, fromDate));
  if (!toDate.empty()) TRY(st.Bind(++i, toDate));
  return rows::decodeAll<domain::DayClosure>(st);
}

base::Result<std::vector<domain::StockMovement>> DB::StockMovements(const domain::StockMovementQuery& query) {
  const std::int64_t limit = query.Limit > 0 ? query.Limit : kStockMovementsDefault;
  auto r = TRY(Reader());
  if (query.StockItemID.empty()) return jsonRows<domain::StockMovement>(*r, kStockMovementsSQL, limit);
  return jsonRows<domain::StockMovement>(*r, kStockMovementsOfItemSQL, query.StockItemID, limit);
}

}  // namespace hub::store
