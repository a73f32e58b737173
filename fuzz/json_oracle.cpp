/*
 * Checks the hub's JSON code on one arbitrary text, with Boost.JSON as the second opinion, and
 * returns an empty string or a description of the first disagreement. The verdicts on validity are
 * compared first, then the text is decoded into sample records, and a text that is accepted goes
 * on to a comparison of the two trees and to round trips through the writers. Where the two
 * libraries differ by design, the text or Boost's strings are converted beforehand, so that a
 * reported difference points to a real one.
 */
#include "json_oracle.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "json/json.hpp"
#include "json/opt_null.hpp"
#include "json/strict.hpp"

namespace hub::fuzz {
namespace {

// The two records exist only to be decoded into. Between them they cover strings, integers of two
// widths, a flag, an optional list, a map, raw JSON, a free tree and a nested record.
struct Inner {
  std::string S;
  std::int64_t N = 0;
  hub::json::OptNull O;
};
struct Outer {
  std::string Text;
  std::int32_t Small = 0;
  bool Flag = false;
  std::optional<std::vector<Inner>> Items;
  std::vector<std::string> Tags;
  std::map<std::string, Inner> Table;
  json::RawJSON Raw;
  json::Value Tree;
  Inner One;
};

// The empty tag argument only selects the overload for its record type.
constexpr auto FieldTable(json::Of<Inner>) {
  return json::table(json::field("s", &Inner::S), json::field("n", &Inner::N, json::OmitEmpty),
                     json::field("o", &Inner::O));
}
constexpr auto FieldTable(json::Of<Outer>) {
  return json::table(json::field("text", &Outer::Text), json::field("small", &Outer::Small),
                     json::field("flag", &Outer::Flag), json::field("items", &Outer::Items, json::OmitEmpty),
                     json::field("tags", &Outer::Tags), json::field("table", &Outer::Table),
                     json::field("raw", &Outer::Raw), json::field("tree", &Outer::Tree),
                     json::field("one", &Outer::One));
}

// Boost.JSON refuses exponents too large for a double; Go (and so our reader) keeps the number's text.
bool BoostIsStricter(const boost::system::error_code& ec) {
  return ec == boost::json::error::exponent_overflow;
}

// Reads exactly four hex digits, the highest first, so "00e9" gives 0xE9. Returns false when fewer
// than four characters remain or one is not a digit; v may then hold a partial value and must not
// be used.
bool Hex4(std::string_view s, std::size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  return true;
}

// Boost.JSON also refuses escaped surrogates that do not pair up, which Go reads as U+FFFD: the oracle gets
// the text with those escapes written as \ufffd, which means the same to Go.
std::string ForBoost(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '\\') continue;
    unsigned hi = 0, lo = 0;
    if (out[i + 1] != 'u' || !Hex4(out, i + 2, hi)) {
      ++i;  // a two-character escape
      continue;
    }
    if (hi >= 0xD800 && hi < 0xDC00 && i + 12 <= out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' &&
        Hex4(out, i + 8, lo) && lo >= 0xDC00 && lo < 0xE000) {
      i += 11;
      continue;
    }
    // Four characters replace four, so the length and the index stay right. After a high surrogate
    // without its partner only this escape is rewritten; the one following is judged on its own in
    // the next round.
    if (hi >= 0xD800 && hi < 0xE000) out.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// A Boost string as our reader holds it: each byte that is not valid UTF-8 becomes U+FFFD.
std::string AsOurs(std::string_view s) {
  // Writing the string and reading it back applies the replacement rules of the code under test,
  // so both sides of a comparison have gone through the same conversion.
  std::string quoted;
  json::WriteString(quoted, s);
  std::string out;
  (void)json::DecodeLenient(quoted, out);
  return out;
}

// Iterative: the trees may be 10,000 levels deep.
std::string Compare(const json::Value& ours, const boost::json::value& theirs) {
  using T = json::Value::Type;
  struct Pair {
    const json::Value* ours;
    const boost::json::value* theirs;
    std::size_t depth;
  };
  std::vector<Pair> todo{{&ours, &theirs, 0}};
  while (!todo.empty()) {
    // The entry is copied before pop_back destroys it. The pointers inside stay valid, because
    // neither tree changes during the walk.
    const auto [a, b, depth] = todo.back();
    todo.pop_back();
    const auto mismatch = [&](std::string_view what) { return fmt::format("{} at depth {}", what, depth); };
    switch (a->type) {
      case T::Null:
        if (!b->is_null()) return mismatch("null");
        break;
      case T::Bool:
        if (!b->is_bool() || b->get_bool() != a->boolean) return mismatch("bool");
        break;
      case T::Number:
        // Only the kind is compared, not the value, since our side keeps a number as text and
        // Boost converts it.
        if (!b->is_number()) return mismatch("number");
        break;
      case T::String:
        if (!b->is_string() || AsOurs(b->get_string()) != a->text) return mismatch("string");
        break;
      case T::Array:
        if (!b->is_array() || b->get_array().size() != a->items.size()) return mismatch("array");
        for (std::size_t i = 0; i < a->items.size(); ++i)
          todo.push_back({&a->items[i], &b->get_array()[i], depth + 1});
        break;
      case T::Object: {
        if (!b->is_object()) return mismatch("object");
        std::set<std::string> keys, theirKeys;
        for (const auto& m : a->members) keys.insert(m.key);
        for (const auto& kv : b->get_object()) theirKeys.insert(AsOurs(kv.key()));
        // Keys that repeat, or differ only in invalid bytes, cannot be matched one to one.
        if (keys.size() != a->members.size() || theirKeys.size() != b->get_object().size()) break;
        if (keys != theirKeys) return mismatch("object keys");
        // Both key sets are equal and free of repeats at this point, so Find has a member to
        // return for each key. Pairing by key also means the order of members is not compared.
        for (const auto& kv : b->get_object())
          todo.push_back({a->Find(AsOurs(kv.key())), &kv.value(), depth + 1});
        break;
      }
    }
  }
  return "";
}

}  // namespace

std::string CheckJsonText(std::string_view text) {
  const bool ours = json::Valid(text);

  boost::json::parse_options opts;
  // With the same depth limit on both sides, a deeply nested text should get the same verdict from
  // each.
  opts.max_depth = json::Reader::kMaxDepth;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = true;  // Go reads invalid bytes as U+FFFD instead of refusing them
  boost::system::error_code ec;
  // The parsed value takes its memory from this resource, so the resource has to be declared first
  // in order to be destroyed last.
  boost::json::monotonic_resource mr;
  const boost::json::value theirs = boost::json::parse(ForBoost(text), ec, &mr, opts);
  const bool comparable = !ec || !BoostIsStricter(ec);
  if (comparable && ours != !ec)
    return fmt::format("our reader {} the text, Boost.JSON {} ({})", ours ? "accepts" : "refuses",
                       ec ? "refuses" : "accepts", ec ? ec.message() : "ok");

  // Whatever the reader makes of it, decoding into records must not misbehave, and what it accepts writes
  // back.
  Outer strict;
  (void)hub::json::DecodeStrict(text, strict, "payload");
  // Refusing the text is fine here, as valid JSON need not fit the record. Only a record that was
  // accepted has to write valid JSON.
  Outer lenient;
  if (json::DecodeLenient(text, lenient)) {
    const std::string w = json::Write(lenient);
    if (!json::Valid(w)) return "a decoded record wrote invalid JSON: " + w;
  }

  if (!ours) {
    if (json::Parse(text)) return "Parse accepts a text Valid refuses";
    return "";
  }
  auto tree = json::Parse(text);
  if (!tree) return "Parse refuses a valid text: " + tree.error().text();
  // When Boost refused only because of an exponent there is no tree of its own to compare, but the
  // round trips below still run.
  if (!ec) {
    if (auto e = Compare(*tree, theirs); !e.empty()) return "our tree differs from Boost.JSON's " + e;
  }

  // Three demands on the writer: its output parses, gives an equal tree, and comes out identical
  // when that tree is written again.
  const std::string written = json::Write(*tree);
  auto again = json::Parse(written);
  if (!again) return "the written tree does not parse: " + again.error().text() + "\n" + written;
  if (!(*again == *tree)) return "the written tree reads back differently: " + written;
  if (json::Write(*again) != written) return "writing is not stable: " + written;

  std::string raw;
  // A valid text holds at least one character that is not whitespace, so the search cannot return
  // npos, which would make substr throw. This relies on the early return for refused texts above.
  json::WriteRaw(raw, text.substr(text.find_first_not_of(" \t\r\n")));
  auto fromRaw = json::Parse(raw);
  if (!fromRaw) return "the compacted raw value does not parse: " + fromRaw.error().text() + "\n" + raw;
  if (!(*fromRaw == *tree)) return "the compacted raw value reads back differently: " + raw;
  return "";
}

}  // namespace hub::fuzz
