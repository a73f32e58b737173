#include "store/tx.hpp"

namespace hub::store {

base::Result<Tx> Tx::begin(WriterLease writer, Durability durability) {
  TRY(writer->beginImmediate(durability));
  Tx tx(std::move(writer));
  tx.began_ = std::chrono::steady_clock::now();
  return tx;
}

Tx::~Tx() {
  if (Open()) (void)Rollback();
}

bool Tx::Open() const { return writer_.held(); }

bool Tx::Broken() const { return writer_.held() && writer_->txBroken(); }

base::Result<void> Tx::usable() const {
  if (!writer_.held()) return base::Fail("transaction has already been committed or rolled back");
  return {};
}

base::Result<void> Tx::Commit() {
  TRY(usable());
  auto r = writer_->commit();
  if (r) writer_.cost_->Note(std::chrono::steady_clock::now() - began_);
  // A commit that SQLite could not finish but that left the transaction open stays ours for the rollback.
  if (r || writer_->Autocommit()) writer_.release();
  return r;
}

base::Result<void> Tx::Rollback() {
  if (!writer_.held()) return {};
  auto r = writer_->rollback();
  // Refused while a lease is out: the transaction stays open, and ours, until the lease has ended.
  if (!r && writer_->LeasesOut() > 0) return r;
  writer_.release();
  return r;
}

base::Result<Stmt> Tx::Prepare(std::string_view sql) {
  TRY(usable());
  return writer_->Prepare(sql);
}

base::Result<void> Tx::Exec(std::string_view script) {
  TRY(usable());
  return writer_->Exec(script);
}

std::int64_t Tx::Changes() const { return writer_.held() ? writer_->Changes() : 0; }

}  // namespace hub::store
