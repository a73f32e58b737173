// The writes of one unit of work and the two device reads inside a transaction.

#include <array>
#include <string>

#include "json/json.hpp"
#include "store/rows.hpp"
#include "store/tx.hpp"

namespace hub::store {


namespace {

// Most commands leave a check's status, date, number and table as they were. SQLite rewrites the entries of
// every index over a column that an UPDATE sets, changed or not, so such a command sets only the columns that
// change, and the status and date indexes keep their pages; any other change takes the whole upsert.
constexpr std::string_view kUpdateCheckBodySQL =
    "UPDATE checks SET version=?, updated_at=?, json=? "
    "WHERE id=? AND status=? AND business_date=? AND number=? AND table_id IS ?";
// Fallback of UpsertCheck for a new check or a change that the short update's WHERE does not
// match. The parameter order differs from that statement's: id comes first here, whereas there it
// follows the three new values.
constexpr std::string_view kUpsertCheckSQL =
    "INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) "
    "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET status=excluded.status, "
    "business_date=excluded.business_date, number=excluded.number, table_id=excluded.table_id, "
    "version=excluded.version, updated_at=excluded.updated_at, json=excluded.json";
// The conflict branch compares no versions: the last write wins even when its version is lower
// than the stored one, so the order of writes is up to the caller. The same holds for the check
// and stock level upserts.
constexpr std::string_view kUpsertShiftSQL =
    "INSERT INTO shifts (id,status,business_date,version,json) VALUES (?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET status=excluded.status, business_date=excluded.business_date, "
    "version=excluded.version, json=excluded.json";
constexpr std::string_view kInsertDayClosureSQL = "INSERT INTO day_closures (id,business_date,json) VALUES (?,?,?)";
constexpr std::string_view kUpsertSoldOutSQL =
    "INSERT INTO sold_out (product_id,sold_out,json) VALUES (?,?,?) "
    "ON CONFLICT(product_id) DO UPDATE SET sold_out=excluded.sold_out, json=excluded.json";
constexpr std::string_view kUpsertStockLevelSQL =
    "INSERT INTO stock_levels (stock_item_id,level_milli,version,json) VALUES (?,?,?,?) "
    "ON CONFLICT(stock_item_id) DO UPDATE SET level_milli=excluded.level_milli, version=excluded.version, "
    "json=excluded.json";
constexpr std::string_view kInsertStockMovementSQL =
    "INSERT INTO stock_movements (id,stock_item_id,kind,at,seq,json) VALUES (?,?,?,?,?,?)";
// The first consumption time stays: it decides when the record may be pruned.
constexpr std::string_view kSettleLineSQL =
    "INSERT INTO stock_consumed_lines (line_id,check_id,consumed_at) VALUES (?,?,?) "
    "ON CONFLICT(line_id) DO UPDATE SET check_id=excluded.check_id";
constexpr std::string_view kSetCounterSQL =
    "INSERT INTO counters (business_date,last_check_number) VALUES (?,?) "
    "ON CONFLICT(business_date) DO UPDATE SET last_check_number=excluded.last_check_number";
// pushed is a literal 0, so an operation inserted at or below the seq of an earlier MarkPushed
// still starts as unpushed, until MarkPushed runs again.
constexpr std::string_view kInsertOpSQL =
    "INSERT INTO ops (seq,op_id,type,created_at,json,pushed) VALUES (?,?,?,?,?,0)";
constexpr std::string_view kInsertCommandSQL =
    "INSERT INTO commands (command_id,device_id,user_id,type,fingerprint,response,created_at) "
    "VALUES (?,?,?,?,?,?,?)";
constexpr std::string_view kSetMasterSQL =
    "INSERT INTO master (kind,json) VALUES (?,?) ON CONFLICT(kind) DO UPDATE SET json=excluded.json";
constexpr std::string_view kInsertDeviceSQL =
    "INSERT INTO devices "
    "(id,device_id,user_id,token_hash,device_name,platform,created_at,last_seen_at,revoked_at,revoke_reason) "
    "VALUES (?,?,?,?,?,?,?,?,?,?)";
// A live row is one whose revoked_at is NULL; an empty text there counts as revoked.
constexpr std::string_view kRevokeDeviceSQL =
    "UPDATE devices SET revoked_at=?, revoke_reason=? WHERE id=? AND revoked_at IS NULL";
// Both find their rows through ops_pushed_desc.
constexpr std::string_view kMarkPushedSQL = "UPDATE ops SET pushed=1 WHERE seq<=? AND pushed=0";
constexpr std::string_view kMarkUnpushedSQL = "UPDATE ops SET pushed=0 WHERE seq>? AND pushed=1";
constexpr std::string_view kClearMasterSQL = "DELETE FROM master";

// In this order. Finished print jobs stay as history; the master data is the claim's to remove.
constexpr std::array<std::string_view, 12> kWipeSQL = {
    "DELETE FROM checks",
    "DELETE FROM shifts",
    "DELETE FROM day_closures",
    "DELETE FROM sold_out",
    "DELETE FROM counters",
    "DELETE FROM stock_levels",
    "DELETE FROM stock_consumed_lines",
    "DELETE FROM stock_movements",
    "DELETE FROM ops",
    "DELETE FROM commands",
    "DELETE FROM devices",
    "DELETE FROM print_jobs WHERE status IN ('PENDING','PRINTING')",
};
// A NULL among the five values would make NOT IN true for no row, and nothing would be deleted.
constexpr std::string_view kWipeMetaSQL = "DELETE FROM meta WHERE key NOT IN (?,?,?,?,?)";
// The placeholders above and the arguments at the end of WipeHubData are written out by hand.
// Without this check a sixth kept key would still compile, and the wipe would delete it. Change
// all three places together.
static_assert(kWipeKeptMetaKeys.size() == 5, "one parameter per kept meta key");

}  // namespace

base::Result<void> Tx::UpsertCheck(const domain::Check& c) { return UpsertCheck(c, json::Write(c)); }

// The text must be the JSON of this same check: it is stored as given, and nothing compares it
// with the key columns bound beside it.
base::Result<void> Tx::UpsertCheck(const domain::Check& c, std::string_view doc) {
  // The first three arguments are the new values, the other five must match the stored row.
  // table_id is compared with IS because NULL = NULL is not true in SQL; with = a check whose
  // table is NULL would always miss and take the full upsert.
  TRY(Run(kUpdateCheckBodySQL, c.Version, c.UpdatedAt, doc, c.ID, c.Status, c.BusinessDate, c.Number, c.TableID));
  // SQLite counts matched rows, even those whose values stay the same, so 1 means the row was
  // found and is done. A check that moves from table 3 to table 5 matches nothing, gives 0 and
  // goes on to the upsert, as does a new one. No other write may come between the update and this
  // reading.
  if (Changes() > 0) return {};
  return Run(kUpsertCheckSQL, c.ID, c.Status, c.BusinessDate, c.Number, c.TableID, c.Version, c.UpdatedAt, doc);
}

base::Result<void> Tx::UpsertShift(const domain::Shift& s) {
  const std::string doc = json::Write(s);
  return Run(kUpsertShiftSQL, s.ID, s.Status, s.BusinessDate, s.Version, doc);
}

base::Result<void> Tx::InsertDayClosure(const domain::DayClosure& d) {
  const std::string doc = json::Write(d);
  return Run(kInsertDayClosureSQL, d.ID, d.BusinessDate, doc);
}

base::Result<void> Tx::UpsertSoldOut(const domain::SoldOut& s) {
  const std::string doc = json::Write(s);
  return Run(kUpsertSoldOutSQL, s.ProductID, s.SoldOut, doc);
}

base::Result<void> Tx::UpsertStockLevel(const domain::StockLevel& l) {
  const std::string doc = json::Write(l);
  return Run(kUpsertStockLevelSQL, l.StockItemID, l.LevelMilli, l.Version, doc);
}

base::Result<void> Tx::InsertStockMovement(const domain::StockMovement& m, std::int64_t seq) {
  const std::string doc = json::Write(m);
  return Run(kInsertStockMovementSQL, m.ID, m.StockItemID, m.Kind, m.At, seq, doc);
}

// Example: line L1 settled for check A at 10:00 and again for check B at 10:05 ends as one row
// with L1, B and 10:00.
base::Result<void> Tx::SettleLine(std::string_view lineID, std::string_view checkID, std::string_view at) {
  return Run(kSettleLineSQL, lineID, checkID, at);
}

// Stores the number as given, without taking the larger one: 41 followed by 40 leaves 40.
base::Result<void> Tx::SetCounter(std::string_view businessDate, std::int64_t lastCheckNumber) {
  return Run(kSetCounterSQL, businessDate, lastCheckNumber);
}

base::Result<void> Tx::InsertOp(std::int64_t seq, std::string_view opID, std::string_view type,
                                std::string_view createdAt, std::string_view doc) {
  return Run(kInsertOpSQL, seq, opID, type, createdAt, doc);
}

// Being part of the transaction, the remembered result commits or rolls back together with the
// command's other writes made through this Tx.
base::Result<void> Tx::InsertCommand(std::string_view commandID, std::string_view deviceID,
                                     std::string_view userID, std::string_view type,
                                     std::string_view fingerprint, std::string_view response,
                                     std::string_view createdAt) {
  return Run(kInsertCommandSQL, commandID, deviceID, userID, type, fingerprint, response, createdAt);
}

base::Result<void> Tx::SetMeta(std::string_view key, std::string_view value) {
  return Run(rows::kSetMetaSQL, key, value);
}

base::Result<void> Tx::DeleteMeta(std::string_view key) {
  return Run(rows::kDeleteMetaSQL, key);
}

base::Result<void> Tx::SetMaster(std::string_view kind, std::string_view doc) {
  return Run(kSetMasterSQL, kind, doc);
}

base::Result<void> Tx::InsertPrintJob(const domain::PrintJob& job) {
  auto st = TRY(Prepare(rows::kInsertPrintJobSQL));
  // Run takes its arguments one by one, so the job is bound through a lease of its own. That lease
  // ends on return, also after a failed bind, and so does not block a later Commit or Rollback.
  TRY(rows::bindPrintJob(st, job));
  return st.Run();
}

base::Result<void> Tx::UpdatePrintJob(const domain::PrintJob& job) {
  TRY(Run(rows::kUpdatePrintJobSQL, job.Status, job.Attempts, job.Reprint, job.LastError, job.UpdatedAt,
          job.ID));
  // Writing a job identical to the stored one still counts as one change, so it is not reported as
  // missing. The failure leaves the transaction open.
  if (Changes() == 0) return base::Fail(std::string(rows::kPrintJobNotFound));
  return {};
}

base::Result<void> Tx::InsertDevice(const domain::Device& d) {
  return Run(kInsertDeviceSQL, d.ID, d.DeviceID, d.UserID, d.TokenHash, d.DeviceName, d.Platform, d.CreatedAt,
             d.LastSeenAt, d.RevokedAt, d.RevokeReason);
}

base::Result<void> Tx::RevokeDevice(std::string_view rowID, std::string_view reason, std::string_view at) {
  // The order follows the SQL, not the signature: time, reason, then row id. All three are string
  // views, so a swap would compile and bind the wrong values. TouchDevice likewise binds the time
  // before the id.
  return Run(kRevokeDeviceSQL, at, reason, rowID);
}

base::Result<void> Tx::TouchDevice(std::string_view rowID, std::string_view at) {
  return Run(rows::kTouchDeviceSQL, at, rowID);
}

// With operations 1 to 10 pushed up to 7, a call with 9 marks 8 and 9 and the second statement
// finds nothing; a call with 4 marks nothing and then clears 5, 6 and 7. The tests on pushed keep
// rows that are already right from being written again. Afterwards Changes() tells only of the
// second statement.
base::Result<void> Tx::MarkPushed(std::int64_t seq) {
  TRY(Run(kMarkPushedSQL, seq));
  return Run(kMarkUnpushedSQL, seq);
}

base::Result<void> Tx::WipeHubData() {
  // Run checks this too, but the note below goes to the writer lease directly, which an ended
  // transaction no longer holds.
  TRY(usable());
  writer_.NoteDeviceWrite();  // SQLite empties the devices table at once, without telling the row hook
  // A failure returns at once, with the earlier deletes still pending in the open transaction;
  // only the caller's rollback brings those rows back.
  for (std::string_view sql : kWipeSQL) TRY(Run(sql));
  return Run(kWipeMetaSQL, kWipeKeptMetaKeys[0], kWipeKeptMetaKeys[1], kWipeKeptMetaKeys[2], kWipeKeptMetaKeys[3],
             kWipeKeptMetaKeys[4]);
}

base::Result<void> Tx::ClearMaster() { return Run(kClearMasterSQL); }

base::Result<std::vector<domain::Device>> Tx::LiveDevices(std::string_view deviceID,
                                                          std::string_view userID) {
  auto st = TRY(Prepare(rows::kLiveDevicesSQL));
  TRY(st.BindAll(deviceID, userID));
  return rows::collect<domain::Device>(st, rows::scanDevice);
}

base::Result<std::optional<domain::Device>> Tx::GetDevice(std::string_view rowID) {
  auto st = TRY(Prepare(rows::kDeviceByIDSQL));
  TRY(st.Bind(1, rowID));
  // The lease ends when st goes out of scope, which resets the SELECT even if it was not stepped
  // to its end, so the result outlives the statement and Commit is not refused.
  return rows::first<domain::Device>(st, rows::scanDevice);
}

}  // namespace hub::store
