#pragma once
// ASCII helpers for addresses and header names, whose letter case and blanks follow ASCII rules only.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace hub::cloud::detail {

inline bool IsBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The text without blanks (space, tab, line ends) at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace hub::cloud::detail
