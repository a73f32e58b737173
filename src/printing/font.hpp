#pragma once
// The bitmap fonts of the raster renderer, stored inside the program ("VLFT" files, little-endian):
//   magic "VLFT", version u16 = 1, height u16, glyph count i32, then per glyph: code point i32, advance u8,
//   width u8, height × ⌈width/8⌉ bitmap bytes (rows from the top, most significant bit leftmost).
// Nothing follows the last glyph.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"

namespace hub::printing {

struct glyph {
  int advance = 0;                     // dots the pen moves after the glyph
  int width = 0;                       // columns of the bitmap; may pass the advance by one or two
  const std::uint8_t* rows = nullptr;  // height rows of ⌈width/8⌉ bytes, inside the stored file

  int rowBytes() const { return (width + 7) / 8; }
};

struct bitmapFont {
  int height = 0;
  std::unordered_map<char32_t, glyph> glyphs;

  bool has(char32_t c) const { return glyphs.contains(c); }
  const glyph* find(char32_t c) const {
    auto it = glyphs.find(c);
    return it == glyphs.end() ? nullptr : &it->second;
  }
  // The sum of the advances of the characters that have a glyph.
  long long measure(std::string_view text) const;
};

// The glyphs refer into data, which must outlive the font.
[[nodiscard]] base::Result<bitmapFont> parseFont(std::span<const std::uint8_t> data);
// The two built-in fonts, parsed once per process; a stored failure is returned to every caller.
[[nodiscard]] base::Result<std::pair<const bitmapFont*, const bitmapFont*>> loadFonts();

// The stored font files.
std::span<const std::uint8_t> regularFontData();
std::span<const std::uint8_t> boldFontData();

}  // namespace hub::printing
