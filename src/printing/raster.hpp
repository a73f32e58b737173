#pragma once
// The raster renderer's one-bit image: rows of ⌈width/8⌉ bytes, the most significant bit leftmost, a set
// bit black. It only grows downwards, a line at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printing/cp857.hpp"
#include "printing/document.hpp"

namespace hub::printing {

struct bitmapFont;

struct canvas {
  int width = 0;
  int rowBytes = 0;
  std::vector<std::uint8_t> pixels;  // rows back to back

  int rows() const { return rowBytes == 0 ? 0 : static_cast<int>(pixels.size() / rowBytes); }
  void addRows(int n);
  // Dots outside the canvas are left out.
  void set(int x, int y);
  void hline(int y);
  // The text's glyphs from (x, y) at the given scales; characters without a glyph are skipped.
  void drawText(const bitmapFont& f, std::string_view text, long long x, int y, int sx, int sy);
  // The rows as GS v 0 commands of 24 rows each (the last holds the rest).
  void bands(std::string& out) const;
};

// 384 dots on 58 mm paper, 576 on any other.
int dotsPerLine(std::int64_t paperWidthMm);
canvas newCanvas(int width);
void drawLine(canvas& cv, const Line& l, const bitmapFont& regular, const bitmapFont& bold,
              const Supported& supported);

}  // namespace hub::printing
