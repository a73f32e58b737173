// Business dates: the operational date of a moment, calendar steps, and when the open day is overdue.

#include <gtest/gtest.h>

#include <chrono>

#include "clock/zone.hpp"
#include "domain/instant.hpp"
#include "engine/business_day.hpp"
#include "hubtest/instants.hpp"

namespace hub::engine {
namespace {

using hub::testing::At;

TEST(BusinessDay, OperationalDateStartsAtTheStartHourInIstanbul) {
  const clock::Zone zone = clock::Istanbul();
  const struct {
    const char* at;
    int64_t startHour;
    const char* want;
  } cases[] = {
      {"2024-03-01T00:59:59.999Z", 4, "2024-02-29"},  // 03:59:59.999 in Istanbul
      {"2024-03-01T01:00:00.000Z", 4, "2024-03-01"}, {"2024-03-01T20:59:59.999Z", 0, "2024-03-01"},
      {"2024-03-01T21:00:00.000Z", 0, "2024-03-02"},  // midnight in Istanbul
      {"2024-12-31T22:00:00.000Z", 4, "2024-12-31"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(OperationalDate(At(tc.at), zone, tc.startHour), tc.want) << tc.at << " from " << tc.startHour;
  }
  // The fixed zone used when the zone data is missing gives the same dates.
  const clock::Zone fixed = clock::Zone::Fixed("+03", clock::kFallbackZoneOffset);
  EXPECT_EQ(OperationalDate(At("2024-03-01T00:59:59.999Z"), fixed, 4), "2024-02-29");
}

TEST(BusinessDay, AddDays) {
  EXPECT_EQ(AddDays("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(AddDays("2023-02-28", 1), "2023-03-01");
  EXPECT_EQ(AddDays("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(AddDays("2024-12-31", 1), "2025-01-01");
  EXPECT_EQ(AddDays("2024-13-01", 1), "2024-13-01");
  EXPECT_EQ(AddDays("2023-02-29", 1), "2023-02-29");
  EXPECT_EQ(AddDays("24-03-01", 1), "24-03-01");
  EXPECT_EQ(AddDays("", 1), "");
}

TEST(BusinessDay, OverdueWhenOlderThanYesterday) {
  EXPECT_FALSE(DayEndOverdue(std::nullopt, "2024-03-05"));
  EXPECT_FALSE(DayEndOverdue("2024-03-01", "2024-03-01"));
  EXPECT_FALSE(DayEndOverdue("2024-03-01", "2024-03-02"));
  EXPECT_TRUE(DayEndOverdue("2024-03-01", "2024-03-03"));
  EXPECT_TRUE(DayEndOverdue("2024-03-01", "2024-03-10"));
}

}  // namespace
}  // namespace hub::engine
