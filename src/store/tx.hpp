#pragma once
// One write transaction on the writer connection: BEGIN IMMEDIATE … COMMIT or ROLLBACK.
//
// A Tx holds the writer connection from Begin until Commit or Rollback; every other user of the writer waits
// meanwhile, so the task that holds a Tx must do all its writer work through it. A Tx belongs to that task.
//
// When a statement fails and SQLite has already rolled the whole transaction back (it does so after some I/O
// and memory errors, and on RAISE(ROLLBACK)), the Tx is broken: every further statement is refused, since
// outside a transaction each would commit on its own. Commit of a broken Tx fails; Rollback succeeds.

#include <string_view>

#include "store/db.hpp"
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
  [[nodiscard]] Result<void> Commit();
  // Rolling back a committed or rolled-back transaction is no error, so a caller may always roll back on its way
  // out, after committing too.
  [[nodiscard]] Result<void> Rollback();

  // Statements inside the transaction. A lease must end before Commit or Rollback.
  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);
  [[nodiscard]] Result<void> Exec(std::string_view script);
  template <class... A>
  [[nodiscard]] Result<void> Run(std::string_view sql, const A&... args) {
    TRY(usable());
    return writer_->Run(sql, args...);
  }
  template <class... A>
  [[nodiscard]] Result<std::int64_t> QueryInt64(std::string_view sql, const A&... args) {
    TRY(usable());
    return writer_->QueryInt64(sql, args...);
  }
  // Rows changed by the last finished INSERT, UPDATE or DELETE of this transaction.
  std::int64_t Changes() const;

  bool Open() const;    // begun and not yet ended
  bool Broken() const;  // SQLite has rolled it back; only Rollback is left

 private:
  friend class DB;
  explicit Tx(WriterLease writer) : writer_(std::move(writer)) {}
  [[nodiscard]] static Result<Tx> begin(WriterLease writer);
  Result<void> usable() const;

  WriterLease writer_;  // released as soon as the transaction ends
};

}  // namespace hub::store
