#pragma once
// The answers every endpoint gives: JSON with "Cache-Control: no-store" and a closing line feed, the error
// record, an empty answer, and the strict decoding of a request body. Also the LAN server's own errors.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "domain/errors.hpp"
#include "json/json.hpp"
#include "lanapi/request.hpp"

namespace hub::lanapi {

// The largest request body read: one byte more is 413 "REQUEST_TOO_LARGE".
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

inline constexpr std::string_view kContentTypeJSON = "application/json; charset=utf-8";
inline constexpr std::string_view kInternalMessage = "Ana bilgisayarda beklenmeyen bir hata oluştu.";

// ---- the LAN server's errors ----
domain::Error notFound();                     // 404 "NOT_FOUND"
domain::Error lanOnly();                      // 403 "HUB_LAN_ONLY", peer outside the local network
domain::Error hostNotAllowed();               // 421 "HUB_HOST_NOT_ALLOWED"
domain::Error originNotAllowed(bool hosted);  // 403, "HUB_ORIGIN_NOT_ALLOWED" hosted, "HUB_LAN_ONLY" on a LAN
domain::Error badRequest(std::string path, std::string message);  // 400 "COMMAND_INVALID" with one issue
domain::Error forbidden();                                        // 403 "POS_PERMISSION_REQUIRED"
domain::Error methodNotAllowed();                                 // 405 "METHOD_NOT_ALLOWED"
domain::Error rateLimited();                                      // 429 "HUB_RATE_LIMITED"
domain::Error tooLarge();                                         // 413 "REQUEST_TOO_LARGE"
domain::Error unreadable();                                       // 400, the body could not be read
domain::Error tooManyConnections();                               // 503 "HUB_TOO_MANY_CONNECTIONS"
domain::Error internalError();                                    // 500 "HUB_INTERNAL_ERROR"
domain::Error syncNotAvailable();                                 // 503 "SYNC_NOT_AVAILABLE"
domain::Error clockMismatch();                                    // 409 "CLOCK_CONFIRM_MISMATCH"

// ---- answers ----

// The JSON of value and a line feed. Our encoder cannot fail, so there is no fallback body.
template <class T>
void writeJSON(Response& w, int status, const T& value);
void writeJSONText(Response& w, int status, std::string_view json);
// The domain Error inside the failure (else 500 "HUB_INTERNAL_ERROR"), its status kept when it is 4xx or 5xx.
void writeError(Response& w, const base::Err& err);
void writeError(Response& w, const domain::Error& e);
void writeNoContent(Response& w, int status);

// Decodes the request's body into target, refusing unknown keys and trailing data. An empty body (or one of
// white space only) is an error unless allowEmpty, which leaves target untouched. The caller answers the
// error with writeError and stops.
template <class T>
std::optional<domain::Error> decodeStrict(const Request& r, T& target, bool allowEmpty);

// A duration rounded to whole milliseconds, written as "12ms", "1.204s" or "2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// ---- templates ----

namespace detail {
std::optional<domain::Error> bodyProblem(const Request& r, bool allowEmpty, bool& empty);
std::optional<domain::Error> decodeProblem(const json::Reader& reader);
}  // namespace detail

template <class T>
void writeJSON(Response& w, int status, const T& value) {
  writeJSONText(w, status, json::Write(value));
}

template <class T>
std::optional<domain::Error> decodeStrict(const Request& r, T& target, bool allowEmpty) {
  bool empty = false;
  if (auto e = detail::bodyProblem(r, allowEmpty, empty)) return e;
  if (empty) return std::nullopt;
  T decoded = target;  // decoded over what the caller set, kept only when the whole body decodes
  json::Reader reader(r.Body, json::Reader::Mode::Strict);
  if (reader.Start()) json::ReadInto(reader, decoded);
  if (auto e = detail::decodeProblem(reader)) return e;
  target = std::move(decoded);
  return std::nullopt;
}

}  // namespace hub::lanapi
