#include "domain/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace hub::domain {
namespace {

// The UTF-8 bytes of one code point (valid input only).
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Shows bytes so that a failure names the invisible characters.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

const std::vector<char32_t> kWhitespace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,
                                           0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
                                           0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                           0x202F, 0x205F, 0x3000, 0xFEFF};

TEST(IsJSWhitespace, HoldsExactlyTheJavaScriptSet) {
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isJSWhitespace(c)) found.push_back(c);
  }
  EXPECT_EQ(found, kWhitespace);
}

TEST(JSTrim, RemovesEveryWhitespaceCharacterFromBothEnds) {
  for (char32_t c : kWhitespace) {
    const std::string ws = utf8(c);
    const std::string text = ws + ws + "a" + ws + "b" + ws + ws;
    EXPECT_EQ(JSTrim(text), "a" + ws + "b") << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

TEST(JSTrim, KeepsWhatIsNotWhitespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"\u00A0iç\u3000", "iç"},
      {"\u0085x", "\u0085x"},           // NEXT LINE is not JavaScript whitespace
      {"x\u180E", "x\u180E"},           // nor MONGOLIAN VOWEL SEPARATOR
      {"\xA0x\xA0", "\xA0x\xA0"},       // a lone byte A0 is invalid, not U+00A0
      {" \xC2", "\xC2"},                // truncated sequence at the end stays
      {"\xC2 x", "\xC2 x"},             // and at the start, with the blank behind it
      {" \xE2\x80", "\xE2\x80"},        // truncated U+2000
      {"\xC0\xA0 x", "\xC0\xA0 x"},     // overlong blank is no blank
      {" x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},  // U+3000 followed by a stray continuation byte
      {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(hex(JSTrim(in)), hex(want)) << "input " << hex(in);
  }
}

// A trimmed view of a temporary would dangle, so the call must not compile.
template <class S>
concept Trimmable = requires(S&& s) { JSTrim(std::forward<S>(s)); };
static_assert(!Trimmable<std::string>);
static_assert(Trimmable<std::string&>);
static_assert(Trimmable<const std::string&>);
static_assert(Trimmable<std::string_view>);
static_assert(Trimmable<const char (&)[3]>);

TEST(UTF16Len, CountsCodeUnitsAndOneUnitPerInvalidByte) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"İstek", 5},
      {"\U0001F600", 2},                // above U+FFFF: a surrogate pair
      {"a\U0001F600b\uFFFF", 5},        // U+FFFF is still one unit
      {"\U0010FFFF", 2},
      {"\xFF", 1},
      {"\xC0\x80", 2},                  // overlong NUL
      {"\xE0\x80\x80", 3},              // overlong
      {"\xF0\x80\x80\x80", 4},          // overlong
      {"\xED\xA0\x80", 3},              // a surrogate written in UTF-8
      {"\xF4\x90\x80\x80", 4},          // above U+10FFFF
      {"\xE2\x82", 2},                  // truncated
      {"\xF0\x9F\x98", 3},              // truncated four-byte sequence
      {"\xF0\x9F\x98x", 4},             // continuation missing before an ASCII letter
      {"\x80\x80", 2},                  // stray continuation bytes
      {"\xC3\xA9\xC3", 2},              // é, then a truncated start byte
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(UTF16Len(in), want) << "input " << hex(in);
  }
}

}  // namespace
}  // namespace hub::domain

namespace hub::domain {
namespace {

TEST(Quote, EscapesLikeMessagesQuoteAValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"CHECK_OPENED", R"("CHECK_OPENED")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\t", R"("line\nbreak\t")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"İstek", "\"İstek\""},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bad\xff", R"("bad\xff")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace hub::domain
