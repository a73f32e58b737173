#pragma once
// A command field that tells three cases apart: absent (the key was not sent), an explicit null, and a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "json/json.hpp"

namespace hub::json {

// The refusals of OptNull's reader, exactly as terminals see them after "Geçersiz JSON: ".
inline constexpr std::string_view kOptNullEmpty = "empty value";
inline constexpr std::string_view kOptNullInvalid = "invalid JSON value";
inline constexpr std::string_view kOptNullKind = "expected null, string or number";

// Holds the raw JSON text of the member: nothing for absent, exactly null for null, otherwise the JSON text of a
// string or a number. In a record it is left out when absent (with or without OmitEmpty) and the strict walk
// neither requires its key nor refuses its null.
class OptNull {
 public:
  OptNull() = default;
  // Holds raw as it is; the caller vouches that it is empty, null, or a JSON string or number.
  explicit OptNull(std::string raw) : raw_(std::move(raw)) {}

  // Reading from JSON: surrounding whitespace is cut; an empty text, a text that is not valid JSON and any value
  // other than null, a string or a number are refused with the texts above; otherwise the text is stored.
  [[nodiscard]] base::Result<void> ReadJSON(std::string_view raw);

  std::string_view Raw() const { return raw_; }
  bool IsSet() const { return !raw_.empty(); }
  bool IsNull() const { return raw_ == "null"; }
  // The decoded text and true when a JSON string is held; an empty text and false otherwise.
  std::pair<std::string, bool> String() const;
  // The integer and true when a number without fraction or exponent within the signed 64-bit range is held.
  std::pair<std::int64_t, bool> Int64() const;
  // String()'s text when it succeeds, else absent.
  std::optional<std::string> StringPtr() const;

  bool operator==(const OptNull&) const = default;

 private:
  std::string raw_;
};

// An OptNull holding the text written as a JSON string.
OptNull OptNullOf(std::string_view text);

template <>
struct Codec<OptNull> {
  static void Write(std::string& out, const OptNull& v) { WriteRaw(out, v.Raw()); }  // absent writes null
  static void Read(Reader& r, OptNull& v);  // a refusal ends the decoding
  static bool IsEmpty(const OptNull& v) { return !v.IsSet(); }
  static constexpr bool kOmitWhenEmpty = true;
  static constexpr bool kNullable = true;
};

}  // namespace hub::json
