// Schema and migrations: a new file, files at each earlier version with rows the backfills must fix, a newer
// file, and a failing step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hubtest/matchers.hpp"
#include "hubtest/temp_dir.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"
#include "store/tx.hpp"
#include "test_util.hpp"

namespace hub::store {
namespace {

using hub::testing::FailsWith;
using hub::testing::TempDir;
using testing::MustOpen;
using testing::RawConnection;

// A file brought to the given version by the scripts, as an earlier build of the hub left it.
Connection fileAtVersion(const std::string& path, int version) {
  // Runs the raw scripts without DB::Open, so that the open in each test is what brings the file
  // forward. The script at index i leads from version i to version i + 1: version 2 runs
  // migrations[0] and migrations[1]. The checks are EXPECT_OK because GoogleTest's fatal
  // assertions cannot be used in a function that returns a value.
  Connection c = RawConnection(path);
  for (int i = 0; i < version; ++i) EXPECT_OK(c.Exec(migrations[i]));
  EXPECT_OK(c.Exec("PRAGMA user_version = " + std::to_string(version)));
  return c;
}

// Every table's columns as "table: name TYPE NOT NULL DEFAULT x PK", one line per column, then the unique
// constraints and the named indexes.
std::vector<std::string> describeSchema(Connection& c) {
  std::vector<std::string> out;
  auto cols = c.Prepare(
      "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_schema AS m, "
      "pragma_table_info(m.name) AS p WHERE m.type = 'table' ORDER BY m.name, p.cid");
  EXPECT_OK(cols);
  // A failing step ends the loop just as the last row does; the shorter list then fails the
  // caller's comparison.
  while (cols->Step().value_or(false)) {
    std::string line = cols->Text(0) + ": " + cols->Text(1) + " " + cols->Text(2);
    if (cols->Int64(3) != 0) line += " NOT NULL";
    // The default is NULL when none is declared, otherwise its SQL text: the pushed column of ops
    // becomes "ops: pushed INTEGER NOT NULL DEFAULT 0".
    if (!cols->IsNull(4)) line += " DEFAULT " + cols->Text(4);
    // SQLite gives the column's place in the primary key, counted from 1, and 0 for a column
    // outside it. Only membership is printed, so the order within a key of several columns would
    // not show.
    if (cols->Int64(5) != 0) line += " PK";
    out.push_back(line);
  }
  // Origin 'c' is an index from CREATE INDEX and 'u' one behind a UNIQUE constraint; those behind
  // primary keys are left out, as the PK mark covers them. index_xinfo is used because plain
  // index_info does not tell DESC, but it also lists columns that are not part of the key, which
  // "WHERE i.key" drops.
  auto idx = c.Prepare(
      "SELECT m.name, l.name, l.origin, (SELECT group_concat(i.name || CASE WHEN i.desc THEN ' DESC' ELSE '' END, "
      "',') FROM pragma_index_xinfo(l.name) AS i WHERE i.key) "
      "FROM sqlite_schema AS m, pragma_index_list(m.name) AS l WHERE m.type = 'table' AND l.origin IN ('c', 'u') "
      "ORDER BY m.name, l.name");
  EXPECT_OK(idx);
  while (idx->Step().value_or(false)) {
    // The index behind a constraint has a name generated by SQLite, so it is described by table
    // and columns alone. That name, sqlite_autoindex_ and so on, still decides the sorting:
    // "unique ops(op_id)" comes after ops_created and ops_pushed_desc.
    if (idx->Text(2) == "u") {
      out.push_back("unique " + idx->Text(0) + "(" + idx->Text(3) + ")");
    } else {
      // Neither the WHERE of a partial index nor the uniqueness of a CREATE UNIQUE INDEX is
      // printed, so a change in those does not show in the comparison.
      out.push_back("index " + idx->Text(1) + " ON " + idx->Text(0) + "(" + idx->Text(3) + ")");
    }
  }
  return out;
}

// Compared element by element, so a new column or index has to be entered at the exact place where
// describeSchema yields it: all columns first, then constraints and indexes by table and index
// name. The table and index counts in the new-file test have to change along with it.
const std::vector<std::string> kSchema3 = {
    "checks: id TEXT PK",
    "checks: status TEXT NOT NULL",
    "checks: business_date TEXT NOT NULL",
    "checks: number INTEGER NOT NULL",
    "checks: table_id TEXT",
    "checks: version INTEGER NOT NULL",
    "checks: updated_at TEXT NOT NULL",
    "checks: json TEXT NOT NULL",
    "commands: command_id TEXT PK",
    "commands: device_id TEXT NOT NULL",
    "commands: user_id TEXT NOT NULL",
    "commands: type TEXT NOT NULL",
    "commands: fingerprint TEXT NOT NULL",
    "commands: response TEXT NOT NULL",
    "commands: created_at TEXT NOT NULL",
    "counters: business_date TEXT PK",
    "counters: last_check_number INTEGER NOT NULL",
    "day_closures: id TEXT PK",
    "day_closures: business_date TEXT NOT NULL",
    "day_closures: json TEXT NOT NULL",
    "devices: id TEXT PK",
    "devices: device_id TEXT NOT NULL",
    "devices: user_id TEXT NOT NULL",
    "devices: token_hash TEXT NOT NULL",
    "devices: device_name TEXT NOT NULL",
    "devices: platform TEXT NOT NULL",
    "devices: created_at TEXT NOT NULL",
    "devices: last_seen_at TEXT NOT NULL",
    "devices: revoked_at TEXT",
    "devices: revoke_reason TEXT",
    "master: kind TEXT PK",
    "master: json TEXT NOT NULL",
    "meta: key TEXT PK",
    "meta: value TEXT NOT NULL",
    "ops: seq INTEGER PK",
    "ops: op_id TEXT NOT NULL",
    "ops: type TEXT NOT NULL",
    "ops: created_at TEXT NOT NULL",
    "ops: json TEXT NOT NULL",
    "ops: pushed INTEGER NOT NULL DEFAULT 0",
    "print_jobs: id TEXT PK",
    "print_jobs: printer_id TEXT NOT NULL",
    "print_jobs: kind TEXT NOT NULL",
    "print_jobs: check_id TEXT",
    "print_jobs: payload BLOB NOT NULL",
    "print_jobs: status TEXT NOT NULL",
    "print_jobs: attempts INTEGER NOT NULL",
    "print_jobs: reprint INTEGER NOT NULL DEFAULT 0",
    "print_jobs: last_error TEXT",
    "print_jobs: created_at TEXT NOT NULL",
    "print_jobs: updated_at TEXT NOT NULL",
    "shifts: id TEXT PK",
    "shifts: status TEXT NOT NULL",
    "shifts: business_date TEXT NOT NULL",
    "shifts: version INTEGER NOT NULL",
    "shifts: json TEXT NOT NULL",
    "sold_out: product_id TEXT PK",
    "sold_out: sold_out INTEGER NOT NULL",
    "sold_out: json TEXT NOT NULL",
    "stock_consumed_lines: line_id TEXT PK",
    "stock_consumed_lines: check_id TEXT NOT NULL",
    "stock_consumed_lines: consumed_at TEXT NOT NULL",
    "stock_levels: stock_item_id TEXT PK",
    "stock_levels: level_milli INTEGER NOT NULL",
    "stock_levels: version INTEGER NOT NULL",
    "stock_levels: json TEXT NOT NULL",
    "stock_movements: id TEXT PK",
    "stock_movements: stock_item_id TEXT NOT NULL",
    "stock_movements: kind TEXT NOT NULL",
    "stock_movements: at TEXT NOT NULL",
    "stock_movements: seq INTEGER NOT NULL",
    "stock_movements: json TEXT NOT NULL",
    "index checks_date ON checks(business_date)",
    "index checks_date_updated ON checks(business_date,updated_at)",
    "index checks_status ON checks(status)",
    "index checks_status_date_updated ON checks(status,business_date,updated_at)",
    "index checks_status_updated ON checks(status,updated_at)",
    "index checks_updated ON checks(updated_at)",
    "index commands_created ON commands(created_at)",
    "unique day_closures(business_date)",
    "index devices_device_user ON devices(device_id,user_id)",
    "index devices_revoked ON devices(revoked_at)",
    "unique devices(token_hash)",
    "index ops_created ON ops(created_at)",
    "index ops_pushed_desc ON ops(pushed DESC,seq)",
    "unique ops(op_id)",
    "index print_jobs_created ON print_jobs(created_at)",
    "index print_jobs_status ON print_jobs(status)",
    "index print_jobs_status_created ON print_jobs(status,created_at)",
    "index print_jobs_status_updated ON print_jobs(status,updated_at)",
    "index shifts_date ON shifts(business_date)",
    "index stock_consumed_lines_at ON stock_consumed_lines(consumed_at)",
    "index stock_movements_at ON stock_movements(at)",
    "index stock_movements_item ON stock_movements(stock_item_id,seq)",
    "index stock_movements_seq ON stock_movements(seq)",
};

// Checks the result twice over, by counts and by the full description, then reopens the file to
// see that a second open is harmless to its rows.
TEST(Migrate, NewFileGetsTheWholeSchemaAtVersion3) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  auto w = db->Writer();
  ASSERT_OK(w);
  // Here and below, -1 stands in for a failed query: it equals none of the expected values, so an
  // error fails the check instead of passing unseen.
  EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), SchemaVersion);
  EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table'").value_or(-1), 14);
  // Indexes that SQLite makes for keys and constraints have no SQL text, so only the 20 named ones
  // are counted, not the three "unique" lines of kSchema3.
  EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL")
                .value_or(-1),
            20);
  EXPECT_THAT(describeSchema(**w), ::testing::ElementsAreArray(kSchema3));
  // A marker row: it would be gone if the second open made the tables anew.
  ASSERT_OK((*w)->Run("INSERT INTO meta (key, value) VALUES ('kept', 'yes')"));
  w->release();
  ASSERT_OK(db->Close());

  // Opening a current file runs nothing and keeps its rows.
  db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  auto again = db->Writer();
  ASSERT_OK(again);
  // The text is an optional inside a result, and a failed query is turned into an empty optional,
  // so an error and a missing row both differ from "yes".
  EXPECT_EQ((*again)->QueryText("SELECT value FROM meta WHERE key = 'kept'").value_or(std::nullopt), "yes");
}

// The file already carries the current version, so no numbered step is due; what the open changes
// here has to happen apart from the version count.
TEST(Migrate, AFileOfAnEarlierBuildGetsTheServingIndexesAndKeepsItsVersionAndRows) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  {
    // The block ends the raw connection's life before the store opens the same file. The other
    // tests that prepare a file do the same.
    Connection c = fileAtVersion(path, 3);
    ASSERT_OK(c.Run("INSERT INTO ops (seq, op_id, type, created_at, json, pushed) VALUES (1, 'o1', 'X', 't', '{}', 1)"));
    ASSERT_OK(c.Run("INSERT INTO ops (seq, op_id, type, created_at, json, pushed) VALUES (2, 'o2', 'X', 't', '{}', 0)"));
    // The index of every operation by its flag, as earlier builds made it.
    ASSERT_OK(c.Exec("CREATE INDEX ops_pushed ON ops (pushed, seq)"));
  }
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  auto w = db->Writer();
  ASSERT_OK(w);
  EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), 3);
  // The match is exact, so it also shows that the old ops_pushed index is gone: kSchema3 has only
  // ops_pushed_desc.
  EXPECT_THAT(describeSchema(**w), ::testing::ElementsAreArray(kSchema3));
  EXPECT_EQ((*w)->QueryInt64("SELECT COUNT(*) FROM ops WHERE pushed = 1").value_or(-1), 1);
  // INDEXED BY makes SQLite refuse the statement if that index cannot serve it, rather than fall
  // back to a scan; the result would then be -1.
  EXPECT_EQ((*w)->QueryInt64("SELECT seq FROM ops INDEXED BY ops_pushed_desc WHERE pushed = 0").value_or(-1), 2)
      << "the operation to push is in the new index";
}

// The backfill takes each FIRED line that has an id, with its check's updated_at as the time of
// consumption. The checks below cover the shapes the JSON can have: unusable ids, a BLOB, no
// lines, null lines and a repeated line.
TEST(Migrate, FromVersion1CountsLinesFiredBeforeStockAsConsumed) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  {
    Connection c = fileAtVersion(path, 1);
    const char* insert =
        "INSERT INTO checks (id, status, business_date, number, table_id, version, updated_at, json) "
        "VALUES (?, 'OPEN', '2024-05-01', ?, NULL, 1, ?, ?)";
    // Only l1 counts here: l2 is unsent, and the other two are fired but have a null id or none,
    // so there is nothing to key a row by.
    ASSERT_OK(c.Run(insert, "c1", 1, "2024-05-01T10:00:00.000Z",
                    R"({"id":"c1","lines":[{"id":"l1","sendState":"FIRED"},{"id":"l2","sendState":"UNSENT"},)"
                    R"({"id":null,"sendState":"FIRED"},{"sendState":"FIRED"}]})"));
    // A JSON text that reached the column as a BLOB is still read as text.
    ASSERT_OK(c.Run(insert, "c2", 2, "2024-05-01T11:00:00.000Z",
                    Blob(std::string_view(R"({"id":"c2","lines":[{"id":"l3","sendState":"FIRED"}]})"))));
    // A check with no "lines" and one with a null there must give no rows and must not make the
    // migration fail.
    ASSERT_OK(c.Run(insert, "c3", 3, "2024-05-01T12:00:00.000Z", R"({"id":"c3"})"));
    ASSERT_OK(c.Run(insert, "c4", 4, "2024-05-01T13:00:00.000Z", R"({"id":"c4","lines":null})"));
    // The same line under a second check: the first one recorded stays.
    ASSERT_OK(c.Run(insert, "c5", 5, "2024-05-01T14:00:00.000Z",
                    R"({"id":"c5","lines":[{"id":"l1","sendState":"FIRED"}]})"));
  }
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  auto w = db->Writer();
  ASSERT_OK(w);
  EXPECT_EQ((*w)->QueryInt64("PRAGMA user_version").value_or(-1), 3);
  auto st = (*w)->Prepare("SELECT line_id, check_id, consumed_at FROM stock_consumed_lines ORDER BY line_id");
  ASSERT_OK(st);
  std::vector<std::string> rows;
  while (st->Step().value_or(false)) rows.push_back(st->Text(0) + " " + st->Text(1) + " " + st->Text(2));
  // Had c5 replaced the earlier record, the first row would read "l1 c5 2024-05-01T14:00:00.000Z".
  EXPECT_THAT(rows, ::testing::ElementsAre("l1 c1 2024-05-01T10:00:00.000Z", "l3 c2 2024-05-01T11:00:00.000Z"));
}

// The expected start is the earliest IN or COUNT movement if there is one, else lastCountAt, else
// lastMovementAt provided the level is not 0, else null. A startedAt that is already set wins over
// all of these.
TEST(Migrate, FromVersion2FillsTheStartOfStockTracking) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  // One row to store, used again after the migration to check the key columns. levelMilli is the
  // column's value; the JSON need not repeat it, as in s6 and s7.
  struct Level {
    std::string id;
    int levelMilli;
    std::string json;
    bool asBlob = false;
  };
  // s2 and s3 differ only in the level: 5 lets the last movement count as a start, 0 does not. s4
  // has both dates and takes the count's. s7 has level 0 but a count, which is enough.
  const std::vector<Level> levels = {
      {"s1", 0, R"({"stockItemId":"s1","levelMilli":0})"},
      {"s2", 5, R"({"stockItemId":"s2","levelMilli":5,"lastMovementAt":"2024-03-02T08:00:00.000Z"})"},
      {"s3", 0, R"({"stockItemId":"s3","levelMilli":0,"lastMovementAt":"2024-03-02T08:00:00.000Z"})"},
      {"s4", 5,
       R"({"stockItemId":"s4","levelMilli":5,"lastCountAt":"2024-02-01T00:00:00.000Z","lastMovementAt":"2024-03-01T00:00:00.000Z"})"},
      {"s5", 5, R"({"stockItemId":"s5","levelMilli":5,"lastCountAt":"2024-02-01T00:00:00.000Z"})"},
      {"s6", 5, R"({"stockItemId": "s6", "startedAt": "2023-12-31T00:00:00.000Z"})"},
      {"s7", 0, R"({"stockItemId":"s7","startedAt":null,"lastCountAt":"2024-02-02T00:00:00.000Z"})"},
      {"s8", 5, R"({"stockItemId":"s8","levelMilli":5,"lastMovementAt":"2024-04-04T00:00:00.000Z"})", true},
  };
  {
    Connection c = fileAtVersion(path, 2);
    for (const Level& l : levels) {
      const char* sql = "INSERT INTO stock_levels (stock_item_id, level_milli, version, json) VALUES (?, ?, 7, ?)";
      // SQLite's TEXT affinity does not convert a BLOB, so s8 really is stored as one, and its
      // JSON has to be read as text all the same.
      if (l.asBlob) {
        ASSERT_OK(c.Run(sql, l.id, l.levelMilli, Blob(std::string_view(l.json))));
      } else {
        ASSERT_OK(c.Run(sql, l.id, l.levelMilli, l.json));
      }
    }
    // All movements share seq 1, so only their time can tell which came first.
    const char* move = "INSERT INTO stock_movements (id, stock_item_id, kind, at, seq, json) VALUES (?, ?, ?, ?, 1, '{}')";
    // For s5 the OUT of 1 January is earliest but is no start; of the COUNT on the 5th and the IN
    // on the 3rd, the IN wins although it is inserted later. It also beats the lastCountAt of 1
    // February in the JSON.
    ASSERT_OK(c.Run(move, "m1", "s5", "OUT", "2024-01-01T00:00:00.000Z"));
    ASSERT_OK(c.Run(move, "m2", "s5", "COUNT", "2024-01-05T00:00:00.000Z"));
    ASSERT_OK(c.Run(move, "m3", "s5", "IN", "2024-01-03T00:00:00.000Z"));
    ASSERT_OK(c.Run(move, "m4", "s1", "OUT", "2024-01-02T00:00:00.000Z"));   // not a start
    ASSERT_OK(c.Run(move, "m5", "other", "IN", "2023-01-01T00:00:00.000Z"));  // another item's
  }
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  auto w = db->Writer();
  ASSERT_OK(w);
  // Whole texts are compared, so key order and spacing matter: a new startedAt goes at the end,
  // while the null one of s7 is replaced where it stands.
  const std::map<std::string, std::string> want = {
      {"s1", R"({"stockItemId":"s1","levelMilli":0,"startedAt":null})"},
      {"s2",
       R"({"stockItemId":"s2","levelMilli":5,"lastMovementAt":"2024-03-02T08:00:00.000Z","startedAt":"2024-03-02T08:00:00.000Z"})"},
      {"s3", R"({"stockItemId":"s3","levelMilli":0,"lastMovementAt":"2024-03-02T08:00:00.000Z","startedAt":null})"},
      {"s4",
       R"({"stockItemId":"s4","levelMilli":5,"lastCountAt":"2024-02-01T00:00:00.000Z","lastMovementAt":"2024-03-01T00:00:00.000Z","startedAt":"2024-02-01T00:00:00.000Z"})"},
      {"s5",
       R"({"stockItemId":"s5","levelMilli":5,"lastCountAt":"2024-02-01T00:00:00.000Z","startedAt":"2024-01-03T00:00:00.000Z"})"},
      {"s6", R"({"stockItemId": "s6", "startedAt": "2023-12-31T00:00:00.000Z"})"},  // untouched, byte for byte
      {"s7", R"({"stockItemId":"s7","startedAt":"2024-02-02T00:00:00.000Z","lastCountAt":"2024-02-02T00:00:00.000Z"})"},
      {"s8",
       R"({"stockItemId":"s8","levelMilli":5,"lastMovementAt":"2024-04-04T00:00:00.000Z","startedAt":"2024-04-04T00:00:00.000Z"})"},
  };
  auto st = (*w)->Prepare("SELECT stock_item_id, level_milli, version, json FROM stock_levels ORDER BY stock_item_id");
  ASSERT_OK(st);
  std::map<std::string, std::string> got;
  while (st->Step().value_or(false)) {
    got[st->Text(0)] = st->Text(3);
    // The iterator is used without a check for the end, so each stored id has to be one of those
    // in levels.
    const auto& l = *std::find_if(levels.begin(), levels.end(), [&](const Level& x) { return x.id == st->Text(0); });
    EXPECT_EQ(st->Int64(1), l.levelMilli) << l.id << ": key column changed";
    EXPECT_EQ(st->Int64(2), 7) << l.id << ": key column changed";
  }
  // Comparing the whole maps also catches a row that was lost.
  EXPECT_EQ(got, want);
}

// Version 4 is one above what this build knows. The open must fail with the full message and must
// not touch the file.
TEST(Migrate, RefusesANewerFileAndLeavesItAlone) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  {
    Connection c = RawConnection(path);
    ASSERT_OK(c.Exec("CREATE TABLE future (x); INSERT INTO future VALUES (42); PRAGMA user_version = 4;"));
  }
  EXPECT_THAT(DB::Open(path),
              FailsWith("veritabanı bu programdan daha yeni bir Velisto Rir Odazazedov sürümüyle yazılmış "
                        "(şema 4 > 3): o sürümü ya da daha yenisini kurun, ya da bu sürümle sürdürmek için "
                        "yükseltmeden önce alınan yedeği geri yükleyin (restore --from)"));
  // Looks through a raw connection, since DB::Open refuses this file.
  Connection c = RawConnection(path);
  EXPECT_EQ(c.QueryInt64("PRAGMA user_version").value_or(-1), 4);
  // Lists every object in the schema, so a table or index added before the refusal would show
  // beside "future".
  EXPECT_EQ(c.QueryText("SELECT group_concat(name) FROM sqlite_schema").value_or(std::nullopt), "future");
  EXPECT_EQ(c.QueryInt64("SELECT x FROM future").value_or(-1), 42);
}

// The planted table makes the step from version 1 to 2 fail partway, on a file that is otherwise a
// proper version 1.
TEST(Migrate, AFailedStepIsRolledBackAndKeepsTheVersionBeforeIt) {
  TempDir dir;
  const std::string path = dir.file("rir-odazazedov.db");
  {
    Connection c = fileAtVersion(path, 1);
    ASSERT_OK(c.Exec("CREATE TABLE stock_levels (x);"));  // in the way of migration 2
  }
  // The number after "migration" is the version the step leads to, and the one in parentheses is
  // SQLite's general error code.
  EXPECT_THAT(DB::Open(path), FailsWith("migration 2: table stock_levels already exists (1)"));
  Connection c = RawConnection(path);
  EXPECT_EQ(c.QueryInt64("PRAGMA user_version").value_or(-1), 1);
  // The one match is the planted table itself; anything else with such a name that the failed step
  // had left behind would raise the count.
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'stock_%'").value_or(-1), 1);
  // The rollback must reach back only to the start of the failed step: meta was there before the
  // open and stays.
  EXPECT_EQ(c.QueryInt64("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'meta'").value_or(-1), 1);
}

}  // namespace
}  // namespace hub::store
