#pragma once
// One check of the JSON reader and writer against Boost.JSON, shared by the fuzz target and the corpus
// replay.

#include <string>
#include <string_view>

namespace hub::fuzz {

// Empty when the text passes; otherwise what went wrong. The reader must accept exactly the texts Boost.JSON
// (configured strictly, with our nesting limit) accepts, and everything accepted must survive writing and
// reading back unchanged.
std::string CheckJsonText(std::string_view text);

}  // namespace hub::fuzz
