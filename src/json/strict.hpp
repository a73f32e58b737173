#pragma once
// Strict decoding of command payloads: every fault becomes an Issue with its dotted path and a Turkish message.
//
//   std::vector<Issue> issues = DecodeStrict(raw, payload, "payload");
//
// In order: (1) the text is decoded straight into the record, refusing unknown keys at every depth; this yields
// at most one issue — a malformed text first, else a custom reader's refusal (OptNull), else the first wrong kind
// or unknown key in text order; (2) anything but whitespace after the first value is "Fazladan veri var.";
// (3) the text is walked as a tree along the record's type, reporting every missing key ("Gerekli alan eksik.",
// unless the field is OmitEmpty, OptionalList or an OptNull) and every forbidden null ("Boş (null) olamaz.",
// unless the field is an optional that is not OptionalList, an OptNull, a lookup table, RawJSON or Value),
// depth first in table order, array positions in the path; keys count as present only when spelled exactly.
// When issues are returned the target must not be used.

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace hub::json {

// One bad value of a request: its dotted JSON path (array positions as decimal numbers) and a Turkish
// message.
struct Issue {
  std::string Path;
  std::string Message;
  bool Limit = false;  // a size, length or count breach rather than a malformed value; never serialised

  bool IsLimit() const { return Limit; }
  bool operator==(const Issue&) const = default;
};

constexpr auto FieldTable(Of<Issue>) {
  return table(
      field("path", &Issue::Path),
      field("message", &Issue::Message));
}

inline constexpr std::string_view kIssueMissing = "Gerekli alan eksik.";
inline constexpr std::string_view kIssueNull = "Boş (null) olamaz.";
inline constexpr std::string_view kIssueTrailing = "Fazladan veri var.";
inline constexpr std::string_view kIssueUnknownKey = "Tanınmayan alan: ";
inline constexpr std::string_view kIssueWrongKind = "Beklenen tür: ";
inline constexpr std::string_view kIssueMalformed = "Geçersiz JSON: ";

// Appends a path segment: "a" + "b" → "a.b"; an empty path takes the segment alone.
void AppendPath(std::string& path, std::string_view segment);

template <class T>
constexpr bool Nullable() {
  if constexpr (Custom<T>) {
    if constexpr (requires { Codec<T>::kNullable; }) return Codec<T>::kNullable;
    return false;
  } else {
    return detail::IsOptional<T>::value || detail::IsMap<T>::value;
  }
}

template <class T>
void Walk(const Value& v, std::string& path, std::vector<Issue>& issues);

namespace detail {

// Whether the strict walk has anything to look at inside a value of type T (scalars, lookup tables and kinds
// that step 1 already accepted have not).
template <class T>
constexpr bool Walks() {
  if constexpr (Custom<T>) {
    return requires(const Value& v, std::string& path, std::vector<Issue>& issues) {
      Codec<T>::Walk(v, path, issues);
    };
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return Walks<typename T::value_type>();
  } else {
    return Record<T>;
  }
}

// Appends key to path and looks the member up in obj, reporting a missing key (unless it may be missing) or a
// null (unless it may be null). The member to walk into, or nullptr.
const Value* WalkMember(const Value& obj, std::string_view key, bool mayBeMissing, bool mayBeNull, std::string& path,
                        std::vector<Issue>& issues);

// One field of a record in the strict walk, instantiated once per member type rather than once per record and
// field (path is restored on return).
template <class M>
void WalkField(const Value& obj, std::string_view key, unsigned flags, std::string& path,
               std::vector<Issue>& issues) {
  const bool mayBeMissing = (flags & (OmitEmpty | OptionalList)) != 0 || AlwaysOmitEmpty<M>();
  const bool mayBeNull = Nullable<M>() && (flags & OptionalList) == 0;
  const std::size_t mark = path.size();
  const Value* m = WalkMember(obj, key, mayBeMissing, mayBeNull, path, issues);
  if constexpr (Walks<M>()) {
    if (m != nullptr) Walk<M>(*m, path, issues);
  }
  path.resize(mark);
}

}  // namespace detail

// The strict walk of step 3 for a value of type T at path (path is restored on return).
template <class T>
void Walk(const Value& v, std::string& path, std::vector<Issue>& issues) {
  if constexpr (Custom<T>) {
    if constexpr (detail::Walks<T>()) Codec<T>::Walk(v, path, issues);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v.IsNull()) Walk<typename T::value_type>(v, path, issues);
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.type != Value::Type::Array) return;
    const std::size_t mark = path.size();
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      AppendPath(path, std::to_string(i));
      Walk<typename T::value_type>(v.items[i], path, issues);
      path.resize(mark);
    }
  } else if constexpr (Record<T>) {
    if (v.type != Value::Type::Object) return;
    std::apply(
        [&](const auto&... f) {
          (detail::WalkField<std::remove_cvref_t<decltype(std::declval<T&>().*f.member)>>(v, f.key, f.flags, path,
                                                                                           issues),
           ...);
        },
        fields<T>);
  }
  // Scalars, lookup tables and kinds that step 1 already accepted add nothing.
}

// The issue of step 1 for a reader's failure, or none.
std::vector<Issue> StepOneIssues(const ReadError& e, std::string_view prefix);

// Decodes the JSON text raw into target; the issues, or an empty list on success. prefix starts every path
// (empty: paths start with the first key, without a leading point).
template <class T>
std::vector<Issue> DecodeStrict(std::string_view raw, T& target, std::string_view prefix) {
  Reader r(raw, Reader::Mode::Strict);
  if (r.Start()) ReadInto(r, target);
  if (r.failed()) return StepOneIssues(r.error(), prefix);
  if (r.TrailingData()) return {Issue{.Path = std::string(prefix), .Message = std::string(kIssueTrailing)}};
  auto tree = Parse(raw);
  if (!tree) return {Issue{.Path = std::string(prefix), .Message = std::string(kIssueMalformed) + tree.error().text()}};
  std::vector<Issue> issues;
  std::string path(prefix);
  Walk<T>(*tree, path, issues);
  return issues;
}

}  // namespace hub::json

// A record's JSON functions instantiated once, in the record's own source file, rather than in every file
// that writes or reads it: HUB_JSON_EXTERN(T) where the record's header has closed its namespace, and
// HUB_JSON_INSTANTIATE(T) in its source. Both stand outside the record's namespace, as explicit
// instantiations of these templates must.
#define HUB_JSON_EXTERN(T)                                                     \
  extern template void hub::json::WriteTo<T>(std::string&, const T&);          \
  extern template void hub::json::ReadInto<T>(hub::json::Reader&, T&);         \
  extern template void hub::json::Walk<T>(const hub::json::Value&, std::string&, std::vector<hub::json::Issue>&)
#define HUB_JSON_INSTANTIATE(T)                                         \
  template void hub::json::WriteTo<T>(std::string&, const T&);          \
  template void hub::json::ReadInto<T>(hub::json::Reader&, T&);         \
  template void hub::json::Walk<T>(const hub::json::Value&, std::string&, std::vector<hub::json::Issue>&)

HUB_JSON_EXTERN(hub::json::Issue);
