#pragma once
// The text and number forms every layout shares: money, instants in the hub's time, business dates, header
// and footer lines, one-line texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub::printing {

// 123450 → "1.234,50 TL"; -9950 → "-99,50 TL".
std::string formatMoney(std::int64_t kurus);
// As formatMoney, with "+" before a positive amount (cash differences).
std::string formatSignedMoney(std::int64_t kurus);
// An instant text (the hub's form, or RFC 3339 with any zone) as "DD.MM.YYYY HH:MM" in the hub's time; any
// other text unchanged.
std::string formatInstant(std::string_view instant);
// "2024-03-01" → "01.03.2024"; a text that is not a calendar date unchanged.
std::string formatBusinessDate(std::string_view date);
// The non-empty trimmed lines of a header or footer setting, in order.
std::vector<std::string> splitLines(std::string_view text);
// The words of a text joined by single spaces.
std::string oneLine(std::string_view text);

}  // namespace hub::printing
