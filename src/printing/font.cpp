/*
 * Reads the stored glyph files into lookup tables and measures text with them. parseFont checks
 * that enough bytes remain before each read and leaves the bitmaps where they are, so a glyph only
 * points into the file. loadFonts keeps both parsed fonts in a static and hands out pointers to
 * them.
 */
#include "printing/font.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "printing/utf8_iter.hpp"

namespace hub::printing {

namespace {

// Starts at the highest byte, so 34 12 reads as 0x1234. The caller must have checked that n bytes
// exist at that offset.
std::uint32_t le(std::span<const std::uint8_t> d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

long long bitmapFont::measure(std::string_view text) const {
  long long n = 0;
  forEachChar(text, [&](char32_t c, std::size_t, std::size_t) {
    if (const glyph* g = find(c)) n += g->advance;
  });
  return n;
}

base::Result<bitmapFont> parseFont(std::span<const std::uint8_t> d) {
  if (d.size() < 12 || std::memcmp(d.data(), "VLFT", 4) != 0) return base::Fail("font: bad magic");
  const std::uint32_t version = le(d, 4, 2);
  if (version != 1) return base::Fail(fmt::format("font: version {}", version));
  bitmapFont f;
  f.height = static_cast<int>(le(d, 6, 2));
  const auto count = static_cast<std::int32_t>(le(d, 8, 4));
  std::size_t at = 12;
  for (std::int32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap, because at moves only past bytes already checked.
    if (d.size() - at < 6) return base::Fail("font: truncated");
    const auto cp = static_cast<std::int32_t>(le(d, at, 4));
    glyph g{.advance = d[at + 4], .width = d[at + 5]};
    at += 6;
    // A glyph 13 wide in a font 24 high takes 2 bytes a row, 48 in all.
    const std::size_t bytes = static_cast<std::size_t>(f.height) * static_cast<std::size_t>(g.rowBytes());
    if (d.size() - at < bytes) return base::Fail("font: truncated glyph");
    g.rows = d.data() + at;
    at += bytes;
    f.glyphs[static_cast<char32_t>(cp)] = g;
  }
  if (at != d.size()) return base::Fail("font: trailing bytes");
  return f;
}

base::Result<std::pair<const bitmapFont*, const bitmapFont*>> loadFonts() {
  struct Loaded {
    std::optional<base::Result<bitmapFont>> regular, bold;
  };
  static const Loaded fonts = [] {
    Loaded l;
    l.regular = parseFont(regularFontData());
    // After a regular failure bold stays an empty optional, so the regular result must be tested
    // first below.
    if (*l.regular) l.bold = parseFont(boldFontData());
    return l;
  }();
  if (!*fonts.regular) return base::Fail(fonts.regular->error());
  if (!*fonts.bold) return base::Fail(fonts.bold->error());
  return std::pair{&**fonts.regular, &**fonts.bold};
}

}  // namespace hub::printing
