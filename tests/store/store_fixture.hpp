/*
 * Gives a storage test its own database in a temporary directory, with ways to fill and inspect
 * it. SetUp opens the database before the test body. InTx writes through a transaction and commits
 * it, while Rows, Count and Exec run raw SQL on the writer connection, so a test can compare the
 * stored columns with what the typed calls return.
 */
#pragma once
// A fresh database file per test, with small builders of realistic records and plain SQL probes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/check.hpp"
#include "domain/shift.hpp"
#include "domain/stock.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "test_util.hpp"

namespace hub::store::testing {

// The IDs of records, in their order.
template <class T>
std::vector<std::string> IDsOf(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const T& r : records) out.push_back(r.ID);
  return out;
}

inline domain::Check MakeCheck(std::string id, std::string status, std::string date, int64_t number,
                               std::string updatedAt) {
  domain::Check c;
  c.ID = std::move(id);
  c.RestaurantID = "r1";
  c.HubID = "h1";
  c.HubEpoch = 1;
  c.Number = number;
  c.BusinessDate = std::move(date);
  c.OrderType = "DINE_IN";
  c.Status = std::move(status);
  // Copied here and moved only at UpdatedAt below, so that both fields get the time; a move here
  // would leave the later one unspecified.
  c.OpenedAt = updatedAt;
  c.OpenedByUserID = "u1";
  c.Version = 1;
  c.UpdatedAt = std::move(updatedAt);
  return c;
}

// Shares MakeCheck's fixed restaurant, hub, epoch and user, so a test names only what it varies.
inline domain::Shift MakeShift(std::string id, std::string status, std::string date, std::string openedAt) {
  domain::Shift s;
  s.ID = std::move(id);
  s.RestaurantID = "r1";
  s.HubID = "h1";
  s.HubEpoch = 1;
  s.BusinessDate = std::move(date);
  s.Status = std::move(status);
  s.OpenedAt = openedAt;
  s.OpenedByUserID = "u1";
  s.Version = 1;
  s.UpdatedAt = std::move(openedAt);
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.file("rir-odazazedov.db"));
    // MustOpen returns null after reporting a failure; this fatal assertion then keeps the test
    // body from running with a null db_.
    ASSERT_NE(db_, nullptr);
  }

  // Runs the writes in one transaction and commits it.
  void InTx(const std::function<void(Tx&)>& writes) {
    auto tx = db_->Begin();
    ASSERT_OK(tx);
    writes(*tx);
    ASSERT_OK(tx->Commit());
  }

  // Every row of a query, its columns joined by "|", NULL written as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto w = db_->Writer();
    if (!w) {
      ADD_FAILURE() << w.error().text();
      return out;
    }
    auto st = (*w)->Prepare(sql);
    if (!st) {
      ADD_FAILURE() << sql << ": " << st.error().text();
      return out;
    }
    for (;;) {
      auto more = st->Step();
      // An error is reported and then ends the loop through value_or(false), as the last row does.
      if (!more) ADD_FAILURE() << sql << ": " << more.error().text();
      if (!more.value_or(false)) break;
      std::string row;
      for (int i = 0; i < st->ColumnCount(); ++i) {
        if (i > 0) row += "|";
        row += st->IsNull(i) ? "NULL" : st->Text(i);
      }
      out.push_back(row);
    }
    return out;
  }

  // A failure gives -1, which no real count equals, so it cannot pass for an empty table.
  int64_t Count(const std::string& table) {
    auto w = db_->Writer();
    if (!w) return -1;
    return (*w)->QueryInt64("SELECT COUNT(*) FROM " + table).value_or(-1);
  }

  void Exec(const std::string& sql) {
    auto w = db_->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Exec(sql));
  }

  // Declared before db_, so it is destroyed after the database whose file it holds.
  hub::testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace hub::store::testing
