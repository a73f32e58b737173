// What the database does for one terminal's check from opening to closing, with the requests around it (the
// device's lookup and touch, the check and kitchen reads, the check lists to their ends, the stock movements,
// the print jobs, the day's shifts, the sync status), the push and the cloud's acknowledgement of its
// operations and a heartbeat: none of it may grow with the history a hub keeps by the third month (90 days of
// pushed operations, a month of remembered commands, earlier days' checks, stock movements, consumed lines,
// revoked devices, the finished print jobs of the last days, and the shifts of every day). The work is
// SQLite's own count of steps, the same on a loaded machine as on an idle one.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check_steps.hpp"
#include "domain/instant.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
#include "hubtest/terminal_ids.hpp"
#include "ids/ids.hpp"
#include "seed.hpp"
#include "store/sqlite.hpp"

namespace hub::engine {
namespace {

using checktest::Payload;
using checktest::PaymentJSON;
using hub::testing::EngineHarness;
namespace sample = hub::testing::sample;

constexpr std::string_view kTokenHash = "token-hash-of-the-live-terminal";
constexpr std::string_view kDeviceRow = "device-row-live";
// The stock movements each hub records before it is measured, and the page of them a terminal reads: a read
// of a page costs what the page holds, so both hubs must hold a full one.
constexpr int kMovements = 10;
// The same for the print jobs of each finished status.
constexpr int kJobs = 5;

// The history of a busy restaurant's third month, written straight into the file with the engine closed:
// operations of earlier days, pushed and acknowledged, after the hub's own first ones; remembered commands of
// the last weeks; closed checks of earlier days with their consumed lines, and of the open day; stock
// movements; revoked pairings; print jobs finished in the last days, as the pruning keeps them; the shifts of
// earlier days, which are never pruned.
// Every row but the operations and the shifts is a copy of one of its table with its keys renumbered, so each
// reads as a real one; no statement of the round reads an acknowledged operation's JSON, an old command's
// answer or an earlier day's shift, which are short stand-ins. The ids a terminal chooses (commands, checks,
// lines, movements, devices, shifts) are random, as a terminal's are; those the hub makes follow its time.
void SeedHistory(EngineHarness& h, int64_t ops, int64_t commands) {
  h.Close();
  const int64_t rows = ops / 10;  // checks, movements, consumed lines and devices in proportion
  // The terminals' ids, numbered from 1 in table v4: the commands', then the earlier checks', the open day's,
  // the consumed lines', the movements', the devices' and the shifts'.
  const int64_t checksAt = commands, openDayAt = checksAt + rows, linesAt = openDayAt + rows / 10,
                movementsAt = linesAt + rows, devicesAt = movementsAt + rows,
                shiftsAt = devicesAt + rows / 10, count = shiftsAt + rows / 10;
  std::string v4 =
      "CREATE TEMP TABLE v4 (i INTEGER PRIMARY KEY, id TEXT NOT NULL);\nINSERT INTO v4 (id) VALUES ";
  for (int64_t i = 0; i < count; ++i) v4 += fmt::format("{}('{}')", i == 0 ? "" : ",", hub::testing::NewV4());
  h.RunSQL(fmt::format(R"sql(
BEGIN;
{4};
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO ops (seq, op_id, type, created_at, json, pushed)
SELECT t.seq + n.i, printf('00000000-0000-7000-9000-%012d', n.i), t.type, '2026-01-20T10:00:00.000Z',
       printf('{{"opId":"00000000-0000-7000-9000-%012d","seq":%d,"pad":"%s"}}', n.i, t.seq + n.i, t.pad), 1
  FROM n, (SELECT seq, type, printf('%.*c', 100, 'x') AS pad FROM ops ORDER BY seq DESC LIMIT 1) AS t;
UPDATE ops SET pushed = 1 WHERE pushed = 0;
INSERT INTO meta (key, value) VALUES ('pushedThroughSeq', (SELECT MAX(seq) FROM ops))
  ON CONFLICT(key) DO UPDATE SET value = excluded.value;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO commands (command_id, device_id, user_id, type, fingerprint, response, created_at)
SELECT v.id, t.device_id, t.user_id, t.type, t.fingerprint, '{{}}', '2026-03-01T10:00:00.000Z'
  FROM n JOIN v4 AS v ON v.i = n.i, (SELECT * FROM commands LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO checks (id, status, business_date, number, table_id, version, updated_at, json)
SELECT v.id, t.status, '2026-02-' || printf('%02d', 1 + n.i % 28),
       n.i, t.table_id, t.version, strftime('%Y-%m-%dT%H:%M:%fZ', '2026-02-01', '+' || n.i || ' seconds'),
       json_set(CAST(t.json AS TEXT), '$.id', v.id, '$.businessDate', '2026-02-' || printf('%02d', 1 + n.i % 28))
  FROM n JOIN v4 AS v ON v.i = {5} + n.i, (SELECT * FROM checks WHERE status = 'CLOSED' LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {3})
INSERT INTO checks (id, status, business_date, number, table_id, version, updated_at, json)
SELECT v.id, t.status, t.business_date, 1000 + n.i, t.table_id, t.version,
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-10T02:00:00', '+' || n.i || ' seconds'),
       json_set(CAST(t.json AS TEXT), '$.id', v.id)
  FROM n JOIN v4 AS v ON v.i = {6} + n.i, (SELECT * FROM checks WHERE status = 'CLOSED' LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO stock_consumed_lines (line_id, check_id, consumed_at)
SELECT v.id, c.id, '2026-02-10T10:00:00.000Z'
  FROM n JOIN v4 AS v ON v.i = {7} + n.i JOIN v4 AS c ON c.i = {5} + n.i;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO stock_movements (id, stock_item_id, kind, at, seq, json)
SELECT v.id, t.stock_item_id, t.kind, '2026-02-25T10:00:00.000Z', n.i, json_set(CAST(t.json AS TEXT), '$.id', v.id)
  FROM n JOIN v4 AS v ON v.i = {8} + n.i, (SELECT * FROM stock_movements LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {3})
INSERT INTO devices (id, device_id, user_id, token_hash, device_name, platform, created_at, last_seen_at,
                     revoked_at, revoke_reason)
SELECT printf('old-%d', n.i), v.id, t.user_id, printf('hash-%d', n.i), t.device_name, t.platform, t.created_at,
       t.last_seen_at, '2026-02-01T10:00:00.000Z', 'REVOKED'
  FROM n JOIN v4 AS v ON v.i = {9} + n.i, (SELECT * FROM devices LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO print_jobs (id, printer_id, kind, check_id, payload, status, attempts, reprint, last_error,
                        created_at, updated_at)
SELECT printf('00000000-0000-7000-f000-%012d', n.i), t.printer_id, t.kind, t.check_id, t.payload,
       CASE WHEN n.i % 10 = 0 THEN 'FAILED' ELSE 'DONE' END, t.attempts, t.reprint, t.last_error,
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-08T12:00:00', '+' || n.i || ' seconds'),
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-08T12:00:00', '+' || n.i || ' seconds')
  FROM n, (SELECT * FROM print_jobs WHERE status = 'DONE' LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {3})
INSERT INTO shifts (id, status, business_date, version, json)
SELECT v.id, 'CLOSED', date('2026-03-09', -(n.i / 3) || ' days'), 3, '{{}}'
  FROM n JOIN v4 AS v ON v.i = {10} + n.i;
COMMIT;
)sql",
                       ops, commands, rows, rows / 10, v4, checksAt, openDayAt, linesAt, movementsAt,
                       devicesAt, shiftsAt));
  ASSERT_OK(h.Open());
}

// A hub of the stock restaurant with one paired device and one day's check behind it, so that every table the
// round reads holds a row to copy.
class Hub {
 public:
  Hub() {
    h.RunSQL(fmt::format(
        "INSERT INTO devices (id, device_id, user_id, token_hash, device_name, platform, created_at, "
        "last_seen_at) VALUES ('{}', '0190f1a2-0000-7000-8000-00000000000a', '{}', '{}', 'Kasa', 'web', "
        "'2026-03-01T10:00:00.000Z', '2026-03-01T10:00:00.000Z')",
        kDeviceRow, h.Owner().UserID, kTokenHash));
    for (int i = 0; i < 2 * kJobs; ++i) {
      h.RunSQL(fmt::format(
          "INSERT INTO print_jobs (id, printer_id, kind, check_id, payload, status, attempts, reprint, "
          "last_error, created_at, updated_at) VALUES ('{}', 'printer-kitchen', 'KITCHEN', NULL, "
          "CAST('{{\"kind\":\"KITCHEN\"}}' AS BLOB), '{}', 1, 0, NULL, '2026-03-10T08:00:{:02d}.000Z', "
          "'2026-03-10T08:00:{:02d}.000Z')",
          ids::NewV7(), i < kJobs ? "DONE" : "FAILED", i, i));
    }
    for (int i = 0; i < kMovements; ++i) {
      EXPECT_OK(
          h.Exec(h.Owner(), "STOCK_MOVEMENT_RECORDED",
                 fmt::format(R"({{"movementId":"{}","stockItemId":"{}","kind":"IN","quantityMilli":1000}})",
                             hub::testing::NewV4(), hub::testing::stock::kYogurt)));
    }
    (void)Round();
  }

  // SQLite's work for one round as a terminal and the push loop make it.
  store::StatementWork Round() {
    h.Clock().Advance(std::chrono::seconds(1));  // each check its own time of change, as in a day
    // No day is open before a fresh hub's first check opens one: its first round lists every day alike.
    const std::string today = h.E().SyncInfo().OpenBusinessDate.value_or("");
    const std::vector<std::pair<std::string, std::string>> lists = {
        {"", ""}, {"OPEN", ""}, {"CLOSED", ""}, {"", today}, {"OPEN", today}, {"CLOSED", today}};
    // Where a terminal paging through each list arrives at its end: the oldest check the list holds.
    std::vector<std::optional<std::string>> ends;
    for (const auto& [status, date] : lists) {
      ends.push_back(h.QueryText(fmt::format(
          "SELECT updated_at || '|' || id FROM checks WHERE status = coalesce(nullif('{0}', ''), status) AND "
          "business_date = coalesce(nullif('{1}', ''), business_date) ORDER BY updated_at, id LIMIT 1",
          status, date)));
    }
    const store::StatementWork before = store::TotalStatementWork();
    Request();
    const std::string check = h.OpenCheck(h.Owner());
    Request();
    auto added = h.Exec(h.Owner(), "CHECK_LINES_ADDED",
                        EngineHarness::LinesJSON(check, {{sample::kAyran, 2}, {sample::kCorba, 1}}));
    EXPECT_OK(added);
    Request();
    EXPECT_OK(h.Exec(h.Owner(), "CHECK_LINES_FIRED", Payload(check)));
    EXPECT_OK(h.E().Kitchen(h.Kitchen(), ""));
    const domain::Check fired = h.LiveCheck(check);
    const domain::Command pay = EngineHarness::MakeCommand(
        "CHECK_PAYMENT_ADDED", PaymentJSON(check, "CARD", fired.Totals.BalanceKurus), {.ExpectedVersion = fired.Version});
    EXPECT_OK(h.Send(h.Owner(), pay));
    EXPECT_OK(h.Send(h.Owner(), pay));  // again: answered from what was remembered
    Request();
    EXPECT_OK(h.Exec(h.Owner(), "CHECK_CLOSED", Payload(check, R"("printReceipt":false)"),
                     {.ExpectedVersion = h.LiveCheck(check).Version}));
    EXPECT_OK(h.E().Check(check));
    // The check lists a terminal pages through, one check a page so that both hubs fill theirs, and the end
    // of each, which on months of history lies far down.
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const auto& [status, date] = lists[i];
      auto page = h.E().ListChecks({.Status = status, .BusinessDate = date, .Limit = 1, .Before = {}});
      EXPECT_OK(page);
      if (page && !page->empty()) {
        EXPECT_OK(h.E().ListChecks(
            {.Status = status, .BusinessDate = date, .Limit = 1, .Before = domain::CheckPageCursor(page->back())}));
      }
      if (ends[i]) {
        auto last =
            h.E().ListChecks({.Status = status, .BusinessDate = date, .Limit = 1, .Before = *ends[i]});
        EXPECT_OK(last);
        EXPECT_TRUE(last && last->empty()) << "nothing lies beyond the oldest check";
      }
    }
    EXPECT_OK(h.E().StockMovements({.StockItemID = std::string(hub::testing::stock::kYogurt), .Limit = kMovements}));
    EXPECT_OK(h.E().StockMovements({.StockItemID = {}, .Limit = kMovements}));
    for (const std::string_view status : {"", "DONE", "FAILED"}) {
      auto jobs = h.E().PrintJobs().List(status, kJobs);
      EXPECT_OK(jobs);
      EXPECT_TRUE(jobs && jobs->size() == kJobs) << "a full page of print jobs '" << status << "'";
    }
    EXPECT_OK(h.E().ListShifts(today));
    // The push loop: what is pending, then the cloud's acknowledgement of all of it; a heartbeat.
    auto pending = h.E().PendingOps(h.E().PushedThrough(), 200, 1 << 20);
    EXPECT_OK(pending);
    if (pending) EXPECT_OK(h.E().Ledger().Acknowledge(pending->LastSeq, ""));
    EXPECT_EQ(h.E().SyncInfo().PendingOps, 0);
    h.E().ApplyServerTime(h.E().Now());
    const store::StatementWork after = store::TotalStatementWork();
    return {after.VMSteps - before.VMSteps, after.FullScanSteps - before.FullScanSteps};
  }

  EngineHarness h{EngineHarness::Setup{.Master = hub::testing::StockMaster()}};

 private:
  // What the server does for each request of a paired terminal before it runs it.
  void Request() {
    auto d = h.E().Devices().ByTokenHash(kTokenHash);
    EXPECT_OK(d);
    EXPECT_TRUE(d && *d) << "the terminal's device is paired";
    EXPECT_OK(h.E().Devices().Touch(kDeviceRow, h.E().Now()));
    (void)h.E().SyncInfo();
  }
};

TEST(StatementCost, ACheckWithItsPushCostsTheSameOnAFreshHubAndOnMonthsOfHistory) {
  hub::testing::SeedV4(20260310);  // the same terminals' ids in every run
  Hub fresh;
  Hub old;
  SeedHistory(old.h, 200'000, 50'000);
  ASSERT_EQ(old.h.QueryInt("SELECT COUNT(*) FROM ops WHERE pushed = 0"), 0);
  ASSERT_GE(old.h.QueryInt("SELECT COUNT(*) FROM ops"), 200'000);
  (void)old.Round();  // the statements prepared again after the reopen

  const store::StatementWork base = fresh.Round();
  const store::StatementWork aged = old.Round();
  // A statement that visits a growing table row by row costs at least one step per row: 200k operations
  // would add hundreds of thousands. An index seek is one step however large the table.
  EXPECT_LE(aged.VMSteps, base.VMSteps + base.VMSteps / 10 + 500)
      << "fresh hub " << base.VMSteps << " steps, with history " << aged.VMSteps;
  EXPECT_LE(aged.FullScanSteps, base.FullScanSteps + 100)
      << "fresh hub " << base.FullScanSteps << " full-scan steps, with history " << aged.FullScanSteps;
  // The daily pruning, on a history still within its retention, removes nothing and reads no more.
  const store::StatementWork p0 = store::TotalStatementWork();
  ASSERT_OK(fresh.h.E().Prune());
  const store::StatementWork p1 = store::TotalStatementWork();
  ASSERT_OK(old.h.E().Prune());
  const store::StatementWork p2 = store::TotalStatementWork();
  EXPECT_LE(p2.VMSteps - p1.VMSteps, 2 * (p1.VMSteps - p0.VMSteps) + 500)
      << "pruning: fresh hub " << p1.VMSteps - p0.VMSteps << " steps, with history " << p2.VMSteps - p1.VMSteps;
  // The acknowledgement marked exactly what it acknowledged.
  EXPECT_EQ(old.h.QueryInt("SELECT COUNT(*) FROM ops WHERE pushed = 0"), 0);
}

}  // namespace
}  // namespace hub::engine
