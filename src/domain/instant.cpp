/*
 * Converts between UTC instants in milliseconds and their text. FormatInstant writes the fixed
 * 24-character form that ParseInstant reads back, failing with a message on anything else.
 * ParseRFC3339 is the looser reader: it takes a fraction of any length and a zone offset, and
 * answers nullopt on bad input.
 */
#include "domain/instant.hpp"

#include <fmt/format.h>

namespace hub::domain {

namespace chr = std::chrono;

std::string FormatInstant(chr::system_clock::time_point t) {
  // floor, not truncation toward zero: a moment before 1970 still gets the millisecond it lies in.
  return FormatInstant(chr::floor<chr::milliseconds>(t));
}

std::string FormatInstant(InstantMs ms) {
  // Flooring keeps the time of day non-negative before 1970: -1 ms falls on 1969-12-31 and leaves
  // 23:59:59.999.
  auto day = chr::floor<chr::days>(ms);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss<chr::milliseconds> tod{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

namespace {

// The value of n ASCII digits at s[pos], or -1 when one of them is not a digit.
int digits(std::string_view s, size_t pos, size_t n) {
  // The caller must have checked that s reaches pos + n, as there is no bounds check here.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

base::Result<InstantMs> ParseInstant(std::string_view text) {
  // 2024-03-01T09:05:07.042Z
  // 0123456789012345678901234
  auto bad = [&] {
    return base::Fail(fmt::format("invalid instant {:?}: want the form YYYY-MM-DDTHH:MM:SS.mmmZ", text));
  };
  // The length is tested first, which makes every fixed index below valid.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return bad();
  }
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  int milli = digits(text, 20, 3);
  // Must come before the casts to unsigned, which would turn -1 into a huge value.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || milli < 0) return bad();
  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  // ok() refuses dates that do not exist, such as 30 February; a leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // Milliseconds in 64 bits reach some 292 million years either side of 1970: no year of the form wraps.
  return chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
         chr::milliseconds{milli};
}

std::optional<InstantMs> ParseRFC3339(std::string_view s) {
  // 2024-03-01T09:05:07[.fraction](Z|+03:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59)
    return std::nullopt;
  const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)},
                                chr::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // Index 19 follows the seconds and exists because the length is at least 20.
  std::size_t i = 19;
  long long milli = 0;
  if (s[i] == '.') {
    std::size_t n = 0;
    // Digits after the third are checked but dropped, not rounded: ".123987" gives 123. The
    // padding below turns ".5" into 500.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 3) milli = milli * 10 + (s[i] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) milli *= 10;
  }
  chr::minutes east{0};
  // Z must be the last character; it leaves the offset at zero. Text that ends after the fraction
  // matches neither form and is refused.
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int zh = digits(s, i + 1, 2), zm = digits(s, i + 4, 2);
    if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return std::nullopt;
    east = chr::minutes{zh * 60 + zm};
    if (s[i] == '-') east = -east;
  } else {
    return std::nullopt;
  }
  // Local time is ahead of UTC by east, so it is subtracted: 09:05:07+03:00 becomes 06:05:07Z.
  return InstantMs{chr::sys_days{ymd}.time_since_epoch()} + chr::hours{h} + chr::minutes{mi} +
         chr::seconds{se} + chr::milliseconds{milli} - east;
}

}  // namespace hub::domain
