/*
 * Turns raw query strings into values and collects a day's checks from the engine. QueryValue
 * splits the string into pairs and decodes both sides with formDecode; businessDateParam builds on
 * it and falls back to the engine's open date. allChecksOfDate follows the engine's cursor until a
 * page comes back short.
 */
#include "lanapi/read_params.hpp"

#include <charconv>

#include "lanapi/answers.hpp"
#include "lanapi/server.hpp"
#include "validation/validator.hpp"

namespace hub::lanapi {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at the
      // end fails the whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string QueryValue(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // The search goes on after a broken pair, so "a=%4&a=1" yields "1" for a.
    if (!key || !value) continue;
    if (*key == name) return std::move(*value);
  }
  return {};
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is dropped first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters are refused too: "12a" stops at the a, before the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<std::string> businessDateParam(Server& s, std::string_view rawQuery) {
  std::string date = QueryValue(rawQuery, "businessDate");
  if (!date.empty()) {
    if (!validation::IsBusinessDate(date))
      return base::Fail(badRequest("businessDate", std::string(kMsgDateForm)));
    return date;
  }
  auto open = s.config().Engine->SyncInfo().OpenBusinessDate;
  if (!open || open->empty()) return base::Fail(badRequest("businessDate", std::string(kMsgNoBusinessDay)));
  return *open;
}

base::Result<std::vector<domain::Check>> allChecksOfDate(domain::Engine& e, std::string_view businessDate) {
  std::vector<domain::Check> all;
  domain::CheckQuery q{
      .Status = "", .BusinessDate = std::string(businessDate), .Limit = kEnginePage, .Before = ""};
  while (true) {
    auto page = TRY(e.ListChecks(q));
    const bool full = static_cast<int64_t>(page.size()) == kEnginePage;
    // The cursor must be taken before the next line moves the checks out of the page. A day of
    // exactly 200 checks costs a second call, whose empty page ends the loop.
    if (full) q.Before = domain::CheckPageCursor(page.back());
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (!full) return all;
  }
}

}  // namespace hub::lanapi
