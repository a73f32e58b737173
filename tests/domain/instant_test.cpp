#include "domain/instant.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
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
      {"2262-04-11T23:47:16.854Z", true},  // the last millisecond the system clock's nanoseconds hold
      {"2262-04-11T23:47:16.855Z", true},  // and the years beyond it, to the last the form can write
      {"9999-12-31T23:59:59.999Z", true},
      {"0000-01-01T00:00:00.000Z", true},  // and before the first it holds (1677-09-21T00:12:43.145Z)
      {"1677-09-21T00:12:43.144Z", true},
      {"0000-02-29T00:00:00.000Z", true},  // year 0 is a leap year
      {"1900-02-29T00:00:00.000Z", false},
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

// Every year the form can write parses to its own moment: the text comes back unchanged, and each year's
// first millisecond follows the last of the year before, also beyond the range of the clock's nanoseconds.
TEST(ParseInstant, EveryFourDigitYearRoundTripsAndFollowsTheYearBefore) {
  std::optional<InstantMs> lastOfPrevious;
  for (int year = 0; year <= 9999; ++year) {
    const std::string firstText = fmt::format("{:04d}-01-01T00:00:00.000Z", year);
    const std::string lastText = fmt::format("{:04d}-12-31T23:59:59.999Z", year);
    auto first = ParseInstant(firstText);
    auto last = ParseInstant(lastText);
    ASSERT_TRUE(first) << firstText << ": " << first.error().text();
    ASSERT_TRUE(last) << lastText << ": " << last.error().text();
    ASSERT_EQ(FormatInstant(*first), firstText);
    ASSERT_EQ(FormatInstant(*last), lastText);
    ASSERT_LT(*first, *last) << year;
    if (lastOfPrevious) {
      ASSERT_EQ(*first - *lastOfPrevious, chr::milliseconds{1}) << firstText;
    }
    lastOfPrevious = *last;
  }
  // Inside the system clock's range the moment is that of the clock time.
  auto r = ParseInstant("1970-01-01T00:00:00.001Z");
  ASSERT_OK(r);
  EXPECT_EQ(*r, chr::system_clock::time_point{} + chr::milliseconds{1});
}

}  // namespace
}  // namespace hub::domain
