/*
 * Turns UTF-8 text into single printer bytes in two passes: normalizeText reduces the text to
 * characters the target can show, then EncodeCP857 maps each one left to a byte. The default test
 * and the encoder read the same kUpper table, so whatever the first pass keeps has a byte in the
 * second. A caller with another target passes its own test and uses the first pass alone.
 */
#include "printing/cp857.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "printing/utf8_iter.hpp"

namespace hub::printing {

namespace {

struct CodePoint {
  char32_t c;
  unsigned char byte;
};

// Only these of the code page's upper half are printed; what else it has prints as "?".
constexpr CodePoint kUpper[] = {
    {U'Ç', 0x80}, {U'ü', 0x81}, {U'é', 0x82}, {U'â', 0x83}, {U'ä', 0x84}, {U'à', 0x85}, {U'ç', 0x87},
    {U'ê', 0x88}, {U'ë', 0x89}, {U'è', 0x8A}, {U'ï', 0x8B}, {U'î', 0x8C}, {U'ı', 0x8D}, {U'Ä', 0x8E},
    {U'É', 0x90}, {U'ô', 0x93}, {U'ö', 0x94}, {U'û', 0x96}, {U'ù', 0x97}, {U'İ', 0x98}, {U'Ö', 0x99},
    {U'Ü', 0x9A}, {U'Ş', 0x9E}, {U'ş', 0x9F}, {U'á', 0xA0}, {U'í', 0xA1}, {U'ó', 0xA2}, {U'ú', 0xA3},
    {U'ñ', 0xA4}, {U'Ñ', 0xA5}, {U'Ğ', 0xA6}, {U'ğ', 0xA7}, {U'·', 0xFA},
};

// A miss gives -1, which no entry can equal because the stored byte is unsigned.
int upperByte(char32_t c) {
  for (const CodePoint& p : kUpper) {
    if (p.c == c) return p.byte;
  }
  return -1;
}

struct Replacement {
  char32_t c;
  std::string_view text;
};

constexpr Replacement kReplacements[] = {
    {U'₺', "TL"}, {U'€', "EUR"}, {U'–', "-"},  {U'—', "-"}, {U'…', "..."}, {U'‘', "'"},
    {U'’', "'"},  {U'“', "\""},  {U'”', "\""}, {U'•', "*"}, {U'\t', " "},  {U'\u00A0', " "},
};

// A replacement is taken whole or not at all: "EUR" is refused if the target lacks just one of its
// letters.
bool allKept(std::string_view text, const Supported& supported) {
  bool ok = true;
  forEachChar(text, [&](char32_t c, std::size_t, std::size_t) { ok = ok && supported(c); });
  return ok;
}

}  // namespace

bool hasCP857(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || upperByte(c) >= 0;
}

std::string normalizeText(std::string_view text, const Supported& supportedOrNone) {
  // Calling an empty std::function throws, so hasCP857 stands in. Binding to a const reference
  // keeps the temporary alive until the function returns.
  const Supported& supported = supportedOrNone ? supportedOrNone : Supported(hasCP857);
  std::string out;
  out.reserve(text.size());
  char32_t prev = 0;
  forEachChar(text, [&](char32_t c, std::size_t, std::size_t) {
    if (c == 0x0307 && (prev == U'i' || prev == U'I')) return;  // the dropped mark is no previous character
    prev = c;
    if (supported(c)) {
      base::AppendUtf8(out, static_cast<std::uint32_t>(c));
      return;
    }
    for (const Replacement& r : kReplacements) {
      if (r.c == c && allKept(r.text, supported)) {
        out += r.text;
        return;
      }
    }
    out += '?';
  });
  return out;
}

std::string EncodeCP857(std::string_view text) {
  const std::string n = normalizeText(text);
  std::string out;
  out.reserve(n.size());
  forEachChar(n, [&](char32_t c, std::size_t, std::size_t) {
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      const int b = upperByte(c);
      out += b >= 0 ? static_cast<char>(b) : '?';
    }
  });
  return out;
}

}  // namespace hub::printing
