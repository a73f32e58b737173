/*
 * Holds the untemplated parts of strict decoding: one function turns a reader's failure into at
 * most one issue, the other looks up a record member for the tree walk and leaves the path
 * extended, so that its caller can cut it back.
 */
#include "json/strict.hpp"

namespace hub::json {

void AppendPath(std::string& path, std::string_view segment) {
  if (!path.empty()) path.push_back('.');
  path.append(segment);
}

const Value* detail::WalkMember(const Value& obj, std::string_view key, bool mayBeMissing, bool mayBeNull,
                                std::string& path, std::vector<Issue>& issues) {
  AppendPath(path, key);
  const Value* m = obj.Find(key);
  if (m == nullptr) {
    if (!mayBeMissing) issues.push_back({.Path = path, .Message = std::string(kIssueMissing)});
    return nullptr;
  }
  if (m->IsNull()) {
    if (!mayBeNull) issues.push_back({.Path = path, .Message = std::string(kIssueNull)});
    return nullptr;
  }
  return m;
}

std::vector<Issue> StepOneIssues(const ReadError& e, std::string_view prefix) {
  std::string path(prefix);
  switch (e.kind) {
    case ReadError::Kind::None: return {};
    case ReadError::Kind::WrongKind:
      // With an empty reader path the prefix stands alone, without a trailing point; otherwise
      // prefix "payload" and path "items.0" give "payload.items.0".
      if (!e.path.empty()) AppendPath(path, e.path);
      return {{.Path = std::move(path),
               .Message = std::string(kIssueWrongKind) + std::string(ExpectWord(e.expected)) + "."}};
    case ReadError::Kind::UnknownKey:
      return {{.Path = std::move(path), .Message = std::string(kIssueUnknownKey) + e.text}};
    case ReadError::Kind::Syntax:
    case ReadError::Kind::Refused:
      return {{.Path = std::move(path), .Message = std::string(kIssueMalformed) + e.text}};
  }
  return {};
}

}  // namespace hub::json

HUB_JSON_INSTANTIATE(hub::json::Issue);
