#pragma once
// Walks a UTF-8 text character by character as the printed documents see it: every byte that does not start a
// valid sequence is one U+FFFD of one byte, so no input stops a document from printing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"

namespace hub::printing {

inline constexpr char32_t kInvalidChar = 0xFFFD;

// The character at s[i] and its length in bytes (1 for an invalid byte).
inline char32_t charAt(std::string_view s, std::size_t i, int& len) {
  std::uint32_t cp = 0;
  len = base::DecodeUtf8(s, i, cp);
  if (len == 0) {
    len = 1;
    return kInvalidChar;
  }
  return static_cast<char32_t>(cp);
}

// Calls f(character, byte offset, byte length) for every character of s.
template <class F>
void forEachChar(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    int len = 0;
    const char32_t c = charAt(s, i, len);
    f(c, i, static_cast<std::size_t>(len));
    i += static_cast<std::size_t>(len);
  }
}

}  // namespace hub::printing
