/*
 * Takes the JSON text of one field, checks it and keeps it undecoded; the getters decode it anew
 * on each call. The codec passes in the reader's raw text and turns a failed check into a refusal.
 * A failed check leaves the stored text as it was.
 */
#include "json/opt_null.hpp"

#include <charconv>

namespace hub::json {

base::Result<void> OptNull::ReadJSON(std::string_view raw) {
  // JSON itself does not count \v and \f as whitespace, but they are cut too.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return base::Fail(std::string(kOptNullEmpty));
  const char c = raw.front();
  // Tested before the syntax, so a malformed object gets the kind refusal.
  if (c != '"' && c != '-' && c != 'n' && !(c >= '0' && c <= '9'))
    return base::Fail(std::string(kOptNullKind));
  if (!Valid(raw)) return base::Fail(std::string(kOptNullInvalid));
  raw_.assign(raw);
  return {};
}

std::pair<std::string, bool> OptNull::String() const {
  std::string s;
  if (raw_.empty() || raw_.front() != '"' || !DecodeLenient(raw_, s)) return {std::string(), false};
  return {std::move(s), true};
}

std::pair<std::int64_t, bool> OptNull::Int64() const {
  std::int64_t n = 0;
  const char* end = raw_.data() + raw_.size();
  // Parsing 1.5 stops at the dot, so p differs from end.
  const auto [p, ec] = std::from_chars(raw_.data(), end, n);
  if (raw_.empty() || ec != std::errc() || p != end) return {0, false};
  return {n, true};
}

std::optional<std::string> OptNull::StringPtr() const {
  auto [s, ok] = String();
  if (!ok) return std::nullopt;
  return std::move(s);
}

OptNull OptNullOf(std::string_view text) {
  std::string raw;
  WriteString(raw, text);
  return OptNull(std::move(raw));
}

void Codec<OptNull>::Read(Reader& r, OptNull& v) {
  // A JSON null reaches the reader too and is stored as null.
  const std::string_view raw = r.ReadRaw();
  if (r.aborted()) return;
  if (auto ok = v.ReadJSON(raw); !ok) r.Refuse(ok.error().text());
}

}  // namespace hub::json
