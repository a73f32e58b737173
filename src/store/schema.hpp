#pragma once
// The schema scripts. Script n brings a file from schema version n - 1 to n (SQLite's user_version); each runs
// in one transaction together with its new version number, so a failed step leaves the version before it.

#include <array>
#include <string_view>

namespace hub::store {

// Migration 1: the tables of the live state, the operation log, commands, devices and print jobs.
extern const std::string_view kMigration1SQL;
// Migration 2: stock tables; lines fired before stock existed count as already consumed.
extern const std::string_view kMigration2SQL;
// Migration 3: the start of stock tracking for levels stored before it was recorded.
extern const std::string_view kMigration3SQL;

// Indexes that serve the program's own statements and change nothing any reader of the file sees, so they
// come with no new schema version: every open creates those missing (a file of an earlier build, a restored
// backup) and a build without them reads the file as before.
//   ops_unpushed: the operations not yet acknowledged, and only those: the acknowledgement finds the ones it
//   marks without reading the acknowledged months, and each operation enters it once and leaves it once,
//   where an index of every operation by its flag (ops_pushed, which earlier builds made and an open drops)
//   wrote a page at each end of it per acknowledgement. The unmarking of a mark that falls back walks the
//   operations after the mark by their seq, which reads only their row headers (a flag of 0 or 1 takes no
//   bytes of its own), never their overflow.
//   ops_created, commands_created, stock_movements_at, devices_revoked, print_jobs_status_updated: the daily
//   pruning reads the rows it removes, not the months it keeps.
//   checks_*updated: a page of the check list, newest change first, with or without a status and a business
//   date, reads its page and no more (the ties of one updated_at, rare, are sorted by id as they come).
//   print_jobs_created, print_jobs_status_created: a terminal's list of print jobs, newest first, with or
//   without a status, reads its page and not the days of finished jobs the pruning keeps.
//   shifts_date: the shifts of one business date, which the reports and the day's close read, among the
//   shifts of every day the file has held.
extern const std::string_view kServingIndexesSQL;

// In order; SchemaVersion is its size.
extern const std::array<std::string_view, 3> migrations;

}  // namespace hub::store
