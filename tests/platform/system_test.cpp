// The platform's calendar and network pieces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

namespace hub::platform {
namespace {

// The three forms write the same instant, so one number of seconds, 784111777, is the expected
// value for each of them.
TEST(Time, ReadsTheThreeHTTPDateForms) {
  const struct {
    const char* text;
    const char* format;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "%A, %d-%b-%y %H:%M:%S GMT"},
      {"Sun Nov  6 08:49:37 1994", "%a %b %e %H:%M:%S %Y"},
  };
  for (const auto& c : cases) {
    // A fresh, zeroed tm per case keeps the fields of one parse from leaking into the next.
    std::tm tm{};
    ASSERT_TRUE(ParseTime(c.text, c.format, tm)) << c.text;
    EXPECT_EQ(UtcSeconds(tm), 784111777) << c.text;
  }
  std::tm tm{};
  // The whole text must match the format: text left over after GMT fails the parse.
  EXPECT_FALSE(ParseTime("Sun, 06 Nov 1994 08:49:37 GMT and more", cases[0].format, tm));
  EXPECT_FALSE(ParseTime("yesterday", cases[0].format, tm));

  ASSERT_TRUE(UtcCalendar(784111777, tm));
  // tm counts years from 1900 and months from 0, so 94 is 1994 and 10 is November.
  EXPECT_EQ(tm.tm_year, 94);
  EXPECT_EQ(tm.tm_mon, 10);
  EXPECT_EQ(tm.tm_mday, 6);
  EXPECT_EQ(tm.tm_hour, 8);
  EXPECT_EQ(UtcSeconds(tm), 784111777);
  // The local fields depend on the machine's time zone, so only success is checked.
  EXPECT_TRUE(LocalCalendar(784111777, tm));
}

TEST(Net, ReadsAndWritesTheStrictAddressForms) {
  std::array<std::uint8_t, 16> b{};
  ASSERT_TRUE(ParseIPv4("192.168.1.9", b));
  // The flag picks the family: true writes the IPv4 form, false the IPv6 form, from the same
  // 16-byte buffer.
  EXPECT_EQ(FormatIP(true, b), "192.168.1.9");
  ASSERT_TRUE(ParseIPv6("2001:db8::1", b));
  EXPECT_EQ(FormatIP(false, b), "2001:db8::1");
  ASSERT_TRUE(ParseIPv6("::ffff:10.0.0.2", b));
  EXPECT_EQ(FormatIP(false, b), "::ffff:10.0.0.2");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.256", "0x7f.0.0.1", "localhost", " 1.2.3.4"})
    EXPECT_FALSE(ParseIPv4(bad, b)) << bad;
  for (const char* bad : {"", "1.2.3.4", "::1::2", "2001:db8::g"}) EXPECT_FALSE(ParseIPv6(bad, b)) << bad;
}

TEST(Net, ListsTheInterfacesAndNamesTheComputer) {
  auto list = InterfaceAddresses();
  ASSERT_TRUE(list) << list.error().message();
  for (const NetAddress& a : *list) EXPECT_THAT(a.Family, ::testing::AnyOf(0, 4, 6)) << a.Interface;
  EXPECT_FALSE(HostName().empty());
}

TEST(Process, KnowsItsOwnProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_THAT(*exe, ::testing::HasSubstr("platform_tests"));
  EXPECT_GT(ProcessID(), 0);
}

}  // namespace
}  // namespace hub::platform
