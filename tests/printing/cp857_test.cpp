#include "printing/cp857.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "cp857_reference.hpp"
#include "escpos.hpp"

namespace hub::printing {
namespace {

using testing::hex;
using testing::unhex;

std::string utf8(char32_t c) {
  std::string s;
  base::AppendUtf8(s, static_cast<std::uint32_t>(c));
  return s;
}

TEST(CP857, EverySupportedCharacterEncodesAsTheSystemConverterDoes) {
  ASSERT_EQ(testing::SystemCP857("Ş"), "\x9E") << "the system converter lacks CP857";
  int supported = 0;
  for (char32_t c = 0; c < 0x3000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (!hasCP857(c)) continue;
    ++supported;
    EXPECT_EQ(hex(EncodeCP857(utf8(c))), hex(testing::SystemCP857(utf8(c))))
        << "U+" << std::hex << unsigned(c);
  }
  EXPECT_EQ(supported, 95 + 33);
}

TEST(CP857, WhatTheCodePageHasBeyondTheTablePrintsAsQuestionMark) {
  int others = 0;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string c = testing::SystemCP857Char(static_cast<unsigned char>(b));
    if (c.empty()) continue;
    const std::string mine = EncodeCP857(c);
    if (mine == std::string(1, static_cast<char>(b))) continue;  // one of the 33
    ++others;
    EXPECT_EQ(mine, c == "\u00A0" ? " " : "?") << "byte " << std::hex << b << " (" << c << ")";
  }
  EXPECT_GT(others, 80);
}

TEST(CP857, NormalisesBeforeEncoding) {
  // Şiş ₺ – İ (decomposed)
  EXPECT_EQ(hex(EncodeCP857("Şiş ₺ – I\u0307")), "9E 69 9F 20 54 4C 20 2D 20 49");
  const std::pair<std::string, std::string> cases[] = {
      {"αβ", "??"},        // Greek
      {"😀", "?"},          // emoji
      {"مرحبا", "?????"},  // Arabic
      {"a\tb", "a b"},
      {"a\nb", "a?b"},  // layouts collapse line breaks first
      {"a\u00A0b", "a b"},
      {"x\xFF\xC3y", "x??y"},  // each invalid byte is one question mark
      {"i\u0307\u0307", "i"},  // every dot after the letter goes
      {"a\u0307", "a?"},       // elsewhere the mark is an unknown character
      {"…‘’“”•€—", "...''\"\"*EUR-"},
      {std::string("a\0b", 3), "a?b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeText(in), out) << in;
}

TEST(CP857, AReplacementNeedsAllItsCharactersSupported) {
  // A target that shows the euro sign keeps it; one without "E" cannot spell "EUR" and prints "?".
  EXPECT_EQ(normalizeText("€", [](char32_t c) { return c == U'€' || c < 0x80; }), "€");
  EXPECT_EQ(normalizeText("€", [](char32_t c) { return c < 0x80 && c != 'E'; }), "?");
}

}  // namespace
}  // namespace hub::printing
