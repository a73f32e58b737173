#include "engine/encode.hpp"

#include <utility>

#include "json/json.hpp"

namespace hub::engine {

namespace {

// Runs f with the record's part moved out and puts it back after.
template <class T, class F>
auto without(T& part, F&& f) {
  T held = std::move(part);
  part = T{};
  auto out = f();
  part = std::move(held);
  return out;
}

}  // namespace

std::vector<std::string> EncodeChecks(const std::vector<domain::Check>& checks) {
  std::vector<std::string> out;
  out.reserve(checks.size());
  for (const domain::Check& c : checks) out.push_back(json::Write(c));
  return out;
}

std::string EncodeAfter(domain::OpAfter& after, const std::vector<std::string>& checks) {
  // The other lists through the record's own table; "checks" is its first key.
  const std::string rest = without(after.Checks, [&] { return json::Write(after); });
  std::size_t size = rest.size() + 16;
  for (const std::string& c : checks) size += c.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  if (!checks.empty()) {
    out.append(R"("checks":[)");
    for (std::size_t i = 0; i < checks.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(checks[i]);
    }
    out.push_back(']');
    if (rest.size() > 2) out.push_back(',');
  }
  out.append(rest, 1);
  return out;
}

std::string EncodeOp(domain::Op& op, std::string_view afterJSON) {
  // "after" is the op's last key, written {} while the after-state is moved out.
  std::string out = without(op.After, [&] { return json::Write(op); });
  constexpr std::string_view kEmptyAfter = R"("after":{}})";
  out.resize(out.size() - kEmptyAfter.size() + 8);  // keep `"after":`
  out.reserve(out.size() + afterJSON.size() + 1);
  out.append(afterJSON);
  out.push_back('}');
  return out;
}

std::string EncodeResult(int64_t seq, std::string_view opID, std::string_view afterJSON) {
  std::string out = json::Write(domain::CommandResult{.Seq = seq, .OpID = std::string(opID), .After = {}});
  out.pop_back();
  out.reserve(out.size() + afterJSON.size() + 1);
  if (afterJSON.size() > 2) {
    out.push_back(',');
    out.append(afterJSON.substr(1));
  } else {
    out.push_back('}');
  }
  return out;
}

}  // namespace hub::engine
