#pragma once
// Small helpers shared by the storage tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hubtest/matchers.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace hub::store::testing {

// A plain read-write connection of the test's own, outside any DB handle (creates the file).
inline Connection RawConnection(const std::string& path) {
  auto c = Connection::Open("file:" + uriPath(path), ConnectionSettings{.readOnly = false, .create = true, .pragmas = {}});
  if (!c) ADD_FAILURE() << "raw open of " << path << ": " << c.error().text();
  return std::move(c).value();
}

inline std::unique_ptr<DB> MustOpen(const std::string& path) {
  auto db = DB::Open(path);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().text();
    return nullptr;
  }
  return std::move(db).value();
}

}  // namespace hub::store::testing
