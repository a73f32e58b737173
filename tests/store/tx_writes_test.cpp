// The writes of one unit of work: upserts keep their row, inserts without a conflict rule refuse duplicates,
// print jobs and devices keep what was stored first, the pushed marks and the wipe for a new identity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "store/repos.hpp"
#include "store_fixture.hpp"
#include "wal_pages.hpp"

namespace hub::store {
namespace {

using ::testing::ElementsAre;
using testing::MakeCheck;
using testing::MakeShift;
using testing::StoreTest;
using testing::WalPages;

using TxWrites = StoreTest;

// Covers both paths of the upsert, the first insert and the update of an existing row, and checks
// the columns, the JSON and the record read back.
TEST_F(TxWrites, UpsertCheckReplacesEveryColumnAndKeepsTheRow) {
  auto c = MakeCheck("c1", "OPEN", "2024-03-01", 7, "2024-03-01T10:00:00.000Z");
  c.TableID = "t1";
  auto noTable = MakeCheck("c2", "OPEN", "2024-03-01", 8, "2024-03-01T10:00:00.000Z");
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.UpsertCheck(c));
    ASSERT_OK(tx.UpsertCheck(noTable));  // a later row: a REPLACE would give c1 a new row id after it
  });
  // A check whose TableID was never set stores NULL in the column, not an empty string.
  EXPECT_THAT(Rows("SELECT table_id FROM checks WHERE id='c2'"), ElementsAre("NULL"));
  // A REPLACE deletes the row and inserts it again under the highest row id plus one. With c1 at 1
  // and c2 at 2 it would come back as 3; without c2 the emptied table would hand out 1 again and
  // hide the change.
  const auto rowid = Rows("SELECT rowid FROM checks WHERE id='c1'");

  c.TableID = "t2";
  c.Status = "CLOSED";
  c.Version = 2;
  c.UpdatedAt = "2024-03-01T11:00:00.000Z";
  InTx([&](Tx& tx) { ASSERT_OK(tx.UpsertCheck(c)); });
  EXPECT_THAT(Rows("SELECT id,status,business_date,number,table_id,version,updated_at FROM checks WHERE id='c1'"),
              ElementsAre("c1|CLOSED|2024-03-01|7|t2|2|2024-03-01T11:00:00.000Z"));
  EXPECT_EQ(Rows("SELECT rowid FROM checks WHERE id='c1'"), rowid) << "an upsert must not replace the row";
  // The json column holds the whole record, so it has to follow every update of the plain columns;
  // the comparison is byte for byte.
  EXPECT_THAT(Rows("SELECT json FROM checks WHERE id='c1'"), ElementsAre(json::Write(c)));

  auto back = db_->CheckByID("c1");
  ASSERT_OK(back);
  // An unknown ID would be an empty optional rather than an error, so both levels are checked
  // before the record is dereferenced.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, c);
}

// Counts the pages that commits put in the write-ahead log, by table or index name, to show that
// an update with unchanged indexed values leaves those indexes alone.
TEST_F(TxWrites, AnUpsertThatKeepsTheStatusAndDateWritesNoPageOfTheirIndexes) {
  auto c = MakeCheck("c1", "OPEN", "2024-03-01", 7, "2024-03-01T10:00:00.000Z");
  InTx([&](Tx& tx) { ASSERT_OK(tx.UpsertCheck(c)); });
  // Created after the first insert, which has to write to both indexes and would otherwise be
  // counted.
  WalPages wal(*db_);

  // A command on an open check: a new version, time and JSON, the rest as it was.
  c.Version = 2;
  c.GuestCount = 4;
  c.UpdatedAt = "2024-03-01T10:05:00.000Z";
  InTx([&](Tx& tx) { ASSERT_OK(tx.UpsertCheck(c)); });
  const WalPages::Count kept = wal.Since();
  // count on the map tells only whether a name is present, so a sum of zero means neither index
  // had a page written.
  EXPECT_EQ(kept.count("checks_status") + kept.count("checks_date"), 0u) << WalPages::Describe(kept);
  EXPECT_THAT(Rows("SELECT version, updated_at, json FROM checks WHERE id='c1'"),
              ElementsAre("2|2024-03-01T10:05:00.000Z|" + json::Write(c)));

  // Closing it and moving it to another table and date changes those columns and their indexes.
  c.Version = 3;
  c.Status = "CLOSED";
  c.BusinessDate = "2024-03-02";
  c.Number = 8;
  c.TableID = "t9";
  c.UpdatedAt = "2024-03-01T10:09:00.000Z";
  InTx([&](Tx& tx) { ASSERT_OK(tx.UpsertCheck(c)); });
  // The counterpart of the zero above: the same probe does find the index once the status changes,
  // so the zero was not due to a name that never appears.
  EXPECT_EQ(wal.Since().count("checks_status"), 1u);
  // INDEXED BY makes SQLite use this index or refuse the statement, so the row can only be found
  // through its new index entry.
  EXPECT_THAT(Rows("SELECT id, number, table_id, version FROM checks INDEXED BY checks_status "
                   "WHERE status = 'CLOSED' AND business_date = '2024-03-02'"),
              ElementsAre("c1|8|t9|3"));
  // The check yields the single row "ok" when it finds no fault, which includes index entries that
  // do not match their table rows.
  EXPECT_THAT(Rows("PRAGMA integrity_check"), ElementsAre("ok"));
}

// Writes the same keys twice with different values, then checks the result in the plain columns
// and through the load functions.
TEST_F(TxWrites, UpsertsOfTheOtherRecordsReplaceTheirColumns) {
  auto shift = MakeShift("s1", "OPEN", "2024-03-01", "2024-03-01T08:00:00.000Z");
  domain::SoldOut so{.ProductID = "p1", .SoldOut = true, .At = "2024-03-01T09:00:00.000Z", .ByUserID = "hub"};
  domain::StockLevel lvl{.StockItemID = "i1", .LevelMilli = 5000, .Version = 1, .UpdatedAt = "x"};
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.UpsertShift(shift));
    ASSERT_OK(tx.UpsertSoldOut(so));
    ASSERT_OK(tx.UpsertStockLevel(lvl));
    ASSERT_OK(tx.SetCounter("2024-03-01", 3));
    ASSERT_OK(tx.SetMaster("products", R"({"v":1})"));
    ASSERT_OK(tx.SetMeta("lastSeq", "1"));
  });
  shift.Status = "CLOSED";
  shift.BusinessDate = "2024-03-02";
  shift.Version = 2;
  so.SoldOut = false;
  // A level below zero must be stored as it is, not cut off at zero.
  lvl.LevelMilli = -250;
  lvl.Version = 2;
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.UpsertShift(shift));
    ASSERT_OK(tx.UpsertSoldOut(so));
    ASSERT_OK(tx.UpsertStockLevel(lvl));
    ASSERT_OK(tx.SetCounter("2024-03-01", 4));
    // The space after the colon is part of the test: it must come back below, which parsing and
    // writing the JSON again need not preserve.
    ASSERT_OK(tx.SetMaster("products", R"({"v": 2})"));
    ASSERT_OK(tx.SetMeta("lastSeq", "2"));
  });

  // These queries have no WHERE, so a second write that added a row instead of updating the first
  // would show up as an extra element.
  EXPECT_THAT(Rows("SELECT id,status,business_date,version FROM shifts"), ElementsAre("s1|CLOSED|2024-03-02|2"));
  EXPECT_THAT(Rows("SELECT product_id,sold_out FROM sold_out"), ElementsAre("p1|0"));
  EXPECT_THAT(Rows("SELECT stock_item_id,level_milli,version FROM stock_levels"), ElementsAre("i1|-250|2"));

  auto shiftBack = db_->ShiftByID("s1");
  ASSERT_OK(shiftBack);
  ASSERT_TRUE(shiftBack->has_value());
  EXPECT_EQ(**shiftBack, shift);
  auto soldOut = db_->LoadSoldOut();
  ASSERT_OK(soldOut);
  EXPECT_THAT(*soldOut, ElementsAre(so));
  auto levels = db_->LoadStockLevels();
  ASSERT_OK(levels);
  EXPECT_THAT(*levels, ElementsAre(lvl));
  auto counters = db_->LoadCounters();
  ASSERT_OK(counters);
  // SetCounter stores the value it is given: 3 and then 4 reads back as 4, not 7.
  EXPECT_EQ(*counters, (std::map<std::string, int64_t>{{"2024-03-01", 4}}));
  auto master = db_->LoadMaster();
  ASSERT_OK(master);
  EXPECT_EQ(*master, (std::map<std::string, std::string>{{"products", R"({"v": 2})"}}));
  auto meta = db_->LoadMeta();
  ASSERT_OK(meta);
  EXPECT_EQ(*meta, (std::map<std::string, std::string>{{"lastSeq", "2"}}));
}

// One accepted row of each kind is stored first; every case then repeats one of its unique values
// and must fail.
TEST_F(TxWrites, InsertsWithoutAConflictRuleRefuseADuplicate) {
  domain::Device dev{.ID = "d1", .DeviceID = "dev", .UserID = "u1", .TokenHash = "h1", .DeviceName = "Kasa",
                     .Platform = "web", .CreatedAt = "a", .LastSeenAt = "a"};
  domain::StockMovement mv{.ID = "m1", .StockItemID = "i1", .Kind = "IN", .At = "2024-03-01T09:00:00.000Z"};
  domain::DayClosure dc{.ID = "dc1", .BusinessDate = "2024-03-01", .ClosedAt = "x"};
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.InsertOp(1, "op1", "CHECK_OPENED", "t", "{}"));
    ASSERT_OK(tx.InsertCommand("cmd1", "dev", "u1", "CHECK_OPEN", "fp", "{}", "t"));
    ASSERT_OK(tx.InsertDevice(dev));
    ASSERT_OK(tx.InsertStockMovement(mv, 1));
    ASSERT_OK(tx.InsertDayClosure(dc));
  });

  // Each copy changes one key and keeps the other, so only one constraint can refuse it: d1 with
  // h2 clashes on the row ID, d2 with h1 on the token hash.
  auto otherTokenDevice = dev;
  otherTokenDevice.TokenHash = "h2";
  auto otherRowDevice = dev;
  otherRowDevice.ID = "d2";
  // Keeps the date under a new ID, so the refusal must come from the date; the case that inserts
  // dc itself repeats both.
  auto sameDateClosure = dc;
  sameDateClosure.ID = "dc2";
  struct Case {
    std::string name;
    std::function<base::Result<void>(Tx&)> write;
  };
  const std::vector<Case> cases = {
      {"op seq", [](Tx& tx) { return tx.InsertOp(1, "op2", "X", "t", "{}"); }},
      {"op id", [](Tx& tx) { return tx.InsertOp(2, "op1", "X", "t", "{}"); }},
      {"command id", [](Tx& tx) { return tx.InsertCommand("cmd1", "d", "u", "X", "f", "{}", "t"); }},
      {"device row id", [&](Tx& tx) { return tx.InsertDevice(otherTokenDevice); }},
      {"device token hash", [&](Tx& tx) { return tx.InsertDevice(otherRowDevice); }},
      {"stock movement id", [&](Tx& tx) { return tx.InsertStockMovement(mv, 2); }},
      {"day closure id", [&](Tx& tx) { return tx.InsertDayClosure(dc); }},
      {"day closure date", [&](Tx& tx) { return tx.InsertDayClosure(sameDateClosure); }},
  };
  for (const Case& c : cases) {
    auto tx = db_->Begin();
    ASSERT_OK(tx);
    // A valid write goes first, so that the rollback has something to undo; without it the empty
    // checks table below would prove nothing.
    ASSERT_OK(tx->UpsertCheck(MakeCheck("c-" + c.name, "OPEN", "2024-03-01", 1, "t")));
    auto r = c.write(*tx);
    ASSERT_FALSE(r) << c.name << " was accepted twice";
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("UNIQUE constraint failed")) << c.name;
    // On a constraint error SQLite by default undoes just the failing statement, so the check
    // written before is still pending and the caller decides its fate.
    EXPECT_TRUE(tx->Open()) << c.name << ": a failed write leaves the transaction for the caller to end";
    ASSERT_OK(tx->Rollback());
  }
  EXPECT_EQ(Count("checks"), 0) << "the rolled-back units must leave nothing behind";
  // The one row left in each of these tables is the one stored before the cases ran.
  EXPECT_EQ(Count("ops"), 1);
  EXPECT_EQ(Count("devices"), 1);
  EXPECT_EQ(Count("day_closures"), 1);
}

// The second call for l1 changes its check from c1 to c2, but the time stays that of March 1
// although the call brings March 5.
TEST_F(TxWrites, SettleLineMovesTheLineAndKeepsItsFirstConsumptionTime) {
  InTx([](Tx& tx) { ASSERT_OK(tx.SettleLine("l1", "c1", "2024-03-01T10:00:00.000Z")); });
  InTx([](Tx& tx) { ASSERT_OK(tx.SettleLine("l1", "c2", "2024-03-05T10:00:00.000Z")); });
  EXPECT_THAT(Rows("SELECT line_id,check_id,consumed_at FROM stock_consumed_lines"),
              ElementsAre("l1|c2|2024-03-01T10:00:00.000Z"));
  auto settled = db_->LoadSettledLines();
  ASSERT_OK(settled);
  EXPECT_EQ(*settled, (std::map<std::string, std::string>{{"l1", "c2"}}));
  std::map<std::string, std::string> handed;
  // The overload with a callback must hand over the same pairs as the one that returns a map.
  ASSERT_OK(db_->LoadSettledLines(
      [&](std::string_view line, std::string_view check) { handed.emplace(line, check); }));
  EXPECT_EQ(handed, *settled) << "one at a time, the same rows";
}

// Unlike the inserts that refuse a duplicate, a second insert of a stored job succeeds and changes
// nothing, so a repeated job cannot overwrite the status or payload already there.
TEST_F(TxWrites, InsertPrintJobKeepsAStoredJobAndBindsAnEmptyPayloadAsABlob) {
  domain::PrintJob job{.ID = "j1", .PrinterID = "p1", .Kind = "DRAWER", .Payload = "", .Status = "PENDING",
                       .CreatedAt = "t1", .UpdatedAt = "t1"};
  InTx([&](Tx& tx) { ASSERT_OK(tx.InsertPrintJob(job)); });
  auto again = job;
  again.Status = "DONE";
  again.Payload = R"({"kind":"DRAWER"})";
  InTx([&](Tx& tx) { ASSERT_OK(tx.InsertPrintJob(again)); });

  // typeof and length together tell an empty blob from NULL and from empty text; SQLite binds a
  // blob given by a null pointer as NULL. The check and the error were never set and are stored as
  // NULL.
  EXPECT_THAT(Rows("SELECT status, typeof(payload), length(payload), check_id, last_error, reprint FROM print_jobs"),
              ElementsAre("PENDING|blob|0|NULL|NULL|0"));
  auto back = db_->PrintJobs().Get("j1");
  ASSERT_OK(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, job);
}

// Everything runs in one transaction, so each read has to see the writes made before it, although
// they are not committed yet.
TEST_F(TxWrites, DevicesRevokeOnceAndReadBackInsideTheTransaction) {
  domain::Device a{.ID = "r1", .DeviceID = "dev", .UserID = "u1", .TokenHash = "h1", .DeviceName = "Kasa",
                   .Platform = "web", .CreatedAt = "2024-03-01T10:00:00.000Z", .LastSeenAt = "x"};
  auto b = a;
  b.ID = "r2";
  b.TokenHash = "h2";
  // b is inserted after a and has the higher ID but is created an hour earlier, so only an order
  // by creation time puts it first.
  b.CreatedAt = "2024-03-01T09:00:00.000Z";
  // Shares the device with a and b but not the user, so LiveDevices must leave it out for u1.
  auto otherUser = a;
  otherUser.ID = "r3";
  otherUser.TokenHash = "h3";
  otherUser.UserID = "u2";
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.InsertDevice(a));
    ASSERT_OK(tx.InsertDevice(b));
    ASSERT_OK(tx.InsertDevice(otherUser));
    auto live = tx.LiveDevices("dev", "u1");
    ASSERT_OK(live);
    EXPECT_THAT(*live, ElementsAre(b, a));  // oldest pairing first

    ASSERT_OK(tx.RevokeDevice("r1", "LOGOUT", "2024-03-02T10:00:00.000Z"));
    // The first revocation stands: this later one succeeds but changes neither time nor reason, as
    // the read of r1 below shows. An unknown ID is no error either.
    ASSERT_OK(tx.RevokeDevice("r1", "REVOKED", "2024-03-03T10:00:00.000Z"));
    ASSERT_OK(tx.RevokeDevice("missing", "REVOKED", "2024-03-03T10:00:00.000Z"));
    live = tx.LiveDevices("dev", "u1");
    ASSERT_OK(live);
    EXPECT_THAT(*live, ElementsAre(b));

    auto got = tx.GetDevice("r1");
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->RevokedAt, "2024-03-02T10:00:00.000Z");
    EXPECT_EQ((*got)->RevokeReason, "LOGOUT");
    EXPECT_EQ((*got)->TokenHash, "h1");
    auto none = tx.GetDevice("missing");
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  });
}

// MarkPushed(n) sets the flag up to n and clears it above n, so it works in both directions: going
// from 8 to 5 unmarks 6, 7 and 8.
TEST_F(TxWrites, MarkPushedLeavesExactlyTheOperationsUpToTheSeqMarked) {
  InTx([](Tx& tx) {
    for (int s = 1; s <= 8; ++s) ASSERT_OK(tx.InsertOp(s, "op" + std::to_string(s), "X", "t", "{}"));
  });
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM ops WHERE pushed=0"), std::vector<std::string>{"8"}) << "stored unpushed";

  // The subquery feeds group_concat in order of seq. Over no rows it yields NULL, which Rows
  // writes as "NULL"; that is the result expected after MarkPushed(0).
  auto pushed = [&] { return Rows("SELECT group_concat(seq) FROM (SELECT seq FROM ops WHERE pushed=1 ORDER BY seq)"); };
  InTx([](Tx& tx) { ASSERT_OK(tx.MarkPushed(8)); });
  EXPECT_THAT(pushed(), ElementsAre("1,2,3,4,5,6,7,8"));
  InTx([](Tx& tx) { ASSERT_OK(tx.MarkPushed(5)); });
  EXPECT_THAT(pushed(), ElementsAre("1,2,3,4,5"));
  InTx([](Tx& tx) { ASSERT_OK(tx.MarkPushed(8)); });
  EXPECT_THAT(pushed(), ElementsAre("1,2,3,4,5,6,7,8"));
  InTx([](Tx& tx) { ASSERT_OK(tx.MarkPushed(0)); });
  EXPECT_THAT(pushed(), ElementsAre("NULL"));
  // Whatever the flags were before (a file of another build, a restored copy), only the seq decides.
  InTx([](Tx& tx) { ASSERT_OK(tx.Run("UPDATE ops SET pushed = seq % 2")); });
  // The update before left 1, 3, 5 and 7 marked, so this call must both set 2 and 4 and clear 5
  // and 7.
  InTx([](Tx& tx) { ASSERT_OK(tx.MarkPushed(4)); });
  EXPECT_THAT(pushed(), ElementsAre("1,2,3,4"));
}

TEST_F(TxWrites, MarkingTheNewestOperationPushedWritesItsLeafAndOneIndexPage) {
  // A long acknowledged log first, so that an index of every operation spans many pages.
  InTx([](Tx& tx) {
    for (int s = 1; s <= 3000; ++s) ASSERT_OK(tx.InsertOp(s, "op" + std::to_string(s), "X", "t", "{}"));
    ASSERT_OK(tx.MarkPushed(3000));
  });
  // Operations the size a command on a check makes: each row runs on into an overflow page.
  const std::string doc = fmt::format(R"({{"pad":"{}"}})", std::string(4900, 'x'));
  // Created after the long log is committed, so its pages are not counted.
  WalPages wal(*db_);
  for (int s = 3001; s <= 3008; ++s) {
    // The insert commits by itself and its pages are read and discarded by the Since that follows,
    // so the next reading covers MarkPushed alone.
    InTx([&](Tx& tx) { ASSERT_OK(tx.InsertOp(s, "op" + std::to_string(s), "X", "t", doc)); });
    (void)wal.Since();
    InTx([&](Tx& tx) { ASSERT_OK(tx.MarkPushed(s)); });
    // The flag lives in the row's header on its leaf, so the overflow stays as it is.
    const WalPages::Count pages = wal.Since();
    // Exactly one page of the table: zero would mean the mark was not written, two that more than
    // the leaf was rewritten.
    EXPECT_EQ(pages.count("ops") ? pages.at("ops") : 0, 1) << s << ": " << WalPages::Describe(pages);
    // With one page taken by the table, this leaves room for a single index page.
    EXPECT_LE(WalPages::Total(pages), 2) << s << ": " << WalPages::Describe(pages);
  }
  // The 3000 operations marked at the start and the 8 of the loop; as each seq is unique, 3008 of
  // them between 1 and 3008 leave no gap.
  EXPECT_THAT(Rows("SELECT COUNT(*), MIN(seq), MAX(seq) FROM ops WHERE pushed = 1"), ElementsAre("3008|1|3008"));
  EXPECT_THAT(Rows("PRAGMA integrity_check"), ElementsAre("ok"));
}

// A hub that was long away from the cloud has a day of operations to push, and the cloud acknowledges them a
// batch at a time: each acknowledgement reads the operations it marks, not the day still waiting after them.
TEST_F(TxWrites, AnAcknowledgementReadsOnlyTheOperationsWhoseMarkChanges) {
  // Doubled braces come out as single ones, so this is a JSON object of 4910 characters.
  const std::string doc = fmt::format(R"({{"pad":"{}"}})", std::string(4900, 'x'));
  InTx([&](Tx& tx) {
    for (int s = 1; s <= 3000; ++s) ASSERT_OK(tx.InsertOp(s, "op" + std::to_string(s), "X", "t", doc));
    // Leaves 2000 operations waiting, far more than either call below has to change.
    ASSERT_OK(tx.MarkPushed(1000));
  });
  // The first call marks 1001 to 1010, ten rows; the second clears 1006 to 1010, five rows.
  for (const int seq : {1010, 1005}) {  // a batch further, then back to the cloud's cursor
    const StatementWork before = TotalStatementWork();
    InTx([&](Tx& tx) { ASSERT_OK(tx.MarkPushed(seq)); });
    // The counter is a running total, so the difference is the work of this transaction. Visiting
    // each of the nearly 2000 waiting rows would take at least one step per row and go past the
    // limit.
    EXPECT_LT(TotalStatementWork().VMSteps - before.VMSteps, 1000) << seq;
  }
  EXPECT_THAT(Rows("SELECT COUNT(*), MAX(seq) FROM ops WHERE pushed = 1"), ElementsAre("1005|1005"));
}

// The stored text is what later reads return, so nothing may parse it and write it anew.
TEST_F(TxWrites, InsertOpAndInsertCommandStoreTheirBytesUnchanged) {
  // The space, the number 1.50e3, the escaped character and the plain non-ASCII letter are all
  // things a JSON writer may spell differently, so equality below shows that the text was not
  // rewritten.
  const std::string op = "{\"opId\":\"o1\", \"n\":1.50e3,\"t\":\"\\u003cİ\"}";
  const std::string resp = R"({"seq":1,"opId":"o1"})";
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.InsertOp(1, "o1", "CHECK_OPENED", "2024-03-01T10:00:00.000Z", op));
    ASSERT_OK(tx.InsertCommand("cmd1", "dev1", "u1", "CHECK_OPEN", "fp1", resp, "2024-03-01T10:00:00.000Z"));
  });
  EXPECT_THAT(Rows("SELECT typeof(json), pushed, created_at FROM ops"), ElementsAre("text|0|2024-03-01T10:00:00.000Z"));
  auto ops = db_->OpsAfter(0, 0, 0);
  ASSERT_OK(ops);
  EXPECT_THAT(*ops, ElementsAre(OpRow{.Seq = 1, .Type = "CHECK_OPENED", .JSON = op}));
  auto cmd = db_->GetCommand("cmd1");
  ASSERT_OK(cmd);
  ASSERT_TRUE(cmd->has_value());
  EXPECT_EQ(**cmd, (CommandRow{.CommandID = "cmd1", .DeviceID = "dev1", .UserID = "u1", .Type = "CHECK_OPEN",
                               .Fingerprint = "fp1", .Response = resp}));
  // An unknown command is an empty optional, not an error, so a caller can tell it from a failed
  // read.
  auto none = db_->GetCommand("cmd2");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

// Fills every table first, then checks what WipeHubData leaves: some meta keys, the master data
// and the finished print jobs.
TEST_F(TxWrites, WipeHubDataKeepsTheInstallationAndTheHistoryOfPrinting) {
  InTx([](Tx& tx) {
    for (const char* key : {"installId", "cloudUrl", "masterVersion", "hubSecret", "hubId", "restaurantId",
                            "openBusinessDate", "lastSeq", "installIdx", "registrationAttempt"}) {
      // Each value is made from its key, so a value that ended up under another key would show.
      ASSERT_OK(tx.SetMeta(key, std::string("v-") + key));
    }
    ASSERT_OK(tx.SetMaster("products", "[]"));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("c1", "OPEN", "2024-03-01", 1, "t")));
    ASSERT_OK(tx.UpsertShift(MakeShift("s1", "OPEN", "2024-03-01", "t")));
    ASSERT_OK(tx.InsertDayClosure(domain::DayClosure{.ID = "dc", .BusinessDate = "2024-02-29"}));
    ASSERT_OK(tx.UpsertSoldOut(domain::SoldOut{.ProductID = "p1", .SoldOut = true}));
    ASSERT_OK(tx.SetCounter("2024-03-01", 1));
    ASSERT_OK(tx.UpsertStockLevel(domain::StockLevel{.StockItemID = "i1"}));
    ASSERT_OK(tx.SettleLine("l1", "c1", "t"));
    ASSERT_OK(tx.InsertStockMovement(domain::StockMovement{.ID = "m1"}, 1));
    ASSERT_OK(tx.InsertOp(1, "o1", "X", "t", "{}"));
    ASSERT_OK(tx.InsertCommand("cmd", "d", "u", "X", "f", "{}", "t"));
    ASSERT_OK(tx.InsertDevice(domain::Device{.ID = "r1", .TokenHash = "h"}));
    // The status doubles as the ID, so the list of surviving IDs below names the surviving states.
    for (const char* status : {"PENDING", "PRINTING", "DONE", "FAILED"}) {
      ASSERT_OK(tx.InsertPrintJob(domain::PrintJob{.ID = status, .Status = status}));
    }
  });
  InTx([](Tx& tx) { ASSERT_OK(tx.WipeHubData()); });

  // Five of the ten keys survive. installIdx goes although it differs from the kept installId by
  // one letter, so keys must be matched whole.
  EXPECT_THAT(Rows("SELECT key, value FROM meta ORDER BY key"),
              ElementsAre("cloudUrl|v-cloudUrl", "hubSecret|v-hubSecret", "installId|v-installId",
                          "masterVersion|v-masterVersion", "registrationAttempt|v-registrationAttempt"));
  EXPECT_THAT(Rows("SELECT kind FROM master"), ElementsAre("products"));
  // Jobs still pending or printing are removed; those that are done or failed stay.
  EXPECT_THAT(Rows("SELECT id FROM print_jobs ORDER BY id"), ElementsAre("DONE", "FAILED"));
  for (const char* table : {"checks", "shifts", "day_closures", "sold_out", "counters", "stock_levels",
                            "stock_consumed_lines", "stock_movements", "ops", "commands", "devices"}) {
    // Each of these tables received a row above, so zero means it was emptied, not that it was
    // never filled.
    EXPECT_EQ(Count(table), 0) << table;
  }

  // The wipe leaves the master data in place; removing it takes this separate call.
  InTx([](Tx& tx) { ASSERT_OK(tx.ClearMaster()); });
  EXPECT_EQ(Count("master"), 0);
}

// A delete that matches no row must still succeed, so callers need not look for the key first.
TEST_F(TxWrites, DeleteMetaOfAMissingKeyIsNoError) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.SetMeta("a", "1"));
    ASSERT_OK(tx.DeleteMeta("a"));
    ASSERT_OK(tx.DeleteMeta("never"));
  });
  EXPECT_EQ(Count("meta"), 0);
}

}  // namespace
}  // namespace hub::store
