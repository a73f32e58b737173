// What the database does for one terminal's check from opening to closing, with the requests around it (the
// device's lookup and touch, the check and kitchen reads, the stock movements, the sync status), the push and
// the cloud's acknowledgement of its operations and a heartbeat: none of it may grow with the history a hub
// keeps by the third month (90 days of pushed operations, a month of remembered commands, earlier days' checks,
// stock movements, consumed lines and revoked devices). The work is SQLite's own count of steps, the same
// on a loaded machine as on an idle one.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "check_steps.hpp"
#include "domain/instant.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/matchers.hpp"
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

// The history of a busy restaurant's third month, written straight into the file with the engine closed:
// operations of earlier days, pushed and acknowledged, after the hub's own first ones; remembered commands of
// the last weeks; closed checks of earlier days with their consumed lines, and of the open day; stock
// movements; revoked pairings.
// Every row but the operations is a copy of one of its table with its keys renumbered, so each reads as a real
// one; no statement of the round reads an acknowledged operation's JSON or an old command's answer, which are
// short stand-ins.
void SeedHistory(EngineHarness& h, int64_t ops, int64_t commands) {
  h.Close();
  const int64_t rows = ops / 10;  // checks, movements, consumed lines and devices in proportion
  h.RunSQL(fmt::format(R"sql(
BEGIN;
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
SELECT printf('00000000-0000-7000-a000-%012d', n.i), t.device_id, t.user_id, t.type, t.fingerprint, '{{}}',
       '2026-03-01T10:00:00.000Z'
  FROM n, (SELECT * FROM commands LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO checks (id, status, business_date, number, table_id, version, updated_at, json)
SELECT printf('00000000-0000-7000-b000-%012d', n.i), t.status, '2026-02-' || printf('%02d', 1 + n.i % 28),
       n.i, t.table_id, t.version, strftime('%Y-%m-%dT%H:%M:%fZ', '2026-02-01', '+' || n.i || ' seconds'),
       json_set(CAST(t.json AS TEXT), '$.id', printf('00000000-0000-7000-b000-%012d', n.i),
                '$.businessDate', '2026-02-' || printf('%02d', 1 + n.i % 28))
  FROM n, (SELECT * FROM checks WHERE status = 'CLOSED' LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {3})
INSERT INTO checks (id, status, business_date, number, table_id, version, updated_at, json)
SELECT printf('00000000-0000-7000-b100-%012d', n.i), t.status, t.business_date, 1000 + n.i, t.table_id, t.version,
       strftime('%Y-%m-%dT%H:%M:%fZ', '2026-03-10T02:00:00', '+' || n.i || ' seconds'), json_set(CAST(t.json AS TEXT), '$.id', printf('00000000-0000-7000-b100-%012d', n.i))
  FROM n, (SELECT * FROM checks WHERE status = 'CLOSED' LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO stock_consumed_lines (line_id, check_id, consumed_at)
SELECT printf('00000000-0000-7000-c000-%012d', n.i), printf('00000000-0000-7000-b000-%012d', n.i),
       '2026-02-10T10:00:00.000Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO stock_movements (id, stock_item_id, kind, at, seq, json)
SELECT printf('00000000-0000-7000-d000-%012d', n.i), t.stock_item_id, t.kind, '2026-02-25T10:00:00.000Z', n.i,
       json_set(CAST(t.json AS TEXT), '$.id', printf('00000000-0000-7000-d000-%012d', n.i))
  FROM n, (SELECT * FROM stock_movements LIMIT 1) AS t;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {3})
INSERT INTO devices (id, device_id, user_id, token_hash, device_name, platform, created_at, last_seen_at,
                     revoked_at, revoke_reason)
SELECT printf('old-%d', n.i), printf('00000000-0000-7000-e000-%012d', n.i), t.user_id, printf('hash-%d', n.i),
       t.device_name, t.platform, t.created_at, t.last_seen_at, '2026-02-01T10:00:00.000Z', 'REVOKED'
  FROM n, (SELECT * FROM devices LIMIT 1) AS t;
COMMIT;
)sql",
                       ops, commands, rows, rows / 10));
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
    for (int i = 0; i < kMovements; ++i) {
      EXPECT_OK(h.Exec(h.Owner(), "STOCK_MOVEMENT_RECORDED",
                       fmt::format(R"({{"movementId":"{}","stockItemId":"{}","kind":"IN","quantityMilli":1000}})",
                                   ids::NewV7(), hub::testing::stock::kYogurt)));
    }
    (void)Round();
  }

  // SQLite's work for one round as a terminal and the push loop make it.
  store::StatementWork Round() {
    h.Clock().Advance(std::chrono::seconds(1));  // each check its own time of change, as in a day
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
    // The check lists a terminal pages through, one check a page so that both hubs fill theirs.
    const std::string today = *h.E().SyncInfo().OpenBusinessDate;
    for (const auto& [status, date] : {std::pair<std::string, std::string>{"", ""},
                                       {"OPEN", ""},
                                       {"CLOSED", ""},
                                       {"", today},
                                       {"CLOSED", today}}) {
      auto page = h.E().ListChecks({.Status = status, .BusinessDate = date, .Limit = 1, .Before = {}});
      EXPECT_OK(page);
      if (page && !page->empty()) {
        EXPECT_OK(h.E().ListChecks(
            {.Status = status, .BusinessDate = date, .Limit = 1, .Before = domain::CheckPageCursor(page->back())}));
      }
    }
    EXPECT_OK(h.E().StockMovements({.StockItemID = std::string(hub::testing::stock::kYogurt), .Limit = kMovements}));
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
