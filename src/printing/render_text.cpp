/*
 * Turns a document into ESC/POS text commands, placing the text by counting columns. renderText
 * resets the printer and selects the code page once, then runs writeTextLine over all lines for
 * each copy. writeTextLine wraps a line, pads it with spaces and encodes it, while textState
 * remembers the style last sent so that unchanged settings are not repeated.
 */
#include "printing/render.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "printing/cp857.hpp"
#include "printing/document.hpp"

namespace hub::printing {

namespace {

constexpr char kESC = 0x1B, kGS = 0x1D, kLF = 0x0A;

std::uint8_t sizeCode(Size s) {
  switch (s) {
    case Size::DoubleHeight:
      return 0x01;
    case Size::Double:
      return 0x11;
    default:
      return 0x00;
  }
}

// What the printer is set to, as far as the renderer has told it; set writes only what changes.
struct textState {
  // These defaults must match the printer's state after ESC @, because set sends nothing for a
  // value it believes is already in force.
  std::uint8_t align = 0;
  bool bold = false;
  std::uint8_t size = 0;  // the GS ! value

  void set(std::string& out, std::uint8_t a, bool b, std::uint8_t s) {
    if (a != align) out += {kESC, 'a', static_cast<char>(a)};
    if (b != bold) out += {kESC, 'E', static_cast<char>(b ? 1 : 0)};
    if (s != size) out += {kGS, '!', static_cast<char>(s)};
    align = a;
    bold = b;
    size = s;
  }
};

void spaces(std::string& out, long long n) {
  // The guard matters: a negative count cast to size_t would become a huge length.
  if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
}

void row(std::string& out, long long margin, const std::string& text) {
  spaces(out, margin);
  out += EncodeCP857(text);
  out += kLF;
}

void writeTextLine(std::string& out, textState& st, const Line& l, int W) {
  if (l.Rule != 0) {
    // Back to normal size first, since W characters at double width would not fit on the row.
    st.set(out, 0, false, 0);
    std::string ch;
    base::AppendUtf8(ch, static_cast<unsigned char>(l.Rule));
    for (int i = 0; i < W; ++i) out += ch;
    out += kLF;
    return;
  }
  // Double width halves the columns, 48 to 24; double height alone keeps them.
  const int w = l.Size == Size::Double ? W / 2 : W;
  // The enum's number is sent as the ESC a operand. A line with a right part stays left-aligned,
  // because spaces do the positioning.
  const std::uint8_t align = l.Right.empty() ? static_cast<std::uint8_t>(l.Align) : 0;
  st.set(out, align, l.Bold, sizeCode(l.Size));
  const std::string text = normalizeText(l.Text);
  const std::string right = normalizeText(l.Right);
  const int available = w - l.Indent;
  const long long first = l.Indent, cont = static_cast<long long>(l.Indent) + l.Hang;
  const CharWidth measure = oneColumn;

  if (right.empty()) {
    const auto rows = wrapHang(text, available, available - l.Hang, measure);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // An empty row is a bare line feed, without margin spaces.
      if (rows[i].empty()) {
        out += kLF;
      } else {
        row(out, i == 0 ? first : cont, rows[i]);
      }
    }
    return;
  }
  const int r = runeWidth(right);
  // On 48 columns without indent, a right part of 8 leaves 39 and shares the row; one of 32 leaves
  // 15, below 16, and gets its own.
  if (available - r - 1 < w / 3) {
    const auto rows = wrapHang(text, available, available - l.Hang, measure);
    for (std::size_t i = 0; i < rows.size(); ++i) row(out, i == 0 ? first : cont, rows[i]);
    row(out, w - r, right);
    return;
  }
  const auto rows = wrapHang(text, available - r - 1, available - l.Hang, measure);
  spaces(out, first);
  out += EncodeCP857(rows[0]);
  // Fills the gap so that the right part ends at the last column: 48 columns with 10 of text and 8
  // on the right need 30 spaces.
  spaces(out, static_cast<long long>(available) - runeWidth(rows[0]) - r);
  out += EncodeCP857(right);
  out += kLF;
  for (std::size_t i = 1; i < rows.size(); ++i) row(out, cont, rows[i]);
}

}  // namespace

int columnsFor(std::int64_t paperWidthMm) {
  return paperWidthMm == 58 ? 32 : 48;
}

std::string renderText(const std::vector<Line>& lines, const renderOptions& o) {
  const int W = columnsFor(o.PaperWidthMm);
  std::string out{kESC, '@', kESC, 't', static_cast<char>(o.CodePage & 0xFF)};
  for (int copy = 0; copy < o.copies(); ++copy) {
    textState st;
    for (const Line& l : lines) writeTextLine(out, st, l, W);
    // Returns the printer to the defaults, which the fresh textState of the next copy assumes.
    st.set(out, 0, false, 0);
    out += {kESC, 'd', 0x03};
    if (o.Cut) out += {kGS, 'V', 0x42, 0x00};
  }
  return out;
}

}  // namespace hub::printing
