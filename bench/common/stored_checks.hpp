#pragma once
// What a benchmark reports beside a check's memory: the mean size of a closed check's stored JSON in a hub's
// file, in bytes, read on a connection of its own beside the hub (0 when the file cannot be read).

#include <sqlite3.h>

#include <string>

namespace hub::bench {

inline double MeanClosedCheckBytes(const std::string& path) {
  sqlite3* db = nullptr;
  double mean = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT avg(length(CAST(json AS BLOB))) FROM checks WHERE status='CLOSED'", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      mean = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return mean;
}

}  // namespace hub::bench
