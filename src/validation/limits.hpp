#pragma once
// Validation of whole operations before they are committed, and of a command's payload before its handler.
//
// A command's payload is refused in stages: its format issues (malformed identifiers, instants, dates,
// enumerations, values below their minimum, failed rules between fields) refuse it before the handler runs
// (FormatIssues of ValidatePayload); its limit issues (texts, lists and numbers above their maximum) are found
// again when the finished operation goes through ValidateOp, which refuses any issue as "POS_LIMIT_EXCEEDED".
// Every operation passes ValidateOp, those the hub makes itself included.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "domain/payloads.hpp"

namespace hub::validation {

// The largest operation, measured on its stored encoding (json::Write of the Op): what the database, the push
// to the cloud and the terminals' event stream all take.
inline constexpr std::size_t kMaxOpBytes = 3'145'728;
// At most this many issues travel with a refusal; the first one names the refusal's field.
inline constexpr std::size_t kMaxOpIssues = 20;

inline constexpr std::string_view kMsgBadSchemaVersion = "Şema sürümü 1 olmalı.";

// Every issue of the op, in order: the envelope, the after-state under "after", then the payload under
// "payload" (decoded strictly by the op's type; decoding issues end the list). A type outside the catalogue is
// the only issue. Empty when the op is sound.
std::vector<json::Issue> ValidateOpIssues(const domain::Op& op);

// Nothing when the op may be committed; otherwise a failure holding the Error "POS_LIMIT_EXCEEDED" (409) with
// the first issue's path in `field` and at most kMaxOpIssues issues, or, for an op whose encoding is longer
// than kMaxOpBytes, `field` "op" and the one issue at "op".
[[nodiscard]] base::Result<void> ValidateOp(const domain::Op& op);
// The same for an op whose stored encoding the caller has written already (json::Write of the op), so a large
// op is not encoded a second time only to be measured.
[[nodiscard]] base::Result<void> ValidateOp(const domain::Op& op, std::string_view encoded);

// The issues of a decoded command payload at the base path "payload", format and limit issues alike; the
// engine refuses a command on FormatIssues of them.
std::vector<json::Issue> ValidatePayload(const domain::PayloadRecord& payload);

}  // namespace hub::validation
