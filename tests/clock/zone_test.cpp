/*
 * Checks conversion between UTC and Istanbul wall-clock time along two paths. The first hands
 * Istanbul() a lookup that finds nothing and sweeps a whole leap year through OffsetAt, ToLocal
 * and FromLocal. The second uses the platform's zone data, behind a fixture that skips its tests
 * where that data cannot be loaded. Expected values are built from a calendar day plus a time of
 * day, as UTC or as local time, and show() turns local times into text for comparisons and failure
 * messages.
 */
#include "clock/zone.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>

namespace hub::clock {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Time utc(year_month_day d, Duration tod) { return Time(sys_days(d)) + tod; }
LocalTime local(year_month_day d, Duration tod) { return LocalTime(local_days(d)) + tod; }

// The day is split off with floor, not a cast, so a time before 1970 still falls on its own day
// with a positive time of day. Seconds are dropped from the text.
std::string show(LocalTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
  return buf;
}

TEST(Istanbul, FallsBackToAFixedPlusThreeWhenTheZoneDataIsMissing) {
  std::string asked;
  const Zone z = Istanbul([&](std::string_view name) -> const date::time_zone* {
    asked = name;
    return nullptr;
  });
  EXPECT_EQ(asked, "Europe/Istanbul");
  EXPECT_TRUE(z.IsFixed());
  EXPECT_EQ(z.Name(), "+03");

  // 21:30 UTC is 00:30 of the next day on every day of a leap year, and back again.
  for (sys_days d = sys_days{2024y / 1 / 1}; d < sys_days{2025y / 1 / 1}; d += days{1}) {
    const Time t = Time(d) + 21h + 30min;
    EXPECT_EQ(z.OffsetAt(t), 10800s);
    const LocalTime l = z.ToLocal(t);
    // The UTC day plus one is reread as a local day: 2024-02-28 21:30 UTC must give 2024-02-29
    // 00:30. ASSERT ends the sweep at the first wrong day instead of reporting up to 366.
    ASSERT_EQ(l, LocalTime(local_days((d + days{1}).time_since_epoch())) + 30min) << show(l);
    ASSERT_EQ(z.FromLocal(l), t);
  }
}

TEST(Istanbul, UnloadableZonesGiveNoZoneRatherThanAnException) {
  EXPECT_EQ(LoadSystemZone("No/Such_Zone"), nullptr);
  EXPECT_EQ(LoadSystemZone(""), nullptr);
}

class IstanbulFromTheDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without zone data reports
    // skips, not failures.
    if (LoadSystemZone(kHubZoneName) == nullptr) GTEST_SKIP() << "no zone data for Europe/Istanbul here";
  }
};

TEST_F(IstanbulFromTheDatabase, ReadsThePlatformZone) {
  const Zone z = Istanbul();
  EXPECT_FALSE(z.IsFixed());
  EXPECT_EQ(z.Name(), "Europe/Istanbul");
  EXPECT_EQ(show(z.ToLocal(utc(2024y / 3 / 1, 21h + 30min))), "2024-03-02 00:30");
  // Before 2016 the zone kept summer time: +02 in winter, +03 in summer.
  EXPECT_EQ(z.OffsetAt(utc(2010y / 1 / 15, 12h)), 2h);
  EXPECT_EQ(z.OffsetAt(utc(2010y / 7 / 1, 12h)), 3h);
}

TEST_F(IstanbulFromTheDatabase, FromLocalResolvesReadingsAroundAClockChange) {
  const Zone z = Istanbul();
  struct Case {
    const char* name;
    LocalTime in;
    Time want;
  } cases[] = {
      {"an ordinary reading", local(2024y / 3 / 1, 5h + 10min), utc(2024y / 3 / 1, 2h + 10min)},
      {"winter, +02", local(2010y / 1 / 15, 5h), utc(2010y / 1 / 15, 3h)},
      // 28 March 2010 the clocks went from 03:00 to 04:00: a skipped reading moves on by the gap.
      {"skipped by the spring change", local(2010y / 3 / 28, 3h + 30min), utc(2010y / 3 / 28, 1h + 30min)},
      // 31 October 2010 the clocks went from 04:00 back to 03:00: a doubled reading takes the later offset.
      {"doubled by the autumn change", local(2010y / 10 / 31, 3h + 30min), utc(2010y / 10 / 31, 1h + 30min)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(z.FromLocal(c.in), c.want) << c.name << ": got " << show(z.ToLocal(z.FromLocal(c.in))) << " local";
  }
}

}  // namespace
}  // namespace hub::clock
