#pragma once
// What the read, report and print handlers share: query parameters as the terminals send them, the business
// date of a read, the own-tables rule, and whole business days read page by page. Internal to the LAN server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/engine_port.hpp"
#include "domain/master.hpp"
#include "domain/permissions.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/request.hpp"

namespace hub::lanapi {

class Server;

inline constexpr std::string_view kMsgDateForm = "Tarih YYYY-AA-GG biçiminde olmalı.";
inline constexpr std::string_view kMsgNoBusinessDay = "İş günü belirtilmeli.";
inline constexpr std::string_view kMsgBadStatus = "Durum geçersiz.";
inline constexpr int64_t kEnginePage = 200;  // the most checks one engine call returns

// The first value of a query parameter, form-decoded; empty when absent, so that an empty value counts as
// not given. A pair whose escapes do not decode is skipped.
std::string QueryValue(std::string_view rawQuery, std::string_view name);

// A decimal integer, with an optional sign, that fits a signed 64-bit number.
std::optional<int64_t> ParseInt64(std::string_view s);

// The business date of a read: the "businessDate" parameter in its form, else the open business date, else
// 400 "COMMAND_INVALID" with the issue "businessDate".
base::Result<std::string> businessDateParam(Server& s, std::string_view rawQuery);

// Answers a read: its error, or 200 with its value.
template <class T>
void writeResult(Response& w, const base::Result<T>& r) {
  if (!r) return writeError(w, r.error());
  writeJSON(w, 200, *r);
}

// Every stored check of a business date (any status), page after page of 200, in the engine's order.
base::Result<std::vector<domain::Check>> allChecksOfDate(domain::Engine& e, std::string_view businessDate);

}  // namespace hub::lanapi
