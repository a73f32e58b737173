#pragma once
// Small helpers of the tests of the tills' reads, prints and reports: exact error bodies, check pages, checks
// written straight into the database, query escaping.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/check.hpp"
#include "domain/instant.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/http_client.hpp"
#include "json/json.hpp"

namespace hub::lanapi {

inline const std::string kForbiddenBody =
    "{\"code\":\"POS_PERMISSION_REQUIRED\",\"message\":\"Bu işlem için yetkiniz yok.\"}\n";

// The body of a 400 "COMMAND_INVALID" with one issue.
inline std::string InvalidBody(std::string_view path, std::string_view message) {
  return fmt::format(
             R"({{"code":"COMMAND_INVALID","message":"İstek geçersiz.","issues":[{{"path":"{}","message":"{}"}}]}})",
             path, message) +
         "\n";
}

struct ErrorCodeOnly {
  std::string Code;
};
constexpr auto FieldTable(json::Of<ErrorCodeOnly>) {
  return json::table(json::field("code", &ErrorCodeOnly::Code));
}
inline std::string ErrorCode(std::string_view body) {
  ErrorCodeOnly e;
  (void)json::DecodeLenient(body, e);
  return e.Code;
}

struct Page {
  std::vector<domain::Check> items;
  std::optional<std::string> next;
};
constexpr auto FieldTable(json::Of<Page>) {
  return json::table(json::field("items", &Page::items), json::field("next", &Page::next));
}
inline Page ReadPage(const testing::HttpAnswer& a) {
  Page p;
  EXPECT_EQ(a.Status, 200) << a.Body.substr(0, 400);
  EXPECT_TRUE(json::DecodeLenient(a.Body, p)) << a.Body.substr(0, 400);
  return p;
}

inline std::string UrlEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

inline std::string StoredCheckID(int i) {
  return fmt::format("9{:07d}-0000-4000-8000-000000000000", i);
}

// n closed checks of the sample business date (the first one is the check opened for the template), check i
// updated i milliseconds after the start (so the list shows the highest i first), its waiter as waiterOf(i)
// says.
inline std::vector<domain::Check> StoredChecks(
    testing::EngineHarness& h, int n, const std::function<std::optional<std::string>(int)>& waiterOf) {
  const domain::Check tmpl = h.LiveCheck(h.OpenCheck(h.Waiter()));
  std::vector<domain::Check> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    domain::Check c = tmpl;
    c.ID = i == 0 ? tmpl.ID : StoredCheckID(i);  // the template's row is the first
    c.Number = i + 2;
    c.Status = std::string(domain::kCheckClosed);
    c.WaiterUserID = waiterOf(i);
    c.UpdatedAt =
        domain::FormatInstant(testing::EngineHarness::DefaultStart() + std::chrono::milliseconds(i));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace hub::lanapi
