/*
 * Checks the text helpers under the printed layouts against tables of exact results: wrapping,
 * money, times, dates and white space. Widths come from a function per character, so the same
 * wrapping serves text columns and raster dots. Dates and times that cannot be read are expected
 * back unchanged, so a ticket shows the raw value instead of failing.
 */
#include "printing/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "printing/document.hpp"

namespace hub::printing {
namespace {

using ::testing::ElementsAre;
using Rows = std::vector<std::string>;

TEST(WrapWords, FollowsTheWordWrapRules) {
  struct Case {
    std::string text;
    int width;
    Rows rows;
  };
  // "Kahve su" at 3 is cut inside the long word to "Kah" and "ve"; "ve su" would need 5 columns,
  // so "su" gets its own row. A width of zero or less turns wrapping off, and empty or blank text
  // still yields one empty row.
  const Case cases[] = {
      {"", 10, {""}},
      {"   \t ", 3, {""}},
      {"Kahve su", 3, {"Kah", "ve", "su"}},
      {"Çay  \t  Kahve", 3, {"Çay", "Kah", "ve"}},
      {"  Çay  \t  Kahve ", 20, {"Çay  \t  Kahve"}},  // fits: trimmed, inner space kept
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"ab cd ef", 5, {"ab cd", "ef"}},
      {"abcdefgh", 4, {"abcd", "efgh"}},
      {"a very long text", 0, {"a very long text"}},
      {"a very long text", -3, {"a very long text"}},
      {"x \xFF\xFE yz", 2, {"x", "\xFF\xFE", "yz"}},  // invalid bytes are one character each
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapWords(c.text, c.width, oneColumn), c.rows) << '"' << c.text << "\" at " << c.width;
  }
}

TEST(WrapWords, MeasuresWithTheGivenWidths) {
  // Dots as in raster mode: "W" is 3 wide, the rest 1.
  const CharWidth dots = [](char32_t c) { return c == U'W' ? 3 : 1; };
  // The second "W" would bring the row to 6 dots, so the word is cut there; "Wa" fills exactly 4
  // and "b" moves on.
  EXPECT_THAT(wrapWords("WWa b", 4, dots), ElementsAre("W", "Wa", "b"));
  EXPECT_THAT(wrapWords("WW", 2, dots), ElementsAre("W", "W"));  // a character wider than the row still goes
}

TEST(WrapHang, RewrapsTheContinuationRows) {
  EXPECT_EQ(wrapHang("aa bb cc dd", 5, 5, oneColumn), wrapWords("aa bb cc dd", 5, oneColumn));
  // The first width holds for the first row and the second for the rest: "aaaa bb" exceeds 5, so
  // "bb cc dd" is wrapped anew at 2.
  EXPECT_THAT(wrapHang("aaaa bb cc dd", 5, 2, oneColumn), ElementsAre("aaaa", "bb", "cc", "dd"));
  EXPECT_THAT(wrapHang("aaaa bbb cc", 5, 3, oneColumn), ElementsAre("aaaa", "bbb", "cc"));
  EXPECT_THAT(wrapHang("short", 10, 2, oneColumn), ElementsAre("short"));
}

TEST(FormatMoney, WritesLiraWithThousandsPointsAndDecimalComma) {
  // INT64_MIN has no positive counterpart in 64 bits, so simply negating it before formatting
  // would overflow.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0,00 TL"},
      {5, "0,05 TL"},
      {99, "0,99 TL"},
      {100, "1,00 TL"},
      {-1, "-0,01 TL"},
      {-9950, "-99,50 TL"},
      {123450, "1.234,50 TL"},
      {100000000, "1.000.000,00 TL"},
      {123456789, "1.234.567,89 TL"},
      {INT64_MIN, "-92.233.720.368.547.758,08 TL"},
  };
  for (const auto& [kurus, text] : cases) EXPECT_EQ(formatMoney(kurus), text) << kurus;
  // Zero carries no sign; the plus appears only for amounts above it.
  EXPECT_EQ(formatSignedMoney(0), "0,00 TL");
  EXPECT_EQ(formatSignedMoney(250), "+2,50 TL");
  EXPECT_EQ(formatSignedMoney(-250), "-2,50 TL");
}

TEST(FormatInstant, WritesTheHubsLocalTime) {
  // Local time is three hours ahead of UTC here, so 21:30Z falls on the next day. Zones are
  // applied first: 21:30+01:00 is 20:30Z, hence 23:30. Seconds are cut, not rounded. An impossible
  // date, a missing zone or hour 24 leaves the text as it came.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-03-01T21:30:00.000Z", "02.03.2024 00:30"},
      {"2024-03-01T09:05:59.999Z", "01.03.2024 12:05"},
      {"2024-03-01T21:30:00Z", "02.03.2024 00:30"},         // RFC 3339 without fraction
      {"2024-03-01T21:30:00.5+01:00", "01.03.2024 23:30"},  // numeric zone
      {"2024-03-01T21:30:00.123456789-02:30", "02.03.2024 03:00"},
      {"9999-12-31T23:59:00.000Z", "01.01.10000 02:59"},  // beyond the clock's range, no overflow
      {"gestern", "gestern"},
      {"", ""},
      {"2024-02-30T10:00:00.000Z", "2024-02-30T10:00:00.000Z"},
      {"2024-03-01T21:30:00.000", "2024-03-01T21:30:00.000"},
      {"2024-03-01T24:00:00Z", "2024-03-01T24:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatInstant(in), out) << in;
}

TEST(FormatBusinessDate, WritesOnlyCalendarDates) {
  EXPECT_EQ(formatBusinessDate("2024-03-01"), "01.03.2024");
  EXPECT_EQ(formatBusinessDate("2024-02-29"), "29.02.2024");
  EXPECT_EQ(formatBusinessDate("2024-02-30"), "2024-02-30");
  EXPECT_EQ(formatBusinessDate("2024-13-01"), "2024-13-01");
  EXPECT_EQ(formatBusinessDate("2024-3-1"), "2024-3-1");
  EXPECT_EQ(formatBusinessDate("2024-03-01x"), "2024-03-01x");
}

TEST(SplitLines, KeepsTheTrimmedNonEmptyLines) {
  EXPECT_THAT(splitLines("  Kebapçı Ali \r\n \r\n\tAtatürk Cad. 5  \r\n"),
              ElementsAre("Kebapçı Ali", "Atatürk Cad. 5"));
  EXPECT_THAT(splitLines(" \n\r\n  "), ElementsAre());
}

TEST(OneLine, CollapsesWhiteSpace) {
  EXPECT_EQ(oneLine("  Adana \n\t Kebap  "), "Adana Kebap");
  // The no-break space and the em space count as white space too, and a mixed run becomes one
  // plain space.
  EXPECT_EQ(oneLine("a\u00A0\u2003b"), "a b");
  EXPECT_EQ(oneLine(" \t\n "), "");
}

}  // namespace
}  // namespace hub::printing
