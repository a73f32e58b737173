#pragma once
// Instants written as the wire writes them, for tests that set a clock or compare times.

#include <gtest/gtest.h>

#include <string_view>

#include "clock/clock.hpp"
#include "domain/instant.hpp"

namespace hub::testing {

// The instant of a text such as "2026-03-10T09:00:00.000Z"; a text that does not parse fails the test and
// gives the zero time.
inline clock::Time At(std::string_view instant) {
  auto t = domain::ParseInstant(instant);
  EXPECT_TRUE(t) << instant;
  return t ? clock::Time(*t) : clock::Time{};
}

}  // namespace hub::testing
