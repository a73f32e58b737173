#pragma once
// What the sync service reads of a stored operation: its seq and op id.

#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace hub::sync {

struct OpRef {
  int64_t Seq = 0;
  std::string OpID;
};
constexpr auto FieldTable(json::Of<OpRef>) {
  return json::table(json::field("seq", &OpRef::Seq), json::field("opId", &OpRef::OpID));
}

}  // namespace hub::sync
