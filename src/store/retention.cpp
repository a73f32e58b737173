// Retention pruning, and the rewrites that replace the names of erased staff inside stored rows.
//
// Every entity row carries its record as JSON text, so the rewrites work with SQLite's JSON functions. Those
// get their argument CAST AS TEXT (a BLOB would be read as binary JSON), and every JSON test sits behind a
// CASE on json_valid: a row whose text is not valid JSON is left alone instead of failing the whole window.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "domain/check.hpp"
#include "domain/instant.hpp"
#include "domain/text.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::store {

namespace {

using namespace std::chrono_literals;
constexpr std::chrono::seconds kDay = 86'400s;  // the periods are exact days, not calendar days

// The rows a rule's statement returns (each a deleted row's ids), added to what the run deleted.
using Collect = void (*)(const Stmt& row, PrunedRows& into);

struct PruneRule {
  std::string_view sql;  // one parameter: the cutoff instant
  std::chrono::seconds period;
  std::int64_t PruneResult::*counter;
  Collect collect = nullptr;  // for a statement that returns its rows
};

void collectCheck(const Stmt& row, PrunedRows& into) {
  into.Checks.push_back(row.Text(0));
}
void collectSettledLine(const Stmt& row, PrunedRows& into) {
  into.SettledLines.emplace_back(row.Text(0), row.Text(1));
}

// In this order. Instants are UTC texts of one width, so comparing texts compares times.
constexpr std::array kPruneRules = {
    PruneRule{"DELETE FROM commands WHERE created_at < ?", 30 * kDay, &PruneResult::Commands},
    // Unacknowledged operations stay, and so does the newest one, whatever its age. The old ones are found by
    // their time: "+" keeps the flag's index, which holds every acknowledged operation, and the seq, which
    // all of them are below, out of the search.
    PruneRule{"DELETE FROM ops WHERE +pushed = 1 AND created_at < ? AND +seq < (SELECT MAX(seq) FROM ops)",
              90 * kDay, &PruneResult::Ops},
    PruneRule{"DELETE FROM print_jobs WHERE status = 'DONE' AND updated_at < ?", 2 * kDay, &PruneResult::PrintJobs},
    PruneRule{"DELETE FROM print_jobs WHERE status = 'FAILED' AND updated_at < ?", 7 * kDay,
              &PruneResult::PrintJobs},
    PruneRule{"DELETE FROM devices WHERE revoked_at IS NOT NULL AND revoked_at < ?", 90 * kDay,
              &PruneResult::Devices},
    PruneRule{
        "DELETE FROM checks WHERE status IN ('CLOSED','VOIDED','MERGED') AND updated_at < ? RETURNING id",
        400 * kDay, &PruneResult::Checks, collectCheck},
    PruneRule{"DELETE FROM stock_movements WHERE at < ?", 40 * kDay, &PruneResult::StockMovements},
    // The consumption of a line on an open check or on a check of the open business day must stay, or its
    // stock would be consumed a second time. No open day (no key, or an empty value) keeps nothing by date.
    PruneRule{
        "DELETE FROM stock_consumed_lines WHERE consumed_at < ? AND NOT EXISTS ("
        "SELECT 1 FROM checks AS c WHERE c.id = stock_consumed_lines.check_id AND (c.status = 'OPEN' OR "
        "c.business_date >= COALESCE(NULLIF((SELECT value FROM meta WHERE key = 'openBusinessDate'), ''), "
        "'9999-12-31'))) RETURNING line_id, check_id",
        40 * kDay, &PruneResult::SettledLines, collectSettledLine},
};

base::Err unknownTable(std::string_view table) {
  return base::Err(fmt::format("scrub: unknown table {}", domain::Quote(table)));
}

bool isScrubTable(std::string_view table) {
  return std::find(ScrubTables.begin(), ScrubTables.end(), table) != ScrubTables.end();
}

// The highest row id of a window, per table; "ops" names its row id seq.
constexpr std::string_view windowSQL(std::string_view table) {
  if (table == "checks") return "SELECT MAX(k) FROM (SELECT rowid AS k FROM checks WHERE rowid > ? ORDER BY rowid LIMIT ?)";
  if (table == "ops") return "SELECT MAX(k) FROM (SELECT seq AS k FROM ops WHERE seq > ? ORDER BY seq LIMIT ?)";
  if (table == "commands")
    return "SELECT MAX(k) FROM (SELECT rowid AS k FROM commands WHERE rowid > ? ORDER BY rowid LIMIT ?)";
  if (table == "devices")
    return "SELECT MAX(k) FROM (SELECT rowid AS k FROM devices WHERE rowid > ? ORDER BY rowid LIMIT ?)";
  if (table == "print_jobs")
    return "SELECT MAX(k) FROM (SELECT rowid AS k FROM print_jobs WHERE rowid > ? ORDER BY rowid LIMIT ?)";
  return {};
}

// "(?4,?5,…)": one parameter per id, numbered from first.
std::string idList(std::size_t count, int first) {
  std::string out = "(";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += fmt::format("?{}", first + static_cast<int>(i));
  }
  out += ')';
  return out;
}

// Binds lower, upper and a name to ?1..?3 and the ids from ?4 on, in their given order.
base::Result<void> bindWindow(Stmt& st, std::int64_t lower, std::int64_t upper, std::string_view name,
                              const std::vector<std::string>& ids) {
  TRY(st.BindAll(lower, upper, name));
  int i = 3;
  for (const std::string& id : ids) TRY(st.Bind(++i, id));
  return {};
}

}  // namespace

// ---- retention ----

base::Result<PruneResult> DB::Prune(domain::Instant reference, PrunedRows* rows) {
  auto tx = TRY(Begin());
  PruneResult out;
  PrunedRows deleted;
  // One rule's statement, stepped to its end; the rows it returns are collected.
  auto run = [&](const PruneRule& rule) -> base::Result<void> {
    auto st = TRY(tx.Prepare(rule.sql));
    TRY(st.BindAll(domain::FormatInstant(reference - rule.period)));
    while (TRY(st.Step())) {
      if (rule.collect != nullptr) rule.collect(st, deleted);
    }
    return {};
  };
  for (const PruneRule& rule : kPruneRules) {
    if (auto r = run(rule); !r) {
      (void)tx.Rollback();
      return base::Fail(r.error());
    }
    out.*rule.counter += tx.Changes();
  }
  TRY(tx.Commit());
  if (rows != nullptr) *rows = std::move(deleted);
  return out;
}

// ---- pseudonymisation ----

base::Result<std::optional<std::int64_t>> Tx::NextRowIDWindow(std::string_view table, std::int64_t after,
                                                              std::int64_t size) {
  if (!isScrubTable(table)) return base::Fail(unknownTable(table));
  auto st = TRY(Prepare(windowSQL(table)));
  TRY(st.BindAll(after, size));
  if (!TRY(st.Step()) || st.IsNull(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st.Int64(0));
}

base::Result<std::int64_t> Tx::Pseudonymise(std::string_view table, std::int64_t lower, std::int64_t upper,
                                            const std::vector<std::string>& userIDs,
                                            std::string_view staffName, std::string_view deviceName) {
  // With no one to erase nothing is looked at, not even the table's name.
  if (userIDs.empty()) return std::int64_t{0};
  if (!isScrubTable(table)) return base::Fail(unknownTable(table));
  const std::string ids = idList(userIDs.size(), 4);

  // A plain update with ?1 lower, ?2 upper, ?3 the placeholder name and the ids from ?4; its changed rows.
  auto update = [&](const std::string& sql, std::string_view name) -> base::Result<std::int64_t> {
    auto st = TRY(Prepare(sql));
    TRY(bindWindow(st, lower, upper, name, userIDs));
    TRY(st.Run());
    return Changes();
  };

  if (table == "checks") {
    return update(fmt::format(
                      "UPDATE checks SET json = json_set(CAST(json AS TEXT), '$.waiterName', ?3) "
                      "WHERE rowid > ?1 AND rowid <= ?2 AND CASE WHEN json_valid(CAST(json AS TEXT)) THEN "
                      "json_extract(CAST(json AS TEXT), '$.waiterUserId') IN {} AND "
                      "COALESCE(json_extract(CAST(json AS TEXT), '$.waiterName'), '') <> ?3 ELSE 0 END",
                      ids),
                  staffName);
  }
  if (table == "ops") {
    const std::int64_t waiters =
        TRY(pseudonymiseArray("ops", "seq", "json", "$.after.checks", lower, upper, userIDs, staffName));
    const std::int64_t devices = TRY(update(
        fmt::format("UPDATE ops SET json = json_set(CAST(json AS TEXT), '$.payload.deviceName', ?3) "
                    "WHERE seq > ?1 AND seq <= ?2 AND type = 'DEVICE_PAIRED' AND "
                    "CASE WHEN json_valid(CAST(json AS TEXT)) THEN "
                    "json_extract(CAST(json AS TEXT), '$.payload.userId') IN {} AND "
                    "json_type(CAST(json AS TEXT), '$.payload.deviceName') = 'text' AND "
                    "json_extract(CAST(json AS TEXT), '$.payload.deviceName') <> ?3 ELSE 0 END",
                    ids),
        deviceName));
    return waiters + devices;
  }
  if (table == "commands") {
    return pseudonymiseArray("commands", "rowid", "response", "$.checks", lower, upper, userIDs, staffName);
  }
  if (table == "devices") {
    return update(fmt::format("UPDATE devices SET device_name = ?3 WHERE rowid > ?1 AND rowid <= ?2 AND "
                              "user_id IN {} AND device_name <> ?3",
                              ids),
                  deviceName);
  }
  // print_jobs: the payload is JSON held as a BLOB; it is read as text and written back as a BLOB.
  return update(fmt::format(
                    "UPDATE print_jobs SET payload = CAST(json_set(CAST(payload AS TEXT), '$.check.waiterName', ?3) "
                    "AS BLOB) WHERE rowid > ?1 AND rowid <= ?2 AND CASE WHEN json_valid(CAST(payload AS TEXT)) THEN "
                    "json_extract(CAST(payload AS TEXT), '$.check.waiterUserId') IN {} AND "
                    "json_type(CAST(payload AS TEXT), '$.check.waiterName') = 'text' AND "
                    "json_extract(CAST(payload AS TEXT), '$.check.waiterName') <> ?3 ELSE 0 END",
                    ids),
                staffName);
}

// The table and column names come from Pseudonymise's own constants, never from a caller.
base::Result<std::int64_t> Tx::pseudonymiseArray(std::string_view table, std::string_view keyColumn,
                                                 std::string_view jsonColumn, std::string_view arrayPath,
                                                 std::int64_t lower, std::int64_t upper,
                                                 const std::vector<std::string>& userIDs,
                                                 std::string_view staffName) {
  struct hit {
    std::int64_t key = 0;
    std::int64_t index = 0;
  };

  // A row whose text is not valid JSON, or holds no array at the path, walks an empty array.
  const std::string search = fmt::format(
      "SELECT t.{0}, e.key FROM {1} AS t, json_each(CASE WHEN json_valid(CAST(t.{2} AS TEXT)) AND "
      "json_type(CAST(t.{2} AS TEXT), '{3}') = 'array' THEN CAST(t.{2} AS TEXT) ELSE '{{}}' END, '{3}') AS e "
      "WHERE t.{0} > ?1 AND t.{0} <= ?2 AND e.type = 'object' AND "
      "json_extract(e.value, '$.waiterUserId') IN {4} AND json_type(e.value, '$.waiterName') = 'text' AND "
      "json_extract(e.value, '$.waiterName') <> ?3",
      keyColumn, table, jsonColumn, arrayPath, idList(userIDs.size(), 4));

  // Every match is read before anything is written: updating rows under an open walk of them is unsafe.
  std::vector<hit> hits;
  {
    auto st = TRY(Prepare(search));
    TRY(bindWindow(st, lower, upper, staffName, userIDs));
    while (TRY(st.Step())) hits.push_back(hit{st.Int64(0), st.Int64(1)});
  }

  const std::string update =
      fmt::format("UPDATE {0} SET {1} = json_set(CAST({1} AS TEXT), ?1, ?2) WHERE {2} = ?3", table, jsonColumn,
                  keyColumn);
  for (const hit& h : hits) {
    TRY(Run(update, fmt::format("{}[{}].waiterName", arrayPath, h.index), staffName, h.key));
  }
  return static_cast<std::int64_t>(hits.size());
}

}  // namespace hub::store
