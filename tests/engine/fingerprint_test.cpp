// Canonical JSON and the fingerprint that tells a repeated command from a different one.

#include <gtest/gtest.h>

#include "engine/encode.hpp"
#include "engine/fingerprint.hpp"
#include "hubtest/matchers.hpp"
#include "json/json.hpp"

namespace hub::engine {
namespace {

// Keys are sorted at every depth, and the last of two equal keys wins. Numbers keep the spelling
// they came with, so 1.0, 1e3 and 1E+3 are not brought to one form. Text after the first complete
// value is ignored.
TEST(CanonicalJSON, Forms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "null"},
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"z":1,"y":{"d":1,"c":2}}})", R"({"a":{"y":{"c":2,"d":1},"z":1}})"},
      {R"([1.0, 1, -0, 1e3, 1E+3])", R"([1.0,1,-0,1e3,1E+3])"},
      {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},
      {R"("<a>&b")", R"("\u003ca\u003e\u0026b")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},  // read as U+FFFD, written as that character
      {R"("\u00e7\n\"")", "\"\xc3\xa7\\n\\\"\""},
      {R"({"a":1} trailing)", R"({"a":1})"},
  };
  for (const auto& tc : cases) {
    auto got = CanonicalJSON(tc.in);
    ASSERT_TRUE(got) << tc.in << ": " << got.error().text();
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  // Unlike trailing text after a whole value, input that holds no complete value is an error.
  EXPECT_FALSE(CanonicalJSON("{"));
  EXPECT_FALSE(CanonicalJSON("   "));
  EXPECT_FALSE(CanonicalJSON("nul"));
}

TEST(CanonicalJSON, DeepNestingNeedsNoDeepStack) {
  // 5000 arrays inside each other, the innermost empty. There is nothing to sort or strip, so the
  // canonical form must equal the input.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto got = CanonicalJSON(deep);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, deep);
}

TEST(Fingerprint, WhatMakesTwoSendsTheSameCommand) {
  domain::Actor a{.UserID = "u1", .DeviceID = "d1"};
  domain::Command c{.CommandID = "c1", .Type = "CHECK_OPENED", .Payload = json::RawJSON(R"({"a":1,"b":2})")};
  const std::string base = Fingerprint(c, a).value();
  EXPECT_EQ(base.size(), 64u);

  // Changes only what must not count; the differing cases below each change one thing that must.
  domain::Command same = c;
  same.CommandID = "c2";
  same.Payload = json::RawJSON("{ \"b\" : 2,\n\"a\":1 }");
  EXPECT_EQ(Fingerprint(same, a).value(), base) << "command id, key order and blanks do not count";

  auto differs = [&](domain::Command x, domain::Actor y, const char* what) {
    EXPECT_NE(Fingerprint(x, y).value(), base) << what;
  };
  domain::Command other = c;
  // Equal as numbers but spelled differently, and CanonicalJSON keeps the spelling, so the two
  // sends are different commands.
  other.Payload = json::RawJSON(R"({"a":1.0,"b":2})");
  differs(other, a, "1.0 against 1");
  other = c;
  other.Type = "CHECK_DETAILS_UPDATED";
  differs(other, a, "type");
  other = c;
  // Zero is a value of its own here, and must not be taken for a version that was left unset.
  other.ExpectedVersion = 0;
  differs(other, a, "an expected version of 0 against none");
  other = c;
  other.TargetExpectedVersion = 1;
  differs(other, a, "target version");
  differs(c, domain::Actor{.UserID = "u2", .DeviceID = "d1"}, "user");
  differs(c, domain::Actor{.UserID = "u1", .DeviceID = "d2"}, "device");
}

// The forms written once for a command are exactly those of the records.
TEST(Encoding, OpAndResultFormsAreTheRecordsOwn) {
  // The name has characters that JSON output escapes (<, >, &) and one outside ASCII, so a form
  // that escaped differently from json::Write would show up.
  domain::Check c1{.ID = "c1", .Status = "OPEN", .Lines = {{.ID = "l1", .Name = "<Çay & simit>"}}};
  domain::Check c2{.ID = "c2", .Version = 3};
  // From nothing changed to several kinds at once: empty lists, one element and two elements put
  // the separators and left-out fields to the test.
  const std::vector<domain::OpAfter> afters = {
      {},
      {.Checks = {c1}},
      {.Checks = {c1, c2}, .Shifts = {{.ID = "s1"}}, .SoldOut = {{.ProductID = "p", .SoldOut = true}}},
      {.SoldOut = {{.ProductID = "p"}},
       .StockLevels = {{.StockItemID = "un"}},
       .StockMovements = {{.ID = "m"}}},
  };
  for (const domain::OpAfter& a : afters) {
    domain::Op op{
        .OpID = "op", .Type = "CHECK_OPENED", .Seq = 9, .Payload = json::RawJSON(R"({"x":1})"), .After = a};
    // The checks are encoded once, that text goes into the after form, and the after form goes
    // into both the operation and the result. A difference at one stage therefore shows in the
    // ones that follow.
    const std::vector<std::string> checks = EncodeChecks(op.After.Checks);
    const std::string after = EncodeAfter(op.After, checks);
    EXPECT_EQ(after, json::Write(a));
    EXPECT_EQ(EncodeOp(op, after), json::Write(op));
    EXPECT_EQ(json::Write(op.After), json::Write(a)) << "the record is left as it was";
    EXPECT_EQ(EncodeResult(9, "op", after),
              json::Write(domain::CommandResult{.Seq = 9, .OpID = "op", .After = a}));
  }
}

}  // namespace
}  // namespace hub::engine
