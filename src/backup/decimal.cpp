/*
 * Turns a whole text into a signed 64-bit number by stripping one optional sign, reading the
 * remaining digits as an unsigned magnitude and then checking it against the range for that sign.
 */
#include "backup/decimal.hpp"

#include <charconv>
#include <climits>
#include <system_error>

namespace hub::backup {

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 2^63 has no positive int64_t to negate, so "-9223372036854775808" returns INT64_MIN
    // directly.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace hub::backup
