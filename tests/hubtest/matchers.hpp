#pragma once
// Matchers that read like the behaviour: EXPECT_THAT(r, ErrorIs("CHECK_NOT_FOUND")), ASSERT_OK(r).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "domain/errors.hpp"

namespace hub::domain {
// Issues print as "path: message" in failure messages.
inline void PrintTo(const Issue& i, std::ostream* os) {
  *os << i.Path << ": " << i.Message << (i.Limit ? " (limit)" : "");
}
}  // namespace hub::domain

namespace hub::testing {

// The failure's text, or "ok".
template <class R>
std::string Describe(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

MATCHER_P(ErrorIs, code, "fails with the domain error " + std::string(code)) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const auto* e = arg.error().as_error();
  if (e == nullptr) {
    *result_listener << "failed without a domain error: " << arg.error().text();
    return false;
  }
  *result_listener << "failed with " << e->Text();
  return e->Code == code;
}

MATCHER_P(FailsWith, text, "fails with the text " + std::string(text)) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << arg.error().text();
  return arg.error().text() == std::string(text);
}

}  // namespace hub::testing

#define ASSERT_OK(r)                                                   \
  do {                                                                 \
    const auto& assert_ok_r_ = (r);                                    \
    ASSERT_TRUE(assert_ok_r_) << ::hub::testing::Describe(assert_ok_r_); \
  } while (0)
#define EXPECT_OK(r)                                                   \
  do {                                                                 \
    const auto& expect_ok_r_ = (r);                                    \
    EXPECT_TRUE(expect_ok_r_) << ::hub::testing::Describe(expect_ok_r_); \
  } while (0)
