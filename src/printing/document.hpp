#pragma once
// The device-independent form of every printed document: an ordered list of lines that a layout fills and a
// renderer (ESC/POS text or raster) turns into printer bytes, plus the word wrap both renderers share.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::printing {

enum class Align : std::uint8_t { Left = 0, Center = 1, Right = 2 };
enum class Size : std::uint8_t { Normal = 0, DoubleHeight = 1, Double = 2 };

// One logical line; a renderer may print it as several rows.
struct Line {
  std::string Text{};                             // wrapped to the paper width
  std::string Right{};                            // flush right on the first row of Text; empty for none
  printing::Align Align = printing::Align::Left;  // only without a right part
  bool Bold = false;
  printing::Size Size = printing::Size::Normal;
  int Indent = 0;  // characters of margin before every row
  int Hang = 0;    // further characters of margin before the continuation rows
  char Rule = 0;   // non-zero: a full-width separator of this character; every other field is ignored

  bool operator==(const Line&) const = default;
};

// Lines are only ever appended.
class Document {
 public:
  void add(Line l) { lines_.push_back(std::move(l)); }
  void text(std::string s) { lines_.push_back(Line{.Text = std::move(s)}); }
  void pair(std::string left, std::string right) {
    lines_.push_back(Line{.Text = std::move(left), .Right = std::move(right)});
  }
  void rule(char c) { lines_.push_back(Line{.Rule = c}); }
  void blank() { lines_.emplace_back(); }

  const std::vector<Line>& lines() const { return lines_; }
  std::vector<Line> take() { return std::move(lines_); }

 private:
  std::vector<Line> lines_;
};

// The width of one character in the measure's unit: columns in text mode, dots in raster mode. Invalid UTF-8
// bytes reach it one by one as U+FFFD. Every measure of a text is the sum over its characters.
using CharWidth = std::function<int(char32_t)>;

// White space as the word wrap and the one-line collapse see it (Unicode White_Space).
bool isSpace(char32_t c);

// The word wrap: the trimmed text as one row when it fits (or width <= 0), else rows built from its words,
// a word wider than the row cut at character boundaries (at least one character per row). Never empty.
std::vector<std::string> wrapWords(std::string_view text, int width, const CharWidth& measure);
// wrapWords with width; then, when there are several rows and hang differs from width, the rows after the
// first are joined and wrapped again to hang.
std::vector<std::string> wrapHang(std::string_view text, int width, int hang, const CharWidth& measure);

// Characters of a text (each invalid UTF-8 byte counts one): the text renderer's measure.
int runeWidth(std::string_view text);
// The measure of the text renderer, as a CharWidth.
int oneColumn(char32_t);
// The measure of a text under a character measure.
long long measureText(std::string_view text, const CharWidth& measure);

}  // namespace hub::printing
