// Reading the state back: which rows each load selects and in what order, the paging of the check list, the
// byte budget of the log replay, and which connection each read uses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "store_fixture.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeCheck;
using testing::MakeShift;
using testing::IDsOf;
using testing::StoreTest;

using Queries = StoreTest;


TEST_F(Queries, LoadStateChecksTakesOpenChecksOfAnyDateAndTheFinishedChecksOfTheDate) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.UpsertCheck(MakeCheck("open-old", "OPEN", "2024-02-28", 9, "t")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("closed", "CLOSED", "2024-03-01", 2, "t")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("voided", "VOIDED", "2024-03-01", 1, "t")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("open", "OPEN", "2024-03-01", 3, "t")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("merged", "MERGED", "2024-03-01", 4, "t")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("closed-other", "CLOSED", "2024-02-29", 1, "t")));
  });
  auto got = db_->LoadStateChecks("2024-03-01");
  ASSERT_OK(got);
  EXPECT_THAT(IDsOf(*got), ElementsAre("open-old", "voided", "closed", "open"));

  auto byDate = db_->ChecksByDate("2024-03-01");
  ASSERT_OK(byDate);
  EXPECT_THAT(IDsOf(*byDate), ElementsAre("voided", "closed", "open", "merged"));
}

TEST_F(Queries, ShiftsComeBackByOpeningTime) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.UpsertShift(MakeShift("late", "OPEN", "2024-03-01", "2024-03-01T12:00:00.000Z")));
    ASSERT_OK(tx.UpsertShift(MakeShift("early", "OPEN", "2024-03-01", "2024-03-01T08:00:00.000Z")));
    ASSERT_OK(tx.UpsertShift(MakeShift("closed", "CLOSED", "2024-03-01", "2024-03-01T13:00:00.000Z")));
    ASSERT_OK(tx.UpsertShift(MakeShift("other", "CLOSED", "2024-03-02", "2024-03-02T08:00:00.000Z")));
  });
  auto open = db_->LoadOpenShift();
  ASSERT_OK(open);
  ASSERT_TRUE(open->has_value());
  EXPECT_EQ((*open)->ID, "late");

  auto byDate = db_->ShiftsByDate("2024-03-01");
  ASSERT_OK(byDate);
  EXPECT_THAT(IDsOf(*byDate), ElementsAre("early", "late", "closed"));

  auto none = db_->ShiftByID("missing");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  InTx([](Tx& tx) { ASSERT_OK(tx.Run("DELETE FROM shifts WHERE status='OPEN'")); });
  auto noOpen = db_->LoadOpenShift();
  ASSERT_OK(noOpen);
  EXPECT_FALSE(noOpen->has_value());
}

TEST_F(Queries, OpsAfterKeepsToTheLimitAndTheByteBudgetButAlwaysTakesOneRow) {
  const std::vector<std::string> docs = {std::string(60, ' ') , std::string(50, ' '), std::string(10, ' ')};
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.InsertOp(1, "o1", "X", "t", "{}"));
    for (int i = 0; i < 3; ++i) {
      // Padding inside a JSON text makes each row exactly the size wanted.
      std::string doc = "{}" + docs[i].substr(2);
      ASSERT_OK(tx.InsertOp(i + 2, fmt::format("o{}", i + 2), "X", "t", doc));
    }
  });
  struct Case {
    int64_t limit, budget;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {0, 100, {2}}, {0, 40, {2}}, {0, 0, {2, 3, 4}}, {0, -1, {2, 3, 4}}, {0, 110, {2, 3}}, {0, 120, {2, 3, 4}},
      {2, 0, {2, 3}}, {1, 1000, {2}},
  };
  for (const Case& c : cases) {
    auto got = db_->OpsAfter(1, c.limit, c.budget);
    ASSERT_OK(got);
    std::vector<int64_t> seqs;
    for (const OpRow& r : *got) seqs.push_back(r.Seq);
    EXPECT_EQ(seqs, c.want) << "limit " << c.limit << ", budget " << c.budget;
  }
  auto max = db_->MaxSeq();
  ASSERT_OK(max);
  EXPECT_EQ(*max, 4);
}

// The log is read front to back, each stretch once: a replay's reads give their pages back to SQLite as they
// end, so that terminals replaying it together do not fill the cache of every connection of the read pool.
TEST_F(Queries, OpsAfterLeavesNoPagesOfTheLogInTheReadersCaches) {
  constexpr int kOps = 1000;  // about 4 MiB of log, twice a connection's cache
  InTx([](Tx& tx) {
    for (int seq = 1; seq <= kOps; ++seq)
      ASSERT_OK(tx.InsertOp(seq, fmt::format("o{}", seq), "X", "t",
                            fmt::format(R"({{"pad":"{}"}})", std::string(4000, 'p'))));
  });
  int64_t rows = 0;
  for (int64_t after = 0; after < kOps; after += 50) {
    auto got = db_->OpsAfter(after, 50, 0);
    ASSERT_OK(got);
    rows += static_cast<int64_t>(got->size());
  }
  EXPECT_EQ(rows, kOps);
  // Every connection of the pool at once, the one that read among them.
  std::vector<store::ReaderLease> readers;
  int64_t cached = 0;
  for (int i = 0; i < DB::kMaxReaders; ++i) {
    auto r = db_->Reader();
    ASSERT_OK(r);
    int now = 0, highest = 0;
    ASSERT_EQ(sqlite3_db_status((*r)->Raw(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0), SQLITE_OK);
    cached += now;
    readers.push_back(std::move(*r));
  }
  EXPECT_LT(cached, 256 * 1024) << "bytes of page cache on the read pool's " << DB::kMaxReaders
                                << " connections";
}

TEST_F(Queries, MaxSeqOfAnEmptyLogIsZeroAndMissingFactsAreNoErrors) {
  auto max = db_->MaxSeq();
  ASSERT_OK(max);
  EXPECT_EQ(*max, 0);
  auto exists = db_->StockMovementExists("m1");
  ASSERT_OK(exists);
  EXPECT_FALSE(*exists);
  InTx([](Tx& tx) { ASSERT_OK(tx.InsertStockMovement(domain::StockMovement{.ID = "m1"}, 1)); });
  exists = db_->StockMovementExists("m1");
  ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  auto check = db_->CheckByID("c1");
  ASSERT_OK(check);
  EXPECT_FALSE(check->has_value());
}

TEST_F(Queries, ListChecksPagesStrictlyAfterTheCursorAndClampsItsLimit) {
  InTx([](Tx& tx) {
    for (int i = 0; i < 210; ++i) {
      ASSERT_OK(tx.UpsertCheck(MakeCheck(fmt::format("x{:03d}", i), "CLOSED", "2024-02-01", i + 1,
                                         fmt::format("2024-02-01T10:{:02d}:{:02d}.000Z", i / 60, i % 60))));
    }
    ASSERT_OK(tx.UpsertCheck(MakeCheck("a", "OPEN", "2024-03-01", 1, "2024-03-01T10:00:00.000Z")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("b", "OPEN", "2024-03-01", 2, "2024-03-01T10:00:00.000Z")));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("c", "CLOSED", "2024-03-01", 3, "2024-03-01T09:00:00.000Z")));
  });
  auto list = [&](domain::CheckQuery q) {
    auto r = db_->ListChecks(q);
    EXPECT_OK(r);
    return r ? IDsOf(*r) : std::vector<std::string>{};
  };
  EXPECT_EQ(list({.Limit = 0}).size(), 50u);
  EXPECT_EQ(list({.Limit = 1000}).size(), 200u);

  // Two checks share one updatedAt: the cursor of the first page's "b" leads to "a", then on to "c".
  auto first = list({.BusinessDate = "2024-03-01", .Limit = 1});
  ASSERT_THAT(first, ElementsAre("b"));
  auto page1 = db_->ListChecks({.BusinessDate = "2024-03-01", .Limit = 1});
  ASSERT_OK(page1);
  const std::string cursor = domain::CheckPageCursor(page1->front());
  EXPECT_EQ(cursor, "2024-03-01T10:00:00.000Z|b");
  EXPECT_THAT(list({.BusinessDate = "2024-03-01", .Limit = 1, .Before = cursor}), ElementsAre("a"));
  EXPECT_THAT(list({.BusinessDate = "2024-03-01", .Limit = 5, .Before = "2024-03-01T10:00:00.000Z|a"}),
              ElementsAre("c"));
  // Without a bar the cursor is an updatedAt alone: both checks of that instant are behind it.
  EXPECT_THAT(list({.BusinessDate = "2024-03-01", .Before = "2024-03-01T10:00:00.000Z"}), ElementsAre("c"));

  EXPECT_THAT(list({.Status = "OPEN"}), ElementsAre("b", "a"));
  EXPECT_THAT(list({.Status = "CLOSED", .BusinessDate = "2024-03-01"}), ElementsAre("c"));
  // Filters are bound values: text that would be SQL finds nothing and harms nothing.
  EXPECT_THAT(list({.Status = "OPEN' OR '1'='1"}), ::testing::IsEmpty());
  EXPECT_THAT(list({.BusinessDate = "x' OR 1=1 --"}), ::testing::IsEmpty());
  EXPECT_EQ(Count("checks"), 213);
}

TEST_F(Queries, DayClosuresTakeBothBoundsInclusively) {
  InTx([](Tx& tx) {
    for (const char* d : {"2024-03-03", "2024-03-01", "2024-03-02", "2024-03-04"}) {
      ASSERT_OK(tx.InsertDayClosure(domain::DayClosure{.ID = std::string("dc-") + d, .BusinessDate = d}));
    }
  });
  auto dates = [&](std::string_view from, std::string_view to) {
    auto r = db_->DayClosures(from, to);
    EXPECT_OK(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& d : *r) out.push_back(d.BusinessDate);
    }
    return out;
  };
  EXPECT_THAT(dates("", ""), ElementsAre("2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04"));
  EXPECT_THAT(dates("", "2024-03-02"), ElementsAre("2024-03-01", "2024-03-02"));
  EXPECT_THAT(dates("2024-03-03", ""), ElementsAre("2024-03-03", "2024-03-04"));
  EXPECT_THAT(dates("2024-03-02", "2024-03-03"), ElementsAre("2024-03-02", "2024-03-03"));
}

TEST_F(Queries, StockMovementsComeNewestFirstWithADefaultLimit) {
  InTx([](Tx& tx) {
    for (int i = 1; i <= 60; ++i) {
      domain::StockMovement m{.ID = fmt::format("m{:02d}", i), .StockItemID = i % 2 == 0 ? "even" : "odd",
                              .Kind = "IN", .QuantityMilli = i};
      ASSERT_OK(tx.InsertStockMovement(m, i));
    }
    // Two movements of one operation: the id decides between them.
    ASSERT_OK(tx.InsertStockMovement(domain::StockMovement{.ID = "z1", .StockItemID = "odd"}, 61));
    ASSERT_OK(tx.InsertStockMovement(domain::StockMovement{.ID = "z2", .StockItemID = "odd"}, 61));
  });
  auto all = db_->StockMovements({});
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 50u);
  EXPECT_EQ((*all)[0].ID, "z2");
  EXPECT_EQ((*all)[1].ID, "z1");
  EXPECT_EQ((*all)[2].ID, "m60");

  auto even = db_->StockMovements({.StockItemID = "even", .Limit = 3});
  ASSERT_OK(even);
  EXPECT_THAT(IDsOf(*even), ElementsAre("m60", "m58", "m56"));
  EXPECT_EQ((*even)[0].QuantityMilli, 60);
}

TEST_F(Queries, StoredJSONIsReadLenientlyAndABadRowFailsTheWholeRead) {
  // An earlier build's check: no payments key, a key this build does not know.
  Exec(R"(INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) VALUES
          ('old','OPEN','2024-03-01',1,NULL,1,'t','{"id":"old","status":"OPEN","extra":1,"lines":[]}'))");
  auto old = db_->CheckByID("old");
  ASSERT_OK(old);
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ((*old)->Status, "OPEN");
  EXPECT_TRUE((*old)->Payments.empty());

  Exec(R"(INSERT INTO checks (id,status,business_date,number,table_id,version,updated_at,json) VALUES
          ('bad','OPEN','2024-03-01',2,NULL,1,'t','{"id":"bad","number":"zwei"}'))");
  auto all = db_->LoadStateChecks("2024-03-01");
  ASSERT_FALSE(all) << "a row that cannot be decoded must fail the read";
  EXPECT_THAT(all.error().text(), HasSubstr("cannot unmarshal"));
}

TEST_F(Queries, ReadsBesideAnOpenTransactionSeeTheCommitAndACommandsReadsInsideItSeeItsWrites) {
  InTx([](Tx& tx) { ASSERT_OK(tx.UpsertCheck(MakeCheck("c1", "OPEN", "2024-03-01", 1, "t"))); });

  auto tx = db_->Begin();
  ASSERT_OK(tx);
  ASSERT_OK(tx->UpsertCheck(MakeCheck("c2", "OPEN", "2024-03-01", 2, "t")));
  ASSERT_OK(tx->InsertOp(1, "o1", "X", "t", "{}"));
  ASSERT_OK(tx->InsertCommand("cmd-2", "d", "u", "X", "f", "{}", "t"));

  // Another task's reads of history run beside the open transaction and see only what was committed.
  std::async(std::launch::async, [&] {
    auto uncommitted = db_->CheckByID("c2");
    ASSERT_OK(uncommitted);
    EXPECT_FALSE(uncommitted->has_value());
    auto byDate = db_->ChecksByDate("2024-03-01");
    ASSERT_OK(byDate);
    EXPECT_THAT(IDsOf(*byDate), ElementsAre("c1"));
  }).get();

  // The task that holds the transaction reads, as a command does, what it has written so far.
  auto written = db_->CheckByID("c2");
  ASSERT_OK(written);
  EXPECT_TRUE(written->has_value());
  auto byDate = db_->ChecksByDate("2024-03-01");
  ASSERT_OK(byDate);
  EXPECT_THAT(IDsOf(*byDate), ElementsAre("c1", "c2"));
  auto command = db_->GetCommand("cmd-2");
  ASSERT_OK(command);
  EXPECT_TRUE(command->has_value());
  EXPECT_OK(db_->ShiftsByDate("2024-03-01"));
  EXPECT_OK(db_->DayClosures("", ""));
  EXPECT_OK(db_->ShiftByID("s"));
  EXPECT_OK(db_->StockMovementExists("m"));
  // The other history reads still go to the pool.
  auto ops = db_->OpsAfter(0, 0, 0);
  ASSERT_OK(ops);
  EXPECT_TRUE(ops->empty());
  EXPECT_OK(db_->ListChecks({}));
  EXPECT_OK(db_->StockMovements({}));

  // The loads of the live state go through the writer, which this task already holds in its transaction.
  EXPECT_THAT(db_->LoadStateChecks("2024-03-01"),
              FailsWith("writer connection is already held by this task (an open transaction?)"));
  EXPECT_FALSE(db_->MaxSeq());
  EXPECT_FALSE(db_->LoadMeta());
  ASSERT_OK(tx->Commit());

  auto seen = db_->LoadStateChecks("2024-03-01");
  ASSERT_OK(seen);
  EXPECT_THAT(IDsOf(*seen), ElementsAre("c1", "c2"));
}

TEST_F(Queries, SetMetaOfTheHandleCommitsAtOnce) {
  ASSERT_OK(db_->SetMeta("openBusinessDate", "2024-03-01"));
  ASSERT_OK(db_->SetMeta("openBusinessDate", "2024-03-02"));
  ASSERT_OK(db_->SetMeta("empty", ""));
  auto meta = db_->LoadMeta();
  ASSERT_OK(meta);
  EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"empty", ""}, {"openBusinessDate", "2024-03-02"}}));
  EXPECT_THAT(Rows("SELECT typeof(value) FROM meta WHERE key='empty'"), ElementsAre("text"));
}

}  // namespace
}  // namespace hub::store
