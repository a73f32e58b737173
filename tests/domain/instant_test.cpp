#include "domain/instant.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

namespace chr = std::chrono;

chr::system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return chr::sys_days{chr::year{y} / mo / d} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s};
}

TEST(FormatInstant, WritesUTCWithMillisecondsCutNotRounded) {
  EXPECT_EQ(FormatInstant(At(2024, 3, 1, 9, 5, 7) + chr::microseconds{42900}), "2024-03-01T09:05:07.042Z");
  EXPECT_EQ(FormatInstant(At(2024, 3, 1, 9, 5, 7) + chr::nanoseconds{999999999}), "2024-03-01T09:05:07.999Z");
  EXPECT_EQ(FormatInstant(At(2024, 12, 31, 23, 59, 59)), "2024-12-31T23:59:59.000Z");
  // A moment before 1970 still lies in its own millisecond, not the next one.
  EXPECT_EQ(FormatInstant(chr::system_clock::time_point{} - chr::microseconds{1}),
            "1969-12-31T23:59:59.999Z");
}

TEST(ParseInstant, AcceptsExactlyTheInstantForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-03-01T09:05:07.042Z", true},
      {"2024-02-29T00:00:00.000Z", true},  // leap day
      {"1970-01-01T00:00:00.000Z", true},
      {"2262-04-11T23:47:16.854Z", true},   // the last millisecond the clock type holds
      {"2262-04-11T23:47:16.855Z", false},  // beyond it: refused rather than wrapped around
      {"0000-01-01T00:00:00.000Z", false},
      {"2024-03-01T09:05:07Z", false},       // no fraction
      {"2024-03-01T09:05:07.04Z", false},    // two digits
      {"2024-03-01T09:05:07.0420Z", false},  // four digits
      {"2024-03-01T09:05:07.042+03:00", false},
      {"2024-03-01T09:05:07.042", false},
      {"2024-03-01t09:05:07.042Z", false},
      {"2024-03-01T09:05:07.042z", false},
      {"2024-03-01 09:05:07.042Z", false},
      {"2024-03-01T09:05:07.042Z ", false},
      {" 2024-03-01T09:05:07.042Z", false},
      {"2023-02-29T00:00:00.000Z", false},  // not a leap year
      {"2024-04-31T00:00:00.000Z", false},
      {"2024-13-01T00:00:00.000Z", false},
      {"2024-00-01T00:00:00.000Z", false},
      {"2024-03-00T00:00:00.000Z", false},
      {"2024-03-01T24:00:00.000Z", false},
      {"2024-03-01T09:60:00.000Z", false},
      {"2024-03-01T09:05:60.000Z", false},  // no leap seconds
      {"2024-03-01T09:05:07.-42Z", false},
      {"+024-03-01T09:05:07.042Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = ParseInstant(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << '"' << c.text << "\": " << hub::testing::Describe(r);
    if (r && c.ok) {
      EXPECT_EQ(FormatInstant(*r), c.text);
    }
  }
  auto r = ParseInstant("2024-03-01T09:05:07.042Z");
  ASSERT_OK(r);
  EXPECT_EQ(*r, At(2024, 3, 1, 9, 5, 7) + chr::milliseconds{42});
}

}  // namespace
}  // namespace hub::domain
