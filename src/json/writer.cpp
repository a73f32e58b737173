// The JSON writer: the bytes Go's json.Marshal produces (HTML-safe escaping, U+FFFD for invalid UTF-8).

#include <array>
#include <charconv>
#include <vector>

#include "json/internal.hpp"
#include "json/json.hpp"

namespace hub::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

// Copies runs of unchanged bytes in one append: start marks the first byte not yet written and i
// the byte under examination. Each escape first flushes the run before it, then moves start past
// the replaced bytes.
void WriteString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0, i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendEscaped(out, c);
      start = ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const int len = base::DecodeUtf8(s, i, cp);
    // Only one byte is skipped after a failed decode, so the next byte is tried afresh as the
    // start of a character. Two stray 0xFF bytes give two replacements.
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(len);
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void WriteRaw(std::string& out, std::string_view raw) {
  // Empty raw text becomes null, since a key followed by nothing would break the surrounding JSON.
  if (raw.empty()) {
    out.append("null", 4);
    return;
  }
  out.reserve(out.size() + raw.size());
  std::size_t start = 0, i = 0;
  const std::size_t n = raw.size();
  bool inString = false;
  const auto flush = [&](std::size_t upTo) { out.append(raw.data() + start, upTo - start); };
  while (i < n) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (!inString) {
      // White space is dropped only outside strings: { "a b" : 1 } becomes {"a b":1}.
      if (detail::IsSpace(static_cast<char>(c))) {
        flush(i);
        start = ++i;
        continue;
      }
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '\\') {
      // The escaped byte is skipped together with its backslash, so \" does not end the string. If
      // the text ends in a backslash, i lands one past n, hence the clamp in the last flush.
      i += 2;
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '<' || c == '>' || c == '&') {
      flush(i);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
      start = ++i;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
      // The two separators are E2 80 A8 and E2 80 A9; masking the lowest bit lets one test match
      // both.
      flush(i);
      out.append(raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
    } else {
      ++i;  // everything else, invalid UTF-8 included, stays as it came
    }
  }
  flush(i < n ? i : n);
}

void WriteInt(std::string& out, std::int64_t v) {
  char buf[24];
  // The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices
  // and the error code can be ignored.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Keeps its own stack of open containers instead of recursing, so deep nesting uses heap memory,
// not the call stack. The frames hold pointers into root, which must stay unchanged meanwhile.
void WriteTree(std::string& out, const Value& root) {
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> open;
  // Writes a scalar whole, or the opening bracket of a container to be continued from the stack.
  const auto begin = [&](const Value& v) {
    switch (v.type) {
      case Value::Type::Null: out.append("null", 4); break;
      case Value::Type::Bool: out.append(v.boolean ? "true" : "false"); break;
      case Value::Type::Number: out.append(v.text); break;
      case Value::Type::String: WriteString(out, v.text); break;
      case Value::Type::Array:
        out.push_back('[');
        open.push_back({&v, 0});
        break;
      case Value::Type::Object:
        out.push_back('{');
        open.push_back({&v, 0});
        break;
    }
  };
  begin(root);
  while (!open.empty()) {
    const Value& c = *open.back().v;
    // The index is advanced before begin may push a child frame, as that push can reallocate the
    // stack. c refers to the tree and not to the frame, so it stays valid.
    const std::size_t i = open.back().next++;
    const bool array = c.type == Value::Type::Array;
    // An empty container meets this test on its first pass and closes at once, as [] or {}.
    if (i == (array ? c.items.size() : c.members.size())) {
      out.push_back(array ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (i > 0) out.push_back(',');
    if (array) {
      begin(c.items[i]);
    } else {
      WriteString(out, c.members[i].key);
      out.push_back(':');
      begin(c.members[i].value);
    }
  }
}

}  // namespace hub::json
