/*
 * Draws a document into one tall black-and-white image and turns it into printer commands.
 * renderRaster loads the fonts, creates an empty canvas as wide as the paper and passes it to
 * drawLine for each line in turn. drawLine wraps the text, appends blank rows at the bottom and
 * draws into them, so the order of the calls is the order on paper. When the image is complete,
 * bands cuts it into commands, once per copy.
 */
#include "printing/raster.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "printing/cp857.hpp"
#include "printing/document.hpp"
#include "printing/font.hpp"
#include "printing/render.hpp"
#include "printing/utf8_iter.hpp"

namespace hub::printing {

// At the 12 dots per column that drawLine uses for indents, this makes 32 or 48 columns, the same
// as columnsFor.
int dotsPerLine(std::int64_t paperWidthMm) {
  return paperWidthMm == 58 ? 384 : 576;
}

// The canvas starts with no rows, so addRows has to run before a dot can be set.
canvas newCanvas(int width) {
  canvas c;
  c.width = width;
  c.rowBytes = (width + 7) / 8;
  return c;
}

void canvas::addRows(int n) {
  // resize fills the new bytes with zero, so added rows are white and the rows above keep their
  // dots.
  if (n > 0) pixels.resize(pixels.size() + static_cast<std::size_t>(n) * static_cast<std::size_t>(rowBytes));
}

void canvas::set(int x, int y) {
  if (x < 0 || x >= width || y < 0 || y >= rows()) return;
  // For x = 10 this is byte 1 of the row and mask 0x80 >> 2 = 0x20. The bit is OR-ed in, so
  // overlapping glyphs do not erase each other.
  pixels[static_cast<std::size_t>(y) * rowBytes + static_cast<std::size_t>(x / 8)] |=
      static_cast<std::uint8_t>(0x80 >> (x % 8));
}

void canvas::hline(int y) {
  if (y < 0 || y >= rows()) return;
  for (int x = 0; x < width; ++x) set(x, y);
}

void canvas::drawText(const bitmapFont& f, std::string_view text, long long x, int y, int sx, int sy) {
  long long pen = x;
  forEachChar(text, [&](char32_t ch, std::size_t, std::size_t) {
    const glyph* g = f.find(ch);
    // The return leaves only the callback, so the remaining characters are still visited but draw
    // nothing. A missing glyph does not move the pen either, which agrees with its zero width in
    // drawLine's measure.
    if (g == nullptr || pen >= width) return;  // past the right edge nothing more shows
    const int rb = g->rowBytes();
    for (int j = 0; j < f.height; ++j) {
      const std::uint8_t* r = g->rows + static_cast<std::size_t>(j) * static_cast<std::size_t>(rb);
      for (int k = 0; k < g->width; ++k) {
        if ((r[k / 8] & (0x80 >> (k % 8))) == 0) continue;
        for (int a = 0; a < sx; ++a) {
          // Computed in 64 bits and checked against the width before it is narrowed to int, so a
          // far-off pen cannot wrap back into the image.
          const long long px = pen + static_cast<long long>(sx) * k + a;
          if (px < 0 || px >= width) continue;
          for (int b = 0; b < sy; ++b) set(static_cast<int>(px), y + sy * j + b);
        }
      }
    }
    pen += static_cast<long long>(sx) * g->advance;
  });
}

void canvas::bands(std::string& out) const {
  constexpr int kBand = 24;
  for (int top = 0; top < rows(); top += kBand) {
    // 50 rows go out as bands of 24, 24 and 2. Width in bytes and row count are sent low byte
    // first.
    const int n = rows() - top < kBand ? rows() - top : kBand;
    out += {0x1D,
            0x76,
            0x30,
            0x00,
            static_cast<char>(rowBytes & 0xFF),
            static_cast<char>(rowBytes >> 8),
            static_cast<char>(n & 0xFF),
            static_cast<char>(n >> 8)};
    const auto* from = pixels.data() + static_cast<std::size_t>(top) * rowBytes;
    out.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(n) * rowBytes);
  }
}

void drawLine(canvas& cv, const Line& l, const bitmapFont& regular, const bitmapFont& bold,
              const Supported& supported) {
  if (l.Rule != 0) {
    const int top = cv.rows();
    cv.addRows(12);
    if (l.Rule == '=') {
      // Two strokes of two dots each; other rule characters get a single two-dot stroke in the
      // middle of the 12 rows.
      for (int r : {3, 4, 7, 8}) cv.hline(top + r);
    } else {
      cv.hline(top + 5);
      cv.hline(top + 6);
    }
    return;
  }
  const bitmapFont& f = l.Bold ? bold : regular;
  int sx = 1, sy = 1;
  if (l.Size == Size::DoubleHeight) sy = 2;
  if (l.Size == Size::Double) sx = sy = 2;
  // Uses the same font, scale and advance as drawText, so that wrapping and alignment match what
  // is drawn.
  const CharWidth measure = [&](char32_t c) {
    const glyph* g = f.find(c);
    return g == nullptr ? 0 : sx * g->advance;
  };
  const std::string text = normalizeText(l.Text, supported);
  const std::string right = normalizeText(l.Right, supported);
  constexpr int kUnit = 12;
  const int available = cv.width - kUnit * l.Indent;
  const int hang = available - kUnit * l.Hang;
  const bool hasRight = !right.empty();

  auto drawRow = [&](const std::string& row, bool first) {
    const int top = cv.rows();
    cv.addRows(24 * sy);
    long long x = static_cast<long long>(kUnit) * (first ? l.Indent : l.Indent + l.Hang);
    // Alignment applies only without a right part, and it replaces the indent: an 84-dot row
    // centred on 384 dots starts at 150.
    if (!hasRight && l.Align == Align::Center) x = (cv.width - measureText(row, measure)) / 2;
    if (!hasRight && l.Align == Align::Right) x = cv.width - measureText(row, measure);
    if (x < 0) x = 0;
    if (x > cv.width) x = cv.width;
    cv.drawText(f, row, static_cast<int>(x), top, sx, sy);
    return top;
  };

  if (!hasRight) {
    const auto rows = wrapHang(text, available, hang, measure);
    for (std::size_t i = 0; i < rows.size(); ++i) drawRow(rows[i], i == 0);
    return;
  }
  const long long R = measureText(right, measure);
  const long long firstWidth = available - R - kUnit;
  // The right part ends at the edge; one wider than the paper loses its left end, not its right.
  const long long rightX = cv.width - R;
  // With less than a third of the paper left for the text, the right part moves to a row of its
  // own below. On 576 dots without indent, a right part of 400 leaves 164, under the limit of 192.
  if (firstWidth < cv.width / 3) {
    const auto rows = wrapHang(text, available, hang, measure);
    for (std::size_t i = 0; i < rows.size(); ++i) drawRow(rows[i], i == 0);
    const int top = cv.rows();
    cv.addRows(24 * sy);
    cv.drawText(f, right, rightX, top, sx, sy);
    return;
  }
  const auto rows = wrapHang(text, static_cast<int>(firstWidth), hang, measure);
  // rows[0] relies on wrapHang returning at least one row, even for empty text. drawRow returns
  // the top of the rows it added, so the right part lands beside the first text row.
  const int top = drawRow(rows[0], true);
  cv.drawText(f, right, rightX, top, sx, sy);
  for (std::size_t i = 1; i < rows.size(); ++i) drawRow(rows[i], false);
}

base::Result<std::string> renderRaster(const std::vector<Line>& lines, const renderOptions& o) {
  const auto [regular, bold] = TRY(loadFonts());
  canvas cv = newCanvas(dotsPerLine(o.PaperWidthMm));
  // A character must be in both fonts to count as supported, so bold and regular lines normalise
  // text alike.
  const Supported supported = [r = regular, b = bold](char32_t c) { return r->has(c) && b->has(c); };
  for (const Line& l : lines) drawLine(cv, l, *regular, *bold, supported);
  std::string out{0x1B, 0x40};
  for (int copy = 0; copy < o.copies(); ++copy) {
    cv.bands(out);
    out += {0x1B, 0x64, 0x03};
    if (o.Cut) out += {0x1D, 0x56, 0x42, 0x00};
  }
  return out;
}

}  // namespace hub::printing
