#pragma once
// One write transaction on the writer connection: BEGIN IMMEDIATE … COMMIT or ROLLBACK.
//
// A Tx holds the writer connection from Begin until Commit or Rollback; every other user of the writer waits
// meanwhile, so the task that holds a Tx must do all its writer work through it. A Tx belongs to that task.
//
// When a statement fails and SQLite has already rolled the whole transaction back (it does so after some I/O
// and memory errors, and on RAISE(ROLLBACK)), the Tx is broken: every further statement is refused, since
// outside a transaction each would commit on its own. Commit of a broken Tx fails; Rollback succeeds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "domain/device.hpp"
#include "domain/print_job.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "store/db.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace hub::store {

class Tx {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();  // rolls back when neither Commit nor Rollback has ended it

  // Errors are SQLite's, unchanged; after a failed Commit the transaction may still be open: roll it back.
  // Refused while a statement lease of the transaction is out: the transaction stays open.
  [[nodiscard]] base::Result<void> Commit();
  // Rolling back a committed or rolled-back transaction is no error, so a caller may always roll back on its
  // way out, after committing too. Refused like Commit while a lease is out.
  [[nodiscard]] base::Result<void> Rollback();

  // Statements inside the transaction. A lease must end before Commit or Rollback.
  [[nodiscard]] base::Result<Stmt> Prepare(std::string_view sql);
  [[nodiscard]] base::Result<void> Exec(std::string_view script);
  template <class... A>
  [[nodiscard]] base::Result<void> Run(std::string_view sql, const A&... args) {
    TRY(usable());
    return writer_->Run(sql, args...);
  }
  template <class... A>
  [[nodiscard]] base::Result<std::int64_t> QueryInt64(std::string_view sql, const A&... args) {
    TRY(usable());
    return writer_->QueryInt64(sql, args...);
  }
  // Rows changed by the last finished INSERT, UPDATE or DELETE of this transaction.
  std::int64_t Changes() const;

  bool Open() const;    // begun and not yet ended
  bool Broken() const;  // SQLite has rolled it back; only Rollback is left

  // ---- the writes of one unit of work ----
  //
  // Records go into their table's json column in their JSON form, with the key columns copied from the same
  // record; an absent optional text becomes NULL, a flag 1 or 0. Every failure (a constraint, any SQLite
  // error) is returned unchanged and leaves the transaction open for the caller to roll back; nothing here
  // commits. Upserts keep the row (INSERT … ON CONFLICT DO UPDATE), so its row id never changes.

  // Every column but id follows the record.
  [[nodiscard]] base::Result<void> UpsertCheck(const domain::Check& check);
  // The same with the check's JSON written already (json::Write of the check), so a large check is encoded
  // once for all the places that store it.
  [[nodiscard]] base::Result<void> UpsertCheck(const domain::Check& check, std::string_view json);
  // status, business_date, version and json follow the record.
  [[nodiscard]] base::Result<void> UpsertShift(const domain::Shift& shift);
  // A second closure of the same id or business date fails with SQLite's constraint error.
  [[nodiscard]] base::Result<void> InsertDayClosure(const domain::DayClosure& closure);
  [[nodiscard]] base::Result<void> UpsertSoldOut(const domain::SoldOut& soldOut);
  [[nodiscard]] base::Result<void> UpsertStockLevel(const domain::StockLevel& level);
  // seq is that of the operation that made the movement. An existing id fails.
  [[nodiscard]] base::Result<void> InsertStockMovement(const domain::StockMovement& movement,
                                                       std::int64_t seq);
  // Records that a line's recipe stock was consumed. A line recorded before moves to the new check and keeps
  // its first consumption time.
  [[nodiscard]] base::Result<void> SettleLine(std::string_view lineID, std::string_view checkID,
                                              std::string_view at);
  [[nodiscard]] base::Result<void> SetCounter(std::string_view businessDate, std::int64_t lastCheckNumber);
  // Appends to the operation log, not yet pushed; the JSON bytes are stored unchanged. An existing seq or op
  // id fails.
  [[nodiscard]] base::Result<void> InsertOp(std::int64_t seq, std::string_view opID, std::string_view type,
                                            std::string_view createdAt, std::string_view json);
  // Remembers a command and its result bytes, unchanged. An existing command id fails.
  [[nodiscard]] base::Result<void> InsertCommand(std::string_view commandID, std::string_view deviceID,
                                                 std::string_view userID, std::string_view type,
                                                 std::string_view fingerprint, std::string_view response,
                                                 std::string_view createdAt);
  [[nodiscard]] base::Result<void> SetMeta(std::string_view key, std::string_view value);
  // A missing key is no error.
  [[nodiscard]] base::Result<void> DeleteMeta(std::string_view key);
  [[nodiscard]] base::Result<void> SetMaster(std::string_view kind, std::string_view json);
  // A job whose id is stored already is left unchanged, and that is no error. The payload goes in as a BLOB
  // (an empty payload as an empty BLOB).
  [[nodiscard]] base::Result<void> InsertPrintJob(const domain::PrintJob& job);
  // Changes only status, attempts, reprint mark, last error and update time; "print job not found" when no
  // row has the job's id.
  [[nodiscard]] base::Result<void> UpdatePrintJob(const domain::PrintJob& job);
  // An existing row id or token hash fails.
  [[nodiscard]] base::Result<void> InsertDevice(const domain::Device& device);
  // Sets a row's last-seen time; no such row is no error.
  [[nodiscard]] base::Result<void> TouchDevice(std::string_view rowID, std::string_view at);
  // Revokes a live row; a row revoked before keeps its first time and reason, and no such row is no error.
  [[nodiscard]] base::Result<void> RevokeDevice(std::string_view rowID, std::string_view reason,
                                                std::string_view at);
  // Afterwards exactly the operations with seq up to the given one are marked pushed, whether it rose or fell.
  [[nodiscard]] base::Result<void> MarkPushed(std::int64_t seq);
  // Empties the live state, the log, the commands and the devices for a new hub identity; keeps the master
  // data, finished print jobs and the meta keys of kWipeKeptMetaKeys. Stops at the first failing statement.
  [[nodiscard]] base::Result<void> WipeHubData();
  [[nodiscard]] base::Result<void> ClearMaster();

  // ---- reads inside the transaction ----

  // The unrevoked rows of a device id and user, oldest pairing first.
  [[nodiscard]] base::Result<std::vector<domain::Device>> LiveDevices(std::string_view deviceID,
                                                                      std::string_view userID);
  [[nodiscard]] base::Result<std::optional<domain::Device>> GetDevice(std::string_view rowID);

  // ---- pseudonymisation of erased staff, one window of rows at a time ----

  // The highest row id among the first `size` rows after `after` of a table of ScrubTables; empty when there
  // is no such row. Another table fails with "scrub: unknown table \"name\"".
  [[nodiscard]] base::Result<std::optional<std::int64_t>> NextRowIDWindow(std::string_view table,
                                                                          std::int64_t after,
                                                                          std::int64_t size);
  // Replaces the names of the given users inside the rows with row id above lower and at most upper: the
  // waiter's name with staffName, the device name with deviceName. Rows whose stored text is not valid JSON are
  // left alone, and so are records that already carry the placeholder. Returns the number of records rewritten.
  [[nodiscard]] base::Result<std::int64_t> Pseudonymise(std::string_view table, std::int64_t lower,
                                                        std::int64_t upper,
                                                        const std::vector<std::string>& userIDs,
                                                        std::string_view staffName,
                                                        std::string_view deviceName);

 private:
  friend class DB;
  explicit Tx(WriterLease writer) : writer_(std::move(writer)) {}
  [[nodiscard]] static base::Result<Tx> begin(WriterLease writer, Durability durability);
  base::Result<void> usable() const;
  // Sets waiterName to staffName in each matching element of the array at arrayPath of a JSON column.
  [[nodiscard]] base::Result<std::int64_t> pseudonymiseArray(
      std::string_view table, std::string_view keyColumn, std::string_view jsonColumn,
      std::string_view arrayPath, std::int64_t lower, std::int64_t upper,
      const std::vector<std::string>& userIDs, std::string_view staffName);

  WriterLease writer_;  // released as soon as the transaction ends
  std::chrono::steady_clock::time_point began_;
};

}  // namespace hub::store
