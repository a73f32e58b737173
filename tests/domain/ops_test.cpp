/*
 * Pins the JSON text of the hub's records and the contents of the op catalogue. The first half
 * builds CommandResult, Op, Command and Event values in memory, compares json::Write with exact
 * literals, and for all but Event reads the text back through json::DecodeLenient to see that
 * nothing was lost. The second half checks the type lists, NewPayload and DecodePayload, where a
 * type string selects which alternative of the payload variant is built. The helpers return fresh
 * values and the tests share no mutable state, so they can run alone and in any order.
 */
#include "domain/ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "domain/record_checks.hpp"
#include "hubtest/matchers.hpp"
#include "json/strict.hpp"

// Records are built with designated initializers that name only the members a case needs; g++ 12 warns about
// the rest although they are value-initialised.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hub::domain {
namespace {

using ::hub::testing::FailsWith;

// Only the ID varies between calls. The expected texts embed json::Write of the same check, so
// they pin where a check stands in the outer text and leave its own keys unpinned; values here can
// change without touching them.
Check SomeCheck(std::string id) {
  Check c;
  c.ID = std::move(id);
  c.HubEpoch = 2;
  c.Number = 7;
  c.OrderType = std::string(kOrderDineIn);
  c.TableID = "t1";
  c.GuestCount = 2;
  c.Status = std::string(kCheckOpen);
  c.OpenedAt = "2024-03-01T09:05:07.042Z";
  c.Version = 3;
  c.UpdatedAt = "2024-03-01T09:06:00.000Z";
  return c;
}

// The members named here all differ from their defaults, so one that got lost in JSON would show
// when the decoded copy is compared.
SoldOut SomeSoldOut() {
  return SoldOut{.ProductID = "p1", .SoldOut = true, .At = "2024-03-01T09:00:00.000Z", .ByUserID = "u1"};
}

StockLevel SomeLevel() {
  StockLevel l;
  l.StockItemID = "si1";
  // Below zero, so the round trip also covers a signed level.
  l.LevelMilli = -500;
  l.HubEpoch = 2;
  l.Version = 4;
  l.UpdatedAt = "2024-03-01T09:00:00.000Z";
  return l;
}

// ---- CommandResult: the flat form ----

TEST(CommandResult, OneCheckIsWrittenWithSeqOpIdAndChecksOnly) {
  CommandResult r;
  r.Seq = 41;
  r.OpID = "0190f0aa-0000-7000-8000-000000000001";
  r.After.Checks.push_back(SomeCheck("c1"));
  const std::string text = json::Write(r);
  // The lists stand directly beside seq and opId. There is no "after" key around them, unlike in
  // an Op, although both records hold them in a member called After.
  EXPECT_EQ(text, R"({"seq":41,"opId":"0190f0aa-0000-7000-8000-000000000001","checks":[)" +
                      json::Write(r.After.Checks[0]) + "]}");

  // Reading has to gather the top-level lists back into After.
  CommandResult back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(back.Seq, 41);
  EXPECT_EQ(back.OpID, r.OpID);
  EXPECT_EQ(back.After.Checks, r.After.Checks) << text;
  EXPECT_TRUE(back.After.Shifts.empty());
  // Writing the decoded copy again also covers members that are not compared one by one above.
  EXPECT_EQ(json::Write(back), text);
}

TEST(CommandResult, ListsFollowInTheirOrderAndEmptyOnesAreLeftOut) {
  CommandResult r;
  r.Seq = 1;
  r.OpID = "o1";
  // With no list filled, the object ends after opId: an empty list drops its key instead of being
  // written as [].
  EXPECT_EQ(json::Write(r), R"({"seq":1,"opId":"o1"})");

  // Filled in another order than the text shows: soldOut and stockLevels come first here, checks
  // come first when written. The key order is fixed by the record, while elements inside one list
  // keep the order in which they were added (c1, then c2).
  r.After.SoldOut.push_back(SomeSoldOut());
  r.After.StockLevels.push_back(SomeLevel());
  r.After.Checks.push_back(SomeCheck("c1"));
  r.After.Checks.push_back(SomeCheck("c2"));
  const std::string text = json::Write(r);
  EXPECT_EQ(text, R"({"seq":1,"opId":"o1","checks":[)" + json::Write(r.After.Checks[0]) + "," +
                      json::Write(r.After.Checks[1]) + R"(],"soldOut":[)" + json::Write(r.After.SoldOut[0]) +
                      R"(],"stockLevels":[)" + json::Write(r.After.StockLevels[0]) + "]}");

  CommandResult back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(json::Write(back), text);
  EXPECT_EQ(back.After.SoldOut, r.After.SoldOut);
  EXPECT_EQ(back.After.StockLevels, r.After.StockLevels);
}

TEST(CommandResult, ReadingRefusesWhatIsNotAnObject) {
  CommandResult back;
  // Lenient reading forgives unknown keys but not a wrong kind or trailing text: an array at the
  // top, a text where seq needs a number, and an x after the closing brace are refused. The same
  // target serves all four reads, so only the last one has its values checked.
  EXPECT_FALSE(json::DecodeLenient(R"([1])", back).has_value());
  EXPECT_FALSE(json::DecodeLenient(R"({"seq":"1"})", back).has_value());
  EXPECT_FALSE(json::DecodeLenient(R"({"seq":1} x)", back).has_value());
  ASSERT_OK(json::DecodeLenient(R"({"seq":9,"opId":"o9","later":true})", back));  // unknown keys are skipped
  EXPECT_EQ(back.Seq, 9);
}

// ---- Op, Command, Cursor, Event ----

TEST(Op, EmptyAfterStateIsWrittenAsAnEmptyObject) {
  // CommandID and ActorUserID are not set, and both are written as null rather than left out. The
  // same goes for After, which is written as {} when it holds no lists.
  Op op{.OpID = "o1", .Type = std::string(kOpHubEpochStarted), .SchemaVersion = 1, .RestaurantID = "r1",
        .HubID = "h1", .HubEpoch = 2, .Seq = 1, .CreatedAt = "2024-03-01T09:05:07.042Z", .DeviceID = "hub",
        .BusinessDate = "2024-03-01",
        .Payload = json::RawJSON(R"({"hubEpoch":2,"previousHubId":null,"restoredFromCloud":false})")};
  const std::string text = json::Write(op);
  EXPECT_EQ(text,
            R"({"opId":"o1","type":"HUB_EPOCH_STARTED","schemaVersion":1,"restaurantId":"r1","hubId":"h1",)"
            R"("hubEpoch":2,"seq":1,"commandId":null,"createdAt":"2024-03-01T09:05:07.042Z","actorUserId":null,)"
            R"("deviceId":"hub","businessDate":"2024-03-01",)"
            R"("payload":{"hubEpoch":2,"previousHubId":null,"restoredFromCloud":false},"after":{}})");
  EXPECT_TRUE(op.After.IsEmpty());

  Op back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(json::Write(back), text);
  EXPECT_EQ(back.CommandID, std::nullopt);
  // The payload is carried as raw text, so the bytes that come back must equal those put in, not
  // just mean the same.
  EXPECT_EQ(back.Payload.Bytes, op.Payload.Bytes);
}

TEST(Op, CommandOperationKeepsItsIdsPayloadBytesAndAfterState) {
  Op op{.OpID = "o2", .Type = std::string(kOpCheckOpened), .SchemaVersion = 1, .RestaurantID = "r1", .HubID = "h1",
        .HubEpoch = 2, .Seq = 2, .CommandID = "cmd1", .CreatedAt = "2024-03-01T09:05:08.000Z", .ActorUserID = "u1",
        .DeviceID = "d1", .BusinessDate = "2024-03-01",
        .Payload = json::RawJSON(R"({"checkId":"c1","orderType":"DINE_IN","tableId":"t1","guestCount":2})")};
  op.After.Checks.push_back(SomeCheck("c1"));
  const std::string text = json::Write(op);
  // Checks the places that held null in the test above: set ids appear there as texts, in the same
  // key order.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("seq":2,"commandId":"cmd1",)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("actorUserId":"u1","deviceId":"d1",)"));
  EXPECT_THAT(text, ::testing::EndsWith(R"("payload":{"checkId":"c1","orderType":"DINE_IN","tableId":"t1","guestCount":2},)"
                                        R"("after":{"checks":[)" + json::Write(op.After.Checks[0]) + "]}}"));

  Op back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(back.After.Checks, op.After.Checks);
  EXPECT_EQ(json::Write(back), text);
  // The stored payload decodes by its type.
  auto payload = DecodePayload(back.Type, back.Payload.Bytes);
  // Stops the test on failure because the payload is dereferenced next. The streamed message is
  // evaluated only when the check fails, so error() is not touched while a value is present.
  ASSERT_TRUE(payload.has_value()) << Show(payload.error());
  // std::get throws if the variant holds another record, so this line also proves that the type
  // string chose CheckOpenedPayload.
  EXPECT_EQ(std::get<CheckOpenedPayload>(*payload).TableID, "t1");
}

TEST(OpAfter, IsEmptyOnlyWithoutAnyList) {
  EXPECT_TRUE(OpAfter{}.IsEmpty());
  // One entry per list, each with just that list filled. If IsEmpty overlooked a list, its entry
  // would report empty and the printed index would name it. A further list needs another entry and
  // a larger size here.
  std::vector<OpAfter> filled(6);
  filled[0].Checks.push_back(SomeCheck("c1"));
  // A default record is enough, since one element makes the list count as filled whatever it
  // contains.
  filled[1].Shifts.emplace_back();
  filled[2].DayClosures.emplace_back();
  filled[3].SoldOut.push_back(SomeSoldOut());
  filled[4].StockLevels.push_back(SomeLevel());
  filled[5].StockMovements.emplace_back();
  for (std::size_t i = 0; i < filled.size(); ++i) EXPECT_FALSE(filled[i].IsEmpty()) << "list " << i;
}

TEST(Command, ExpectedVersionsAreLeftOutWhenAbsent) {
  Command c{.CommandID = "cmd1", .Type = "CHECK_MERGED",
            .Payload = json::RawJSON(R"({"checkId":"c1","targetCheckId":"c2"})")};
  // Absent versions drop their keys, whereas an Op writes its absent commandId as null.
  EXPECT_EQ(json::Write(c),
            R"({"commandId":"cmd1","type":"CHECK_MERGED","payload":{"checkId":"c1","targetCheckId":"c2"}})");
  c.ExpectedVersion = 4;
  c.TargetExpectedVersion = 0;  // present though zero
  const std::string text = json::Write(c);
  EXPECT_EQ(text, R"({"commandId":"cmd1","type":"CHECK_MERGED","expectedVersion":4,"targetExpectedVersion":0,)"
                  R"("payload":{"checkId":"c1","targetCheckId":"c2"}})");

  Command back;
  ASSERT_OK(json::DecodeLenient(text, back));
  EXPECT_EQ(back.ExpectedVersion, 4);
  // An absent optional does not equal 0, so this shows that a zero survives reading as a present
  // value.
  EXPECT_EQ(back.TargetExpectedVersion, 0);
  EXPECT_EQ(back.Payload.Bytes, R"({"checkId":"c1","targetCheckId":"c2"})");
}

TEST(Event, EachTypeWritesOnlyItsKeysBesidesTheAlwaysWrittenOnes) {
  // Type, cursor, cloudOnline, pendingOps and clockSuspect are written even when they are false or
  // 0. The other keys appear only in the events below that fill them, between cursor and
  // cloudOnline.
  Event superseded{.Type = std::string(kEventSuperseded), .Cursor = {.Epoch = 2, .Seq = 41}};
  EXPECT_EQ(json::Write(superseded),
            R"({"type":"superseded","cursor":{"hubEpoch":2,"seq":41},"cloudOnline":false,"pendingOps":0,)"
            R"("clockSuspect":false})");

  Event snapshot{.Type = std::string(kEventSnapshotRequired), .Cursor = {.Epoch = 2, .Seq = 41},
                 .Reason = std::string(kSnapshotCursorTooOld)};
  EXPECT_EQ(json::Write(snapshot),
            R"({"type":"snapshot-required","cursor":{"hubEpoch":2,"seq":41},"reason":"CURSOR_TOO_OLD",)"
            R"("cloudOnline":false,"pendingOps":0,"clockSuspect":false})");

  // The three closing keys get non-default values here, so a writer that always put false and 0
  // would fail.
  Event master{.Type = std::string(kEventMasterUpdated), .Cursor = {.Epoch = 2, .Seq = 41}, .MasterVersion = "v7",
               .CloudOnline = true, .PendingOps = 3, .ClockSuspect = true};
  EXPECT_EQ(json::Write(master),
            R"({"type":"master-updated","cursor":{"hubEpoch":2,"seq":41},"masterVersion":"v7",)"
            R"("cloudOnline":true,"pendingOps":3,"clockSuspect":true})");

  // After is optional in an Event, so it needs an OpAfter before the arrow below may be used. The
  // key "type" already says "op", which is why the operation's own type goes under "opType".
  Event op{.Type = std::string(kEventOp), .Cursor = {.Epoch = 2, .Seq = 42}, .OpType = "PRODUCT_SOLD_OUT_SET",
           .ActorUserID = "u1", .After = OpAfter{}};
  op.After->SoldOut.push_back(SomeSoldOut());
  EXPECT_EQ(json::Write(op), R"({"type":"op","cursor":{"hubEpoch":2,"seq":42},"opType":"PRODUCT_SOLD_OUT_SET",)"
                             R"("actorUserId":"u1","after":{"soldOut":[)" +
                                 json::Write(op.After->SoldOut[0]) +
                                 R"(]},"cloudOnline":false,"pendingOps":0,"clockSuspect":false})");

  Event failed{.Type = std::string(kEventPrintFailed), .Cursor = {.Epoch = 2, .Seq = 42},
               .Job = PrintJobView{.ID = "j1", .PrinterID = "pr1", .Kind = "KITCHEN", .Status = "FAILED",
                                   .Attempts = 3}};
  EXPECT_EQ(json::Write(failed), R"({"type":"print-failed","cursor":{"hubEpoch":2,"seq":42},"job":)" +
                                     json::Write(*failed.Job) +
                                     R"(,"cloudOnline":false,"pendingOps":0,"clockSuspect":false})");
}

// ---- the catalogue ----

TEST(Catalogue, TypeListsFollowTheCatalogue) {
  // A set drops duplicates, so a type listed twice in place of another would give 32. Adding a
  // type means raising this number and the count of alternatives further down.
  EXPECT_EQ(std::set<std::string_view>(kOpTypes.begin(), kOpTypes.end()).size(), 33u) << "types are distinct";
  EXPECT_EQ(kOpTypes.front(), "CHECK_OPENED");
  EXPECT_EQ(kOpTypes.back(), "STOCK_CONSUMED");

  // The command types are the catalogue without the hub-internal ones, in the same order.
  std::vector<std::string_view> commands;
  for (auto t : kOpTypes)
    if (!IsHubInternalOp(t)) commands.push_back(t);
  // Order and length count as well, so a new command type has to stand at the matching place in
  // both lists.
  EXPECT_THAT(commands, ::testing::ElementsAreArray(kCommandTypes));
  EXPECT_THAT(kHubInternalOpTypes,
              ::testing::ElementsAre("DEVICE_PAIRED", "DEVICE_REVOKED", "HUB_EPOCH_STARTED", "CHECK_IMPORTED",
                                     "SHIFT_IMPORTED", "STOCK_CONSUMED"));
  // The lookup respects letter case, and an empty name is not hub-internal.
  EXPECT_FALSE(IsHubInternalOp("device_paired"));
  EXPECT_FALSE(IsHubInternalOp(""));
}

TEST(Catalogue, NewPayloadGivesTheTypesRecord) {
  for (auto t : kOpTypes) {
    auto p = NewPayload(t);
    // Ends the test at the first type without a record, because the lines below dereference
    // NewPayload's result unchecked.
    ASSERT_TRUE(p.has_value()) << t << ": " << p.error().text();
  }
  EXPECT_TRUE(std::holds_alternative<CheckOpenedPayload>(*NewPayload("CHECK_OPENED")));
  EXPECT_TRUE(std::holds_alternative<CheckReasonPayload>(*NewPayload("CHECK_REOPENED")));
  EXPECT_TRUE(std::holds_alternative<CheckReasonPayload>(*NewPayload("CHECK_VOIDED")));
  EXPECT_TRUE(std::holds_alternative<StockMovementRecordedPayload>(*NewPayload("STOCK_MOVEMENT_RECORDED")));
  EXPECT_TRUE(std::holds_alternative<StockConsumedPayload>(*NewPayload("STOCK_CONSUMED")));
  // Every other type has a record of its own.
  std::set<std::size_t> alternatives;
  // Collects the distinct variant positions. There are 33 types, and CHECK_REOPENED and
  // CHECK_VOIDED share CheckReasonPayload, so 33 - 1 = 32 remain; another shared record would
  // lower the count.
  for (auto t : kOpTypes) alternatives.insert(NewPayload(t)->index());
  EXPECT_EQ(alternatives.size(), 32u);
}

TEST(Catalogue, UnknownTypesAreRefusedWithTheTypeQuoted) {
  EXPECT_THAT(NewPayload("check_opened"), FailsWith(R"(unknown op type "check_opened")"));
  EXPECT_THAT(NewPayload(""), FailsWith(R"(unknown op type "")"));
  // The left literal holds the real characters (quote, backslash, line feed, bytes 01 and 7f), the
  // raw one on the right the escapes that must be printed. The message thus stays on one line.
  EXPECT_THAT(NewPayload("A\"B\\\n\x01\x7f"), FailsWith(R"(unknown op type "A\"B\\\n\x01\x7f")"));
  // Letters outside ASCII stay readable, while a byte that cannot occur in UTF-8 is shown as \xff.
  EXPECT_THAT(NewPayload("İŞLEM\xff"), FailsWith(R"(unknown op type "İŞLEM\xff")"));
  // A no-break space and a zero-width space are valid UTF-8 but invisible, so they are printed by
  // code point.
  EXPECT_THAT(NewPayload("a\u00a0b\u200bc"), FailsWith(R"(unknown op type "a\u00a0b\u200bc")"));
}

TEST(Catalogue, DecodePayloadByType) {
  // The payload is well-formed, so the single issue concerns the type and carries the path "type"
  // instead of "payload".
  auto unknown = DecodePayload("check_opened", R"({"checkId":"c1"})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(Show(unknown.error()), "type: Bilinmeyen işlem türü.\n");

  for (std::string_view type : {"CHECK_VOIDED", "CHECK_REOPENED"}) {
    auto p = DecodePayload(type, R"({"checkId":"c1","reason":"Hatalı giriş"})");
    ASSERT_TRUE(p.has_value()) << type << "\n" << Show(p.error());
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(std::get<CheckReasonPayload>(*p), (CheckReasonPayload{.CheckID = "c1", .Reason = "Hatalı giriş"}));
  }
}

// The tri-state field as a payload carries it.
TEST(Catalogue, TriStateFieldOfAPayload) {
  struct Case {
    std::string_view name, label;  // label: the member's text; empty means the key is not sent
    bool set, null;
    // Expected Show() text; when it is empty the payload must decode, and only then are set and
    // null compared.
    std::string issues;
  };
  const Case cases[] = {
      {"true is refused", "true", false, false, "payload: Geçersiz JSON: expected null, string or number\n"},
      {"an object is refused", R"({"a":1})", false, false, "payload: Geçersiz JSON: expected null, string or number\n"},
      {"a fraction is set", "12.5", true, false, ""},
      {"null is set and null", "null", true, true, ""},
      {"a text is set", R"("Bahçe")", true, false, ""},
      {"not sent is neither", "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the text by hand. The label 12.5 gives {"checkId":"c1","label":12.5}, and an empty
    // label gives {"checkId":"c1"}.
    std::string raw = R"({"checkId":"c1")";
    if (!c.label.empty()) raw += std::string(R"(,"label":)") + std::string(c.label);
    raw += "}";
    auto r = DecodePayload("CHECK_DETAILS_UPDATED", raw);
    if (!c.issues.empty()) {
      ASSERT_FALSE(r.has_value()) << raw;
      EXPECT_EQ(Show(r.error()), c.issues);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << raw << "\n" << Show(r.error());
    const auto& label = std::get<CheckDetailsUpdatedPayload>(*r).Label;
    EXPECT_EQ(label.IsSet(), c.set);
    EXPECT_EQ(label.IsNull(), c.null);
    // Decoding accepts a number or a text without deciding which one the field needs. 12.5 is
    // therefore set, yet neither accessor can deliver it, and the second member of the returned
    // pair says so.
    if (c.label == "12.5") {
      EXPECT_FALSE(label.Int64().second);
      EXPECT_FALSE(label.String().second);
    }
    EXPECT_EQ(WritePayload(*r), raw) << "written back as sent";
  }
}

}  // namespace
}  // namespace hub::domain
