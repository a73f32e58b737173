/*
 * Checks single values, such as text lengths, ids, dates, numbers and list sizes, and collects an
 * issue for each failure. A rule method takes a field's path and value and reports through add or
 * addLimit, which both end in push; nothing is thrown, so later rules still run and issues_ keeps
 * the order of the calls. Here, values above a maximum go through addLimit and carry the limit
 * flag, while the other failures go through add. The pattern checks are stateless functions, and
 * paths are chains of parent pointers turned into text only when an issue is stored.
 */
#include "validation/validator.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "domain/text.hpp"

namespace hub::validation {

// ---- patterns ----

namespace {

// Compares with ASCII directly, so the locale has no say and the bytes of multi-byte UTF-8
// characters, which may be negative as char, are simply not digits.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The number of the n ASCII digits at s[pos], or -1 when one of them is not a digit.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Reads s without a bounds check, so callers test the length first. For "07" v goes 0, then 0 *
  // 10 + 7 = 7.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// 2024 and 2000 are leap years, 1900 is not.
bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  // month must be 1 to 12, or this reads outside the table; IsInstant tests that first.
  return kDays[month - 1];
}

}  // namespace

bool IsUUID(std::string_view s) {
  // 32 hex digits and 4 hyphens. Upper and lower case both pass, and the version and variant
  // digits are not singled out.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// Looks at the shape alone, so 2024-02-30 passes; the calendar is consulted only in IsInstant. The
// length test comes first because the rest indexes up to s[9].
bool IsBusinessDate(std::string_view s) {
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && digits(s, 0, 4) >= 0 && digits(s, 5, 2) >= 0 &&
         digits(s, 8, 2) >= 0;
}

bool IsInstant(std::string_view s) {
  // 2024-03-01T09:05:07.042Z
  // 0123456789012345678901234
  if (s.size() != 24 || !IsBusinessDate(s.substr(0, 10))) return false;
  if (s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' || s[23] != 'Z') return false;
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The -1 of a non-digit has to be caught here, since it would pass the upper bounds at the end.
  // Year, month and day need no such test after IsBusinessDate.
  if (hour < 0 || minute < 0 || second < 0 || digits(s, 20, 3) < 0) return false;
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // The month is tested before daysIn uses it as an index. 2023-02-29 fails, as daysIn gives 28.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return false;
  return hour <= 23 && minute <= 59 && second <= 59;
}

bool contains(std::span<const std::string_view> allowed, std::string_view s) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

// ---- paths ----

void Path::appendTo(std::string& out) const {
  // Recurses to the root first, so the keys come out from the outermost inwards.
  if (parent_ != nullptr) parent_->appendTo(out);
  if (parent_ == nullptr) {
    out.append(key_);
    return;
  }
  // An empty root leaves out empty, so its children get no leading dot: a root with no key
  // followed by opId gives just opId.
  if (!out.empty()) out.push_back('.');
  if (index_ == kNoIndex) {
    out.append(key_);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", index_);
  }
}

std::string Path::str() const {
  std::string out;
  appendTo(out);
  return out;
}

// ---- the collector ----

void validator::push(const Path& path, std::string message, bool limit) {
  // The path becomes text only here, so a field that passes costs no string, and the issue does
  // not depend on the path's lifetime.
  issues_.push_back(json::Issue{path.str(), std::move(message), limit});
}

void validator::add(const Path& path, std::string message) { push(path, std::move(message), false); }

void validator::addLimit(const Path& path, std::string message) { push(path, std::move(message), true); }

void validator::strRange(const Path& path, std::string_view text, std::int64_t min, std::int64_t max) {
  // Lengths count UTF-16 units, not bytes or characters: an emoji outside the basic plane counts
  // as 2.
  const auto n = static_cast<std::int64_t>(domain::UTF16Len(text));
  if (n < min) {
    add(path, std::string(kTooShort));
  } else if (n > max) {
    addLimit(path, fmt::format("En fazla {} karakter olabilir.", max));
  }
}

void validator::trimmed(const Path& path, std::string_view text, std::int64_t min, std::int64_t max) {
  // Trimming serves the measurement only; the caller's text stays as it was.
  strRange(path, domain::JSTrim(text), min, max);
}

void validator::optTrimmed(const Path& path, const std::optional<std::string>& text, std::int64_t min,
                           std::int64_t max) {
  if (text) trimmed(path, *text, min, max);
}

void validator::strMax(const Path& path, std::string_view text, std::int64_t max) { strRange(path, text, 0, max); }

void validator::optStrMax(const Path& path, const std::optional<std::string>& text, std::int64_t max) {
  if (text) strMax(path, *text, max);
}

void validator::ref(const Path& path, std::string_view text) { strRange(path, text, 1, kMaxRef); }

void validator::optRef(const Path& path, const std::optional<std::string>& text) {
  if (text) ref(path, *text);
}

void validator::reason(const Path& path, std::string_view text) {
  const auto n = static_cast<std::int64_t>(domain::UTF16Len(domain::JSTrim(text)));
  if (n < kMinReason) {
    add(path, std::string(kReasonTooShort));
  } else if (n > kMaxReason) {
    addLimit(path, fmt::format("En fazla {} karakter olabilir.", kMaxReason));
  }
}

void validator::uuid(const Path& path, std::string_view text) {
  if (!IsUUID(text)) add(path, std::string(kBadID));
}

void validator::optUUID(const Path& path, const std::optional<std::string>& text) {
  if (text) uuid(path, *text);
}

void validator::instant(const Path& path, std::string_view text) {
  if (!IsInstant(text)) add(path, std::string(kBadInstant));
}

void validator::optInstant(const Path& path, const std::optional<std::string>& text) {
  if (text) instant(path, *text);
}

void validator::date(const Path& path, std::string_view text) {
  if (!IsBusinessDate(text)) add(path, std::string(kBadDate));
}

void validator::enumOf(const Path& path, std::string_view text, std::span<const std::string_view> allowed) {
  if (!contains(allowed, text)) add(path, std::string(kBadValue));
}

void validator::vat(const Path& path, std::int64_t rate) {
  if (rate != 0 && rate != 1 && rate != 10 && rate != 20) add(path, std::string(kBadVAT));
}

void validator::intRange(const Path& path, std::int64_t value, std::int64_t min, std::int64_t max) {
  // Both sides share one message and differ in the flag: for 1 to 50, 0 is a plain issue and 51 a
  // limit.
  if (value < min) {
    add(path, fmt::format("Değer {} ile {} arasında olmalı.", min, max));
  } else if (value > max) {
    addLimit(path, fmt::format("Değer {} ile {} arasında olmalı.", min, max));
  }
}

void validator::intMin(const Path& path, std::int64_t value, std::int64_t min) {
  if (value < min) add(path, fmt::format("Değer en az {} olmalı.", min));
}

void validator::money(const Path& path, std::int64_t kurus) { intRange(path, kurus, 0, kMaxMoney); }

void validator::optMoney(const Path& path, const std::optional<std::int64_t>& kurus) {
  if (kurus) money(path, *kurus);
}

void validator::posMoney(const Path& path, std::int64_t kurus) { intRange(path, kurus, 1, kMaxMoney); }

void validator::agg(const Path& path, std::int64_t kurus) { intRange(path, kurus, 0, kMaxAgg); }

void validator::count(const Path& path, std::int64_t n) { intRange(path, n, 0, kMaxCount); }

void validator::stockMilli(const Path& path, std::int64_t milli) {
  // The range is symmetric, so a negative stock passes.
  intRange(path, milli, -kMaxStockMilli, kMaxStockMilli);
}

// Returns true only when the length fits, for callers that want to skip the elements otherwise. A
// negative max means no upper bound.
bool validator::arrayLen(const Path& path, std::size_t count, std::int64_t min, std::int64_t max) {
  const auto n = static_cast<std::int64_t>(count);
  if (n < min) {
    add(path, fmt::format("En az {} öğe olmalı.", min));
    return false;
  }
  if (max >= 0 && n > max) {
    addLimit(path, fmt::format("En fazla {} öğe olabilir.", max));
    return false;
  }
  return true;
}

}  // namespace hub::validation
