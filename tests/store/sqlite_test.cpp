// The RAII layer: binding, statement leases and their reset, and transactions that SQLite breaks.

#include "store/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"
#include "test_util.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using hub::testing::TempDir;
using testing::MustOpen;

// Gives each test a new database with two extra tables. In probe a duplicate value breaks the
// primary key, and the value 'boom' makes a trigger roll back the whole transaction. The column of
// vals has no declared type, so SQLite stores each value with the type it was bound with.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.file("rir-odazazedov.db"));
    ASSERT_NE(db_, nullptr);
    // The writer handle is local, so it is handed back when SetUp returns and the tests can take
    // the writer themselves.
    auto w = db_->Writer();
    ASSERT_OK(w);
    ASSERT_OK((*w)->Exec(R"sql(
      CREATE TABLE probe (v TEXT PRIMARY KEY);
      CREATE TRIGGER probe_guard BEFORE INSERT ON probe WHEN NEW.v = 'boom'
        BEGIN SELECT RAISE(ROLLBACK, 'boom'); END;
      CREATE TABLE vals (v);)sql"));
  }

  // Takes the writer for itself, so each test calls it after its transaction has ended. The table
  // name is joined into the text because SQL cannot bind a name.
  std::int64_t count(const char* table) {
    auto w = db_->Writer();
    EXPECT_OK(w);
    auto n = (*w)->QueryInt64(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_OK(n);
    return n ? *n : -1;
  }

  // The order matters: members are destroyed in reverse, so the database goes before the directory
  // that holds its file.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SqliteTest, BindsEachKindAndKeepsEmptyValuesApartFromNull) {
  auto w = db_->Writer();
  ASSERT_OK(w);
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xff};
  // The explicit length is needed, since a string built from the bare literal would stop at the
  // NUL and hold just "a".
  const std::string withNul("a\0b", 3);
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (1, ?)", ""));
  // A default string_view has a null data pointer, and sqlite3_bind_blob turns a null pointer into
  // NULL. Row 2 shows that an empty blob is still stored as a blob.
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (2, ?)", Blob(std::string_view())));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (3, ?)", nullptr));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (4, ?)", std::optional<std::string>()));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (5, ?)", std::optional<std::string>("x")));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (6, ?)", INT64_MIN));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (7, ?)", true));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (8, ?)", Blob(bytes)));
  ASSERT_OK((*w)->Run("INSERT INTO vals (rowid, v) VALUES (9, ?)", withNul));

  // A length of -1 stands for "not measured" and is used for nulls and integers, which sets them
  // apart from an empty text or blob with length 0.
  struct Want {
    std::int64_t rowid;
    std::string type;
    std::int64_t length;
  };
  const std::vector<Want> want = {{1, "text", 0}, {2, "blob", 0}, {3, "null", -1}, {4, "null", -1}, {5, "text", 1},
                                  {6, "integer", -1}, {7, "integer", -1}, {8, "blob", 3}, {9, "text", 3}};
  // The cast to a blob makes length count bytes. On text it counts characters up to the first NUL,
  // so row 9 would give 1 instead of 3.
  auto st = (*w)->Prepare("SELECT rowid, typeof(v), CASE WHEN v IS NULL OR typeof(v) = 'integer' THEN -1 "
                          "ELSE length(CAST(v AS BLOB)) END FROM vals ORDER BY rowid");
  ASSERT_OK(st);
  for (const Want& c : want) {
    auto row = st->Step();
    ASSERT_OK(row);
    ASSERT_TRUE(*row) << "row " << c.rowid << " missing";
    EXPECT_EQ(st->Int64(0), c.rowid);
    EXPECT_EQ(st->Text(1), c.type) << "row " << c.rowid;
    EXPECT_EQ(st->Int64(2), c.length) << "row " << c.rowid;
  }

}

TEST_F(SqliteTest, ColumnGettersReturnStoredBytes) {
  auto w = db_->Writer();
  ASSERT_OK(w);
  const std::vector<std::uint8_t> bytes = {0x00, 0x7b, 0xff};
  // Selecting the parameters themselves returns the bound values as columns, with no table in
  // between.
  auto st = (*w)->Prepare("SELECT ?, ?, ?, ?");
  ASSERT_OK(st);
  ASSERT_OK(st->BindAll(Blob(bytes), std::string("a\0b", 3), nullptr, 42));
  auto row = st->Step();
  ASSERT_OK(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ(st->ColumnCount(), 4);
  EXPECT_EQ(st->Bytes(0), bytes);
  EXPECT_EQ(st->Text(1), std::string("a\0b", 3));
  EXPECT_TRUE(st->IsNull(2));
  // A null column can be told from an empty one through IsNull and OptText. Text and Bytes flatten
  // it to an empty value.
  EXPECT_EQ(st->OptText(2), std::nullopt);
  EXPECT_EQ(st->Text(2), "");
  EXPECT_TRUE(st->Bytes(2).empty());
  // The column holds an integer, and SQLite converts it to text when it is read as text.
  EXPECT_EQ(st->OptText(3), std::optional<std::string>("42"));
}

TEST_F(SqliteTest, LeaseEndClearsBindingsAndTheCachedStatementIsReused) {
  auto w = db_->Writer();
  ASSERT_OK(w);
  {
    // The inner block ends both leases before the text is prepared for the third time.
    auto st = (*w)->Prepare("SELECT ?1");
    ASSERT_OK(st);
    ASSERT_OK(st->Bind(1, 7));
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Int64(0), 7);
    // Two leases of one text at once are two statements.
    auto other = (*w)->Prepare("SELECT ?1");
    ASSERT_OK(other);
    ASSERT_OK(other->Bind(1, 8));
    ASSERT_TRUE(other->Step().value_or(false));
    EXPECT_EQ(other->Int64(0), 8);
    // Stepping the second lease must not disturb the row of the first, which would happen if both
    // shared one statement.
    EXPECT_EQ(st->Int64(0), 7);
  }
  auto st = (*w)->Prepare("SELECT ?1");
  ASSERT_OK(st);
  // Nothing is bound this time. Resetting a statement in SQLite keeps its bindings, so unless they
  // are cleared separately the 7 or 8 from above would show up here.
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_TRUE(st->IsNull(0)) << "a binding survived the lease: " << st->Text(0);
}

TEST_F(SqliteTest, PrepareRefusesBadTextWithSqliteMessage) {
  auto w = db_->Writer();
  ASSERT_OK(w);
  EXPECT_THAT((*w)->Prepare("SELEC 1"), FailsWith("near \"SELEC\": syntax error (1)"));
  // SQLite compiles the first statement and merely points at the rest, so without this check the
  // second one would be dropped silently.
  EXPECT_THAT((*w)->Prepare("SELECT 1; SELECT 2"), FailsWith("sql text holds more than one statement"));
  // SQLite reports success for blank text but yields no statement, so this too needs a check of
  // its own.
  EXPECT_THAT((*w)->Prepare("  "), FailsWith("empty sql statement"));
  // A final semicolon and white space after it do not count as a second statement.
  EXPECT_OK((*w)->Prepare("SELECT 1;\n"));
  EXPECT_THAT((*w)->Run("INSERT INTO nowhere VALUES (1)"), FailsWith("no such table: nowhere (1)"));
}

TEST_F(SqliteTest, BrokenTxRefusesEveryFurtherStatement) {
  auto tx = db_->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("INSERT INTO probe (v) VALUES (?)", "a"));
  // The lease is taken while the transaction is still sound and is stepped after the break, to
  // show that older leases are refused as well.
  auto prepared = tx->Prepare("INSERT INTO probe (v) VALUES ('c')");
  ASSERT_OK(prepared);
  std::optional<Stmt> early(std::move(*prepared));  // a lease taken before the break
  EXPECT_FALSE(tx->Broken());

  // RAISE(ROLLBACK) ends the whole transaction inside SQLite, as some I/O errors do.
  EXPECT_THAT(tx->Run("INSERT INTO probe (v) VALUES (?)", "boom"), FailsWith("boom (19)"));
  EXPECT_TRUE(tx->Broken());
  // Broken and open at once: SQLite has already ended its transaction, but the Tx object still has
  // to be ended by its owner.
  EXPECT_TRUE(tx->Open());

  const char* refused = "transaction was rolled back by sqlite: boom (19)";
  // After the rollback SQLite is back in autocommit mode, where a further statement would commit
  // by itself. Each refusal repeats the error that broke the transaction.
  EXPECT_THAT(tx->Run("INSERT INTO probe (v) VALUES (?)", "b"), FailsWith(refused));
  EXPECT_THAT(tx->Exec("INSERT INTO probe (v) VALUES ('d')"), FailsWith(refused));
  EXPECT_THAT(early->Step(), FailsWith(refused));
  // The lease has to end first, because a commit with a lease still out is refused for that reason
  // instead.
  early.reset();
  // The commit reports the break yet ends the Tx, so Open is false afterwards and the Rollback
  // that follows has nothing left to do.
  EXPECT_THAT(tx->Commit(), FailsWith(refused));
  EXPECT_FALSE(tx->Open());
  EXPECT_OK(tx->Rollback());

  // Zero covers both sides: 'a' was undone by the trigger, and 'b', 'c' and 'd' never ran.
  EXPECT_EQ(count("probe"), 0) << "a statement of the broken transaction committed on its own";
  auto next = db_->Begin();
  ASSERT_OK(next);
  ASSERT_OK(next->Run("INSERT INTO probe (v) VALUES (?)", "e"));
  ASSERT_OK(next->Commit());
  EXPECT_EQ(count("probe"), 1);
}

// A plain constraint failure undoes just its own statement. The first 'a' stays, 'b' can follow,
// and the commit keeps both.
TEST_F(SqliteTest, ConstraintErrorLeavesTxOpenForTheCaller) {
  auto tx = db_->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("INSERT INTO probe (v) VALUES (?)", "a"));
  EXPECT_THAT(tx->Run("INSERT INTO probe (v) VALUES (?)", "a"), FailsWith("UNIQUE constraint failed: probe.v (19)"));
  EXPECT_FALSE(tx->Broken());
  ASSERT_OK(tx->Run("INSERT INTO probe (v) VALUES (?)", "b"));
  EXPECT_EQ(tx->Changes(), 1);
  ASSERT_OK(tx->Commit());
  EXPECT_EQ(count("probe"), 2);
}

// Each failure of SQLite carries its codes beside the unchanged text, also through a broken transaction.
TEST_F(SqliteTest, FailuresCarryTheirPrimaryAndExtendedCodes) {
  // Returns the primary and extended code of a failure, or -1 twice if the call succeeded or its
  // error carries no SQLite code. The word template is required because the type of r depends on
  // the lambda's argument.
  auto code = [](const auto& r) {
    EXPECT_FALSE(r) << "succeeded";
    const SqliteCode* c = r ? nullptr : r.error().template Find<SqliteCode>();
    return c == nullptr ? std::pair(-1, -1) : std::pair(c->Primary, c->Extended);
  };
  auto tx = db_->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("INSERT INTO probe (v) VALUES (?)", "a"));
  auto unique = tx->Run("INSERT INTO probe (v) VALUES (?)", "a");
  EXPECT_THAT(unique, FailsWith("UNIQUE constraint failed: probe.v (19)"));
  // The message speaks of a UNIQUE constraint for a primary key too; the extended code tells the
  // two apart.
  EXPECT_EQ(code(unique), std::pair(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY));
  auto syntax = tx->Prepare("SELEC 1");
  EXPECT_EQ(code(syntax), std::pair(SQLITE_ERROR, SQLITE_ERROR));
  EXPECT_THAT(tx->Run("INSERT INTO probe (v) VALUES (?)", "boom"), FailsWith("boom (19)"));  // breaks the Tx
  auto refused = tx->Run("SELECT 1");
  EXPECT_THAT(refused, FailsWith("transaction was rolled back by sqlite: boom (19)"));
  // The refused SELECT did nothing wrong itself. It carries the codes of the trigger failure that
  // broke the transaction, and so does the commit after it.
  EXPECT_EQ(code(refused), std::pair(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_TRIGGER));
  EXPECT_EQ(code(tx->Commit()), code(refused));
  EXPECT_OK(tx->Rollback());

  // With no connection to ask, the error is built from the code alone: SQLITE_BUSY is 5, which
  // serves as both codes, and the text is SQLite's general one for that code.
  EXPECT_EQ(code(base::Result<void>(base::Fail(SqliteError(nullptr, SQLITE_BUSY)))), std::pair(5, 5));
  EXPECT_EQ(SqliteError(nullptr, SQLITE_BUSY).text(), "database is locked (5)");
}

TEST_F(SqliteTest, RollbackEndsTxAndMayFollowCommit) {
  {
    // This transaction is neither committed nor rolled back, so leaving the block must undo its
    // insert.
    auto tx = db_->Begin();
    ASSERT_OK(tx);
    ASSERT_OK(tx->Run("INSERT INTO probe (v) VALUES (?)", "dropped by the destructor"));
  }
  EXPECT_EQ(count("probe"), 0);

  auto tx = db_->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->Run("INSERT INTO probe (v) VALUES (?)", "kept"));
  ASSERT_OK(tx->Commit());
  // Rollback on a finished transaction does nothing and succeeds, so cleanup code may call it
  // without checking. A second commit or a further statement is an error, and the count of 1 below
  // shows the committed row was not undone.
  EXPECT_OK(tx->Rollback());
  EXPECT_OK(tx->Rollback());
  EXPECT_THAT(tx->Commit(), FailsWith("transaction has already been committed or rolled back"));
  EXPECT_THAT(tx->Run("SELECT 1"), FailsWith("transaction has already been committed or rolled back"));
  EXPECT_EQ(count("probe"), 1);

  auto rolled = db_->Begin();
  ASSERT_OK(rolled);
  ASSERT_OK(rolled->Run("INSERT INTO probe (v) VALUES (?)", "rolled back"));
  ASSERT_OK(rolled->Rollback());
  EXPECT_EQ(count("probe"), 1);
}

TEST_F(SqliteTest, ConnectionCloseIsIdempotentAndRefusesLaterUse) {
  auto c = OpenCopy(db_->Path());
  ASSERT_OK(c);
  ASSERT_OK(c->Close());
  EXPECT_OK(c->Close());
  EXPECT_FALSE(c->IsOpen());
  EXPECT_THAT(c->Prepare("SELECT 1"), FailsWith("database connection is closed"));
  EXPECT_THAT(c->Exec("SELECT 1"), FailsWith("database connection is closed"));
}

// ---- statement leases bound to their owner ----
//
// A lease kept past the end of its transaction, or past the hand-back of its connection, would run its
// statement inside the next user's transaction. Each such step is a bug of the caller: every build refuses
// it, says so on standard error and keeps the lease from ever running again.

// Each way of ending a lease's owner with the lease still out.
const struct LeaseCase {
  const char* name;
  // Completes the message "cannot ... while a statement lease is still out", whereas name appears
  // just in the test trace.
  const char* refused;  // the step refused
  void (*run)(DB& db);
  // When set, the test expects Begin to fail afterwards, because a writer handed back with a lease
  // out is not used again.
  bool retiresWriter = false;  // the writer connection is handed back with the lease out
} kLeaseCases[] = {
    {"commit", "commit",
     [](DB& db) {
       auto tx = db.Begin();
       // Declared after the transaction, so the lease is destroyed first once the refused commit
       // has returned, and the transaction can then end normally.
       auto st = tx->Prepare("INSERT INTO meta (key, value) VALUES ('k', 'v')");
       (void)tx->Commit();
     }},
    {"rollback", "roll back",
     [](DB& db) {
       auto tx = db.Begin();
       auto st = tx->Prepare("SELECT 1");
       (void)tx->Rollback();
     }},
    {"the end of the transaction", "roll back",
     [](DB& db) {
       // Declared before the transaction on purpose: locals die in reverse order, so the
       // transaction ends while this lease is still alive.
       std::optional<Stmt> st;
       auto tx = db.Begin();
       st.emplace(std::move(tx->Prepare("SELECT 1").value()));
     },
     true},
    {"closing the connection", "close the connection",
     [](DB& db) {
       auto c = OpenCopy(db.Path());
       auto st = c->Prepare("SELECT 1");
       (void)c->Close();
     }},
    {"handing the writer back", "hand the connection back",
     [](DB& db) {
       std::optional<Stmt> st;
       auto w = db.Writer();
       st.emplace(std::move((*w)->Prepare("SELECT 1").value()));
       // Hands the writer back early, while the lease declared above it is still held.
       w->release();
     },
     true},
    {"handing a reader back", "hand the connection back",
     [](DB& db) {
       std::optional<Stmt> st;
       {
         // The block ends the reader handle before the lease. A reader is separate from the
         // writer, so this case leaves Begin working.
         auto r = db.Reader();
         st.emplace(std::move((*r)->Prepare("SELECT 1").value()));
       }
     }},
};

// Each way, on a database of its own: the refusal is told on standard error, the same steps with the lease
// ended first are fine (but for a retired writer, which refuses every step), and the database still closes.
TEST(Leases, EndingTheOwnerOfALeaseStillOutIsToldAndTheDatabaseStillCloses) {
  for (const LeaseCase& c : kLeaseCases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, since a retired writer would make the cases after it fail.
    TempDir dir;
    auto db = MustOpen(dir.file("rir-odazazedov.db"));
    ASSERT_NE(db, nullptr);
    ::testing::internal::CaptureStderr();
    // The cases discard the returned errors, so the captured text is what shows that the refusal
    // took place.
    c.run(*db);
    EXPECT_THAT(
        ::testing::internal::GetCapturedStderr(),
        ::testing::HasSubstr(std::string("cannot ") + c.refused + " while a statement lease is still out"));
    auto tx = db->Begin();
    if (c.retiresWriter) {
      EXPECT_THAT(tx, FailsWith("database is closed"));
    } else {
      ASSERT_OK(tx);
      { ASSERT_OK(tx->Prepare("SELECT 1")); }
      EXPECT_OK(tx->Commit());
    }
    EXPECT_OK(db->Close());
  }
}

// Looks at the same refusals through the returned errors, and at what still works after each one.
TEST(Leases, EndingTheOwnerOfALeaseStillOutIsRefused) {
  TempDir dir;
  auto db = MustOpen(dir.file("rir-odazazedov.db"));
  ASSERT_NE(db, nullptr);
  {
    auto tx = db->Begin();
    ASSERT_OK(tx);
    std::optional<Stmt> st(std::move(tx->Prepare("INSERT INTO meta (key, value) VALUES ('k', 'v')").value()));
    EXPECT_THAT(tx->Commit(), FailsWith("cannot commit while a statement lease is still out (1)"));
    EXPECT_THAT(tx->Rollback(), FailsWith("cannot roll back while a statement lease is still out (1)"));
    EXPECT_TRUE(tx->Open()) << "the refused transaction stays open, and its task's";
    // A refused commit or rollback does no harm: the lease can still run its insert, and once it
    // has ended the same transaction commits. The key found in meta below proves it.
    ASSERT_OK(st->Run());
    st.reset();
    ASSERT_OK(tx->Commit());
  }
  auto meta = db->LoadMeta();
  ASSERT_OK(meta);
  EXPECT_EQ(meta->count("k"), 1u);
  {
    auto c = OpenCopy(db->Path());
    ASSERT_OK(c);
    std::optional<Stmt> st(std::move(c->Prepare("SELECT 1").value()));
    EXPECT_THAT(c->Close(),
                FailsWith("cannot close the connection while a statement lease is still out (1)"));
    // A refused close leaves the connection open, so it can be closed once the lease has ended.
    EXPECT_TRUE(c->IsOpen());
    st.reset();
    EXPECT_OK(c->Close());
  }
  {
    // A reader handed back with a lease out is retired: the lease never runs again, the pool opens another.
    std::optional<Stmt> st;
    {
      auto r = db->Reader();
      ASSERT_OK(r);
      st.emplace(std::move((*r)->Prepare("SELECT 1").value()));
    }
    // Stepping the kept lease gives an error instead of running on a connection that someone else
    // might hold by now.
    EXPECT_THAT(st->Step(), FailsWith("database connection is closed"));
    auto r = db->Reader();
    ASSERT_OK(r);
    EXPECT_EQ((*r)->QueryInt64("SELECT 2").value_or(-1), 2);
  }
  {
    // So is the writer: nothing of the handle runs on it any more.
    std::optional<Stmt> st;
    {
      auto w = db->Writer();
      ASSERT_OK(w);
      st.emplace(std::move((*w)->Prepare("SELECT 1").value()));
    }
    EXPECT_THAT(st->Step(), FailsWith("database connection is closed"));
    // Unlike a reader, the writer is not replaced: from here on the handle refuses new
    // transactions, though Close below still succeeds.
    EXPECT_THAT(db->Begin(), FailsWith("database is closed"));
  }
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace hub::store
