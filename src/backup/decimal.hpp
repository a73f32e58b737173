#pragma once
// The decimal numbers of backup names ("-2" before ".db") and of the meta values a verification reads.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hub::backup {

// A decimal integer with an optional sign, the whole text, within 64 bits; empty otherwise.
std::optional<int64_t> parseDecimal(std::string_view s);

}  // namespace hub::backup
