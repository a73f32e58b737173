/*
 * Turns a result, which tests true on success and carries error() on failure, into test checks
 * whose messages show the error's text.
 */
#pragma once
// Matchers of results that need nothing but the error values: ASSERT_OK(r), EXPECT_OK(r), FailsWith(text).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/result.hpp"

namespace hub::testing {

// The failure's text, or "ok".
template <class R>
std::string Describe(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

MATCHER_P(FailsWith, text, "fails with the text " + std::string(text)) {
  // error() is read only past this check, once arg is known to be a failure.
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with " << arg.error().text();
  return arg.error().text() == std::string(text);
}

}  // namespace hub::testing

// Binding r to a reference evaluates it once, though it is used twice; on failure ASSERT_TRUE
// returns from the calling function, which must therefore return void.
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
