/*
 * Holds the SQL text that builds and upgrades the store's tables, as compile-time constants;
 * nothing here runs it. The migration scripts build on each other: the first creates the base
 * tables, the second adds the stock tables and fills stock_consumed_lines from the lines inside
 * checks.json, and the third derives startedAt in stock_levels from stock_movements and the
 * level's own JSON. On an empty database those copying steps find no rows and change nothing. The
 * migrations use plain CREATE, so running one twice fails on the existing table, while the index
 * script at the end can be repeated and needs the tables of the first two.
 */
#include "store/schema.hpp"

namespace hub::store {

// No table declares a foreign key. Text columns hold UTF-8; instants are UTC texts and business dates
// YYYY-MM-DD, so text order is time order. The json columns hold each record's JSON text.
extern constexpr std::string_view kMigration1SQL = R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE master (
  kind TEXT PRIMARY KEY,
  json TEXT NOT NULL
);
CREATE TABLE checks (
  id            TEXT PRIMARY KEY,
  status        TEXT NOT NULL,
  business_date TEXT NOT NULL,
  number        INTEGER NOT NULL,
  table_id      TEXT,
  version       INTEGER NOT NULL,
  updated_at    TEXT NOT NULL,
  json          TEXT NOT NULL
);
CREATE INDEX checks_status ON checks (status);
CREATE INDEX checks_date ON checks (business_date);
CREATE TABLE shifts (
  id            TEXT PRIMARY KEY,
  status        TEXT NOT NULL,
  business_date TEXT NOT NULL,
  version       INTEGER NOT NULL,
  json          TEXT NOT NULL
);
CREATE TABLE day_closures (
  id            TEXT PRIMARY KEY,
  business_date TEXT NOT NULL UNIQUE,
  json          TEXT NOT NULL
);
CREATE TABLE sold_out (
  product_id TEXT PRIMARY KEY,
  sold_out   INTEGER NOT NULL,
  json       TEXT NOT NULL
);
CREATE TABLE counters (
  business_date     TEXT PRIMARY KEY,
  last_check_number INTEGER NOT NULL
);
CREATE TABLE ops (
  seq        INTEGER PRIMARY KEY,
  op_id      TEXT NOT NULL UNIQUE,
  type       TEXT NOT NULL,
  created_at TEXT NOT NULL,
  json       TEXT NOT NULL,
  pushed     INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE commands (
  command_id  TEXT PRIMARY KEY,
  device_id   TEXT NOT NULL,
  user_id     TEXT NOT NULL,
  type        TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  response    TEXT NOT NULL,
  created_at  TEXT NOT NULL
);
CREATE TABLE devices (
  id            TEXT PRIMARY KEY,
  device_id     TEXT NOT NULL,
  user_id       TEXT NOT NULL,
  token_hash    TEXT NOT NULL UNIQUE,
  device_name   TEXT NOT NULL,
  platform      TEXT NOT NULL,
  created_at    TEXT NOT NULL,
  last_seen_at  TEXT NOT NULL,
  revoked_at    TEXT,
  revoke_reason TEXT
);
CREATE INDEX devices_device_user ON devices (device_id, user_id);
CREATE TABLE print_jobs (
  id         TEXT PRIMARY KEY,
  printer_id TEXT NOT NULL,
  kind       TEXT NOT NULL,
  check_id   TEXT,
  payload    BLOB NOT NULL,
  status     TEXT NOT NULL,
  attempts   INTEGER NOT NULL,
  reprint    INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX print_jobs_status ON print_jobs (status);
)sql";

// The JSON functions get their arguments CAST AS TEXT: newer SQLite reads a BLOB as binary JSON, and a json
// value stored as a BLOB must still be read as the text it holds.
extern constexpr std::string_view kMigration2SQL = R"sql(
CREATE TABLE stock_levels (
  stock_item_id TEXT PRIMARY KEY,
  level_milli   INTEGER NOT NULL,
  version       INTEGER NOT NULL,
  json          TEXT NOT NULL
);
CREATE TABLE stock_consumed_lines (
  line_id     TEXT PRIMARY KEY,
  check_id    TEXT NOT NULL,
  consumed_at TEXT NOT NULL
);
CREATE INDEX stock_consumed_lines_at ON stock_consumed_lines (consumed_at);
CREATE TABLE stock_movements (
  id            TEXT PRIMARY KEY,
  stock_item_id TEXT NOT NULL,
  kind          TEXT NOT NULL,
  at            TEXT NOT NULL,
  seq           INTEGER NOT NULL,
  json          TEXT NOT NULL
);
CREATE INDEX stock_movements_item ON stock_movements (stock_item_id, seq);
CREATE INDEX stock_movements_seq ON stock_movements (seq);
INSERT OR IGNORE INTO stock_consumed_lines (line_id, check_id, consumed_at)
SELECT json_extract(CAST(l.value AS TEXT), '$.id'), c.id, c.updated_at
  FROM checks AS c, json_each(CAST(c.json AS TEXT), '$.lines') AS l
 WHERE json_type(CAST(c.json AS TEXT), '$.lines') = 'array'
   AND json_extract(CAST(l.value AS TEXT), '$.sendState') = 'FIRED'
   AND json_extract(CAST(l.value AS TEXT), '$.id') IS NOT NULL;
)sql";

// startedAt: the earliest IN or COUNT movement, else the last count, else the last movement while the level is
// above zero; JSON null when none is known. The key columns stay as they are.
extern constexpr std::string_view kMigration3SQL = R"sql(
UPDATE stock_levels
   SET json = json_set(CAST(json AS TEXT), '$.startedAt', COALESCE(
         (SELECT MIN(m.at) FROM stock_movements AS m
           WHERE m.stock_item_id = stock_levels.stock_item_id AND m.kind IN ('IN', 'COUNT')),
         json_extract(CAST(json AS TEXT), '$.lastCountAt'),
         CASE WHEN level_milli > 0 THEN json_extract(CAST(json AS TEXT), '$.lastMovementAt') END))
 WHERE json_type(CAST(json AS TEXT), '$.startedAt') IS NULL
    OR json_type(CAST(json AS TEXT), '$.startedAt') = 'null';
)sql";

// Can run on every open, since IF EXISTS and IF NOT EXISTS turn a repeat into a no-op. IF NOT
// EXISTS looks at the name alone, so new columns under an old name would never reach a file that
// has that index; a changed index needs a new name and a DROP of the old, as with ops_pushed. In
// ops_pushed_desc, operations 1 to 3 pushed and 4 and 5 waiting lie as (1,1) (1,2) (1,3) (0,4)
// (0,5), and marking 4 leaves it in the same spot. Where status leads, an equality on it leaves
// one range of times to read in order.
extern constexpr std::string_view kServingIndexesSQL = R"sql(
DROP INDEX IF EXISTS ops_pushed;
CREATE INDEX IF NOT EXISTS ops_pushed_desc ON ops (pushed DESC, seq);
CREATE INDEX IF NOT EXISTS ops_created ON ops (created_at);
CREATE INDEX IF NOT EXISTS commands_created ON commands (created_at);
CREATE INDEX IF NOT EXISTS stock_movements_at ON stock_movements (at);
CREATE INDEX IF NOT EXISTS devices_revoked ON devices (revoked_at);
CREATE INDEX IF NOT EXISTS print_jobs_status_updated ON print_jobs (status, updated_at);
CREATE INDEX IF NOT EXISTS print_jobs_created ON print_jobs (created_at);
CREATE INDEX IF NOT EXISTS print_jobs_status_created ON print_jobs (status, created_at);
CREATE INDEX IF NOT EXISTS shifts_date ON shifts (business_date);
CREATE INDEX IF NOT EXISTS checks_updated ON checks (updated_at);
CREATE INDEX IF NOT EXISTS checks_status_updated ON checks (status, updated_at);
CREATE INDEX IF NOT EXISTS checks_date_updated ON checks (business_date, updated_at);
CREATE INDEX IF NOT EXISTS checks_status_date_updated ON checks (status, business_date, updated_at);
)sql";

// The position gives the version: migrations[n - 1] leads from version n - 1 to n, so a file at
// version 1 still needs elements 1 and 2. A new script therefore goes at the end; one inserted
// earlier, or an edit to an existing script, would not reach files already past that version. The
// size is written here and in the header's declaration and must agree in both. Raising it without
// adding an element still compiles and leaves an empty script in the last place. The scripts have
// to be defined above as constexpr, because this array is itself a constant expression that copies
// their views.
extern constexpr std::array<std::string_view, 3> migrations = {kMigration1SQL, kMigration2SQL, kMigration3SQL};

}  // namespace hub::store
