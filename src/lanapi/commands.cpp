// The command endpoint: the envelope's own checks, the engine's Execute, and the result or the refusal
// projected for the actor. A repeated command id needs nothing here: the engine answers it.

#include <string>
#include <vector>

#include "domain/context.hpp"
#include "domain/errors.hpp"
#include "domain/ops.hpp"
#include "json/json.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/handlers.hpp"
#include "lanapi/projector.hpp"
#include "lanapi/server.hpp"
#include "validation/validator.hpp"

namespace hub::lanapi {

namespace {

constexpr std::size_t kMaxTypeBytes = 64;
constexpr std::string_view kBadCommandID = "İşlem kimliği geçersiz.";
constexpr std::string_view kBadType = "İşlem türü geçersiz.";
constexpr std::string_view kPayloadRequired = "İşlem verisi gerekli.";

// The answer of a command: seq and opId, then the projected after-state's lists beside them.
struct CommandResponse {
  int64_t Seq = 0;
  std::string OpID;
  HubOpAfter After;
};

std::string encode(const CommandResponse& r) {
  std::string out = json::Write(domain::CommandResult{.Seq = r.Seq, .OpID = r.OpID, .After = {}});
  // The result's own keys are written first; the projected lists go before its closing brace.
  std::string lists = json::Write(r.After);
  if (lists.size() > 2) {
    out.pop_back();
    out += ',';
    out.append(lists, 1, std::string::npos);
  }
  return out;
}

std::vector<domain::Issue> envelopeIssues(const domain::Command& c) {
  std::vector<domain::Issue> issues;
  if (!validation::IsUUID(c.CommandID))
    issues.push_back({.Path = "commandId", .Message = std::string(kBadCommandID)});
  if (c.Type.empty() || c.Type.size() > kMaxTypeBytes)
    issues.push_back({.Path = "type", .Message = std::string(kBadType)});
  if (c.Payload.Bytes.empty() || c.Payload.Bytes == "null")
    issues.push_back({.Path = "payload", .Message = std::string(kPayloadRequired)});
  return issues;
}

}  // namespace

void handleCommand(Server& s, Call& c) {
  domain::Command cmd;
  if (auto e = decodeStrict(c.R, cmd, false)) return writeError(c.W, *e);
  if (auto issues = envelopeIssues(cmd); !issues.empty()) {
    domain::Error e = domain::NewError("COMMAND_INVALID");
    e.Issues = std::move(issues);
    return writeError(c.W, e);
  }
  auto result = s.config().Engine->Execute(domain::Context{}, *c.Actor, cmd);
  const domain::Settings settings = s.settings();
  if (!result) {
    // Only an error that is itself the domain error is projected; one wrapped inside another is logged.
    if (const domain::Error* e = domain::AsError(result.error());
        e != nullptr && result.error().text() == e->Text())
      return writeError(c.W, projectError(*c.Actor, settings, *e));
    s.log().Errorf("lanapi: command {}: {}", cmd.Type, result.error().text());
    return writeError(c.W, result.error());
  }
  writeJSONText(
      c.W, 200,
      encode(CommandResponse{
          .Seq = result->Seq, .OpID = result->OpID, .After = Project(*c.Actor, settings, result->After)}));
}

}  // namespace hub::lanapi
