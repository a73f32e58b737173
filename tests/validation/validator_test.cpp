/*
 * Tests the pieces that judge single values: the pattern functions for identifiers, moments and
 * dates, the Path that names a field, and the validator whose rules collect json::Issue entries.
 * Rule tests give expectCases named lambdas, each run on a validator of its own, and compare the
 * issues both as text and as values. The tables also fix the kind of each issue, since a limit is
 * treated differently from a format issue by domain::FormatIssues. The last test puts several
 * rules on one validator to show that issues add up in call order. Some properties of Path are
 * checked while compiling, so breaking them stops the build.
 */
#include "validation/validator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

namespace hub::validation {
namespace {

// Issues as text, one a line, so that a failing comparison shows paths, messages and kinds.
std::string show(const std::vector<json::Issue>& issues) {
  std::string out;
  for (const auto& i : issues) out += i.Path + ": " + i.Message + (i.Limit ? " [limit]" : " [format]") + "\n";
  return out;
}

json::Issue format(std::string path, std::string message) {
  return json::Issue{std::move(path), std::move(message), false};
}
json::Issue limit(std::string path, std::string message) {
  return json::Issue{std::move(path), std::move(message), true};
}

// ---- patterns ----

TEST(IsUUID, AcceptsHexGroupsOfEitherCaseOnly) {
  // Length alone must not decide. The row with its first hyphen moved by one place and the row
  // with a leading blank and one digit less both have the right 36 characters and are still
  // refused. The trailing newline catches a pattern whose end also matches before a final line
  // break.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0190a3c4-7b2e-7def-8123-456789abcdef", true},
      {"0190A3C4-7B2E-7DEF-8123-456789ABCDEF", true},
      {"0190a3C4-7b2E-0def-f123-456789abcDEF", true},  // version and variant are not tested
      {"{0190a3c4-7b2e-7def-8123-456789abcdef}", false},
      {"0190a3c47b2e7def8123456789abcdef", false},
      {"0190a3c4-7b2e-7def-8123-456789abcde", false},
      {"0190a3c4-7b2e-7def-8123-456789abcdef0", false},
      {"0190a3c4-7b2e-7def-8123-456789abcdeg", false},
      {"0190a3c47-b2e-7def-8123-456789abcdef", false},
      {"0190a3c4-7b2e-7def-8123-456789abcdef\n", false},
      {" 0190a3c4-7b2e-7def-8123-456789abcde", false},
      {"", false},
  };
  // The quotes around the text make a trailing newline or a leading blank visible in a failure
  // message.
  for (const auto& [s, want] : cases) EXPECT_EQ(IsUUID(s), want) << '"' << s << '"';
}

TEST(IsInstant, AcceptsOnlyRealMomentsInTheWrittenForm) {
  // The form is fixed at 24 characters, with three digits of fraction and a capital Z. Day counts
  // follow the Gregorian leap rule: 2024 divides by 4, 1900 divides by 100 but not by 400, and
  // 2000 divides by 400. A second of 60 is refused, so leap seconds cannot be written. The year
  // "+024" has the right length but holds a sign, which a number parser might take.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-03-01T09:05:07.042Z", true},
      {"2024-02-29T23:59:59.999Z", true},   // leap year
      {"2000-02-29T00:00:00.000Z", true},   // divisible by 400
      {"0000-01-01T00:00:00.000Z", true},
      {"2023-02-29T00:00:00.000Z", false},
      {"1900-02-29T00:00:00.000Z", false},  // divisible by 100
      {"2024-02-30T00:00:00.000Z", false},
      {"2024-04-31T00:00:00.000Z", false},
      {"2024-00-10T00:00:00.000Z", false},
      {"2024-13-10T00:00:00.000Z", false},
      {"2024-01-00T00:00:00.000Z", false},
      {"2024-01-01T24:00:00.000Z", false},
      {"2024-01-01T00:60:00.000Z", false},
      {"2024-01-01T00:00:60.000Z", false},
      {"2024-01-01T00:00:00.00Z", false},
      {"2024-01-01T00:00:00.0000Z", false},
      {"2024-01-01T00:00:00Z", false},
      {"2024-01-01T00:00:00.000+00:00", false},
      {"2024-01-01T00:00:00.000z", false},
      {"2024-01-01 00:00:00.000Z", false},
      {"2024-01-01T00:00:00.000Z\n", false},
      {" 2024-01-01T00:00:00.000Z", false},
      {"2024-01-01T0a:00:00.000Z", false},
      {"2024-01-01T00:00:00.00aZ", false},
      {"+024-01-01T00:00:00.000Z", false},
      {"", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsInstant(s), want) << '"' << s << '"';
}

TEST(IsBusinessDate, TestsTheShapeWithoutTheCalendar) {
  // Four digits, two and two with hyphens are enough here, so even month 13 and day 45 pass. Code
  // that needs a real calendar day cannot rely on this function, unlike IsInstant, which refuses
  // 30 February.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-03-01", true},  {"2024-02-30", true},  {"2024-13-45", true},   {"0000-00-00", true},
      {"2024-3-01", false},  {"24-03-01", false},   {"2024/03/01", false},  {"2024-03-01 ", false},
      {"\n2024-03-01", false}, {"2024-03-0a", false}, {"2024-03-01T00", false}, {"", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(IsBusinessDate(s), want) << '"' << s << '"';
}

// ---- paths ----

TEST(Path, JoinsKeysAndPositionsWithPoints) {
  // Each step is kept in a named variable because a child path refers to its parent. The parents
  // must live until str() has joined the segments.
  Path after = "after";
  Path checks = after / "checks";
  Path check = idx(checks, 0);
  Path lines = check / "lines";
  Path line = idx(lines, 12);
  EXPECT_EQ((line / "quantity").str(), "after.checks.0.lines.12.quantity");
  // Extending a path makes a new one and leaves the parent as it was, so one parent can serve many
  // fields.
  EXPECT_EQ(after.str(), "after");

  Path envelope;  // the envelope's own fields are named by their key alone
  EXPECT_EQ((envelope / "opId").str(), "opId");
  // An empty root adds no point in front, so the position stands alone.
  EXPECT_EQ(envelope[3].str(), "3");

  // The string has a name because a path cannot be built from a temporary one, as the last
  // static_assert below requires. The key may contain points itself and is joined as it stands.
  const std::string base = "payload";
  Path payload = base;
  EXPECT_EQ((payload / "lines.1.hold").str(), "payload.lines.1.hold");
}

// Extending a temporary path would leave a segment pointing at a dead parent.
template <class P>
concept Extendable = requires(P&& p) { std::forward<P>(p) / "x"; };
// A plain Path as argument stands for a temporary, since std::forward then yields an rvalue. Named
// paths, const or not, can be extended, while temporaries cannot.
static_assert(Extendable<Path&>);
static_assert(Extendable<const Path&>);
static_assert(!Extendable<Path>);
// The same care applies to the root: a temporary string would be gone by the end of the
// declaration.
static_assert(!std::is_constructible_v<Path, std::string&&>);

// ---- primitives ----

struct RuleCase {
  // One row of a rule table: the name identifies it in a failure, run calls one or more rules on
  // the validator it is given, and an empty want means that none of them may report anything.
  std::string name;
  std::function<void(validator&)> run;
  std::vector<json::Issue> want;
};

void expectCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    // A new validator for each row keeps the issues of one row out of the next.
    validator v;
    c.run(v);
    EXPECT_EQ(show(v.issues()), show(c.want)) << c.name;
    // The text above makes a difference readable, while this compares the issues with their own
    // equality, so both have to agree.
    EXPECT_EQ(v.issues(), c.want) << c.name;
  }
}

// Lengths are counted in UTF-16 units and not in bytes. The emoji takes four bytes in UTF-8 and
// counts as 2, so it breaks a maximum of 1, while "İstek" takes six bytes and counts as 5.
TEST(Validator, TextRulesMeasureUTF16UnitsAndTrimWhereAsked) {
  const std::string emoji = "\U0001F600";
  // The length is exactly the longest reason allowed. With a blank on either side it still passes,
  // because a reason is trimmed first, and with one more letter it breaks the limit.
  const std::string long120 = std::string(120, 'a');
  // The rules starting with "opt" skip an absent value but check a present one, so an empty
  // reference is too short while a missing one passes.
  expectCases({
      {"strRange within", [](validator& v) { v.strRange("p", "abc", 1, 3); }, {}},
      {"strRange short", [](validator& v) { v.strRange("p", "", 1, 3); }, {format("p", "Çok kısa.")}},
      {"strRange long", [](validator& v) { v.strRange("p", "abcd", 1, 3); },
       {limit("p", "En fazla 3 karakter olabilir.")}},
      {"strRange counts an astral character as 2", [&](validator& v) { v.strRange("p", emoji, 0, 1); },
       {limit("p", "En fazla 1 karakter olabilir.")}},
      {"strRange does not trim", [](validator& v) { v.strRange("p", " a ", 3, 3); }, {}},
      {"strRange counts Turkish letters once", [](validator& v) { v.strRange("p", "İstek", 5, 5); }, {}},
      {"trimmed trims first", [](validator& v) { v.trimmed("p", "\u00A0 a \u3000", 2, 10); },
       {format("p", "Çok kısa.")}},
      {"trimmed long", [](validator& v) { v.trimmed("p", "  abc  ", 0, 2); },
       {limit("p", "En fazla 2 karakter olabilir.")}},
      {"optTrimmed absent", [](validator& v) { v.optTrimmed("p", std::nullopt, 1, 2); }, {}},
      {"optTrimmed present", [](validator& v) { v.optTrimmed("p", std::string(" "), 1, 2); },
       {format("p", "Çok kısa.")}},
      {"strMax empty passes", [](validator& v) { v.strMax("p", "", 5); }, {}},
      {"strMax long", [](validator& v) { v.strMax("p", "abcdef", 5); },
       {limit("p", "En fazla 5 karakter olabilir.")}},
      {"optStrMax absent", [](validator& v) { v.optStrMax("p", std::nullopt, 0); }, {}},
      {"optStrMax present", [](validator& v) { v.optStrMax("p", std::string("ab"), 1); },
       {limit("p", "En fazla 1 karakter olabilir.")}},
      {"ref empty", [](validator& v) { v.ref("p", ""); }, {format("p", "Çok kısa.")}},
      {"ref 128", [](validator& v) { v.ref("p", std::string(128, 'r')); }, {}},
      {"ref 129", [](validator& v) { v.ref("p", std::string(129, 'r')); },
       {limit("p", "En fazla 128 karakter olabilir.")}},
      {"optRef absent", [](validator& v) { v.optRef("p", std::nullopt); }, {}},
      {"optRef empty", [](validator& v) { v.optRef("p", std::string()); }, {format("p", "Çok kısa.")}},
      {"reason of one letter between blanks", [](validator& v) { v.reason("p", "  a  "); },
       {format("p", "Gerekçe en az 2 karakter olmalı.")}},
      {"reason of 120 between blanks", [&](validator& v) { v.reason("p", " " + long120 + " "); }, {}},
      {"reason of 121", [&](validator& v) { v.reason("p", long120 + "b"); },
       {limit("p", "En fazla 120 karakter olabilir.")}},
  });
}

// Breaking any of these rules is a format issue, since there is no upper bound to exceed. The date
// rule accepts 30 February and the instant rule refuses it, in line with the pattern functions
// above.
TEST(Validator, PatternAndEnumerationRules) {
  const std::array<std::string_view, 2> methods = {"CASH", "CARD"};
  expectCases({
      {"uuid", [](validator& v) { v.uuid("p", "0190a3c4-7b2e-7def-8123-456789abcdef"); }, {}},
      {"uuid bad", [](validator& v) { v.uuid("p", "x"); }, {format("p", "Geçersiz kimlik.")}},
      {"optUUID absent", [](validator& v) { v.optUUID("p", std::nullopt); }, {}},
      {"optUUID empty", [](validator& v) { v.optUUID("p", std::string()); }, {format("p", "Geçersiz kimlik.")}},
      {"instant", [](validator& v) { v.instant("p", "2024-03-01T09:05:07.042Z"); }, {}},
      {"instant bad", [](validator& v) { v.instant("p", "2024-02-30T09:05:07.042Z"); },
       {format("p", "Geçersiz zaman.")}},
      {"optInstant absent", [](validator& v) { v.optInstant("p", std::nullopt); }, {}},
      {"optInstant bad", [](validator& v) { v.optInstant("p", std::string("2024-03-01")); },
       {format("p", "Geçersiz zaman.")}},
      {"date", [](validator& v) { v.date("p", "2024-02-30"); }, {}},
      {"date bad", [](validator& v) { v.date("p", "2024-02-3"); },
       {format("p", "Tarih YYYY-AA-GG biçiminde olmalı.")}},
      {"enum member", [&](validator& v) { v.enumOf("p", "CARD", methods); }, {}},
      {"enum is case-sensitive", [&](validator& v) { v.enumOf("p", "card", methods); },
       {format("p", "Geçersiz değer.")}},
      {"enum from a list", [](validator& v) { v.enumOf("p", "", {"A", "B"}); }, {format("p", "Geçersiz değer.")}},
      {"vat rates", [](validator& v) { for (int r : {0, 1, 10, 20}) v.vat("p", r); }, {}},
      {"vat 8", [](validator& v) { v.vat("p", 8); }, {format("p", "Geçersiz KDV oranı.")}},
      {"vat -10", [](validator& v) { v.vat("p", -10); }, {format("p", "Geçersiz KDV oranı.")}},
  });
}

TEST(Validator, NumberRulesUseOneMessageButOnlyTheUpperBreachIsALimit) {
  // The bounds themselves are allowed, and the rows step one outside them. The INT64_MIN and
  // INT64_MAX rows need a rule that compares the value with each bound directly: subtracting a
  // bound from the value first would overflow. intMin has no upper bound, so its breach is a
  // format issue.
  expectCases({
      {"intRange bounds", [](validator& v) { v.intRange("p", 1, 1, 999); v.intRange("p", 999, 1, 999); }, {}},
      {"intRange below", [](validator& v) { v.intRange("p", 0, 1, 999); },
       {format("p", "Değer 1 ile 999 arasında olmalı.")}},
      {"intRange above", [](validator& v) { v.intRange("p", 1000, 1, 999); },
       {limit("p", "Değer 1 ile 999 arasında olmalı.")}},
      {"intMin", [](validator& v) { v.intMin("p", 1, 1); }, {}},
      {"intMin below", [](validator& v) { v.intMin("p", 0, 1); }, {format("p", "Değer en az 1 olmalı.")}},
      {"intMin negative bound", [](validator& v) { v.intMin("p", -6, -5); },
       {format("p", "Değer en az -5 olmalı.")}},
      {"money", [](validator& v) { v.money("p", 0); v.money("p", 1'000'000'000); }, {}},
      {"money above", [](validator& v) { v.money("p", 1'000'000'001); },
       {limit("p", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"money negative", [](validator& v) { v.money("p", -1); },
       {format("p", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"optMoney absent", [](validator& v) { v.optMoney("p", std::nullopt); }, {}},
      {"optMoney present", [](validator& v) { v.optMoney("p", std::int64_t{-1}); },
       {format("p", "Değer 0 ile 1000000000 arasında olmalı.")}},
      {"posMoney zero", [](validator& v) { v.posMoney("p", 0); },
       {format("p", "Değer 1 ile 1000000000 arasında olmalı.")}},
      {"agg above", [](validator& v) { v.agg("p", 1'000'000'000'001); },
       {limit("p", "Değer 0 ile 1000000000000 arasında olmalı.")}},
      {"count above", [](validator& v) { v.count("p", 10'000'001); },
       {limit("p", "Değer 0 ile 10000000 arasında olmalı.")}},
      {"stockMilli bounds",
       [](validator& v) { v.stockMilli("p", -1'000'000'000'000'000); v.stockMilli("p", 1'000'000'000'000'000); },
       {}},
      {"stockMilli below", [](validator& v) { v.stockMilli("p", INT64_MIN); },
       {format("p", "Değer -1000000000000000 ile 1000000000000000 arasında olmalı.")}},
      {"stockMilli above", [](validator& v) { v.stockMilli("p", INT64_MAX); },
       {limit("p", "Değer -1000000000000000 ile 1000000000000000 arasında olmalı.")}},
  });
}

TEST(Validator, ArrayLenReportsItsBoundsAndItsVerdict) {
  struct Case {
    std::size_t count;
    // The bounds are signed so that -1 can stand for no maximum, while the count is unsigned.
    // Comparing the two without first testing for a negative maximum would turn -1 into a huge
    // number or refuse every list. A maximum of 0 is a real bound, as the last row shows.
    std::int64_t min, max;
    bool within;
    std::vector<json::Issue> want;
  };
  const std::vector<Case> cases = {
      {0, 1, 500, false, {format("p", "En az 1 öğe olmalı.")}},
      {1, 1, 500, true, {}},
      {500, 1, 500, true, {}},
      {501, 1, 500, false, {limit("p", "En fazla 500 öğe olabilir.")}},
      {5000, 0, -1, true, {}},  // a negative maximum means none
      {1, 0, 0, false, {limit("p", "En fazla 0 öğe olabilir.")}},
  };
  for (const auto& c : cases) {
    validator v;
    // The returned verdict is checked apart from the issue, because a caller may use it to decide
    // whether to look at the elements.
    EXPECT_EQ(v.arrayLen("p", c.count, c.min, c.max), c.within) << c.count << " in " << c.min << ".." << c.max;
    EXPECT_EQ(show(v.issues()), show(c.want)) << c.count << " in " << c.min << ".." << c.max;
  }
}

TEST(Validator, NoRuleStopsTheOthersAndIssuesKeepTheirOrder) {
  validator v;
  Path payload = "payload";
  Path lines = payload / "lines";
  v.uuid(payload / "checkId", "bad");
  // Two entries against a maximum of 1 give a limit issue. The verdict is ignored on purpose, so
  // the loop below still checks both entries.
  v.arrayLen(lines, 2, 0, 1);
  for (std::size_t i = 0; i < 2; ++i) {
    Path line = idx(lines, i);
    v.intRange(line / "quantity", 0, 1, 999);
    v.add(line / "note", "özel");
    v.addLimit(line / "name", "uzun");
  }
  // The order is that of the calls: one issue for the identifier, one for the list, then three for
  // each of the two lines, which makes eight.
  const std::vector<json::Issue> want = {
      format("payload.checkId", "Geçersiz kimlik."),
      limit("payload.lines", "En fazla 1 öğe olabilir."),
      format("payload.lines.0.quantity", "Değer 1 ile 999 arasında olmalı."),
      format("payload.lines.0.note", "özel"),
      limit("payload.lines.0.name", "uzun"),
      format("payload.lines.1.quantity", "Değer 1 ile 999 arasında olmalı."),
      format("payload.lines.1.note", "özel"),
      limit("payload.lines.1.name", "uzun"),
  };
  EXPECT_EQ(show(v.issues()), show(want));
  // The entries at 1, 4 and 7 are limits and drop out, while the other five keep their order.
  EXPECT_EQ(show(domain::FormatIssues(v.issues())), show({want[0], want[2], want[3], want[5], want[6]}));
  EXPECT_FALSE(v.empty());
  // This comes last because the checks above still read the list from the validator, and nothing
  // after it depends on what the validator then holds.
  auto taken = v.take();
  EXPECT_EQ(taken.size(), want.size());
}

}  // namespace
}  // namespace hub::validation
