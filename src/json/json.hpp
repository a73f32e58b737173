#pragma once
// The JSON forms of the records. One field table per record drives writing, lenient reading (here) and
// strict decoding with issues (json/strict.hpp); no record writes JSON by hand unless its form is special.
// This room knows nothing of the hub but its error values; the records describe themselves with it.
//
// Declaring a record: its field table is a function FieldTable found by argument-dependent lookup, so it is
// written in the record's own namespace, next to the record:
//
//   struct LineOption { std::string GroupID; int64_t PriceDeltaKurus = 0; std::optional<std::string> Note; };
//   constexpr auto FieldTable(json::Of<LineOption>) {
//     return json::table(
//         json::field("groupId", &LineOption::GroupID),
//         json::field("priceDeltaKurus", &LineOption::PriceDeltaKurus),
//         json::field("note", &LineOption::Note, json::OmitEmpty));
//   }
//
// Member types understood without further code: std::string, bool, signed integers, std::optional<T>
// (absent is written as null), std::vector<T> (always written as an array, [] when empty), std::map<std::string, T>
// (an object with its keys in byte order), RawJSON, Value, OptNull (json/opt_null.hpp), and any record with a
// table. A type with a truly special form specialises json::Codec<T> (see below), inside namespace hub::json.
//
// The bytes written are those of Go's encoding/json Marshal: compact, keys in table order, `<`, `>`, `&`,
// U+2028 and U+2029 escaped, each invalid UTF-8 byte written as \ufffd. Reading follows Go's Unmarshal: a key
// matches its field exactly or else ignoring letter case; a later duplicate key wins; null leaves a scalar or
// record unchanged and empties an optional, list or lookup table; a list is replaced, a lookup table is merged
// into, a record keeps the fields the text does not name (so decoding over defaults keeps them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace hub::json {

// ---------------------------------------------------------------------------------------------------------------
// Field tables

// Field flags. OmitEmpty: the key is left out when the value is "", 0, false, an empty list or lookup table, an
// absent optional or an empty RawJSON (a present optional is written even when what it holds is empty, and a
// record is never empty); strict decoding then does not require the key either.
inline constexpr unsigned OmitEmpty = 1u;
// OptionalList, for a std::optional<std::vector<T>> that keeps an absent list apart from a present, empty one
// (as a Go slice keeps nil apart from empty): the key is left out for both, strict decoding does not require
// it and refuses its null, and lenient reading takes null as absent.
inline constexpr unsigned OptionalList = 2u;

template <class C, class M>
struct Field {
  std::string_view key;  // the JSON key; written as is, so it never needs escaping (checked at compile time)
  M C::*member;
  unsigned flags;
};

// One field of a table. Evaluated at compile time: a key that would need escaping stops the build.
template <class C, class M>
consteval Field<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      throw "a JSON key of a field table must be plain ASCII that needs no escaping";
  }
  if (key.empty()) throw "a JSON key of a field table must not be empty";
  return Field<C, M>{key, member, flags};
}

// The fields of a record in their order (the order of the keys when written, and of the strict walk).
template <class... F>
constexpr std::tuple<F...> table(F... f) {
  return std::tuple<F...>(f...);
}

// The tag that names a record to its FieldTable (an empty value; only its type matters).
template <class T>
struct Of {};

// A record: a type with a field table.
template <class T>
concept Record = requires { FieldTable(Of<T>{}); };

// The field table of a record, built once at compile time.
template <Record T>
inline constexpr auto fields = FieldTable(Of<T>{});

// ---------------------------------------------------------------------------------------------------------------
// Values kept as JSON

// The bytes of one JSON value as received (a document kept as it came). Written compacted, with `<`, `>`, `&`,
// U+2028 and U+2029 inside its strings escaped and everything else (number texts included) byte for byte; an
// empty RawJSON is written as null. It must hold valid JSON: what the reader stores always is, and code that
// fills it should use Write() or check with Valid().
struct RawJSON {
  std::string Bytes;

  RawJSON() = default;
  explicit RawJSON(std::string bytes) : Bytes(std::move(bytes)) {}
  bool empty() const { return Bytes.empty(); }
  bool operator==(const RawJSON&) const = default;
};

struct Member;

// A generic JSON tree. Numbers keep their text; strings hold their decoded text; object members keep the order
// of the text, duplicates included (Find sees the last one, as a decoder into a map would).
struct Value {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::string text;             // a number's text or a string's decoded text
  std::vector<Value> items;     // an array's elements
  std::vector<Member> members;  // an object's members

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();  // iterative: a tree as deep as the reader allows must not exhaust a small thread stack

  bool IsNull() const { return type == Type::Null; }
  // The last member with exactly this key (letter case included), or nullptr.
  const Value* Find(std::string_view key) const;
  bool operator==(const Value& other) const;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// ---------------------------------------------------------------------------------------------------------------
// Reader

// The expected kind named in a wrong-kind failure.
enum class Expect : std::uint8_t { String, Int64, Bool, Array, Object };
// "string", "int64", "bool", "array", "object".
std::string_view ExpectWord(Expect e);

// The kind of the next value.
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

// What went wrong while reading, Go's order of precedence: a syntax error (found before anything is decoded),
// else a refusal of a custom reader (it ends the decoding at once), else the first wrong kind or unknown key.
struct ReadError {
  enum class Kind : std::uint8_t { None, Syntax, WrongKind, UnknownKey, Refused };
  Kind kind = Kind::None;
  std::string path{};       // WrongKind: the JSON keys of the enclosing fields joined by points (no positions)
  Expect expected{};        // WrongKind
  std::string got{};        // WrongKind: "string", "number", "number 1.5", "bool", "array" or "object"
  std::string text{};       // Syntax, Refused: the description; UnknownKey: the key as sent
};

// Reads one JSON text. Start() checks the syntax of the whole value first (so a syntax error anywhere wins over
// everything else), then the templates below pull tokens from it straight into the target.
//
// For a Codec: Peek() the kind of the next value, then consume exactly one value with one of Skip, ReadNull,
// ReadBool, ReadNumber, ReadString, ReadRaw, ReadTree, json::ReadInto, or by iterating an array or object:
//
//   r.BeginArray();  while (r.NextElement()) { …consume one value… }
//   r.BeginObject(); std::string key; while (r.NextMember(key)) { …consume one value… }
//
// After Refuse() (or once aborted) every call is a harmless no-op and the loops end.
class Reader {
 public:
  enum class Mode : std::uint8_t {
    Lenient,  // unknown keys are skipped; the whole text must be one value (whitespace around it allowed)
    Strict,   // unknown keys are an error; only the first value is checked (see TrailingData)
  };
  static constexpr int kMaxDepth = 10000;  // nesting of arrays and objects, as Go allows

  explicit Reader(std::string_view text, Mode mode = Mode::Lenient) : text_(text), mode_(mode) {}

  // Checks the syntax; false (and error() set) when the text is malformed.
  [[nodiscard]] bool Start();
  // Strict mode: something other than whitespace follows the first value.
  bool TrailingData() const;

  Token Peek();
  void Skip();
  void ReadNull() { Skip(); }
  bool ReadBool();
  std::string_view ReadNumber();      // the number's text
  void ReadString(std::string& out);  // decoded: escapes, surrogate pairs, U+FFFD for what is not valid
  std::string_view ReadRaw();         // the bytes of the value as sent
  Value ReadTree();
  void BeginArray();
  bool NextElement();
  void BeginObject();
  bool NextMember(std::string& key);  // the key decoded, the colon consumed

  bool strict() const { return mode_ == Mode::Strict; }
  bool aborted() const { return aborted_; }
  bool failed() const { return error_.kind != ReadError::Kind::None; }
  const ReadError& error() const { return error_; }
  // Go's text of the failure ("json: cannot unmarshal string into field lines.quantity of type int64", …).
  std::string ErrorText() const;

  // Consumes the next value and records it as a wrong kind (the first such failure is kept; decoding goes on).
  void WrongKind(Expect expected);
  // Records a wrong kind for a value already consumed; got as Go names it ("number 1.5").
  void Mismatch(Expect expected, std::string got);
  // Records an unknown key in strict mode (nothing in lenient mode); the caller still consumes its value.
  void UnknownKey(std::string_view key);
  // Ends the decoding at once with this description (a custom reader's refusal).
  void Refuse(std::string description);

  // The chain of field keys used in wrong-kind paths. Keys must outlive the reader (table keys do).
  void PushField(std::string_view key) { fields_.push_back(key); }
  void PopField() { fields_.pop_back(); }

 private:
  void SkipSpace();
  bool Expecting(char c);  // out of step with the text (a Codec consumed too much or too little): aborts
  void SaveError(ReadError e);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;  // just after the first value
  Mode mode_;
  bool aborted_ = true;  // until Start() succeeds
  std::size_t firstAt_ = static_cast<std::size_t>(-1);  // where the last first element or member began
  ReadError error_;
  std::vector<std::string_view> fields_;
};

// ---------------------------------------------------------------------------------------------------------------
// Custom forms

// Specialise for a type whose JSON form is not a plain table (a flat form merging two records, a tolerant
// list):
//
//   template <> struct json::Codec<QuickProductList> {
//     static void Write(std::string& out, const QuickProductList& v);   // required: append one JSON value
//     static void Read(json::Reader& r, QuickProductList& v);           // required: consume one value
//     static bool IsEmpty(const QuickProductList& v);                   // optional: for OmitEmpty (else
//     never empty) static void Walk(const json::Value& v, std::string& path,         // optional: the strict
//     walk (else nothing)
//                      std::vector<Issue>& issues);
//     static constexpr bool kOmitWhenEmpty = true;  // optional: left out when empty even without OmitEmpty,
//     and
//                                                   //   never a missing key for the strict walk
//     static constexpr bool kNullable = true;       // optional: a present null is fine for the strict walk
//   };
//
// WriteMembers / ReadMember below help to build a flat form out of tables; json::Walk<T> (json/strict.hpp,
// which also brings Issue) walks a part of it. A codec's Read decides Go's Unmarshaler behaviour: call
// r.WrongKind to record a wrong kind and go on, r.Refuse to end the decoding with a description, or accept
// anything.
template <class T>
struct Codec {
  using NotCustom = void;
};
template <class T>
concept Custom = !requires { typename Codec<T>::NotCustom; };

// ---------------------------------------------------------------------------------------------------------------
// Writing

void WriteString(std::string& out, std::string_view s);  // a quoted JSON string, escaped as Go does
void WriteRaw(std::string& out, std::string_view raw);   // RawJSON's form; empty writes null
void WriteInt(std::string& out, std::int64_t v);
void WriteTree(std::string& out, const Value& v);        // compact, members in their order (iterative)

template <class T>
void WriteTo(std::string& out, const T& v);

template <class T>
std::string Write(const T& v) {
  std::string out;
  WriteTo(out, v);
  return out;
}

// True when the text is exactly one JSON value (whitespace around it allowed).
bool Valid(std::string_view text);
// The tree of a JSON text; a malformed text fails with the reader's description.
base::Result<Value> Parse(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// The machinery behind the templates (not for direct use)

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool kAlwaysFalse = false;

void ReadStringValue(Reader& r, std::string& v);
void ReadBoolValue(Reader& r, bool& v);
// A number that is not an integer within [min, max] is recorded as a wrong kind ("int64").
void ReadIntValue(Reader& r, std::int64_t& v, std::int64_t min, std::int64_t max);
bool KeyEqualFold(std::string_view sent, std::string_view key);

template <Record T>
int FindField(std::string_view key) {
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fields<T>);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (KeyEqualFold(key, keys[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace detail

template <class T>
void ReadInto(Reader& r, T& v);

// Whether a value counts as empty for OmitEmpty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (Custom<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); })
      return Codec<T>::IsEmpty(v);
    else
      return false;
  } else if constexpr (std::is_same_v<T, std::string> || detail::IsVector<T>::value || detail::IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

// Types left out when empty even without the flag (OptNull).
template <class T>
constexpr bool AlwaysOmitEmpty() {
  if constexpr (Custom<T>) {
    if constexpr (requires { Codec<T>::kOmitWhenEmpty; }) return Codec<T>::kOmitWhenEmpty;
  }
  return false;
}

// Whether a member with these field flags is left out of the written record.
template <class M>
bool LeftOut(const M& m, unsigned flags) {
  if constexpr (detail::IsOptional<M>::value) {
    if constexpr (detail::IsVector<typename M::value_type>::value) {
      if ((flags & OptionalList) != 0) return !m.has_value() || m->empty();
    }
  }
  return ((flags & OmitEmpty) != 0 || AlwaysOmitEmpty<M>()) && IsEmpty(m);
}

namespace detail {

// Appends the comma that separates members (before all but the first), then `"key":`.
inline void WriteKey(std::string& out, std::string_view key, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
}

// One member of a written record. The per-field work lives here, instantiated once per member type rather than
// once per record and field: a record's part is then a call per field, and its code stays small where it is
// compiled without optimisation (the tests' builds).
template <class M>
void WriteField(std::string& out, const M& m, std::string_view key, unsigned flags, bool& first) {
  if (LeftOut(m, flags)) return;
  WriteKey(out, key, first);
  WriteTo(out, m);
}

}  // namespace detail

// Appends `"key":value` for each field of a record's table (skipping those left out), with a comma before each
// but the first; `first` says whether anything was written yet. For flat forms that merge records.
template <Record T>
void WriteMembers(std::string& out, const T& v, bool& first) {
  std::apply([&](const auto&... f) { (detail::WriteField(out, v.*f.member, f.key, f.flags, first), ...); },
             fields<T>);
}

template <class T>
void WriteTo(std::string& out, const T& v) {
  if constexpr (Custom<T>) {
    Codec<T>::Write(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t), "integers must fit int64");
    WriteInt(out, static_cast<std::int64_t>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v)
      WriteTo(out, *v);
    else
      out.append("null", 4);
  } else if constexpr (detail::IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteTo(out, e);
    }
    out.push_back(']');
  } else if constexpr (detail::IsMap<T>::value) {
    out.push_back('{');  // std::map's order is byte order, as Go sorts map keys
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteString(out, k);
      out.push_back(':');
      WriteTo(out, e);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    WriteMembers(out, v, first);
    out.push_back('}');
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON form for this type: give it a field table or a json::Codec");
  }
}

namespace detail {

// One member of a record being read, instantiated once per member type (see WriteField).
template <class M>
void ReadField(Reader& r, std::string_view key, M& m) {
  r.PushField(key);
  ReadInto(r, m);
  r.PopField();
}

}  // namespace detail

// Reads the value of one member whose key is `key` into the matching field of a record (exact key first, else
// ignoring letter case). False when the record has no such field; nothing is consumed then.
template <Record T>
bool ReadMember(Reader& r, std::string_view key, T& v) {
  const int idx = detail::FindField<T>(key);
  if (idx < 0) return false;
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        (void)((i++ == idx && (detail::ReadField(r, f.key, v.*f.member), true)) || ...);
      },
      fields<T>);
  return true;
}

template <class T>
void ReadInto(Reader& r, T& v) {
  if constexpr (Custom<T>) {
    Codec<T>::Read(r, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::ReadStringValue(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    detail::ReadBoolValue(r, v);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t), "integers must fit int64");
    std::int64_t n = static_cast<std::int64_t>(v);
    detail::ReadIntValue(r, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    v = static_cast<T>(n);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (r.Peek() == Token::Null) {
      r.Skip();
      v.reset();
      return;
    }
    if (!v) v.emplace();  // a present value is decoded into, as Go does through a non-nil pointer
    ReadInto(r, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    const Token t = r.Peek();
    if (t == Token::Null) {
      r.Skip();
      v.clear();
    } else if (t == Token::Array) {
      v.clear();
      r.BeginArray();
      while (r.NextElement()) ReadInto(r, v.emplace_back());
    } else {
      r.WrongKind(Expect::Array);
    }
  } else if constexpr (detail::IsMap<T>::value) {
    const Token t = r.Peek();
    if (t == Token::Null) {
      r.Skip();
      v.clear();
    } else if (t == Token::Object) {
      r.BeginObject();
      std::string key;
      while (r.NextMember(key)) {
        typename T::mapped_type e{};
        ReadInto(r, e);
        v.insert_or_assign(key, std::move(e));
      }
    } else {
      r.WrongKind(Expect::Object);
    }
  } else if constexpr (Record<T>) {
    const Token t = r.Peek();
    if (t == Token::Null) {
      r.Skip();
    } else if (t == Token::Object) {
      r.BeginObject();
      std::string key;
      while (r.NextMember(key)) {
        if (ReadMember(r, key, v)) continue;
        r.UnknownKey(key);
        r.Skip();
      }
    } else {
      r.WrongKind(Expect::Object);
    }
  } else {
    static_assert(detail::kAlwaysFalse<T>, "no JSON form for this type: give it a field table or a json::Codec");
  }
}

// Decodes a JSON text into target as an ordinary reader does: unknown keys are ignored, the text must be one
// value, and the first value of a wrong kind fails the whole text (the target must not be used then).
template <class T>
[[nodiscard]] base::Result<void> DecodeLenient(std::string_view text, T& target) {
  Reader r(text, Reader::Mode::Lenient);
  if (r.Start()) ReadInto(r, target);
  if (r.failed()) return base::Fail(r.ErrorText());
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// The built-in custom forms

template <>
struct Codec<RawJSON> {
  static void Write(std::string& out, const RawJSON& v) { WriteRaw(out, v.Bytes); }
  static void Read(Reader& r, RawJSON& v) { v.Bytes.assign(r.ReadRaw()); }  // null is kept as "null"
  static bool IsEmpty(const RawJSON& v) { return v.Bytes.empty(); }
  static constexpr bool kNullable = true;
};

template <>
struct Codec<Value> {
  static void Write(std::string& out, const Value& v) { WriteTree(out, v); }
  static void Read(Reader& r, Value& v) { v = r.ReadTree(); }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static constexpr bool kNullable = true;
};

}  // namespace hub::json
