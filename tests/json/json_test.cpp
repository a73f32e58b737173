// Writing and lenient reading of records, the generic tree, RawJSON and custom codecs.

#include "json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hubtest/result_matchers.hpp"

namespace hub::json {
namespace {

// Pins the exact text json::Write produces and the values or error text json::DecodeLenient leaves
// behind. The records sit in unnamed namespaces, and FieldTable overloads in hub::json give each
// its keys, their order and the OmitEmpty option; writer and reader both work from these tables.
// Flat and Ids instead specialize Codec and drive the reader themselves, Flat borrowing the tables
// of its two parts. Expected texts are compared whole, so a changed key order, escape or default
// shows up at once. The tests share no state: each builds its own values.
struct Opt {
  std::string GroupID;
  int64_t PriceDeltaKurus = 0;
};

// Uses Opt both in a list and in an optional, since reading treats them differently: a list is
// replaced, while a present optional record is decoded into and keeps members the text does not
// name.
struct Line {
  std::string ID;
  int64_t Quantity = 0;
  bool Hold = false;
  std::optional<std::string> Note;
  std::vector<Opt> Options;
  std::optional<Opt> Extra;
};

// Holds one member of each kind the writer can meet, all marked OmitEmpty in the table, so a
// default value shows which kinds the option can drop.
struct Omitted {
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Table;
  std::optional<std::string> Maybe;
  std::optional<std::vector<std::string>> MaybeList;
  json::RawJSON Raw;
  Opt Inner;
};

// Small is the only 32-bit member in these records; it exists to check that the range of the
// member, not of int64_t, limits what is accepted.
struct Doc {
  std::string Name;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Tags;
  json::RawJSON Layout;
  int32_t Small = 0;
};

}  // namespace

// The json::Of tag carries no data; it selects the overload and, being a type of hub::json, lets
// argument-dependent lookup find the table outside the unnamed namespace. The entry order is the
// order of the written keys, so moving a line changes the output the tests expect.
constexpr auto FieldTable(json::Of<Opt>) {
  return json::table(
      json::field("groupId", &Opt::GroupID),
      json::field("priceDeltaKurus", &Opt::PriceDeltaKurus));
}
constexpr auto FieldTable(json::Of<Line>) {
  return json::table(
      json::field("id", &Line::ID),
      json::field("quantity", &Line::Quantity),
      json::field("hold", &Line::Hold),
      json::field("note", &Line::Note),
      json::field("options", &Line::Options),
      json::field("extra", &Line::Extra));
}
// Every entry carries OmitEmpty, including inner, although a record is never counted as empty and
// is written all the same.
constexpr auto FieldTable(json::Of<Omitted>) {
  return json::table(
      json::field("text", &Omitted::Text, json::OmitEmpty),
      json::field("number", &Omitted::Number, json::OmitEmpty),
      json::field("flag", &Omitted::Flag, json::OmitEmpty),
      json::field("list", &Omitted::List, json::OmitEmpty),
      json::field("table", &Omitted::Table, json::OmitEmpty),
      json::field("maybe", &Omitted::Maybe, json::OmitEmpty),
      json::field("maybeList", &Omitted::MaybeList, json::OmitEmpty),
      json::field("raw", &Omitted::Raw, json::OmitEmpty),
      json::field("inner", &Omitted::Inner, json::OmitEmpty));
}
constexpr auto FieldTable(json::Of<Doc>) {
  return json::table(
      json::field("name", &Doc::Name),
      json::field("counts", &Doc::Counts),
      json::field("tags", &Doc::Tags),
      json::field("layout", &Doc::Layout),
      json::field("small", &Doc::Small));
}

namespace {

using hub::testing::FailsWith;

TEST(JsonWrite, RecordKeysInTableOrderWithNullForAbsentAndEmptyLists) {
  // The {} given to Extra makes an empty optional, not an Opt with default members, hence
  // "extra":null in the expected text.
  Line l{.ID = "l1", .Quantity = 2, .Hold = true, .Note = std::nullopt, .Options = {{"g", -150}}, .Extra = {}};
  EXPECT_EQ(json::Write(l),
            R"({"id":"l1","quantity":2,"hold":true,"note":null,"options":[{"groupId":"g","priceDeltaKurus":-150}],)"
            R"("extra":null})");
  // An empty list is written as [] while an absent optional becomes null, so readers can rely on a
  // list key holding an array.
  EXPECT_EQ(json::Write(Line{}), R"({"id":"","quantity":0,"hold":false,"note":null,"options":[],"extra":null})");
}

TEST(JsonWrite, OmitEmptyLeavesOutEmptyValuesButNotPresentOptionalsOrRecords) {
  EXPECT_EQ(json::Write(Omitted{}), R"({"inner":{"groupId":"","priceDeltaKurus":0}})");
  Omitted o;
  // A present optional is written even when its content is empty, and a raw value counts as empty
  // only without bytes, so the four bytes "null" are kept. Number is set last here but still comes
  // first in the output, because the table fixes the order.
  o.Maybe = "";
  o.MaybeList = std::vector<std::string>{};
  o.Raw = json::RawJSON("null");
  o.Number = -1;
  EXPECT_EQ(json::Write(o),
            R"({"number":-1,"maybe":"","maybeList":[],"raw":null,"inner":{"groupId":"","priceDeltaKurus":0}})");
}

TEST(JsonWrite, StringsEscapedAsGoDoes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain İstek", R"("plain İstek")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"bad \xFF end", R"("bad \ufffd end")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.in), c.want) << "input: " << c.in;
}

TEST(JsonWrite, NumbersMapsAndRawValues) {
  EXPECT_EQ(json::Write(std::vector<int64_t>{INT64_MIN, INT64_MAX, 0}),
            "[-9223372036854775808,9223372036854775807,0]");
  // Table keys come out in std::map order, which compares bytes: B (0x42), a, b, then ç, whose
  // first byte is 0xC3. Layout has no bytes and no OmitEmpty, so its key stays and the value is
  // null.
  Doc d{.Name = "n", .Counts = {{"b", 2}, {"B", 3}, {"a", 1}, {"\xC3\xA7", 4}}, .Tags = {}, .Layout = {}, .Small = 7};
  EXPECT_EQ(json::Write(d), R"({"name":"n","counts":{"B":3,"a":1,"b":2,"ç":4},"tags":[],"layout":null,"small":7})");
  // A raw value loses its insignificant whitespace and gets HTML-safe strings; numbers stay as written.
  d.Layout = json::RawJSON(" { \"a\" : [ 1.50 , 2e3 ,\n-0 ] , \"s\" : \" <b> & \xE2\x80\xA8\\\" \" } ");
  // Only blanks between tokens go; those inside the string literal stay. The \" escape is kept,
  // and -0 is not turned into 0.
  EXPECT_EQ(json::Write(d.Layout), R"({"a":[1.50,2e3,-0],"s":" \u003cb\u003e \u0026 \u2028\" "})");
}

TEST(JsonRead, LenientIgnoresUnknownKeysAndKeepsWhatTheTextDoesNotName) {
  // Every member starts with a value that differs from its default, so a reader that reset the
  // record first would be caught.
  Line l{.ID = "keep", .Quantity = 9, .Hold = true, .Note = "old", .Options = {{"x", 1}}, .Extra = Opt{"e", 5}};
  ASSERT_OK(json::DecodeLenient(R"({"quantity":3,"unknown":{"deep":[1,{"x":null}]},"extra":{"groupId":"f"}})", l));
  EXPECT_EQ(l.ID, "keep");
  EXPECT_EQ(l.Quantity, 3);
  EXPECT_TRUE(l.Hold);
  EXPECT_EQ(l.Note, "old");
  ASSERT_TRUE(l.Extra.has_value());
  EXPECT_EQ(l.Extra->GroupID, "f");
  EXPECT_EQ(l.Extra->PriceDeltaKurus, 5) << "a present optional record is decoded into, not replaced";
}

TEST(JsonRead, NullLeavesScalarsAndEmptiesOptionalsListsAndTables) {
  Line l{.ID = "keep", .Quantity = 9, .Hold = true, .Note = "old", .Options = {{"x", 1}}, .Extra = Opt{"e", 5}};
  // Null means "no change" for text, number and bool, but "empty" for optionals and lists; the
  // written form below shows both effects in one string.
  ASSERT_OK(json::DecodeLenient(
      R"({"id":null,"quantity":null,"hold":null,"note":null,"options":null,"extra":null})", l));
  EXPECT_EQ(json::Write(l), R"({"id":"keep","quantity":9,"hold":true,"note":null,"options":[],"extra":null})");

  Doc d{.Name = "n", .Counts = {{"a", 1}}, .Tags = {"t"}, .Layout = {}, .Small = 0};
  ASSERT_OK(json::DecodeLenient(R"({"counts":null,"layout":null})", d));
  EXPECT_TRUE(d.Counts.empty());
  EXPECT_EQ(d.Layout.Bytes, "null") << "a raw value keeps an explicit null";
  // A null for the whole value leaves the record untouched, as it does for a single scalar.
  ASSERT_OK(json::DecodeLenient("null", d));
  EXPECT_EQ(d.Name, "n");
}

TEST(JsonRead, ListsAreReplacedTablesMergedDuplicateKeysLaterWins) {
  Doc d{.Name = "", .Counts = {{"a", 1}, {"b", 2}}, .Tags = {"x", "y", "z"}, .Layout = {}, .Small = 0};
  // Tags shrinks from three items to one, whereas Counts keeps a, overwrites b with 20 and gains
  // c.
  ASSERT_OK(json::DecodeLenient(R"({"tags":["n"],"counts":{"b":20,"c":30},"name":"one","name":"two"})", d));
  EXPECT_THAT(d.Tags, ::testing::ElementsAre("n"));
  EXPECT_EQ(d.Counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 20}, {"c", 30}}));
  EXPECT_EQ(d.Name, "two");
}

TEST(JsonRead, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    std::string text;
    std::string wantId;
  };
  // The exact key wins over an earlier case-insensitive one. Outside ASCII only the Kelvin sign and the long s
  // fold to ASCII letters; the Turkish dotted and dotless I fold only to themselves, so they match nothing.
  const std::vector<Case> cases = {
      {R"({"ID":"upper"})", "upper"},
      {R"({"Id":"fold","id":"exact"})", "exact"},
      {R"({"\u0130d":"dotted"})", ""},
      {R"({"\u0131d":"dotless"})", ""},
      {R"({"idx":"other"})", ""},
  };
  for (const auto& c : cases) {
    // A fresh Line for each case makes an empty ID mean that no key in the text matched.
    Line l;
    ASSERT_OK(json::DecodeLenient(c.text, l));
    EXPECT_EQ(l.ID, c.wantId) << c.text;
  }
  Opt o;
  ASSERT_OK(json::DecodeLenient("{\"GROUPID\":\"g\",\"priceDeltaKurus\":1}", o));
  EXPECT_EQ(o.GroupID, "g");
  ASSERT_OK(json::DecodeLenient(R"({"price\u0044elta\u212Auru\u017F":7})", o));
  EXPECT_EQ(o.PriceDeltaKurus, 7) << "Kelvin sign and long s fold to k and s";
  // The same Opt is reused on purpose: "g" from the earlier read must survive, which shows that
  // neither key was taken for groupId.
  ASSERT_OK(json::DecodeLenient(R"({"gro\u0131pId":"x","GROUP\u0130D":"y"})", o));
  EXPECT_EQ(o.GroupID, "g") << "dotless and dotted I do not fold to i";
}

TEST(JsonRead, StringsDecodedWithReplacementForWhatIsNotValid) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e7\u0130\u20AC")", "\xC3\xA7\xC4\xB0\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xFF\xC3\xA7\xE2\x82\"", "\xEF\xBF\xBD\xC3\xA7\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_OK(json::DecodeLenient(c.text, s));
    EXPECT_EQ(s, c.want) << c.text;
  }
}

TEST(JsonRead, FailuresInGoWords) {
  struct Case {
    std::string text, want;
  };
  // The wording depends on where the scanner stands. In 01 the 0 is already a complete number, so
  // the 1 is reported as following a key:value pair rather than as a bad digit. Kind faults name
  // the path with dots and without list positions, as in options.priceDeltaKurus, and the first
  // one in the text wins: hold is reported, not the later id. A number refused by an int64 member
  // is quoted in the message; one offered to a bool is not.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"id":"a")", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"id":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"id":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"id" "a"})", "invalid character '\"' after object key"},
      {R"({"options":[1 2]})", "invalid character '2' after array element"},
      {R"({"id":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {"{\"id\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"id":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"id":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"quantity":01})", "invalid character '1' after object key:value pair"},
      {R"({"quantity":-})", "invalid character '}' in numeric literal"},
      {R"({"quantity":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"quantity":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"hold":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"quantity":"2"})", "json: cannot unmarshal string into field quantity of type int64"},
      {R"({"quantity":1.5})", "json: cannot unmarshal number 1.5 into field quantity of type int64"},
      {R"({"quantity":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field quantity of type int64"},
      {R"({"options":[{"priceDeltaKurus":true}]})",
       "json: cannot unmarshal bool into field options.priceDeltaKurus of type int64"},
      {R"({"options":{}})", "json: cannot unmarshal object into field options of type array"},
      {R"({"hold":0,"id":1})", "json: cannot unmarshal number into field hold of type bool"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Line l;
    EXPECT_THAT(json::DecodeLenient(c.text, l), FailsWith(c.want)) << c.text;
  }
  Doc d;
  // 2147483648 is one above INT32_MAX, so it is refused for Small, yet the message still says
  // int64, the one name used for integer members. The lowest value, -2147483648, is accepted
  // below.
  EXPECT_THAT(json::DecodeLenient(R"({"small":2147483648})", d),
              FailsWith("json: cannot unmarshal number 2147483648 into field small of type int64"));
  ASSERT_OK(json::DecodeLenient(R"({"small":-2147483648})", d));
  EXPECT_EQ(d.Small, INT32_MIN);
}

TEST(JsonRead, RawValueKeptByteForByte) {
  Doc d;
  ASSERT_OK(json::DecodeLenient(R"({"layout": { "a" : [1.50, "x\u0041"] } , "name":"n"})", d));
  EXPECT_EQ(d.Layout.Bytes, R"({ "a" : [1.50, "x\u0041"] })");
  EXPECT_EQ(d.Name, "n");
}

TEST(JsonTree, ParseKeepsNumberTextsOrderAndDuplicates) {
  auto v = json::Parse(R"( {"b":1.50e+3,"a":[true,false,null,"s"],"b":-0} )");
  ASSERT_OK(v);
  ASSERT_EQ(v->type, json::Value::Type::Object);
  ASSERT_EQ(v->members.size(), 3u);
  // The tree keeps both b members in text order; the first is reachable only through members, as
  // Find returns the later one.
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[0].value.text, "1.50e+3");
  ASSERT_NE(v->Find("b"), nullptr);
  EXPECT_EQ(v->Find("b")->text, "-0") << "Find sees the last duplicate";
  // Find compares keys exactly, without the case folding used when a record is read.
  EXPECT_EQ(v->Find("B"), nullptr);
  EXPECT_EQ(json::Write(*v), R"({"b":1.50e+3,"a":[true,false,null,"s"],"b":-0})");
  EXPECT_THAT(json::Parse("[1,]"), FailsWith("invalid character ']' looking for beginning of value"));
}

TEST(JsonTree, NestingUpToTenThousandLevels) {
  // Depth 3 gives "[[[]]]", so depth counts the arrays open at once, not the length of the text.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deep = json::Parse(nested(10000));
  ASSERT_OK(deep);
  EXPECT_EQ(json::Write(*deep), nested(10000));
  EXPECT_THAT(json::Parse(nested(10001)), FailsWith("exceeded max depth"));
  EXPECT_FALSE(json::Valid(nested(10001)));
  // Reading into a raw value builds no tree, yet it has to obey the same limit as Parse and Valid.
  json::RawJSON raw;
  EXPECT_THAT(json::DecodeLenient(nested(10001), raw), FailsWith("exceeded max depth"));
}

// A flat form merging two records, and a tolerant list with its own reader: the two kinds of custom codec.
struct Counter {
  int64_t Seq = 0;
};
struct After {
  std::vector<std::string> Checks;
};
// Has no field table of its own; its codec below puts the members of both parts into one object,
// without keys for C or A.
struct Flat {
  Counter C;
  After A;
};
struct Ids {
  std::vector<std::string> Items;
};

}  // namespace

constexpr auto FieldTable(json::Of<Counter>) {
  return json::table(
      json::field("seq", &Counter::Seq));
}
// OmitEmpty lets an empty After add nothing at all to the flat object.
constexpr auto FieldTable(json::Of<After>) {
  return json::table(
      json::field("checks", &After::Checks, json::OmitEmpty));
}

// Explicit specializations have to stand in a namespace that encloses the template, which is why
// the unnamed namespace is closed before this point.
template <>
struct Codec<Flat> {
  static void Write(std::string& out, const Flat& v) {
    out.push_back('{');
    // Shared by both WriteMembers calls, so that the comma between the parts appears only when
    // something was written before: {"seq":7} alone, or {"seq":7,"checks":["c1"]}.
    bool first = true;
    json::WriteMembers(out, v.C, first);
    json::WriteMembers(out, v.A, first);
    out.push_back('}');
  }
  static void Read(json::Reader& r, Flat& v) {
    if (r.Peek() != json::Token::Object) return r.WrongKind(json::Expect::Object);
    r.BeginObject();
    std::string key;
    while (r.NextMember(key)) {
      // ReadMember tells whether its table took the key. The short circuit matters: once C has
      // consumed the value, A must not try to read it again.
      if (json::ReadMember(r, key, v.C) || json::ReadMember(r, key, v.A)) continue;
      r.UnknownKey(key);
      // The value of an unclaimed key must still be consumed, or the next NextMember would start
      // in the middle of this member.
      r.Skip();
    }
  }
};

template <>
struct Codec<Ids> {
  static void Write(std::string& out, const Ids& v) { json::WriteTo(out, v.Items); }
  // Never fails: anything but an array is no list, and elements that are not non-empty strings are skipped.
  static void Read(json::Reader& r, Ids& v) {
    // Clearing comes before the kind check, so input that is no array also drops the earlier
    // items.
    v.Items.clear();
    if (r.Peek() != json::Token::Array) return r.Skip();
    r.BeginArray();
    while (r.NextElement()) {
      if (r.Peek() != json::Token::String) {
        // Skips the whole element, nested content included, so that {"x":[1]} counts as one step
        // and the loop stays aligned with the array.
        r.Skip();
        continue;
      }
      std::string s;
      r.ReadString(s);
      if (!s.empty()) v.Items.push_back(std::move(s));
    }
  }
  static bool IsEmpty(const Ids& v) { return v.Items.empty(); }
};

namespace {

TEST(JsonCodec, FlatFormWrittenAndReadThroughBothTables) {
  Flat f{.C = {7}, .A = {}};
  EXPECT_EQ(json::Write(f), R"({"seq":7})");
  f.A.Checks = {"c1"};
  const std::string text = json::Write(f);
  EXPECT_EQ(text, R"({"seq":7,"checks":["c1"]})");
  Flat back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(back.C.Seq, 7);
  EXPECT_THAT(back.A.Checks, ::testing::ElementsAre("c1"));
  // The error path is just "seq", since the reader sees one flat object and knows nothing of the
  // member C.
  EXPECT_THAT(json::DecodeLenient(R"({"seq":"x"})", back),
              FailsWith("json: cannot unmarshal string into field seq of type int64"));
}

TEST(JsonCodec, TolerantListNeverFails) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // In the first case 1, null and the object are skipped as non-strings and "" is dropped as
  // empty, leaving a, b, a; duplicates are kept.
  const std::vector<Case> cases = {
      {R"(["a",1,"",null,{"x":[1]},"b","a"])", {"a", "b", "a"}},
      {R"({"a":1})", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    // Starts with an old item to prove that every input replaces the list, even one that yields
    // nothing.
    Ids ids{{"old"}};
    ASSERT_OK(json::DecodeLenient(c.text, ids));
    EXPECT_EQ(ids.Items, c.want) << c.text;
  }
}

}  // namespace
}  // namespace hub::json
