#include "domain/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace hub::domain {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;  // not a character: marks a byte that starts no valid sequence

struct Decoded {
  char32_t rune;     // kInvalid for a bad byte
  std::size_t size;  // bytes consumed: 1 for a bad byte
};

// One character from the front of s (s not empty): well-formed UTF-8 of RFC 3629 only; a byte that starts no
// valid sequence is consumed alone.
Decoded decodeFirst(std::string_view s) {
  std::uint32_t cp = 0;
  const int n = base::DecodeUtf8(s, 0, cp);
  if (n == 0) return {kInvalid, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// One character from the back of s (s not empty): the sequence that starts at the nearest non-continuation
// byte among the last four and ends exactly at the end; otherwise the last byte alone, as invalid.
Decoded decodeLast(std::string_view s) {
  const std::size_t end = s.size();
  const auto last = static_cast<std::uint8_t>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  Decoded d = decodeFirst(s.substr(start));
  if (start + d.size != end) return {kInvalid, 1};
  return d;
}

// Characters outside ASCII that are shown escaped: C1 controls, spaces other than U+0020, format characters,
// surrogates, private use and non-characters. Everything else above U+00A0 counts as printable.
bool IsEscapedNonASCII(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
         r == 0x3000 || (r >= 0xD800 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         r == 0xFFFE || r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

}  // namespace

bool isJSWhitespace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c < 0x80) return c == 0x20;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

std::string_view JSTrim(std::string_view text) {
  while (!text.empty()) {
    Decoded d = decodeFirst(text);
    if (d.rune == kInvalid || !isJSWhitespace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    Decoded d = decodeLast(text);
    if (d.rune == kInvalid || !isJSWhitespace(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

std::size_t UTF16Len(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++n;
      ++i;
      continue;
    }
    Decoded d = decodeFirst(text.substr(i));
    n += (d.rune != kInvalid && d.rune > 0xFFFF) ? 2 : 1;
    i += d.size;
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeFirst(s.substr(i));
    const char32_t r = d.rune;
    const std::size_t width = d.size;
    if (r == kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && !IsEscapedNonASCII(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace hub::domain
