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
//   ops_pushed_desc: the acknowledgement marks and unmarks only the rows whose flag changes, however long the
//   log and however many wait to be pushed. The acknowledged operations come first and those still to push
//   after them, so that the newest acknowledged and the oldest waiting sit side by side, where an
//   acknowledgement moves them, and where every new operation comes in: one page per acknowledgement, where
//   the index that earlier builds made by the flag ascending (ops_pushed, which an open drops) wrote one at
//   each end of it.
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
