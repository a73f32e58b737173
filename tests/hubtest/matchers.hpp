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

// A failure for a failure message: the domain error as JSON (code, message, issues, field), else the text.
inline std::string DescribeError(const base::Err& err) {
  if (const auto* e = domain::AsError(err)) return err.text() + " " + json::Write(*e);
  return err.text();
}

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
  *result_listener << "failed with " << json::Write(*e);
  return e->Code == code;
}

}  // namespace hub::testing
