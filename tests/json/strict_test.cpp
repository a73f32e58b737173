// Strict decoding into issues, and the tri-state OptNull field.

#include "json/strict.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hubtest/result_matchers.hpp"
#include "json/opt_null.hpp"

namespace hub::json {
namespace {

// Checks that DecodeStrict turns a JSON text into the right list of issues, each a path with a
// Turkish message, and that OptNull tells an absent key, an explicit null and a value apart. The
// bulk is one table of StrictCase rows: each names a record type, Decode picks the matching
// DecodeStrict call, and the issue list is compared whole, order included. The records differ in
// which keys may be missing or null, which their field tables and member types decide. The later
// tests cover the decoded record itself and OptNull used directly and as a member.
struct NewLine {
  std::string LineID;
  int64_t Quantity = 0;
  std::vector<std::string> OptionIDs;
  std::optional<std::string> Note;
  bool Hold = false;
};
// A list of records inside a record, needed to show how paths run through list elements.
struct LinesAdded {
  std::string CheckID;
  std::vector<NewLine> Lines;
};
// Reason is optional but lacks OmitEmpty in the table, so its key must be present even though its
// value may be null.
struct Merged {
  std::string SourceCheckID;
  std::string TargetCheckID;
  std::optional<std::string> Reason;
};
// Gathers the member kinds with looser rules: OptNull, an optional with OmitEmpty, a table and a
// raw value all take null, while Note may be missing but, being plain text, may not be null.
struct Details {
  std::string CheckID;
  OptNull Label;
  std::optional<int64_t> GuestCount;
  std::map<std::string, std::string> Tags;
  json::RawJSON Extra;
  std::string Note;
};

}  // namespace

// In strict decoding OmitEmpty has a second effect beyond writing: the key may be missing. That is
// why a line without note is complete, whereas one without hold is not.
constexpr auto FieldTable(json::Of<NewLine>) {
  return json::table(
      json::field("lineId", &NewLine::LineID),
      json::field("quantity", &NewLine::Quantity),
      json::field("optionIds", &NewLine::OptionIDs),
      json::field("note", &NewLine::Note, json::OmitEmpty),
      json::field("hold", &NewLine::Hold));
}
constexpr auto FieldTable(json::Of<LinesAdded>) {
  return json::table(
      json::field("checkId", &LinesAdded::CheckID),
      json::field("lines", &LinesAdded::Lines));
}
constexpr auto FieldTable(json::Of<Merged>) {
  return json::table(
      json::field("sourceCheckId", &Merged::SourceCheckID),
      json::field("targetCheckId", &Merged::TargetCheckID),
      json::field("reason", &Merged::Reason));
}
// Label needs no OmitEmpty: an unset OptNull is left out when written, and its key may be missing
// when read.
constexpr auto FieldTable(json::Of<Details>) {
  return json::table(
      json::field("checkId", &Details::CheckID),
      json::field("label", &Details::Label),
      json::field("guestCount", &Details::GuestCount, json::OmitEmpty),
      json::field("tags", &Details::Tags),
      json::field("extra", &Details::Extra),
      json::field("note", &Details::Note, json::OmitEmpty));
}

namespace {

using hub::testing::FailsWith;

// Renders issues for failure output, for example "[payload: Fazladan veri var.]", with a visible
// phrase for an empty list.
std::string Show(const std::vector<Issue>& issues) {
  std::string s;
  for (const auto& i : issues) s += "[" + i.Path + ": " + i.Message + "]";
  return s.empty() ? "no issues" : s;
}

// Scoped so that the enumerators can share the records' names; unscoped ones would hide the
// structs of the same name in Decode.
enum class Target { LinesAdded, Merged, Details };

// An empty want means the text is accepted. The prefix is put before every path and may itself be
// empty.
struct StrictCase {
  const char* name;
  Target target;
  std::string raw;
  std::string prefix;
  std::vector<Issue> want;
};

// The record type has to be known at compile time, so a row's target is turned into a type here.
// The decoded record is thrown away; only the issues count.
std::vector<Issue> Decode(const StrictCase& c) {
  switch (c.target) {
    case Target::LinesAdded: {
      LinesAdded p;
      return DecodeStrict(c.raw, p, c.prefix);
    }
    case Target::Merged: {
      Merged p;
      return DecodeStrict(c.raw, p, c.prefix);
    }
    case Target::Details: {
      Details p;
      return DecodeStrict(c.raw, p, c.prefix);
    }
  }
  // Reached only by a target without a case. An empty list reads as acceptance, so a new
  // enumerator needs its own case above.
  return {};
}

// Valid without note, so rows can join it with a faulty second line and expect issues from that
// line alone.
const std::string kLine1 = R"({"lineId":"l1","quantity":1,"optionIds":[],"hold":false})";
const std::string kMerged = R"({"sourceCheckId":"a","targetCheckId":"b","reason":null})";

Issue I(std::string path, std::string message) { return {.Path = std::move(path), .Message = std::move(message)}; }

// A syntax error within the first value hides all else, even when it comes late:
// {"sourceCheckId":1,"targetCheckId":"b",} gives only the syntax issue. Next, the first wrong kind
// or unknown key in text order is reported alone, and a wrong kind also beats trailing data.
// Missing keys are reported together, in table order: {} read as Merged gives three issues. An
// OptNull refusal is worded like a syntax error and likewise beats an earlier wrong kind.
TEST(DecodeStrict, IssuesInStages) {
  const std::vector<StrictCase> cases = {
      {"valid", Target::LinesAdded, R"({"checkId":"c","lines":[)" + kLine1 + "]}", "payload", {}},
      {"unknown key", Target::Merged, R"({"sourceCheckId":"a","targetCheckId":"b","reason":null,"foo":1})",
       "payload", {I("payload", "Tanınmayan alan: foo")}},
      {"unknown key deep, as sent", Target::LinesAdded,
       R"({"checkId":"c","lines":[{"lineId":"l","quantity":1,"optionIds":[],"hold":true,"Bar\u00e7":2}]})",
       "payload", {I("payload", "Tanınmayan alan: Barç")}},
      {"second object after", Target::Merged, kMerged + "{}", "payload", {I("payload", "Fazladan veri var.")}},
      {"letter after", Target::Merged, kMerged + " x", "payload", {I("payload", "Fazladan veri var.")}},
      {"blanks and line breaks after", Target::Merged, kMerged + " \r\n\t\n", "payload", {}},
      {"wrong kind in second line, no position", Target::LinesAdded,
       R"({"checkId":"c","lines":[)" + kLine1 + R"(,{"lineId":"l2","quantity":"2","optionIds":[],"hold":false}]})",
       "payload", {I("payload.lines.quantity", "Beklenen tür: int64.")}},
      {"missing keys of second line in table order", Target::LinesAdded,
       R"({"checkId":"c","lines":[)" + kLine1 + R"(,{"lineId":"l2","quantity":2}]})", "payload",
       {I("payload.lines.1.optionIds", "Gerekli alan eksik."), I("payload.lines.1.hold", "Gerekli alan eksik.")}},
      {"null text", Target::Merged, R"({"sourceCheckId":null,"targetCheckId":"b","reason":null})", "payload",
       {I("payload.sourceCheckId", "Boş (null) olamaz.")}},
      {"null list", Target::LinesAdded, R"({"checkId":"c","lines":null})", "payload",
       {I("payload.lines", "Boş (null) olamaz.")}},
      {"required key in other letter case counts as missing", Target::LinesAdded, R"({"CheckId":"c","lines":[]})",
       "payload", {I("payload.checkId", "Gerekli alan eksik.")}},
      {"a key with a Turkish dotless i is unknown, not a case variant", Target::LinesAdded,
       R"({"checkId":"c","l\u0131nes":[]})", "payload", {I("payload", "Tanınmayan alan: l\u0131nes")}},
      {"optional key in other letter case is accepted", Target::Details,
       R"({"checkId":"c","label":null,"GuestCount":2,"tags":{},"extra":1})", "payload", {}},
      {"null payload", Target::LinesAdded, "null", "payload", {}},
      {"every missing key reported at once", Target::Merged, "{}", "payload",
       {I("payload.sourceCheckId", "Gerekli alan eksik."), I("payload.targetCheckId", "Gerekli alan eksik."),
        I("payload.reason", "Gerekli alan eksik.")}},
      {"nulls allowed for optional, OptNull, table and raw value; OptNull and OmitEmpty keys may be missing",
       Target::Details, R"({"checkId":"c","guestCount":null,"tags":null,"extra":null,"note":"n"})", "payload", {}},
      {"OmitEmpty text still refuses null", Target::Details,
       R"({"checkId":"c","tags":{},"extra":{},"note":null})", "payload", {I("payload.note", "Boş (null) olamaz.")}},
      {"wrong kind of the whole value", Target::LinesAdded, R"(["c"])", "payload",
       {I("payload", "Beklenen tür: object.")}},
      {"wrong kind words", Target::LinesAdded, R"({"checkId":1,"lines":[{"hold":"x"}]})", "payload",
       {I("payload.checkId", "Beklenen tür: string.")}},
      {"bool word", Target::LinesAdded, R"({"checkId":"c","lines":[{"hold":"x"}]})", "payload",
       {I("payload.lines.hold", "Beklenen tür: bool.")}},
      {"array word", Target::LinesAdded, R"({"checkId":"c","lines":{}})", "payload",
       {I("payload.lines", "Beklenen tür: array.")}},
      {"object word for a list element", Target::LinesAdded, R"({"checkId":"c","lines":[5]})", "payload",
       {I("payload.lines", "Beklenen tür: object.")}},
      {"fraction, exponent and range are int64 faults", Target::LinesAdded,
       R"({"checkId":"c","lines":[{"quantity":1e2}]})", "payload", {I("payload.lines.quantity", "Beklenen tür: int64.")}},
      {"the first fault in text order wins: wrong kind before unknown key", Target::Merged,
       R"({"sourceCheckId":1,"zzz":1})", "payload", {I("payload.sourceCheckId", "Beklenen tür: string.")}},
      {"the first fault in text order wins: unknown key before wrong kind", Target::Merged,
       R"({"zzz":1,"sourceCheckId":1})", "payload", {I("payload", "Tanınmayan alan: zzz")}},
      {"malformed text", Target::Merged, R"({"sourceCheckId":})", "payload",
       {I("payload", "Geçersiz JSON: invalid character '}' looking for beginning of value")}},
      {"empty text", Target::Merged, "", "payload", {I("payload", "Geçersiz JSON: unexpected end of JSON input")}},
      {"a syntax error late in the value beats an earlier wrong kind", Target::Merged,
       R"({"sourceCheckId":1,"targetCheckId":"b",})", "payload",
       {I("payload", "Geçersiz JSON: invalid character '}' looking for beginning of object key string")}},
      {"a syntax error after the first value is trailing data", Target::Merged, kMerged + "{", "payload",
       {I("payload", "Fazladan veri var.")}},
      {"a wrong kind beats trailing data", Target::Merged, R"({"sourceCheckId":1} x)", "payload",
       {I("payload.sourceCheckId", "Beklenen tür: string.")}},
      {"OptNull refusal", Target::Details, R"({"checkId":"c","label":true,"tags":{},"extra":1})", "payload",
       {I("payload", "Geçersiz JSON: expected null, string or number")}},
      {"OptNull refusal beats an earlier wrong kind", Target::Details,
       R"({"checkId":5,"label":[1],"tags":{},"extra":1})", "payload",
       {I("payload", "Geçersiz JSON: expected null, string or number")}},
      {"map values are not walked, raw values not checked", Target::Details,
       R"({"checkId":"c","tags":{"a":"b"},"extra":{"anything":[null]}})", "payload", {}},
      {"empty prefix: paths start with the key", Target::LinesAdded, R"({"lines":[{"quantity":"1"}]})", "",
       {I("lines.quantity", "Beklenen tür: int64.")}},
      {"empty prefix: missing keys", Target::LinesAdded, R"({"lines":[{}]})", "",
       {I("checkId", "Gerekli alan eksik."), I("lines.0.lineId", "Gerekli alan eksik."),
        I("lines.0.quantity", "Gerekli alan eksik."), I("lines.0.optionIds", "Gerekli alan eksik."),
        I("lines.0.hold", "Gerekli alan eksik.")}},
      {"empty prefix: unknown key", Target::Merged, R"({"x":1})", "", {I("", "Tanınmayan alan: x")}},
      {"null element of a list of records adds nothing", Target::LinesAdded, R"({"checkId":"c","lines":[null]})",
       "payload", {}},
      {"duplicate key: the later value decides", Target::Merged,
       R"({"sourceCheckId":"a","sourceCheckId":null,"targetCheckId":"b","reason":null})", "payload",
       {I("payload.sourceCheckId", "Boş (null) olamaz.")}},
  };
  for (const auto& c : cases) {
    // Issues are compared by path and message as well as by order, so reordering a field table can
    // break rows with several missing keys.
    const auto got = Decode(c);
    EXPECT_EQ(got, c.want) << c.name << "\n  input: " << c.raw << "\n  got:  " << Show(got)
                           << "\n  want: " << Show(c.want);
  }
}

TEST(DecodeStrict, FillsTheRecord) {
  LinesAdded p;
  const auto issues = DecodeStrict(R"({"checkId":"c","lines":[{"lineId":"l","quantity":3,"optionIds":["o"],)"
                                   R"("note":"n","hold":true}]})",
                                   p, "payload");
  ASSERT_TRUE(issues.empty()) << Show(issues);
  // Writing the record back must give the input text again, which checks all members at once. It
  // works because the input already has table order and no blanks, and note is not empty.
  EXPECT_EQ(json::Write(p),
            R"({"checkId":"c","lines":[{"lineId":"l","quantity":3,"optionIds":["o"],"note":"n","hold":true}]})");
}

TEST(OptNull, ReadsThreeCases) {
  struct Case {
    std::string raw;
    std::string refusal;  // empty: accepted
    // Meaningful only for accepted input; rows with a refusal leave both at false and never
    // compare them.
    bool set = false, null = false;
  };
  // Three refusals are told apart: well-formed JSON of another kind (true, [1], {}), nothing but
  // blanks, and malformed text such as nul, an unclosed string or 01. Blanks around a value, as in
  // " -3 ", do no harm.
  const std::vector<Case> cases = {
      {"null", "", true, true},        {"\"x\"", "", true, false},     {"12.5", "", true, false},
      {" -3 ", "", true, false},       {"true", std::string(kOptNullKind)},
      {"false", std::string(kOptNullKind)},
      {"[1]", std::string(kOptNullKind)}, {"{}", std::string(kOptNullKind)}, {"  ", std::string(kOptNullEmpty)},
      {"nul", std::string(kOptNullInvalid)}, {"\"open", std::string(kOptNullInvalid)},
      {"01", std::string(kOptNullInvalid)},
  };
  for (const auto& c : cases) {
    OptNull o;
    auto r = o.ReadJSON(c.raw);
    if (!c.refusal.empty()) {
      EXPECT_THAT(r, FailsWith(c.refusal)) << c.raw;
      // Leaves before the state checks, so what an OptNull holds after a refusal is not fixed by
      // this test.
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(o.IsSet(), c.set) << c.raw;
    EXPECT_EQ(o.IsNull(), c.null) << c.raw;
  }
}

TEST(OptNull, AccessorsAndForm) {
  using P = std::pair<std::string, bool>;
  using N = std::pair<int64_t, bool>;
  EXPECT_EQ(OptNull("\"a\\u00e7\"").String(), (P{"aç", true}));
  EXPECT_EQ(OptNull("null").String(), (P{"", false}));
  EXPECT_EQ(OptNull("12").String(), (P{"", false}));
  EXPECT_EQ(OptNull("\"x\"").StringPtr(), std::optional<std::string>("x"));
  EXPECT_EQ(OptNull().StringPtr(), std::nullopt);
  EXPECT_EQ(OptNull("-9223372036854775808").Int64(), (N{INT64_MIN, true}));
  // Only plain integer texts within range count: 1e3 is refused although its value is whole,
  // 9223372036854775808 is one above INT64_MAX, and the string "1" is not converted.
  const std::vector<std::string> notInts = {"", "null", "12.5", "1e3", "9223372036854775808", "\"1\""};
  for (const auto& raw : notInts) EXPECT_EQ(OptNull(raw).Int64(), (N{0, false})) << raw;
  // OptNullOf takes plain text and encodes it as a JSON string with the writer's HTML-safe
  // escapes, whereas the constructor above takes text that already is JSON.
  EXPECT_EQ(OptNullOf("<a>\"").Raw(), R"("\u003ca\u003e\"")");

  Details d;
  d.CheckID = "c";
  EXPECT_EQ(json::Write(d), R"({"checkId":"c","tags":{},"extra":null})") << "absent OptNull is left out";
  // An explicit null counts as set, so the key now appears; this is the difference between
  // clearing a label and not mentioning it.
  d.Label = OptNull("null");
  EXPECT_EQ(json::Write(d), R"({"checkId":"c","label":null,"tags":{},"extra":null})");

  Details in;
  ASSERT_TRUE(DecodeStrict(R"({"checkId":"c","label":12.50,"tags":{},"extra":1})", in, "payload").empty());
  // The number is kept as written, so the trailing zero of 12.50 survives. It is neither an
  // integer nor a string, so both accessors report false.
  EXPECT_EQ(in.Label.Raw(), "12.50");
  EXPECT_FALSE(in.Label.Int64().second);
  EXPECT_FALSE(in.Label.String().second);
  Details none;
  ASSERT_TRUE(DecodeStrict(R"({"checkId":"c","label":null,"tags":{},"extra":1})", none, "payload").empty());
  EXPECT_TRUE(none.Label.IsSet());
  EXPECT_TRUE(none.Label.IsNull());
  // The lenient reader ignores unknown keys but does not soften a member's own rules: an object
  // for label still fails, here as an error result rather than an issue.
  EXPECT_THAT(json::DecodeLenient(R"({"label":{}})", none), FailsWith("expected null, string or number"));
}

}  // namespace
}  // namespace hub::json
