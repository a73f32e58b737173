#include "engine/check_guards.hpp"

#include <set>

namespace hub::engine {

base::Result<void> need(const Work& w, std::string_view permission) {
  if (!w.A.Has(permission)) return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
  return {};
}

base::Result<void> own(const Work& w, const domain::Check& check) {
  if (w.A.Role != domain::kRoleWaiter || w.Settings.WaiterSeesAllTables) return {};
  if (!check.WaiterUserID || *check.WaiterUserID != w.A.UserID) {
    return base::Fail(domain::NewError("POS_CHECK_NOT_OWN"));
  }
  return {};
}

base::Result<void> open(const domain::Check& check) {
  if (check.Status != domain::kCheckOpen) return base::Fail(domain::NewError("CHECK_NOT_OPEN"));
  return {};
}

base::Result<void> expect(const Work& w, const domain::Check& check, bool required) {
  return w.expectVersion(w.Cmd.ExpectedVersion, check, required, "expectedVersion");
}

base::Result<void> expectTarget(const Work& w, const domain::Check& check, bool required) {
  return w.expectVersion(w.Cmd.TargetExpectedVersion, check, required, "targetExpectedVersion");
}

base::Result<domain::CheckLine*> lineOrErr(domain::Check& check, std::string_view lineID) {
  const int i = check.LineByID(lineID);
  if (i < 0) return base::Fail(domain::NewError("LINE_NOT_FOUND"));
  return &check.Lines[static_cast<std::size_t>(i)];
}

base::Result<void> editable(const domain::CheckLine& line) {
  if (line.Void || line.SendState == domain::kSendFired)
    return base::Fail(domain::NewError("LINE_ALREADY_FIRED"));
  return {};
}

bool dupIDs(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return true;
  }
  return false;
}

domain::Error invalid(std::string path, std::string message) {
  return domain::InvalidCommand(std::move(path), std::move(message));
}

std::optional<std::string> emptyToNil(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

base::Result<domain::Check*> openCheckFor(Work& w, std::string_view permission, std::string_view checkID,
                                          bool versionRequired) {
  TRY(need(w, permission));
  domain::Check* c = TRY(w.loadCheck(checkID));
  TRY(own(w, *c));
  TRY(open(*c));
  TRY(expect(w, *c, versionRequired));
  w.BusinessDate = c->BusinessDate;
  return c;
}

}  // namespace hub::engine
