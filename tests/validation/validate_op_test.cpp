/*
 * Tests how a finished operation is validated. ValidateOpIssues lists the field issues in a fixed
 * order: envelope, after-state, then payload. ValidateOp turns such a list into one
 * POS_LIMIT_EXCEEDED error and also refuses an op whose written encoding is too long. Most cases
 * start from SoundOp, change a few fields and compare the issues as text through Show. The payload
 * test also follows the earlier check of a command, where only format issues refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "domain/ops.hpp"
#include "hubtest/matchers.hpp"
#include "json/json.hpp"
#include "validate_fixtures.hpp"
#include "validation/limits.hpp"

namespace hub::validation {
namespace {

using namespace testfix;
using ::hub::testing::ErrorIs;

// The Error of a refused op; fails the test when the op passed.
domain::Error Refusal(const domain::Op& op) {
  // The checks here are EXPECT because a function that returns a value cannot use ASSERT. On a
  // wrong outcome the caller gets a blank Error, so its own comparisons fail too instead of
  // reading a missing error.
  auto r = ValidateOp(op);
  EXPECT_FALSE(r.has_value()) << "the op passed:\n" << json::Write(op).substr(0, 2000);
  if (r) return domain::Error{};
  const domain::Error* e = r.error().Find<domain::Error>();
  EXPECT_NE(e, nullptr) << r.error().text();
  return e ? *e : domain::Error{};
}

TEST(ValidateOp, ASoundOpPasses) {
  const domain::Op op = SoundOp();
  EXPECT_EQ(Show(ValidateOpIssues(op)), "");
  EXPECT_OK(ValidateOp(op));

  // What the hub makes itself: no command, no actor, its own device id, an empty after-state.
  domain::Op hub = SoundOp();
  hub.Type = "HUB_EPOCH_STARTED";
  hub.CommandID.reset();
  hub.ActorUserID.reset();
  hub.DeviceID = "hub";
  hub.After = domain::OpAfter{};
  hub.Payload = json::RawJSON(R"({"hubEpoch":1,"previousHubId":null,"restoredFromCloud":false})");
  EXPECT_EQ(Show(ValidateOpIssues(hub)), "");
}

// Each case compares the full issue list, so an extra, missing or reordered issue fails it. Values
// below a minimum or badly formed are Format issues; values above a maximum are Limit issues.
TEST(ValidateOp, EnvelopeFieldsInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(domain::Op&)> change;
    std::vector<json::Issue> want;
  };
  const std::vector<Case> cases = {
      {"every field broken",
       [](domain::Op& op) {
         op.OpID = "op-1";
         op.SchemaVersion = 2;
         op.RestaurantID = "";
         // An otherwise valid identifier with a trailing space: the whole string has to match, and
         // nothing is trimmed.
         op.HubID = kID1 + " ";
         op.HubEpoch = 0;
         op.Seq = 0;
         op.CommandID = "cmd";
         op.CreatedAt = "2024-03-01T09:05:07.042+03:00";
         // One character above the maximum of 128, the only Limit issue in this case.
         op.ActorUserID = std::string(129, 'u');
         op.DeviceID = "";
         op.BusinessDate = "2024-03";
       },
       {Format("opId", "Geçersiz kimlik."), Format("schemaVersion", "Şema sürümü 1 olmalı."),
        Format("restaurantId", "Çok kısa."), Format("hubId", "Geçersiz kimlik."),
        Format("hubEpoch", "Değer en az 1 olmalı."), Format("seq", "Değer en az 1 olmalı."),
        Format("commandId", "Geçersiz kimlik."), Format("createdAt", "Geçersiz zaman."),
        Limit("actorUserId", "En fazla 128 karakter olabilir."), Format("deviceId", "Çok kısa."),
        Format("businessDate", "Tarih YYYY-AA-GG biçiminde olmalı.")}},
      {"schema version 0",
       [](domain::Op& op) { op.SchemaVersion = 0; },
       {Format("schemaVersion", "Şema sürümü 1 olmalı.")}},
      {"a device id of 64 passes", [](domain::Op& op) { op.DeviceID = std::string(64, 'd'); }, {}},
      {"a device id of 65",
       [](domain::Op& op) { op.DeviceID = std::string(65, 'd'); },
       {Limit("deviceId", "En fazla 64 karakter olabilir.")}},
      {"the after-state comes after the envelope and before the payload",
       [](domain::Op& op) {
         // One fault in each part of the op, so the expected list shows the order of the three
         // parts.
         op.Seq = 0;
         op.After.Checks[0].Lines[0].Quantity = 0;
         op.Payload = json::RawJSON(R"({"checkId":"c","orderType":"DINE_IN","tableId":null,"guestCount":2})");
       },
       {Format("seq", "Değer en az 1 olmalı."),
        Format("after.checks.0.lines.0.quantity", "Değer 1 ile 999 arasında olmalı."),
        Format("payload.checkId", "Geçersiz kimlik.")}},
      {"a type outside the catalogue is the only issue",
       [](domain::Op& op) {
         // The trailing space makes the type unknown, and validation stops there: the empty opId,
         // the zero seq and the unreadable payload add no issues of their own.
         op.Type = "CHECK_OPENED ";
         op.OpID = "";
         op.Seq = 0;
         op.Payload = json::RawJSON("not json");
       },
       {Format("type", "Bilinmeyen işlem türü.")}},
      {"types match with their letter case",
       [](domain::Op& op) { op.Type = "check_opened"; },
       {Format("type", "Bilinmeyen işlem türü.")}},
      {"a payload that does not decode: the decoder's issues, no payload rules",
       [](domain::Op& op) {
         op.OpID = "";
         // Only the missing tableId is reported. The short checkId, which the payload rules refuse
         // in an earlier case, goes unmentioned because those rules run only on a decoded payload.
         // The envelope issue is still listed.
         op.Payload = json::RawJSON(R"({"checkId":"c","orderType":"X","guestCount":500})");
       },
       {Format("opId", "Geçersiz kimlik."), Format("payload.tableId", "Gerekli alan eksik.")}},
      {"a payload with an unknown key",
       [](domain::Op& op) { op.Payload = json::RawJSON(R"({"checkId":"c","extra":1})"); },
       {Format("payload", "Tanınmayan alan: extra")}},
  };
  for (const auto& c : cases) {
    // A fresh op for each case keeps one case's change out of the next.
    domain::Op op = SoundOp();
    c.change(op);
    EXPECT_EQ(Show(ValidateOpIssues(op)), Show(c.want)) << c.name << "\n" << json::Write(op).substr(0, 1500);
  }
}

TEST(ValidateOp, AnyIssueRefusesWithTheFirstPathAndAtMostTwentyIssues) {
  domain::Op op = SoundOp();
  op.OpID = "x";  // 1 envelope issue
  for (int i = 0; i < 6; ++i) op.After.Checks[0].Lines.push_back(SoundLine());
  // Four issues on each of the six new lines: 24 more.
  for (std::size_t i = 1; i < op.After.Checks[0].Lines.size(); ++i) {
    domain::CheckLine& l = op.After.Checks[0].Lines[i];
    l.ID.assign(1, 'l');
    l.Quantity = 0;
    l.Course = 0;
    l.AddedAt = "";
  }
  const std::vector<json::Issue> all = ValidateOpIssues(op);
  // Has to stop the test on a wrong count, since the comparison below takes the first 20 elements
  // of this list.
  ASSERT_EQ(all.size(), 25u) << Show(all);

  const domain::Error e = Refusal(op);
  EXPECT_EQ(e.Code, "POS_LIMIT_EXCEEDED");
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Message, "İşlem sınırları aşıyor.");
  EXPECT_EQ(e.Field, "opId");
  // The error keeps the first 20 issues in their original order and drops the last five. Its Field
  // is the path of the first one.
  EXPECT_EQ(Show(e.Issues), Show(std::vector<json::Issue>(all.begin(), all.begin() + 20)));
  EXPECT_THAT(ValidateOp(op), ErrorIs("POS_LIMIT_EXCEEDED"));

  // Format issues refuse the op just as limit issues do; all of them travel when there are 20 or fewer.
  domain::Op one = SoundOp();
  one.After.Checks[0].Lines[0].Name = std::string(161, 'n');
  const domain::Error single = Refusal(one);
  EXPECT_EQ(single.Field, "after.checks.0.lines.0.name");
  EXPECT_EQ(Show(single.Issues), Show({Limit("after.checks.0.lines.0.name", "En fazla 160 karakter olabilir.")}));
}

// A breach above a maximum passes the command's early check and is caught on the finished op.
TEST(ValidateOp, LimitBreachesOfAPayloadAreRefusedOnTheFinishedOp) {
  std::string lines;
  // 51 lines is one above the maximum of 50. They all repeat the same lineId, and the single
  // expected issue shows that the repetition is not reported.
  for (int i = 0; i < 51; ++i) {
    if (i > 0) lines += ",";
    lines += R"({"lineId":")" + kID2 + R"(","productId":"p","quantity":1,"optionIds":[],"hold":false})";
  }
  const std::string text = R"({"checkId":")" + kID1 + R"(","lines":[)" + lines + "]}";
  auto decoded = domain::DecodePayload("CHECK_LINES_ADDED", text);
  // Decoding checks the shape only, so the overlong list gets through here and is first noticed by
  // ValidatePayload.
  ASSERT_TRUE(decoded.has_value()) << text;
  const std::vector<json::Issue> early = ValidatePayload(*decoded);
  EXPECT_EQ(Show(early), Show({Limit("payload.lines", "En fazla 50 öğe olabilir.")}));
  EXPECT_EQ(Show(domain::FormatIssues(early)), "")
      << "a limit breach must not refuse the command before its handler";

  domain::Op op = SoundOp();
  op.Type = "CHECK_LINES_ADDED";
  // The same text as in the early check, so the only difference is that ValidateOp refuses limit
  // issues as well.
  op.Payload = json::RawJSON(text);
  const domain::Error e = Refusal(op);
  EXPECT_EQ(e.Code, "POS_LIMIT_EXCEEDED");
  EXPECT_EQ(e.Field, "payload.lines");
  EXPECT_EQ(Show(e.Issues), Show({Limit("payload.lines", "En fazla 50 öğe olabilir.")}));

  // An empty list is a format issue: it refuses the command before its handler.
  auto empty = domain::DecodePayload("CHECK_LINES_ADDED", R"({"checkId":")" + kID1 + R"(","lines":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Show(domain::FormatIssues(ValidatePayload(*empty))),
            Show({Format("payload.lines", "En az 1 öğe olmalı.")}));
}

// An op whose stored encoding is exactly `target` bytes: one check of 250 lines whose texts are filled with
// '<' (written as the six bytes \u003c) and 'a' until the encoding reaches the target. Every text stays within
// its own bound, so only the size can refuse it.
domain::Op OpOfEncodedSize(std::size_t target, std::size_t& rawTextBytes) {
  domain::Op op = SoundOp();
  domain::Check& c = op.After.Checks[0];
  domain::CheckLine line = SoundLine();
  // Category and Note are emptied but still written, so their keys and quotes are already in the
  // measured size and text added later costs only its own bytes. Note must hold a value, because
  // fill is called on *l.Note.
  line.Category = "";
  line.Note = "";
  line.Options.assign(20, domain::LineOption{kID2, kID3, "", "", 0});
  c.Lines.assign(250, line);

  // What is still to be added, in encoded bytes. The subtraction is unsigned, so target must not
  // be smaller than the op with its empty texts.
  std::size_t need = target - json::Write(op).size();
  rawTextBytes = 0;
  // Uses as many six-byte '<' as fit, then one-byte 'a' for the rest. With need 20 and cap 120 it
  // writes three '<' (18 bytes) and two 'a', and need becomes 0. With cap 2 it writes two '<' and
  // leaves 8 for the next text. Once need is 0, texts stay empty.
  auto fill = [&](std::string& text, std::size_t cap) {
    const std::size_t escaped = std::min(cap, need / 6);
    const std::size_t plain = std::min(cap - escaped, need - escaped * 6);
    text.assign(escaped, '<');
    text.append(plain, 'a');
    need -= escaped * 6 + plain;
    rawTextBytes += text.size();
  };
  // The caps equal the space available: 120 + 140 + 20 * 120 = 2660 characters a line, so 250
  // lines can take up to 3,990,000 encoded bytes.
  for (domain::CheckLine& l : c.Lines) {
    fill(l.Category, 120);
    fill(*l.Note, 140);
    for (domain::LineOption& o : l.Options) {
      fill(o.GroupName, 60);
      fill(o.Name, 60);
    }
  }
  EXPECT_EQ(need, 0u) << "the lines hold too little text to reach the target";
  return op;
}

TEST(ValidateOp, TheByteLimitIsMeasuredOnTheWrittenEncoding) {
  std::size_t raw = 0;
  domain::Op op = OpOfEncodedSize(kMaxOpBytes, raw);
  ASSERT_EQ(json::Write(op).size(), kMaxOpBytes);
  // Guards the point of the test: if the limit counted unescaped text, this op would be far too
  // small to reach it.
  EXPECT_LT(raw * 2, kMaxOpBytes) << "the texts are mostly '<', so their escapes make up the size";
  EXPECT_EQ(Show(ValidateOpIssues(op)), "");
  EXPECT_OK(ValidateOp(op));

  // The name stays well under its 160 characters, so the total size is the only thing that can
  // refuse the op.
  op.After.Checks[0].Lines[0].Name += "a";  // one byte more
  ASSERT_EQ(json::Write(op).size(), kMaxOpBytes + 1);
  // ValidateOpIssues does not measure the size; only ValidateOp does, which is why the same op
  // passes here and is refused below.
  EXPECT_EQ(Show(ValidateOpIssues(op)), "") << "the size is not an issue of the fields";
  const domain::Error e = Refusal(op);
  EXPECT_EQ(e.Code, "POS_LIMIT_EXCEEDED");
  EXPECT_EQ(e.Status, 409);
  EXPECT_EQ(e.Message, "İşlem sınırları aşıyor.");
  EXPECT_EQ(e.Field, "op");
  // Stops the test before Issues[0] is read from an empty list.
  ASSERT_EQ(e.Issues.size(), 1u);
  EXPECT_EQ(e.Issues[0].Path, "op");
  EXPECT_EQ(e.Issues[0].Message, "İşlem 3145728 baytı aşıyor.");

  // The same number of plain characters is far below the limit.
  for (domain::CheckLine& l : op.After.Checks[0].Lines) {
    // Each replacement shrinks six encoded bytes to one and leaves the character count as it was,
    // so the field bounds still hold and only the encoded size changes.
    std::replace(l.Category.begin(), l.Category.end(), '<', 'a');
    std::replace(l.Note->begin(), l.Note->end(), '<', 'a');
    for (domain::LineOption& o : l.Options) {
      std::replace(o.GroupName.begin(), o.GroupName.end(), '<', 'a');
      std::replace(o.Name.begin(), o.Name.end(), '<', 'a');
    }
  }
  EXPECT_OK(ValidateOp(op));
}

}  // namespace
}  // namespace hub::validation
