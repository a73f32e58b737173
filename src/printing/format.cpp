#include "printing/format.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "clock/zone.hpp"
#include "domain/instant.hpp"
#include "printing/document.hpp"
#include "printing/utf8_iter.hpp"

namespace hub::printing {

namespace chr = std::chrono;

namespace {

// The magnitude of an amount; INT64_MIN has no positive counterpart in 64 signed bits.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

const clock::Zone& hubZone() {
  static const clock::Zone zone = clock::Istanbul();
  return zone;
}

int digitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<chr::year_month_day> calendarDate(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = digitsAt(s, 0, 4), m = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  const chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                                chr::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Years of four digits, and the years beyond them that an offset can reach, as the instant forms write them.
std::string year4(int y) {
  return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
}

}  // namespace

std::string formatMoney(std::int64_t kurus) {
  const std::uint64_t a = magnitude(kurus);
  const std::string lira = fmt::format("{}", a / 100);
  std::string out;
  if (kurus < 0) out += '-';
  for (std::size_t i = 0; i < lira.size(); ++i) {
    if (i > 0 && (lira.size() - i) % 3 == 0) out += '.';
    out += lira[i];
  }
  out += fmt::format(",{:02} TL", a % 100);
  return out;
}

std::string formatSignedMoney(std::int64_t kurus) {
  return kurus > 0 ? "+" + formatMoney(kurus) : formatMoney(kurus);
}

std::string formatInstant(std::string_view instant) {
  std::optional<domain::InstantMs> t;
  if (auto r = domain::ParseInstant(instant)) {
    t = *r;
  } else {
    t = domain::ParseRFC3339(instant);
  }
  if (!t) return std::string(instant);
  // The zone answers for the clock's range (years 1678 to 2261); beyond it the offset at its edge holds.
  using ClockTime = clock::Time;
  const auto lo = chr::time_point_cast<chr::milliseconds>(ClockTime::min()) + chr::hours{24};
  const auto hi = chr::time_point_cast<chr::milliseconds>(ClockTime::max()) - chr::hours{24};
  const domain::InstantMs clamped = *t < lo ? lo : (*t > hi ? hi : *t);
  const chr::seconds east = hubZone().OffsetAt(ClockTime(clamped));
  const domain::InstantMs local = *t + east;
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{chr::floor<chr::minutes>(local - day)};
  return fmt::format("{:02}.{:02}.{} {:02}:{:02}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), year4(static_cast<int>(ymd.year())),
                     hms.hours().count(), hms.minutes().count());
}

std::string formatBusinessDate(std::string_view date) {
  if (date.size() != 10 || !calendarDate(date)) return std::string(date);
  return fmt::format("{}.{}.{}", date.substr(8, 2), date.substr(5, 2), date.substr(0, 4));
}

namespace {
std::string_view trimmed(std::string_view s) {
  std::size_t b = 0;
  std::size_t end = 0;
  bool seen = false;
  forEachChar(s, [&](char32_t c, std::size_t at, std::size_t len) {
    if (isSpace(c)) return;
    if (!seen) b = at;
    seen = true;
    end = at + len;
  });
  return seen ? s.substr(b, end - b) : std::string_view{};
}
}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  // "\r\n" ends a line as "\n" does. Copied without its "\r" rather than replaced in place, which GCC 12
  // mistakes for an overlapping copy and warns about (-Wrestrict) in a Release build.
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  std::string_view rest(s);
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = trimmed(rest.substr(0, nl));
    if (!piece.empty()) out.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool pending = false;  // a space is owed before the next word
  forEachChar(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (isSpace(c)) {
      pending = !out.empty();
      return;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(at, len));
  });
  return out;
}

}  // namespace hub::printing
