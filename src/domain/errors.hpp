#pragma once
// The one error record of the system and the table of the codes the hub itself raises.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/shift.hpp"
#include "json/strict.hpp"

namespace hub::domain {

// The issues of a request are those of strict decoding (json/strict.hpp), extended by the validators.
using json::Issue;

// Every failure that can reach a terminal or the command line.
struct Error {
  int Status = 0;  // HTTP status; never serialised
  std::string Code;
  std::string Message;
  std::optional<hub::domain::Check> Check;  // the check as it now stands, sent with CHECK_VERSION_CONFLICT
  std::optional<hub::domain::Shift> Shift;  // the shift as it now stands, sent with SHIFT_VERSION_CONFLICT
  std::vector<Issue> Issues;
  std::string Field;

  // "code: message", followed by " (field)" when a field is set.
  std::string Text() const;
  // An Error converts to a failure wherever one is returned; AsError finds it again along the chain.
  operator base::Err() const&;  // NOLINT
  operator base::Err() &&;      // NOLINT
};

// The JSON form of an error: no status; check, shift, issues and field are left out when absent or empty.
constexpr auto FieldTable(json::Of<Error>) {
  return json::table(
      json::field("code", &Error::Code),
      json::field("message", &Error::Message),
      json::field("check", &Error::Check, json::OmitEmpty),
      json::field("shift", &Error::Shift, json::OmitEmpty),
      json::field("issues", &Error::Issues, json::OmitEmpty),
      json::field("field", &Error::Field, json::OmitEmpty));
}

// The default status and message of a code; status 409 and an empty message for codes outside the table.
struct CodeInfo {
  std::string_view Code;
  int Status;
  std::string_view Message;
};
const CodeInfo& LookupCode(std::string_view code);
// The 55 codes of the table in their order.
const std::vector<CodeInfo>& CodeTable();

Error NewError(std::string_view code);
Error InvalidCommand(std::string path, std::string message);
// The message is always the formatted text, never the code's default.
template <class... Args>
Error Errorf(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  Error e = NewError(code);
  e.Message = fmt::format(format, std::forward<Args>(args)...);
  return e;
}
// The issues that are not limit breaches, in their order.
std::vector<Issue> FormatIssues(const std::vector<Issue>& issues);
// The Error inside a failure, following wrapped causes; nullptr when there is none.
inline const Error* AsError(const base::Err& err) { return err.Find<Error>(); }

}  // namespace hub::domain

HUB_JSON_EXTERN(hub::domain::Error);
