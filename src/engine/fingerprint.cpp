#include "engine/fingerprint.hpp"

#include <map>
#include <vector>

#include "ids/ids.hpp"
#include "json/json.hpp"

namespace hub::engine {

namespace {

using json::Value;

// Iterative, so a payload nested as deeply as the reader allows cannot exhaust a small thread stack.
void writeCanonical(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    std::vector<std::pair<std::string_view, const Value*>> members;  // objects: sorted, repeated keys merged
    std::size_t next = 0;
  };
  std::vector<Frame> stack;

  // Writes a scalar, or opens a container and leaves its frame on the stack.
  auto begin = [&](const Value& v) {
    switch (v.type) {
      case Value::Type::Null:
        out += "null";
        break;
      case Value::Type::Bool:
        out += v.boolean ? "true" : "false";
        break;
      case Value::Type::Number:
        out += v.text;
        break;
      case Value::Type::String:
        json::WriteString(out, v.text);
        break;
      case Value::Type::Array:
        out.push_back('[');
        stack.push_back(Frame{&v, {}, 0});
        break;
      case Value::Type::Object: {
        out.push_back('{');
        std::map<std::string_view, const Value*> byKey;  // byte order; the last of a repeated key wins
        for (const json::Member& m : v.members) byKey.insert_or_assign(m.key, &m.value);
        stack.push_back(Frame{&v, {byKey.begin(), byKey.end()}, 0});
        break;
      }
    }
  };

  begin(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool isArray = f.v->type == Value::Type::Array;
    const std::size_t size = isArray ? f.v->items.size() : f.members.size();
    if (f.next == size) {
      out.push_back(isArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    const std::size_t i = f.next++;
    const Value* child = nullptr;
    if (isArray) {
      child = &f.v->items[i];
    } else {
      json::WriteString(out, f.members[i].first);
      out.push_back(':');
      child = f.members[i].second;
    }
    begin(*child);  // may grow the stack: f is not used after this
  }
}

void appendVersion(std::string& out, const std::optional<int64_t>& v) {
  if (v) {
    json::WriteInt(out, *v);
  } else {
    out.push_back('-');
  }
}

}  // namespace

base::Result<std::string> CanonicalJSON(std::string_view payload) {
  if (payload.empty()) return std::string("null");
  // Strict mode reads the first value only; what follows it does not count.
  json::Reader r(payload, json::Reader::Mode::Strict);
  if (!r.Start()) return base::Fail(r.ErrorText());
  const Value tree = r.ReadTree();
  if (r.failed()) return base::Fail(r.ErrorText());
  std::string out;
  out.reserve(payload.size());
  writeCanonical(out, tree);
  return out;
}

base::Result<std::string> Fingerprint(const domain::Command& c, const domain::Actor& a) {
  std::string text = c.Type;
  text.push_back('\0');
  text += TRY(CanonicalJSON(c.Payload.Bytes));
  text.push_back('\0');
  appendVersion(text, c.ExpectedVersion);
  text.push_back('\0');
  appendVersion(text, c.TargetExpectedVersion);
  text.push_back('\0');
  text += a.UserID;
  text.push_back('\0');
  text += a.DeviceID;
  return ids::SHA256Hex(text);
}

}  // namespace hub::engine
