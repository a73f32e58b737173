// Retention pruning keeps what must stay and deletes the rest; the pseudonymisation rewrites change exactly
// the erased users' names, only inside the window, only in valid JSON, and only once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "json/json.hpp"
#include "store_fixture.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using ::testing::ElementsAre;
using testing::MakeCheck;
using testing::StoreTest;
using namespace std::chrono_literals;

// What the tests pass to Pseudonymise: this text replaces a waiter's name, and kDevice below
// replaces a device's name. Rows that already hold the placeholder are not counted as changed.
constexpr std::string_view kStaff = "Silinmiş personel";
constexpr std::string_view kDevice = "Silinmiş cihaz";

// The reference time of every pruning run below.
const domain::Instant kNow = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + 12h;

// Takes fractional days, so a row can sit just on either side of a limit. daysAgo(30.01) is 30
// days and about 14 minutes before kNow, close to 11:45:36 on 2 May 2024. The cast to milliseconds
// drops any smaller fraction.
std::string daysAgo(double days) {
  return domain::FormatInstant(kNow - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::duration<double, std::ratio<86400>>(days)));
}

using Retention = StoreTest;

// Most kinds of row get a pair of ages that straddles their limit, such as 30.01 and 29.99 days
// for commands or 401 and 399 for closed checks. If a limit moves out of its bracket, the counts
// and the surviving rows below both change.
TEST_F(Retention, PruneDeletesWhatHasPassedAndKeepsTheRest) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.InsertCommand("cmd-old", "d", "u", "X", "f", "{}", daysAgo(30.01)));
    ASSERT_OK(tx.InsertCommand("cmd-new", "d", "u", "X", "f", "{}", daysAgo(29.99)));

    ASSERT_OK(tx.InsertOp(1, "o1", "X", daysAgo(200), "{}"));  // pushed, old: goes
    ASSERT_OK(tx.InsertOp(2, "o2", "X", daysAgo(200), "{}"));  // unpushed: stays for ever
    ASSERT_OK(tx.InsertOp(3, "o3", "X", daysAgo(89), "{}"));   // pushed, young: stays
    ASSERT_OK(tx.InsertOp(4, "o4", "X", daysAgo(200), "{}"));  // the newest: stays whatever its age
    // Operation 2 is left out and so stays unpushed. Operation 4 is marked as pushed on purpose:
    // with the same age as operation 1, being the newest is the one thing that can save it.
    ASSERT_OK(tx.Run("UPDATE ops SET pushed=1 WHERE seq IN (1,3,4)"));

    // An ASSERT inside this lambda returns from the lambda alone, so after a failed insert the
    // outer body still goes on to the next call.
    auto pj = [&](std::string id, std::string status, double age) {
      ASSERT_OK(tx.InsertPrintJob(domain::PrintJob{.ID = id, .Status = status, .UpdatedAt = daysAgo(age)}));
    };
    // DONE and FAILED have different limits: at 3 days the done job goes while the failed one
    // stays, and the failed one goes by 8 days. The pending job stays at 30 days. That makes two
    // deletions, done-3 and failed-8.
    pj("done-3", "DONE", 3);
    pj("done-1", "DONE", 1);
    pj("failed-3", "FAILED", 3);
    pj("failed-8", "FAILED", 8);
    pj("pending-30", "PENDING", 30);

    // All three devices are equally old by creation, so the time of revocation must decide. A
    // device that was never revoked has no such time and stays, even at 900 days.
    auto dev = [&](std::string id, std::optional<std::string> revokedAt) {
      ASSERT_OK(tx.InsertDevice(domain::Device{.ID = id, .TokenHash = id, .CreatedAt = daysAgo(900),
                                               .RevokedAt = revokedAt, .RevokeReason = "LOGOUT"}));
    };
    dev("revoked-91", daysAgo(91));
    dev("revoked-89", daysAgo(89));
    dev("live-900", std::nullopt);

    // The three finished states are due at 401 days, while an open check stays at 900. The checks
    // share one business date, so closed-401 and closed-399 differ in nothing but their id and
    // update time.
    for (auto [id, status, age] : std::vector<std::tuple<std::string, std::string, double>>{
             {"closed-401", "CLOSED", 401}, {"voided-401", "VOIDED", 401}, {"merged-401", "MERGED", 401},
             {"closed-399", "CLOSED", 399}, {"open-900", "OPEN", 900}}) {
      ASSERT_OK(tx.UpsertCheck(MakeCheck(id, status, "2022-01-01", 1, daysAgo(age))));
    }
    ASSERT_OK(tx.InsertStockMovement(domain::StockMovement{.ID = "m-41", .At = daysAgo(41)}, 1));
    ASSERT_OK(tx.InsertStockMovement(domain::StockMovement{.ID = "m-39", .At = daysAgo(39)}, 2));
  });

  auto r = db_->Prune(kNow);
  ASSERT_OK(r);
  // SettledLines is 0 because this test settles no line. The row lists that follow are needed too,
  // since a count alone would not show that the right rows went.
  EXPECT_EQ(*r, (PruneResult{.Commands = 1, .Ops = 1, .PrintJobs = 2, .Devices = 1, .Checks = 3,
                             .StockMovements = 1, .SettledLines = 0}));
  EXPECT_THAT(Rows("SELECT command_id FROM commands"), ElementsAre("cmd-new"));
  EXPECT_THAT(Rows("SELECT seq FROM ops ORDER BY seq"), ElementsAre("2", "3", "4"));
  EXPECT_THAT(Rows("SELECT id FROM print_jobs ORDER BY id"), ElementsAre("done-1", "failed-3", "pending-30"));
  EXPECT_THAT(Rows("SELECT id FROM devices ORDER BY id"), ElementsAre("live-900", "revoked-89"));
  EXPECT_THAT(Rows("SELECT id FROM checks ORDER BY id"), ElementsAre("closed-399", "open-900"));
  EXPECT_THAT(Rows("SELECT id FROM stock_movements"), ElementsAre("m-39"));

  // With the same reference time nothing more is due, so a repeated run reports zero for each kind
  // of row.
  auto again = db_->Prune(kNow);
  ASSERT_OK(again);
  EXPECT_EQ(*again, PruneResult{});
}

// The newest operation is kept even when it is pushed and long past its limit. Here operation 1
// survives while it is alone and goes as soon as operation 2 takes over as the newest.
TEST_F(Retention, TheOnlyOperationStaysAndOfTwoTheOlderGoes) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.InsertOp(1, "o1", "X", daysAgo(200), "{}"));
    ASSERT_OK(tx.MarkPushed(1));
  });
  auto r = db_->Prune(kNow);
  ASSERT_OK(r);
  EXPECT_EQ(r->Ops, 0);
  InTx([](Tx& tx) {
    ASSERT_OK(tx.InsertOp(2, "o2", "X", daysAgo(200), "{}"));
    ASSERT_OK(tx.MarkPushed(2));
  });
  r = db_->Prune(kNow);
  ASSERT_OK(r);
  EXPECT_EQ(r->Ops, 1);
  EXPECT_THAT(Rows("SELECT seq FROM ops"), ElementsAre("2"));
}

// A settled line past its age limit goes unless its check is open or belongs to the open business
// day. The limit lies between the 39 and 50 days used here.
TEST_F(Retention, SettledLinesOfOpenChecksAndOfTheOpenDayStay) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.SetMeta("openBusinessDate", "2024-04-20"));
    // The checks are one day old, so the pruning of checks itself leaves them alone and cannot
    // influence which lines survive.
    ASSERT_OK(tx.UpsertCheck(MakeCheck("closed-today", "CLOSED", "2024-04-20", 1, daysAgo(1))));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("closed-before", "CLOSED", "2024-04-19", 2, daysAgo(1))));
    ASSERT_OK(tx.UpsertCheck(MakeCheck("open-before", "OPEN", "2024-04-01", 3, daysAgo(1))));
    ASSERT_OK(tx.SettleLine("l-today", "closed-today", daysAgo(50)));
    ASSERT_OK(tx.SettleLine("l-before", "closed-before", daysAgo(50)));
    ASSERT_OK(tx.SettleLine("l-open", "open-before", daysAgo(50)));
    // A line whose check no longer exists has nothing to hold it and goes by age alone: at 50 days
    // it is deleted, while the one at 39 days stays.
    ASSERT_OK(tx.SettleLine("l-gone", "no-such-check", daysAgo(50)));
    ASSERT_OK(tx.SettleLine("l-young", "no-such-check", daysAgo(39)));
  });
  // Queries again at each call, so the same lambda shows the state after each of the three runs.
  auto settled = [&] { return Rows("SELECT line_id FROM stock_consumed_lines ORDER BY line_id"); };
  auto r = db_->Prune(kNow);
  ASSERT_OK(r);
  // The two are l-before, whose check closed on the day before the open one, and l-gone, which has
  // no check.
  EXPECT_EQ(r->SettledLines, 2);
  EXPECT_THAT(settled(), ElementsAre("l-open", "l-today", "l-young"));

  // An empty value is no open day either.
  InTx([](Tx& tx) { ASSERT_OK(tx.SetMeta("openBusinessDate", "")); });
  r = db_->Prune(kNow);
  ASSERT_OK(r);
  // With the open day blank, closed-today is an ordinary closed check and l-today loses its
  // protection. l-open does not depend on the open day and stays.
  EXPECT_EQ(r->SettledLines, 1);
  EXPECT_THAT(settled(), ElementsAre("l-open", "l-young"));

  // The day has closed: the lines of closed checks go, those of open checks still stay.
  InTx([](Tx& tx) {
    // The previous run removed l-today, so a fresh line of the same closed check is needed to try
    // the case where the key is missing altogether.
    ASSERT_OK(tx.SettleLine("l-today2", "closed-today", daysAgo(50)));
    ASSERT_OK(tx.DeleteMeta("openBusinessDate"));
  });
  r = db_->Prune(kNow);
  ASSERT_OK(r);
  EXPECT_EQ(r->SettledLines, 1);
  EXPECT_THAT(settled(), ElementsAre("l-open", "l-young"));
}

// The command is 100 days old and therefore due. Dropping a table that Prune deletes from makes
// the run fail, and the command must still be there afterwards.
TEST_F(Retention, AFailingDeleteRollsBackTheWholeRun) {
  InTx([](Tx& tx) { ASSERT_OK(tx.InsertCommand("cmd-old", "d", "u", "X", "f", "{}", daysAgo(100))); });
  Exec("DROP TABLE stock_movements");
  auto r = db_->Prune(kNow);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("no such table: stock_movements"));
  EXPECT_EQ(Count("commands"), 1) << "the deletes before the failure must be rolled back";
  // Begin needs the writer, so this fails if the broken run kept its transaction or its
  // connection.
  auto tx = db_->Begin();
  EXPECT_TRUE(tx) << "the writer must be free again: " << hub::testing::Describe(tx);
}

TEST_F(Retention, RowWindowsWalkTheScrubTablesOnly) {
  auto tx = db_->Begin();
  ASSERT_OK(tx);
  // The tables are still empty here, and an empty table gives no window at all rather than a
  // window of zero rows.
  for (std::string_view table : ScrubTables) {
    auto w = tx->NextRowIDWindow(table, 0, 500);
    ASSERT_OK(w);
    EXPECT_FALSE(w->has_value()) << table;
  }
  // The numbers have gaps on purpose: a window is measured in rows, not in the distance between
  // row ids.
  for (int s : {3, 7, 9, 12}) ASSERT_OK(tx->InsertOp(s, "o" + std::to_string(s), "X", "t", "{}"));
  struct Case {
    int64_t after, size;
    std::optional<int64_t> want;
  };
  // The result is the last row id of the next window, and the start is exclusive. After 0 with
  // size 2 the rows are 3 and 7, giving 7; after 7 they are 9 and 12, giving 12. A size beyond the
  // end stops at the last row, and after 12 nothing is left, which ends the walk.
  for (const Case& c : std::vector<Case>{{0, 2, 7}, {7, 2, 12}, {7, 500, 12}, {12, 2, std::nullopt}, {0, 1, 3}}) {
    auto w = tx->NextRowIDWindow("ops", c.after, c.size);
    ASSERT_OK(w);
    EXPECT_EQ(*w, c.want) << "after " << c.after << ", size " << c.size;
  }
  // A table name cannot be bound as a parameter, so the name must match a known table. Other text,
  // including text that holds SQL, comes back as an error.
  EXPECT_THAT(tx->NextRowIDWindow("meta", 0, 500), FailsWith("scrub: unknown table \"meta\""));
  EXPECT_THAT(tx->NextRowIDWindow("ops; DROP TABLE ops", 0, 500),
              FailsWith("scrub: unknown table \"ops; DROP TABLE ops\""));
  // The message escapes the quote, the newline and the byte that is not valid UTF-8, but leaves
  // the letter ç readable.
  EXPECT_THAT(tx->NextRowIDWindow("çek\"\n\xff", 0, 500), FailsWith("scrub: unknown table \"çek\\\"\\n\\xff\""));
  EXPECT_THAT(tx->Pseudonymise("meta", 0, 10, {"u1"}, kStaff, kDevice), FailsWith("scrub: unknown table \"meta\""));
  // No ids: nothing is done before the table is even looked at.
  auto none = tx->Pseudonymise("meta", 0, 10, {}, kStaff, kDevice);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
}

// Builds an open check with an optional waiter id and name. The tests store it as a row of its own
// and also nest it in operations, command results and print payloads.
domain::Check waited(std::string id, std::optional<std::string> waiter, std::optional<std::string> name) {
  auto c = MakeCheck(std::move(id), "OPEN", "2024-03-01", 1, "t");
  c.WaiterUserID = std::move(waiter);
  c.WaiterName = std::move(name);
  return c;
}

// Runs one window over a whole table and commits; the count.
int64_t scrub(DB& db, std::string_view table, std::vector<std::string> ids, int64_t lower = 0,
              int64_t upper = 1'000'000) {
  auto tx = db.Begin();
  EXPECT_OK(tx);
  // EXPECT_OK does not stop the function, so it must leave here before using a failed transaction.
  // The -1 cannot be mistaken for a count of changed names.
  if (!tx) return -1;
  auto n = tx->Pseudonymise(table, lower, upper, ids, kStaff, kDevice);
  EXPECT_OK(n);
  EXPECT_OK(tx->Commit());
  return n ? *n : -1;
}

// The window ends at row id 5 inclusive: c5 is rewritten, and c6, which has the same waiter as c1,
// keeps its name.
TEST_F(Retention, PseudonymiseChecksRewritesOnlyTheErasedWaitersInTheWindow) {
  InTx([](Tx& tx) {
    ASSERT_OK(tx.UpsertCheck(waited("c1", "u1", "Ayşe")));
    ASSERT_OK(tx.UpsertCheck(waited("c2", "u2", "Mehmet")));
    ASSERT_OK(tx.UpsertCheck(waited("c3", "u1", std::nullopt)));  // null name counts as empty: rewritten
    ASSERT_OK(tx.UpsertCheck(waited("c4", "u1", std::string(kStaff))));
    ASSERT_OK(tx.UpsertCheck(waited("c5", "u3", "Ali")));
    ASSERT_OK(tx.UpsertCheck(waited("c6", "u1", "Ayşe")));  // outside the window below
  });
  Exec(R"(INSERT INTO checks (id,status,business_date,number,version,updated_at,json)
          VALUES ('bad','OPEN','d',1,1,'t','{"waiterUserId":"u1", not json'))");
  // Keeps the stored text itself, so that even a harmless reformatting of the JSON in an untouched
  // row would show up in the comparison below.
  const auto before = Rows("SELECT id, json FROM checks WHERE id IN ('c2','c4','c6','bad') ORDER BY id");

  // The three are c1, c3 and c5. c2 has another waiter, c4 already reads the placeholder and c6
  // lies beyond the window.
  EXPECT_EQ(scrub(*db_, "checks", {"u1", "u3"}, 0, 5), 3);
  // The row 'bad' is left out because json_extract raises an error on malformed text, which would
  // fail the whole query.
  auto names = Rows("SELECT id, json_extract(json,'$.waiterName') FROM checks WHERE id<>'bad' ORDER BY id");
  EXPECT_THAT(names, ElementsAre("c1|Silinmiş personel", "c2|Mehmet", "c3|Silinmiş personel",
                                 "c4|Silinmiş personel", "c5|Silinmiş personel", "c6|Ayşe"));
  EXPECT_EQ(Rows("SELECT id, json FROM checks WHERE id IN ('c2','c4','c6','bad') ORDER BY id"), before)
      << "rows that do not match must keep their bytes";
  auto c1 = db_->CheckByID("c1");
  ASSERT_OK(c1);
  auto want = waited("c1", "u1", std::string(kStaff));
  EXPECT_EQ(**c1, want) << "the rewritten JSON still decodes to the same record";

  EXPECT_EQ(scrub(*db_, "checks", {"u1", "u3"}, 0, 5), 0) << "a second run changes nothing";
  EXPECT_EQ(scrub(*db_, "checks", {}, 0, 1000), 0);
}

// The count is of rewritten names, not of rows: three checks in operation 1 and one device name in
// operation 2 make 4.
TEST_F(Retention, PseudonymiseOpsCountsEveryRewrittenCheckAndThePairedDeviceName) {
  domain::Op op;
  op.OpID = "o1";
  op.Type = "CHECK_MERGED";
  // The waiter u1 stands at positions 0, 1 and 3 with another waiter between, so the rewrite must
  // handle several matches in one array and carry on past an entry that does not match.
  op.After.Checks = {waited("a", "u1", "Ayşe"), waited("b", "u1", "Ayşe"), waited("c", "u2", "Mehmet"),
                     waited("d", "u1", "Ayşe")};
  domain::Op paired;
  paired.OpID = "o2";
  paired.Type = "DEVICE_PAIRED";
  paired.Payload = json::RawJSON(R"({"deviceId":"dev","userId":"u1","deviceName":"Ayşe'nin telefonu","platform":"ios"})");
  domain::Op pairedOther = paired;
  pairedOther.OpID = "o3";
  // Same type and shape as the operation before, but for another user, so its device name must
  // stay.
  pairedOther.Payload = json::RawJSON(R"({"deviceId":"dev","userId":"u9","deviceName":"Başka","platform":"ios"})");
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.InsertOp(1, "o1", op.Type, "t", json::Write(op)));
    ASSERT_OK(tx.InsertOp(2, "o2", paired.Type, "t", json::Write(paired)));
    ASSERT_OK(tx.InsertOp(3, "o3", pairedOther.Type, "t", json::Write(pairedOther)));
    // Valid JSON of the wrong shape: the checks are a string, not an array. The row lies inside
    // the window and must pass through without an error or a change.
    ASSERT_OK(tx.InsertOp(4, "o4", "X", "t", R"({"after":{"checks":"not an array"}})"));
    ASSERT_OK(tx.InsertOp(5, "o5", "X", "t", R"({"after":{"checks":[{"waiterUserId":"u1")"));  // not JSON
  });
  EXPECT_EQ(scrub(*db_, "ops", {"u1"}), 4);
  EXPECT_THAT(Rows("SELECT json_extract(json,'$.after.checks[0].waiterName'), "
                   "json_extract(json,'$.after.checks[2].waiterName'), "
                   "json_extract(json,'$.after.checks[3].waiterName') FROM ops WHERE seq=1"),
              ElementsAre("Silinmiş personel|Mehmet|Silinmiş personel"));
  EXPECT_THAT(Rows("SELECT seq, json_extract(json,'$.payload.deviceName') FROM ops WHERE seq IN (2,3) ORDER BY seq"),
              ElementsAre("2|Silinmiş cihaz", "3|Başka"));
  // Compares the raw text, because the second of these rows cannot be read with the JSON
  // functions.
  EXPECT_THAT(Rows("SELECT json FROM ops WHERE seq IN (4,5) ORDER BY seq"),
              ElementsAre(R"({"after":{"checks":"not an array"}})", R"({"after":{"checks":[{"waiterUserId":"u1")"));
  EXPECT_EQ(scrub(*db_, "ops", {"u1"}), 0);
}

TEST_F(Retention, PseudonymiseCommandsDevicesAndPrintJobs) {
  // The same rewrite is tried on three other places a name can be stored: the JSON response of a
  // command, a plain column of a device and the blob payload of a print job.
  domain::CommandResult res{.Seq = 1, .OpID = "o1"};
  res.After.Checks = {waited("a", "u1", "Ayşe"), waited("b", "u2", "Mehmet")};
  domain::PrintPayload payload{.Kind = "BILL", .Check = waited("a", "u1", "Ayşe"), .CreatedAt = "t"};
  domain::PrintPayload otherPayload{.Kind = "BILL", .Check = waited("b", "u2", "Mehmet"), .CreatedAt = "t"};
  InTx([&](Tx& tx) {
    ASSERT_OK(tx.InsertCommand("cmd1", "dev", "u1", "X", "f", json::Write(res), "t"));
    ASSERT_OK(tx.InsertDevice(domain::Device{.ID = "r1", .UserID = "u1", .TokenHash = "h1", .DeviceName = "Tel"}));
    ASSERT_OK(tx.InsertDevice(
        domain::Device{.ID = "r2", .UserID = "u1", .TokenHash = "h2", .DeviceName = std::string(kDevice)}));
    ASSERT_OK(tx.InsertDevice(domain::Device{.ID = "r3", .UserID = "u2", .TokenHash = "h3", .DeviceName = "Kasa"}));
    ASSERT_OK(tx.InsertPrintJob(domain::PrintJob{.ID = "j1", .Payload = json::Write(payload)}));
    ASSERT_OK(tx.InsertPrintJob(domain::PrintJob{.ID = "j2", .Payload = json::Write(otherPayload)}));
    ASSERT_OK(tx.InsertPrintJob(domain::PrintJob{.ID = "j3", .Payload = ""}));
  });
  EXPECT_EQ(scrub(*db_, "commands", {"u1"}), 1);
  // In a stored response the checks sit at the top level, at $.checks, while an operation holds
  // them at $.after.checks. The rewrite needs the right path for each table.
  EXPECT_THAT(Rows("SELECT json_extract(response,'$.checks[0].waiterName'), "
                   "json_extract(response,'$.checks[1].waiterName') FROM commands"),
              ElementsAre("Silinmiş personel|Mehmet"));

  EXPECT_EQ(scrub(*db_, "devices", {"u1"}), 1) << "a row that already reads the placeholder is not counted";
  EXPECT_THAT(Rows("SELECT id, device_name FROM devices ORDER BY id"),
              ElementsAre("r1|Silinmiş cihaz", "r2|Silinmiş cihaz", "r3|Kasa"));

  EXPECT_EQ(scrub(*db_, "print_jobs", {"u1"}), 1);
  // The payload must still be a blob after the rewrite, hence typeof. It is cast to text for the
  // JSON functions, and the CASE keeps the empty payload of j3 away from json_extract, which would
  // raise an error on it.
  EXPECT_THAT(Rows("SELECT id, typeof(payload), "
                   "CASE WHEN json_valid(CAST(payload AS TEXT)) THEN "
                   "json_extract(CAST(payload AS TEXT),'$.check.waiterName') END FROM print_jobs ORDER BY id"),
              ElementsAre("j1|blob|Silinmiş personel", "j2|blob|Mehmet", "j3|blob|NULL"));
  for (std::string_view table : {"commands", "devices", "print_jobs"}) EXPECT_EQ(scrub(*db_, table, {"u1"}), 0);
}

}  // namespace
}  // namespace hub::store
