#include "domain/errors.hpp"

#include <gtest/gtest.h>

#include <set>

#include "hubtest/matchers.hpp"

namespace hub::domain {
namespace {

TEST(CodeTable, HoldsEveryCodeOnceWithItsStatus) {
  const auto& table = CodeTable();
  ASSERT_EQ(table.size(), 55u);
  std::set<std::string_view> seen;
  for (const auto& c : table) {
    EXPECT_TRUE(seen.insert(c.Code).second) << c.Code;
    EXPECT_FALSE(c.Message.empty()) << c.Code;
    int want = 409;
    if (c.Code == "COMMAND_INVALID") want = 400;
    if (c.Code == "POS_PERMISSION_REQUIRED" || c.Code == "POS_CHECK_NOT_OWN") want = 403;
    if (c.Code.ends_with("_NOT_FOUND")) want = 404;
    if (c.Code == "HUB_STORAGE_ERROR") want = 500;
    EXPECT_EQ(c.Status, want) << c.Code;
  }
  EXPECT_EQ(table.front().Code, "COMMAND_INVALID");
  EXPECT_EQ(table.back().Code, "STOCK_LEVEL_LIMIT");
}

TEST(NewError, TakesStatusAndMessageFromTheTable) {
  Error e = NewError("CHECK_NOT_FOUND");
  EXPECT_EQ(e.Status, 404);
  EXPECT_EQ(e.Message, "Adisyon bulunamadı.");
  Error unknown = NewError("HUB_INTERNAL_ERROR");
  EXPECT_EQ(unknown.Status, 409);
  EXPECT_EQ(unknown.Message, "");
  EXPECT_EQ(unknown.Code, "HUB_INTERNAL_ERROR");
}

TEST(Errorf, AlwaysUsesTheFormattedMessage) {
  Error e = Errorf("HUB_NOT_READY", "Ana bilgisayar zaten kurulu.");
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Message, "Ana bilgisayar zaten kurulu.");
  EXPECT_EQ(Errorf("CHECK_NOT_FOUND", "{}", "").Message, "");
  EXPECT_EQ(Errorf("CHECK_LINE_LIMIT", "en fazla {} satır", 500).Message, "en fazla 500 satır");
}

TEST(InvalidCommand, CarriesExactlyOneIssue) {
  Error e = InvalidCommand("payload.checkId", "Geçersiz kimlik.");
  EXPECT_EQ(e.Status, 400);
  EXPECT_EQ(e.Message, "İstek geçersiz.");
  ASSERT_EQ(e.Issues.size(), 1u);
  EXPECT_EQ(e.Issues[0], (Issue{"payload.checkId", "Geçersiz kimlik."}));
  EXPECT_EQ(e.Field, "");
}

TEST(ErrorText, AddsTheFieldInParentheses) {
  Error e = NewError("POS_LIMIT_EXCEEDED");
  EXPECT_EQ(e.Text(), "POS_LIMIT_EXCEEDED: İşlem sınırları aşıyor.");
  e.Field = "op";
  EXPECT_EQ(e.Text(), "POS_LIMIT_EXCEEDED: İşlem sınırları aşıyor. (op)");
}

TEST(FormatIssues, KeepsOnlyFormatIssuesInOrder) {
  std::vector<Issue> issues = {{"a", "x", true}, {"b", "y", false}, {"c", "z", true}, {"d", "w", false}};
  EXPECT_EQ(FormatIssues(issues), (std::vector<Issue>{{"b", "y"}, {"d", "w"}}));
  EXPECT_TRUE(FormatIssues({{"a", "x", true}}).empty());
}

TEST(ErrorJSON, WritesNoStatusAndLeavesOutEmptyDetails) {
  EXPECT_EQ(json::Write(NewError("CHECK_NOT_FOUND")), R"({"code":"CHECK_NOT_FOUND","message":"Adisyon bulunamadı."})");

  Error limit = NewError("POS_LIMIT_EXCEEDED");
  limit.Field = "payload.lines.3.note";
  limit.Issues = {{"payload.lines.3.note", "En fazla 200 karakter olabilir.", true}, {"payload.label", "x", false}};
  EXPECT_EQ(json::Write(limit),
            R"({"code":"POS_LIMIT_EXCEEDED","message":"İşlem sınırları aşıyor.","issues":[)"
            R"({"path":"payload.lines.3.note","message":"En fazla 200 karakter olabilir."},)"
            R"({"path":"payload.label","message":"x"}],"field":"payload.lines.3.note"})");
}

TEST(ErrorJSON, CarriesTheCurrentCheckOrShiftOfAConflict) {
  Error e = NewError("CHECK_VERSION_CONFLICT");
  e.Check = Check{};
  e.Check->ID = "c1";
  e.Check->Version = 4;
  std::string got = json::Write(e);
  EXPECT_TRUE(got.starts_with(
      R"({"code":"CHECK_VERSION_CONFLICT","message":"Adisyon başka bir cihazda değişti. Güncel hâli yüklendi.",)"
      R"("check":{"id":"c1",)"))
      << got;
  EXPECT_TRUE(got.ends_with(R"("version":4,"updatedAt":""}})")) << got;
  EXPECT_EQ(got.find("\"shift\""), std::string::npos) << got;

  Error s = NewError("SHIFT_VERSION_CONFLICT");
  s.Shift = Shift{};
  s.Shift->ID = "k1";
  s.Shift->Version = 2;
  got = json::Write(s);
  EXPECT_EQ(got,
            R"({"code":"SHIFT_VERSION_CONFLICT","message":"Dava başka bir cihazda değişti. Güncel hâli yüklendi.",)"
            R"("shift":{"id":"k1","restaurantId":"","hubId":"","hubEpoch":0,"businessDate":"","status":"",)"
            R"("openedAt":"","openedByUserId":"","openingCashKurus":0,"movements":[],"closedAt":null,)"
            R"("closedByUserId":null,"countedCashKurus":null,"expectedCashKurus":null,"differenceKurus":null,)"
            R"("note":null,"version":2,"updatedAt":""}})");

  Error back;
  ASSERT_OK(json::DecodeLenient(got, back));
  ASSERT_TRUE(back.Shift.has_value()) << got;
  EXPECT_EQ(*back.Shift, *s.Shift);
  EXPECT_FALSE(back.Check.has_value());
  EXPECT_EQ(back.Status, 0);  // the status never travels in the JSON
}

constinit const base::Sentinel kNoRows("no rows");
constinit const base::Sentinel kOtherSentinel("no rows");

TEST(ErrChain, WrapsFindsErrorsAndSentinels) {
  base::Err inner = base::Err(NewError("CHECK_NOT_FOUND"));
  base::Err twice = inner.wrap("load check").wrap("execute");
  EXPECT_EQ(twice.text(), "execute: load check: CHECK_NOT_FOUND: Adisyon bulunamadı.");
  ASSERT_NE(AsError(twice), nullptr);
  EXPECT_EQ(AsError(twice)->Status, 404);

  base::Err plain = base::Err(std::string("disk full")).wrap("write");
  EXPECT_EQ(plain.text(), "write: disk full");
  EXPECT_EQ(AsError(plain), nullptr);

  base::Err sentinel = base::Err(kNoRows).wrap("query");
  EXPECT_TRUE(sentinel.is(kNoRows));
  EXPECT_FALSE(sentinel.is(kOtherSentinel));  // identity, not text
  EXPECT_EQ(sentinel.text(), "query: no rows");
}

base::Result<int> Half(int v) {
  if (v % 2 != 0) return base::Fail(NewError("COMMAND_INVALID"));
  return v / 2;
}
base::Result<int> Quarter(int v) {
  int h = TRY_WRAP(Half(v), "first half");
  return TRY(Half(h));
}

TEST(ErrChain, TryPropagatesThroughResults) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_THAT(Quarter(6), hub::testing::ErrorIs("COMMAND_INVALID"));
  EXPECT_THAT(Quarter(3), hub::testing::FailsWith("first half: COMMAND_INVALID: İstek geçersiz."));
}

}  // namespace
}  // namespace hub::domain
