#pragma once
// Matchers that read like the behaviour: EXPECT_THAT(r, ErrorIs("CHECK_NOT_FOUND")), ASSERT_OK(r).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "domain/errors.hpp"
#include "hubtest/result_matchers.hpp"

namespace hub::json {
// Issues print as "path: message" in failure messages.
inline void PrintTo(const Issue& i, std::ostream* os) {
  *os << i.Path << ": " << i.Message << (i.Limit ? " (limit)" : "");
}
}  // namespace hub::json

namespace hub::testing {

MATCHER_P(ErrorIs, code, "fails with the domain error " + std::string(code)) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const auto* e = domain::AsError(arg.error());
  if (e == nullptr) {
    *result_listener << "failed without a domain error: " << arg.error().text();
    return false;
  }
  *result_listener << "failed with " << e->Text();
  return e->Code == code;
}

}  // namespace hub::testing
