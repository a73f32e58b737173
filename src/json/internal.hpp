#pragma once
// Pieces shared by the JSON reader and writer (not part of the public interface).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace hub::json::detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks the syntax of one JSON value starting at pos (leading whitespace skipped); on success pos is just
// after it. On failure err holds a description in Go's words.
bool ScanValue(std::string_view s, std::size_t& pos, int maxDepth, std::string& err);

}  // namespace hub::json::detail
