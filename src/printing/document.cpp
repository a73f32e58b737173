/*
 * Breaks text into rows no wider than the paper, with the unit of width left to the measure passed
 * in. wrapWords trims the text, returns it whole if it fits, and otherwise fills rows greedily
 * from the words that splitWords has measured. wrapHang runs that wrap a second time for the rows
 * after the first. isSpace decides both what is trimmed and where a row may break.
 */
#include "printing/document.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "printing/utf8_iter.hpp"

namespace hub::printing {

// The no-break spaces U+00A0 and U+202F count too, so a row may break at them.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

int oneColumn(char32_t) {
  return 1;
}

int runeWidth(std::string_view text) {
  int n = 0;
  forEachChar(text, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

long long measureText(std::string_view text, const CharWidth& measure) {
  long long n = 0;
  forEachChar(text, [&](char32_t c, std::size_t, std::size_t) { n += measure(c); });
  return n;
}

namespace {

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    int len = 0;
    if (!isSpace(charAt(s, b, len))) break;
    b += static_cast<std::size_t>(len);
  }
  // Trailing white space: walk forward, remembering where the last non-space character ended.
  std::size_t end = b;
  for (std::size_t i = b; i < e;) {
    int len = 0;
    const char32_t c = charAt(s, i, len);
    i += static_cast<std::size_t>(len);
    if (!isSpace(c)) end = i;
  }
  return s.substr(b, end - b);
}

// A word with the width of each of its characters, so that cutting a long word costs its length once.
struct Word {
  // A view into the text given to splitWords, set only once the end of the word is known.
  std::string_view text;
  std::vector<std::size_t> ends;  // byte offset after each character
  std::vector<long long> widths;  // width of each character
};

// Offsets in ends count from the start of the word, not of the text: in "ab é" the second word has
// the single end 2, as é takes two bytes.
std::vector<Word> splitWords(std::string_view s, const CharWidth& measure) {
  std::vector<Word> words;
  bool inWord = false;
  std::size_t start = 0;
  forEachChar(s, [&](char32_t c, std::size_t at, std::size_t len) {
    if (isSpace(c)) {
      if (inWord) words.back().text = s.substr(start, at - start);
      inWord = false;
      return;
    }
    if (!inWord) {
      words.emplace_back();
      start = at;
      inWord = true;
    }
    words.back().ends.push_back(at + len - start);
    words.back().widths.push_back(measure(c));
  });
  // No space follows a word that ends the text, so the callback has not closed it.
  if (inWord) words.back().text = s.substr(start);
  return words;
}

}  // namespace

std::vector<std::string> wrapWords(std::string_view text, int width, const CharWidth& measure) {
  const std::string_view t = trimSpace(text);
  // A text that fits keeps its inner runs of spaces; wrapped rows join their words with one space.
  if (width <= 0 || measureText(t, measure) <= width) return {std::string(t)};

  std::vector<std::string> rows;
  std::string cur;
  long long curWidth = 0;
  long long spaceWidth = measure(' ');
  for (const Word& w : splitWords(t, measure)) {
    long long wordWidth = 0;
    for (long long x : w.widths) wordWidth += x;
    const long long candidate = cur.empty() ? wordWidth : curWidth + spaceWidth + wordWidth;
    if (candidate <= width) {
      if (!cur.empty()) cur += ' ';
      cur += w.text;
      curWidth = candidate;
      continue;
    }
    if (!cur.empty()) rows.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is emptied before reuse.
    cur.clear();
    // Cut the word: the longest prefix that fits, at least one character.
    std::size_t from = 0, k = 0;  // byte offset and character index of the rest
    // With width 5 and one column per character, a word of 12 gives rows of 5 and 5; the remaining
    // 2 start the current row, which the next word may join.
    while (wordWidth > width) {
      std::size_t j = k;
      long long pw = 0;
      while (j < w.widths.size() && pw + w.widths[j] <= width) pw += w.widths[j++];
      // A character wider than the row is taken alone; otherwise the loop would never advance.
      if (j == k) pw = w.widths[j++];
      const std::size_t to = w.ends[j - 1];
      rows.emplace_back(w.text.substr(from, to - from));
      from = to;
      k = j;
      wordWidth -= pw;
    }
    cur = std::string(w.text.substr(from));
    curWidth = wordWidth;
  }
  // The current row is empty here if the last cut used up its word, and then no blank row is
  // added.
  if (!cur.empty() || rows.empty()) rows.push_back(std::move(cur));
  return rows;
}

std::vector<std::string> wrapHang(std::string_view text, int width, int hang, const CharWidth& measure) {
  std::vector<std::string> rows = wrapWords(text, width, measure);
  // Here hang is the full width of the later rows, not a margin as in Line. If it equals width, a
  // second wrap is not needed.
  if (rows.size() < 2 || hang == width) return rows;
  std::string rest;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (i > 1) rest += ' ';
    rest += rows[i];
  }
  std::vector<std::string> out{std::move(rows[0])};
  for (std::string& r : wrapWords(rest, hang, measure)) out.push_back(std::move(r));
  return out;
}

}  // namespace hub::printing
