#pragma once
// The cloud client's failure record. Every failure the client returns carries one (except a failure of a
// caller-supplied credential function, returned unchanged, and a registration attempt's number not stored,
// which carries domain::OwnStorageFailure instead), so the sync service can tell a refusal that back-off will
// not cure (Reached) from one worth retrying (Retryable), and ToDomain turns it into the shared error record
// for terminals.
//
// The texts never hold a query, a header, the credential or an answer body: the body is kept apart in Body,
// only for callers that read a field of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace hub::cloud {

inline constexpr std::string_view kCodeUnreachable = "CLOUD_UNREACHABLE";
inline constexpr std::string_view kCodeNotConfigured = "CLOUD_NOT_CONFIGURED";
inline constexpr std::string_view kCodeBadResponse = "CLOUD_BAD_RESPONSE";
inline constexpr std::string_view kCodeCredentialMissing = "HUB_CREDENTIAL_MISSING";
inline constexpr std::string_view kCodeCloudError = "CLOUD_ERROR";

inline constexpr std::string_view kMsgUnreachable = "Buluta ulaşılamıyor.";
inline constexpr std::string_view kMsgNotConfigured = "Bulut adresi ayarlanmamış.";
inline constexpr std::string_view kMsgUnreadable = "Bulut yanıtı okunamadı.";
inline constexpr std::string_view kMsgTooLarge = "Bulut yanıtı çok büyük.";
inline constexpr std::string_view kMsgEmpty = "Bulut yanıtı boş.";
inline constexpr std::string_view kMsgUndecodable = "Bulut yanıtı çözümlenemedi.";
inline constexpr std::string_view kMsgCredentialUnreadable = "Ana bilgisayar bulut kimliği okunamadı.";
inline constexpr std::string_view kMsgCredentialMissing = "Ana bilgisayar bulut kimliği eksik.";
inline constexpr std::string_view kMsgCloudError = "Bulut isteği başarısız oldu.";

struct Error {
  int Status = 0;        // the answer's HTTP status; 0 when there was none
  std::string Code;      // ours (CLOUD_…, HUB_CREDENTIAL_MISSING) or the cloud's own
  std::string Message;   // Turkish, possibly empty
  std::string Body;      // the cloud's error answer, kept only when it decoded as one
  bool Network = false;  // no usable answer arrived (or no address is configured)
  std::optional<base::Err> Cause;

  // "cloud: CODE", "cloud: CODE: cause" with Network set, else "cloud: HTTP 404 CODE: message".
  std::string Text() const;
  // The cloud answered and its answer stands: no network failure, a status below 500 and not 429.
  bool Reached() const { return !Network && Status < 500 && Status != 429; }
  // The opposite of Reached: worth trying again later.
  bool Retryable() const { return !Reached(); }
  // The integer under the key of Body's JSON object; empty when Body is empty, not an object, lacks the key,
  // or the value is not a number without fraction or exponent that fits 64 bits.
  std::optional<int64_t> Int64Field(std::string_view name) const;

  operator base::Err() const&;  // NOLINT: converts wherever a failure is returned
  operator base::Err() &&;      // NOLINT
};

// The cloud Error inside a failure, also when wrapped; nullptr when there is none.
const Error* AsError(const base::Err& err);

// The shared error record for a cloud failure: a credential failure is 500, a reached refusal keeps its
// status, code and message, everything else is 503 "CLOUD_UNREACHABLE" (or "CLOUD_NOT_CONFIGURED"). A
// failure without a cloud Error is returned unchanged.
base::Err ToDomain(const base::Err& err);

// "HTTP_502" for a status without a code of the cloud's; the reason phrase of a status ("" when unknown).
std::string StatusCode(int status);
std::string_view ReasonPhrase(int status);

}  // namespace hub::cloud
