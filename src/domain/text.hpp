#pragma once
// Text measures shared by every length limit: the browser screens of the terminals trim JavaScript whitespace
// and count UTF-16 code units, so the hub measures texts the same way or a text the screen accepted would be
// refused here (or the other way round).

#include <cstddef>
#include <string>
#include <string_view>

namespace hub::domain {

// Membership in the whitespace set of JavaScript's String.prototype.trim: U+0009..U+000D, U+0020, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF. U+0085 and U+180E are not in it.
bool isJSWhitespace(char32_t c);

// The text without leading and trailing JavaScript whitespace. Bytes that are not valid UTF-8 are never
// trimmed. The result views the argument's bytes, so it allocates nothing; it is only valid as long as the
// argument is (a temporary std::string is refused at compile time for that reason).
std::string_view JSTrim(std::string_view text);
inline std::string_view JSTrim(const char* text) { return JSTrim(std::string_view(text)); }
std::string_view JSTrim(std::string&& text) = delete;

// The length in UTF-16 code units: 2 for a character above U+FFFF, 1 for any other character, and 1 for each
// byte that is not part of valid UTF-8 (the screen shows it as one replacement character).
std::size_t UTF16Len(std::string_view text);

// The text in double quotes with backslash escapes, as messages quote a value: printable characters are kept,
// control and format characters and invalid bytes are escaped (\n, \x01, \u200b …).
std::string Quote(std::string_view text);

}  // namespace hub::domain
