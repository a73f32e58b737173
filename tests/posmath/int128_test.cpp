// The written-out 128-bit integer gives what the built-in type gives: full products of 64-bit values,
// quotients truncated towards 0, order across the 64-bit boundary, and the low half on narrowing.

#include "base/int128.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace hub::base {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Int128, ProductsOfSixtyFourBitValuesDivideBackExactly) {
  struct Case {
    std::int64_t a, b;
  } cases[] = {
      {kMax, kMax},
      {kMax, kMin},
      {kMin, kMin},
      {kMin, -1},
      {-1, -1},
      {0, kMax},
      {123456789012345678, 9876543210},
      {-4294967296, 4294967297},
      {4294967295, -4294967295},
      {999, -1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " × " + std::to_string(c.b));
    const Int128 p = Int128(c.a) * c.b;
    if (c.b != 0) {
      EXPECT_TRUE(p / c.b == c.a);
    }
    if (c.a != 0) {
      EXPECT_TRUE(p / c.a == c.b);
    }
    EXPECT_EQ(p > 0, (c.a > 0 && c.b > 0) || (c.a < 0 && c.b < 0));
  }
  // 2^126 − 2^64 + 1 and 2^126: past 64 bits, yet exact.
  EXPECT_TRUE(Int128(kMax) * kMax - (Int128(kMax) * kMax - 1) == 1);
  EXPECT_TRUE(Int128(kMin) * kMin - Int128(kMax) * kMax == Int128(kMax) * 2 + 1);
}

TEST(Int128, QuotientsTruncateTowardsZeroAsTheBuiltInDoes) {
  struct Case {
    std::int64_t n, d, q;
  } cases[] = {
      {7, 2, 3},  {-7, 2, -3},     {7, -2, -3},      {-7, -2, 3},     {1, 3, 0},
      {-1, 3, 0}, {kMin, 1, kMin}, {kMin, kMax, -1}, {kMax, kMin, 0}, {6, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::int64_t>(Int128(c.n) / c.d), c.q) << c.n << " / " << c.d;
  }
  // The VAT contained in the largest amount at 18 %, half up, formed past 64 bits.
  const Int128 n = Int128(kMax) * 18, d = Int128(18) + 100;
  EXPECT_EQ(static_cast<std::int64_t>((2 * n + d) / (2 * d)), 1406955056469372581);
}

TEST(Int128, OrderAndNarrowingAcrossTheSixtyFourBitBoundary) {
  const Int128 past = Int128(kMax) + 1;
  EXPECT_GT(past, kMax);
  EXPECT_LT(-past - 1, kMin);
  EXPECT_TRUE(-past == kMin);
  EXPECT_LT(Int128(-1), 0);
  EXPECT_TRUE(Int128(-1) + 1 == 0);
  EXPECT_EQ(static_cast<std::int64_t>(past), kMin);  // the low 64 bits, as the built-in narrowing
  EXPECT_EQ(static_cast<std::int64_t>(Int128(kMin) - 1), kMax);
  Int128 sum = kMax;
  sum += kMax;
  sum -= kMax;
  EXPECT_TRUE(sum == kMax);
  static_assert(Int128(3) * -4 / 2 == -6, "usable in constant expressions");
}

}  // namespace
}  // namespace hub::base
