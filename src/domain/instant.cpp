#include "domain/instant.hpp"

#include <fmt/format.h>

namespace hub::domain {

namespace chr = std::chrono;

std::string FormatInstant(chr::system_clock::time_point t) {
  // floor, not truncation toward zero: a moment before 1970 still gets the millisecond it lies in.
  return FormatInstant(chr::floor<chr::milliseconds>(t));
}

std::string FormatInstant(InstantMs ms) {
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
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return bad();
  }
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  int milli = digits(text, 20, 3);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || milli < 0) return bad();
  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // Milliseconds in 64 bits reach some 292 million years either side of 1970: no year of the form wraps.
  return chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
         chr::milliseconds{milli};
}

}  // namespace hub::domain
