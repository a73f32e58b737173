/*
 * Builds the LAN server's error records and writes answers to a Response. Failures narrow down to
 * one path: a base::Err is reduced to a domain error, its status and message are made fit to send,
 * and writeJSON hands the encoded text to writeJSONText. The two detail functions hold the parts
 * of decodeStrict that do not depend on the target type, one run before the JSON reader and one
 * after it. FormatDuration stands apart from the rest.
 */
#include "lanapi/answers.hpp"

#include <fmt/format.h>

namespace hub::lanapi {

namespace {

domain::Error make(int status, std::string_view code, std::string_view message) {
  domain::Error e;
  e.Status = status;
  e.Code = std::string(code);
  e.Message = std::string(message);
  return e;
}

constexpr std::string_view kMsgNotFound = "Bulunamadı.";
constexpr std::string_view kMsgLanOnly = "Ana bilgisayara yalnız yerel ağdan bağlanılabilir.";
constexpr std::string_view kMsgHostNotAllowed =
    "Ana bilgisayara bu adla bağlanılamaz; IP adresini ya da bilgisayar adını kullanın.";
constexpr std::string_view kMsgOriginNotAllowed = "Bu sayfadan ana bilgisayara bağlanılamaz.";
constexpr std::string_view kMsgMethodNotAllowed = "Bu yöntem desteklenmiyor.";
constexpr std::string_view kMsgRateLimited =
    "Çok fazla bağlantı denemesi yapıldı. Bir dakika sonra tekrar deneyin.";
constexpr std::string_view kMsgTooLarge = "İstek çok büyük.";
constexpr std::string_view kMsgTooManyConnections = "Ana bilgisayara çok fazla cihaz bağlı.";
constexpr std::string_view kMsgSyncNotAvailable = "Bulut senkronu çalışmıyor.";
constexpr std::string_view kMsgClockMismatch =
    "Onaylanan saat ana bilgisayarın saatiyle uyuşmuyor; ekranı yenileyip tekrar deneyin.";
constexpr std::string_view kMsgUnreadable = "İstek okunamadı.";
constexpr std::string_view kMsgEmptyBody = "İstek gövdesi boş.";
constexpr std::string_view kMsgUnknownField = "Bilinmeyen alan.";
constexpr std::string_view kMsgInvalid = "İstek geçersiz.";
constexpr std::string_view kMsgNoMessage = "İşlem yapılamadı.";

// Wider than JSON's own white space: \v and \f count too, so a body made only of those is treated
// as empty rather than as malformed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

domain::Error notFound() {
  return make(404, "NOT_FOUND", kMsgNotFound);
}
domain::Error lanOnly() {
  return make(403, "HUB_LAN_ONLY", kMsgLanOnly);
}
domain::Error hostNotAllowed() {
  return make(421, "HUB_HOST_NOT_ALLOWED", kMsgHostNotAllowed);
}
// The message is the same in both cases; only the code tells a hosted page's refusal from one on
// the local network.
domain::Error originNotAllowed(bool hosted) {
  return make(403, hosted ? "HUB_ORIGIN_NOT_ALLOWED" : "HUB_LAN_ONLY", kMsgOriginNotAllowed);
}
domain::Error badRequest(std::string path, std::string message) {
  return domain::InvalidCommand(std::move(path), std::move(message));
}
domain::Error forbidden() {
  return domain::NewError("POS_PERMISSION_REQUIRED");
}
domain::Error methodNotAllowed() {
  return make(405, "METHOD_NOT_ALLOWED", kMsgMethodNotAllowed);
}
domain::Error rateLimited() {
  return make(429, "HUB_RATE_LIMITED", kMsgRateLimited);
}
domain::Error tooLarge() {
  return make(413, "REQUEST_TOO_LARGE", kMsgTooLarge);
}
domain::Error unreadable() {
  return badRequest("", std::string(kMsgUnreadable));
}
domain::Error tooManyConnections() {
  return make(503, "HUB_TOO_MANY_CONNECTIONS", kMsgTooManyConnections);
}
domain::Error internalError() {
  return make(500, "HUB_INTERNAL_ERROR", kInternalMessage);
}
domain::Error syncNotAvailable() {
  return make(503, "SYNC_NOT_AVAILABLE", kMsgSyncNotAvailable);
}
domain::Error clockMismatch() {
  return make(409, "CLOCK_CONFIRM_MISMATCH", kMsgClockMismatch);
}
// Expects json to be complete, encoded text: nothing here checks or escapes it.
void writeJSONText(Response& w, int status, std::string_view json) {
  w.Headers().Set("Content-Type", std::string(kContentTypeJSON));
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void writeError(Response& w, const domain::Error& e) {
  // A status outside 400 to 599 is sent as 500, so an error record with status 0 or 200 cannot go
  // out as a success.
  const int status = e.Status >= 400 && e.Status <= 599 ? e.Status : 500;
  // The caller's error is const, so the fallback message goes into a copy.
  if (e.Message.empty()) {
    domain::Error copy = e;
    copy.Message = std::string(kMsgNoMessage);
    writeJSON(w, status, copy);
    return;
  }
  writeJSON(w, status, e);
}

void writeError(Response& w, const base::Err& err) {
  if (const auto* e = domain::AsError(err)) return writeError(w, *e);
  // A failure without a domain error inside is answered with the general internal error, so its
  // own text does not reach the client.
  writeError(w, internalError());
}

void writeNoContent(Response& w, int status) {
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
}

namespace detail {

std::optional<domain::Error> bodyProblem(const Request& r, bool allowEmpty, bool& empty) {
  // On this return empty keeps the caller's value; it is meaningful only when no problem is
  // returned.
  if (r.BodyError) return r.BodyError;
  empty = true;
  for (char c : r.Body)
    if (!isSpace(c)) {
      empty = false;
      break;
    }
  if (empty && !allowEmpty) return badRequest("", std::string(kMsgEmptyBody));
  return std::nullopt;
}

std::optional<domain::Error> decodeProblem(const json::Reader& reader) {
  // Failure is tested before trailing data, because a reader that stopped midway has not consumed
  // its value. For an unknown key, the key itself becomes the issue's path.
  if (reader.failed()) {
    const auto& e = reader.error();
    if (e.kind == json::ReadError::Kind::UnknownKey) return badRequest(e.text, std::string(kMsgUnknownField));
    return badRequest("", std::string(kMsgInvalid));
  }
  if (reader.TrailingData()) return badRequest("", std::string(kMsgInvalid));
  return std::nullopt;
}

}  // namespace detail

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Round half away from zero to the millisecond, as the access line wants it.
  int64_t ms = duration_cast<milliseconds>(d + microseconds(500)).count();
  // duration_cast cuts towards zero, so negative values are negated, rounded and negated back:
  // -1.5 ms becomes 2 and then -2.
  if (d < nanoseconds::zero()) ms = -duration_cast<milliseconds>(-d + microseconds(500)).count();
  // Tested after rounding, so 0.4 ms and -0.4 ms both give "0s", without a sign.
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  uint64_t u = static_cast<uint64_t>(ms < 0 ? -ms : ms);
  if (u < 1000) return fmt::format("{}{}ms", sign, u);
  // 3723004 ms splits into 1 h, 2 m, 3 s and 4 ms, which is written as "1h2m3.004s".
  const uint64_t h = u / 3'600'000, m = u / 60'000 % 60, s = u / 1000 % 60, frac = u % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    // The padding keeps the place value, 4 becoming "004", and the trimming turns "500" into "5".
    // A nonzero frac has a nonzero digit, so the loop stops before the string is empty.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  std::string out = sign;
  // Once there are hours, the minutes are written even when zero: 3600000 ms gives "1h0m0s".
  if (h > 0)
    out += fmt::format("{}h{}m", h, m);
  else if (m > 0)
    out += fmt::format("{}m", m);
  return out + secs + "s";
}

}  // namespace hub::lanapi
