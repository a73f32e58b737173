#include "printing/cp857.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

#include "base/utf8.hpp"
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

// glibc's own encoder: the character's code page 857 byte, or empty when the code page has none.
std::string iconvCP857(const std::string& text) {
  iconv_t cd = iconv_open("CP857", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = text;
  char out[16] = {};
  char* ip = in.data();
  char* op = out;
  std::size_t il = in.size(), ol = sizeof out;
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) return {};
  return std::string(out, static_cast<std::size_t>(op - out));
}

TEST(CP857, EverySupportedCharacterEncodesAsGlibcDoes) {
  ASSERT_EQ(iconvCP857("Ş"), "\x9E") << "iconv without CP857";
  int supported = 0;
  for (char32_t c = 0; c < 0x3000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (!hasCP857(c)) continue;
    ++supported;
    EXPECT_EQ(hex(EncodeCP857(utf8(c))), hex(iconvCP857(utf8(c)))) << "U+" << std::hex << unsigned(c);
  }
  EXPECT_EQ(supported, 95 + 33);
}

TEST(CP857, WhatTheCodePageHasBeyondTheTablePrintsAsQuestionMark) {
  int others = 0;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string c = testing::cp857Char(static_cast<unsigned char>(b));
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
