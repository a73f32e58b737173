// Moving lines between checks, changing the table and merging checks, through Execute.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "engine/check_steps.hpp"

namespace hub::engine::checktest {
namespace {

using hub::testing::CommandOptions;
using hub::testing::SampleMaster;

// Runs the move, table change and merge commands on open checks, compares the returned checks with
// those before the command, and then sends requests that must be refused. An Entry becomes one
// element of the lines array written by MoveJSON. Moves opens a source and a target for each of
// its tests, and Merges adds the payload and the pair of versions that a merge needs. A successful
// move or merge returns the source as the first check and the target as the second. Changing a
// check raises its version, so expected versions are read after the set-up commands.
struct Entry {
  std::string line;
  // Fewer units than the line holds split it, the full quantity moves the line itself, and a
  // larger quantity is refused.
  int64_t quantity;
  // The default runs for each Entry built without a third value, so entries get distinct ids. The
  // id is given to the part split off; a line moved whole keeps its own id.
  std::string newLine = ids::NewV7();
};

// createTarget is a raw JSON object placed before the lines. When it is empty the member is left
// out, and the command then needs an existing target.
std::string MoveJSON(std::string_view source, std::string_view target, const std::vector<Entry>& entries,
                     std::string_view createTarget = "") {
  std::string lines;
  for (const Entry& e : entries) {
    // The text built so far tells whether a comma is needed: it is empty for the first entry and
    // holds at least one object afterwards.
    lines += fmt::format(R"({}{{"lineId":"{}","quantity":{},"newLineId":"{}"}})", lines.empty() ? "" : ",",
                         e.line, e.quantity, e.newLine);
  }
  return fmt::format(R"({{"checkId":"{}","targetCheckId":"{}",{}"lines":[{}]}})", source, target,
                     createTarget.empty() ? "" : fmt::format(R"("createTarget":{},)", createTarget), lines);
}

// Keeps the order of the lines, so a comparison with the result checks their positions as well as
// which lines are present.
std::vector<std::string> IdsOf(const domain::Check& c) {
  std::vector<std::string> out;
  for (const domain::CheckLine& l : c.Lines) out.push_back(l.ID);
  return out;
}

class Moves : public CheckTest {
 protected:
  // members is the inner part of the payload, such as a discount object or a null discount. The
  // owner sends it because setting a discount needs a permission that a waiter lacks.
  void Discount(const std::string& check, std::string_view members) {
    Ok(h.Owner(), "CHECK_DISCOUNT_SET", Payload(check, members), At(check));
  }
  // The initialisers run in declaration order for each test, so the source is check number 1 and
  // the target number 2. Swapping them would change the number expected of a third check.
  std::string source = h.OpenCheck(h.Waiter());
  std::string target = h.OpenCheck(h.Waiter2());
};

TEST_F(Moves, PartOfALineTakesItsShareOfTheDiscount) {
  // Three source lines: s[0] has 5 units, s[1] has 1 and s[2] has 2. Moving 2 of s[0] is a split,
  // while moving 2 of s[2] takes the whole line.
  const auto s = Add(source, {{sample::kAyran, 5}, {sample::kCorba, 1}, {sample::kCorba, 2}});
  const auto t = Add(target, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  FireAll(source);
  Ok(h.Owner(), "CHECK_LINE_DISCOUNT_SET",
     Payload(source,
             fmt::format(R"("lineId":"{}","discount":{{"kind":"AMOUNT","value":100,"reason":"Geç"}})", s[0])),
     At(source));
  // Both checks get an equal split first, so that the empty EqualSplit values below show the move
  // clearing it on either side.
  Ok(h.Owner(), "CHECK_EQUAL_SPLIT_SET", Payload(source, R"("parts":2)"), At(source));
  Ok(h.Owner(), "CHECK_EQUAL_SPLIT_SET", Payload(target, R"("parts":3)"), At(target));
  // Taken after the set-up, so the versions below must differ by exactly one: the move counts as a
  // single change on each check, however many lines it carries.
  const domain::Check before = h.LiveCheck(source);
  const int64_t targetVersion = V(target);

  // Requested out of the source's order, and the whole line's newLineId is an id of the source: not used.
  const Entry part{s[0], 2}, whole{s[2], 2, s[1]};
  auto r = Ok(h.Waiter(), "CHECK_LINES_MOVED", MoveJSON(source, target, {whole, part}), At(source));
  ASSERT_EQ(r.After.Checks.size(), 2u);
  const domain::Check &src = r.After.Checks[0], &dst = r.After.Checks[1];
  EXPECT_EQ(src.ID, source) << "the source first";
  EXPECT_EQ(dst.ID, target);
  EXPECT_EQ(src.Version, before.Version + 1);
  EXPECT_EQ(dst.Version, targetVersion + 1);

  EXPECT_EQ(IdsOf(src), (std::vector<std::string>{s[0], s[1]}));
  EXPECT_EQ(src.Lines[0].Quantity, 3);
  // The amount is shared by quantity: 100 over 5 units gives 100 * 2 / 5 = 40 for the two moved
  // units, and the three that stay keep the other 60.
  EXPECT_EQ(src.Lines[0].Discount->Value, 60);
  // The whole line was requested first, yet the part of s[0] precedes s[2], as on the source. The
  // target's own line stays in front, the part has its new id and s[2] keeps its id.
  EXPECT_EQ(IdsOf(dst), (std::vector<std::string>{t[0], part.newLine, s[2]})) << "in the source's order";
  const domain::CheckLine& moved = dst.Lines[1];
  EXPECT_EQ(moved.Quantity, 2);
  EXPECT_EQ(moved.Discount->Value, 40);
  // The part inherits the kitchen state and the batch of the line it came from, so units that were
  // already fired do not count as unsent on the target.
  EXPECT_EQ(moved.SendState, "FIRED");
  EXPECT_EQ(moved.KitchenStatus, before.Lines[0].KitchenStatus);
  EXPECT_EQ(moved.FireBatchID, before.Lines[0].FireBatchID);
  EXPECT_EQ(moved.PaidQuantity, 0);
  domain::CheckLine unchanged = before.Lines[2];
  // The line's share of a check discount belongs to the check it sits on, so it is copied from the
  // result to leave this one field out of the comparison.
  unchanged.CheckDiscountShareKurus = dst.Lines[2].CheckDiscountShareKurus;
  EXPECT_EQ(dst.Lines[2], unchanged) << "a whole line moves as it is";
  EXPECT_EQ(src.EqualSplit, std::nullopt);
  EXPECT_EQ(dst.EqualSplit, std::nullopt);
  // Three units of the split line less its remaining 60, plus the single unit of s[1]. The two
  // units of s[2] no longer count here.
  EXPECT_EQ(src.Totals.TotalKurus, 3 * sample::kAyranPrice - 60 + sample::kCorbaPrice);
  EXPECT_EQ(h.LiveCheck(target), dst);
}

TEST_F(Moves, IntoANewCheck) {
  const auto s = Add(source, {{sample::kAyran, 2}});
  const std::string fresh = ids::NewV7();
  // With createTarget the target id must be unused, the table must be active, and a takeaway may
  // not name a table. In the second case the existing target's id is refused as already in use,
  // although the check itself is open.
  ExpectRefusals(
      {{"a takeaway at a table", &h.Waiter(), "CHECK_LINES_MOVED",
        MoveJSON(source, fresh, {{s[0], 1}},
                 fmt::format(R"({{"orderType":"TAKEAWAY","tableId":"{}","guestCount":1}})", sample::kTable1)),
        At(source), "COMMAND_INVALID", 400, "Hızlı satışta masa seçilmez.", "payload.tableId"},
       {"an id in use", &h.Waiter(), "CHECK_LINES_MOVED",
        MoveJSON(source, target, {{s[0], 1}}, R"({"orderType":"DINE_IN","tableId":null,"guestCount":1})"),
        At(source), "COMMAND_INVALID", 400, "Bu adisyon kimliği zaten kullanılıyor.", "payload.checkId"},
       {"an inactive table", &h.Waiter(), "CHECK_LINES_MOVED",
        MoveJSON(
            source, fresh, {{s[0], 1}},
            fmt::format(R"({{"orderType":"DINE_IN","tableId":"{}","guestCount":1}})", sample::kTableClosed)),
        At(source), "TABLE_NOT_FOUND", 404}},
      {source, target});

  // The target version 42 matches nothing and is still accepted, because a check that is being
  // created has no earlier version to compare. The manager sends the command so that the waiter of
  // the new check and the user who opened it can be told apart.
  auto r =
      Ok(h.Manager(), "CHECK_LINES_MOVED",
         MoveJSON(source, fresh, {{s[0], 2}}, R"({"orderType":"TAKEAWAY","tableId":null,"guestCount":3})"),
         {.ExpectedVersion = V(source), .TargetExpectedVersion = 42});
  ASSERT_EQ(r.After.Checks.size(), 2u);
  const domain::Check& made = r.After.Checks[1];
  EXPECT_EQ(made.ID, fresh);
  EXPECT_EQ(made.Status, "OPEN");
  EXPECT_EQ(made.OrderType, "TAKEAWAY");
  EXPECT_EQ(made.GuestCount, 3);
  // The fixture's source and target took numbers 1 and 2. The refused attempts above used up no
  // number.
  EXPECT_EQ(made.Number, 3);
  EXPECT_EQ(made.WaiterUserID, h.Waiter().UserID) << "the source's waiter";
  EXPECT_EQ(made.OpenedByUserID, h.Manager().UserID);
  EXPECT_EQ(made.Version, 1);
  // Both units were moved, so the line went over whole and kept its id instead of taking the
  // entry's new one.
  EXPECT_EQ(IdsOf(made), std::vector<std::string>{s[0]});
  EXPECT_TRUE(r.After.Checks[0].Lines.empty()) << "an emptied source stays open";
  EXPECT_EQ(r.After.Checks[0].Status, "OPEN");
}

TEST_F(Moves, Refusals) {
  // One line for each kind of refusal: s[0] and s[1] can be moved, s[2] will be paid and s[3]
  // voided. Both of those end states cover the full quantity of 1.
  const auto s =
      Add(source, {{sample::kAyran, 3}, {sample::kCorba, 2}, {sample::kAyran, 1}, {sample::kCorba, 1}});
  const auto t = Add(target, {{sample::kAyran, 1}});
  // The line is fired and then its single unit is voided. It still exists on the source, so moving
  // it is refused as voided and not as unknown.
  Ok(h.Owner(), "CHECK_LINES_FIRED", Payload(source, fmt::format(R"("lineIds":["{}"])", s[3])));
  Ok(h.Owner(), "CHECK_LINE_VOIDED",
     Payload(source, fmt::format(R"("lineId":"{}","quantity":1,"reason":"Hata","voidLineId":"{}")", s[3],
                                 ids::NewV7())),
     At(source));
  // An ITEMS payment ties the money to the one unit of s[2], which leaves no unpaid unit to move.
  ASSERT_OK(Pay(source, "CARD", sample::kAyranPrice,
                fmt::format(R"({{"kind":"ITEMS","items":[{{"lineId":"{}","quantity":1}}]}})", s[2])));
  // The target holds a line with the id of a source line: terminals choose ids, unique only per check.
  const std::string shared = ids::NewV7();
  Add(source, {{sample::kCorba, 1, {}, shared}});
  Add(target, {{sample::kCorba, 1, {}, shared}});
  // A check without lines can be closed directly, which gives a target that exists but is no
  // longer open.
  const std::string closed = h.OpenCheck(h.Owner());
  Ok(h.Owner(), "CHECK_CLOSED", Payload(closed, R"("printReceipt":false)"), At(closed));

  // The Refusal keeps the address of the actor and no copy, so the actor passed in must outlive
  // the list of refusals.
  const auto move = [&](std::string name, const domain::Actor& a, std::string payload, CommandOptions o,
                        std::string code, int status = 409, std::string message = {}, std::string path = {}) {
    return Refusal{name, &a, "CHECK_LINES_MOVED", payload, o, code, status, message, path};
  };
  // Read after the last set-up command on the source. A successful command on the source in
  // between would make it stale and turn the later cases into version conflicts.
  const CommandOptions at = At(source);
  // These cases share one error code, so the message and path tell them apart: a repeated line, an
  // id taken on the source or within the request, and an id taken on the target.
  const std::string twice = "Aynı satır birden çok kez seçildi.",
                    used = "Bu satır kimliği zaten kullanılıyor.",
                    onTarget = "Bu satır kimliği hedefte zaten kullanılıyor.";
  const auto& w = h.Waiter();
  // Paths count entries from 0, so a line given at positions 0 and 2 is reported at lines.2. The
  // kitchen case also names an unknown source, which shows that permission is checked before the
  // lookup. Two parts sharing t[0] are refused as a repeat within the request, although t[0] is on
  // the target too: that check comes before the one against the target. A clash found on the
  // target has an indexed path for a whole line and plain payload.lines for a part.
  ExpectRefusals(
      {
          move("kitchen", h.Kitchen(), MoveJSON(ids::NewV7(), target, {{s[0], 1}}), at,
               "POS_PERMISSION_REQUIRED", 403),
          move("unknown source", w, MoveJSON(ids::NewV7(), target, {{s[0], 1}}), at, "CHECK_NOT_FOUND", 404),
          move("no version", w, MoveJSON(source, target, {{s[0], 1}}), {}, "COMMAND_INVALID", 400,
               "Sürüm gerekli.", "expectedVersion"),
          move("into itself", w, MoveJSON(source, source, {{s[0], 1}}), at, "COMMAND_INVALID", 400,
               "Hedef adisyon kaynakla aynı olamaz.", "payload.targetCheckId"),
          move("a line twice", w, MoveJSON(source, target, {{s[0], 1}, {s[1], 1}, {s[0], 1}}), at,
               "COMMAND_INVALID", 400, twice, "payload.lines.2.lineId"),
          move("unknown line", w, MoveJSON(source, target, {{s[0], 1}, {ids::NewV7(), 1}}), at,
               "LINE_NOT_FOUND", 404),
          move("voided", w, MoveJSON(source, target, {{s[0], 1}, {s[3], 1}}), at, "COMMAND_INVALID", 400,
               "İptal edilmiş ürün taşınamaz.", "payload.lines.1.lineId"),
          move("paid units", w, MoveJSON(source, target, {{s[2], 1}}), at, "LINE_PAID"),
          move("too many", w, MoveJSON(source, target, {{s[0], 4}}), at, "COMMAND_INVALID", 400,
               "Taşınan adet satırdaki adetten fazla.", "payload.lines.0.quantity"),
          move("a source id for the part", w, MoveJSON(source, target, {{s[0], 1, s[1]}}), at,
               "COMMAND_INVALID", 400, used, "payload.lines.0.newLineId"),
          move("one id for two parts", w, MoveJSON(source, target, {{s[0], 1, t[0]}, {s[1], 1, t[0]}}), at,
               "COMMAND_INVALID", 400, used, "payload.lines.1.newLineId"),
          move("unknown target", w, MoveJSON(source, ids::NewV7(), {{s[0], 1}}), at, "CHECK_NOT_FOUND", 404),
          move("closed target", w, MoveJSON(source, closed, {{s[0], 1}}), at, "CHECK_NOT_OPEN"),
          move("stale target", w, MoveJSON(source, target, {{s[0], 1}}),
               {.ExpectedVersion = at.ExpectedVersion, .TargetExpectedVersion = V(target) - 1},
               "CHECK_VERSION_CONFLICT"),
          move("a part id on the target", w, MoveJSON(source, target, {{s[1], 2}, {s[0], 1, t[0]}}), at,
               "COMMAND_INVALID", 400, onTarget, "payload.lines"),
          move("a whole line's id on the target", w, MoveJSON(source, target, {{s[0], 1}, {shared, 1}}), at,
               "COMMAND_INVALID", 400, onTarget, "payload.lines.1.lineId"),
      },
      {source, target});

  // The source version is the one read before the refusals and still matches, since a refused move
  // leaves the source's version alone. The target has gained lines twice since version 1, so here
  // the target is the stale side.
  auto conflict = h.Exec(w, "CHECK_LINES_MOVED", MoveJSON(source, target, {{s[0], 1}}),
                         {.ExpectedVersion = at.ExpectedVersion, .TargetExpectedVersion = 1});
  // Must stop the test on failure, because the next line reads the error, which exists only in a
  // failed result.
  ASSERT_THAT(conflict, ErrorIs("CHECK_VERSION_CONFLICT"));
  EXPECT_EQ(domain::AsError(conflict.error())->Check->ID, target) << "the conflict carries the target";
  // The target's version is not required.
  EXPECT_OK(h.Exec(w, "CHECK_LINES_MOVED", MoveJSON(source, target, {{s[0], 1}}), at));
}

TEST_F(Moves, TheSourceMayNotFallBelowWhatWasPaid) {
  const auto s = Add(source, {{sample::kAyran, 2}});
  // The payment of 5000 fits two units but exceeds the price of one. Moving a unit away would
  // therefore leave the source with a total below what it has received.
  ASSERT_OK(Pay(source, "CARD", 5000));
  ExpectRefusals({{"below paid", &h.Waiter(), "CHECK_LINES_MOVED", MoveJSON(source, target, {{s[0], 1}}),
                   At(source), "CHECK_TOTAL_BELOW_PAID"}},
                 {source, target});
}

TEST_F(Moves, TheTargetsLimits) {
  const auto s = Add(source, {{sample::kAyran, 2}});
  // Gives the source a payment for the merge to carry over. A move carries lines only, so the
  // payment limit is tested through the merge.
  ASSERT_OK(Pay(source, "CARD", 100));
  Add(target, {{sample::kCorba, 1}});
  ASSERT_OK(Pay(target, "CARD", 100));
  // A target already full: 500 lines and 100 payments, as a long evening might leave it.
  domain::Check full = h.LiveCheck(target);
  // Copies the first element under fresh ids until the list holds n. The list must not be empty,
  // which is why the target got a line and a payment beforehand.
  const auto fill = [](auto& list, std::size_t n) {
    while (list.size() < n) {
      list.push_back(list[0]);
      list.back().ID = ids::NewV7();
    }
  };
  fill(full.Lines, 500);
  fill(full.Payments, 100);
  // The versions are read when the lambda is called, so each use sees the check as it was last
  // written to the store.
  const auto merge = [&](std::string code) {
    return Refusal{"a merge",
                   &h.Waiter(),
                   "CHECK_MERGED",
                   Payload(source, fmt::format(R"("targetCheckId":"{}")", target)),
                   {.ExpectedVersion = V(source), .TargetExpectedVersion = V(target)},
                   code};
  };
  // Written straight to the store, which avoids hundreds of commands. With both lists full the
  // merge reports the line limit, so that limit is checked before the one on payments.
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertCheck(full)); });
  ExpectRefusals({{"a move", &h.Waiter(), "CHECK_LINES_MOVED", MoveJSON(source, target, {{s[0], 1}}),
                   At(source), "CHECK_LINE_LIMIT"},
                  merge("CHECK_LINE_LIMIT")},
                 {source, target});
  // With 2 lines on the target, the merged line fits easily. The 100 payments remain, and the one
  // from the source would be number 101.
  full.Lines.resize(2);
  WithStore(h, [&](store::Tx& tx) { ASSERT_OK(tx.UpsertCheck(full)); });
  ExpectRefusals({merge("CHECK_PAYMENT_LIMIT")}, {source, target});
}

// Uses a harness of its own instead of the fixture, because the setting that narrows a waiter to
// own checks has to be in the master data the engine starts with.
TEST(MovesOwnership, AWaiterMovesOnlyIntoOwnChecks) {
  domain::MasterData m = SampleMaster();
  m.Config.Settings.WaiterSeesAllTables = false;
  EngineHarness h(EngineHarness::Setup{.Master = m});
  const std::string mine = h.OpenCheck(h.Waiter()), theirs = h.OpenCheck(h.Waiter2());
  const std::string line = ids::NewV7();
  // Opening made version 1 and adding the line makes version 2, the version both commands below
  // expect. With matching versions, ownership is what refuses them.
  h.AddLines(h.Waiter(), mine, {{sample::kAyran, 1, {}, line}});
  EXPECT_THAT(
      h.Exec(h.Waiter(), "CHECK_LINES_MOVED", MoveJSON(mine, theirs, {{line, 1}}), {.ExpectedVersion = 2}),
      ErrorIs("POS_CHECK_NOT_OWN"));
  EXPECT_THAT(
      h.Exec(h.Waiter(), "CHECK_MERGED", Payload(mine, fmt::format(R"("targetCheckId":"{}")", theirs)),
             {.ExpectedVersion = 2, .TargetExpectedVersion = 1}),
      ErrorIs("POS_CHECK_NOT_OWN"));
}

TEST_F(Moves, TableChanged) {
  // Sent without an expected version: a table change accepts one but does not require it, unlike a
  // move or a merge.
  auto r = Ok(h.Waiter(), "CHECK_TABLE_CHANGED",
              Payload(source, fmt::format(R"("tableId":"{}")", sample::kTable1)));
  EXPECT_EQ(r.After.Checks.at(0).TableID, sample::kTable1);
  EXPECT_EQ(r.After.Checks.at(0).TableName, "Masa 1");
  EXPECT_EQ(r.After.Checks.at(0).AreaName, "Salon");
  auto off = Ok(h.Waiter(), "CHECK_TABLE_CHANGED", Payload(source, R"("tableId":null)"), At(source));
  // The table's name and its area are stored on the check beside the id, so taking the check off
  // its table has to clear all three.
  EXPECT_EQ(off.After.Checks.at(0).TableID, std::nullopt);
  EXPECT_EQ(off.After.Checks.at(0).TableName, std::nullopt);
  EXPECT_EQ(off.After.Checks.at(0).AreaName, std::nullopt);
  // Opening gives version 1 and the two table changes give 2 and 3.
  EXPECT_EQ(off.After.Checks.at(0).Version, 3);

  const std::string takeaway = ids::NewV7();
  Ok(h.Waiter(), "CHECK_OPENED",
     fmt::format(R"({{"checkId":"{}","orderType":"TAKEAWAY","tableId":null,"guestCount":1}})", takeaway));
  // An inactive table is answered like one that does not exist, with 404. An active table is still
  // refused for a takeaway check.
  ExpectRefusals({{"inactive", &h.Waiter(), "CHECK_TABLE_CHANGED",
                   Payload(source, fmt::format(R"("tableId":"{}")", sample::kTableClosed)), CommandOptions{},
                   "TABLE_NOT_FOUND", 404},
                  {"takeaway", &h.Waiter(), "CHECK_TABLE_CHANGED",
                   Payload(takeaway, fmt::format(R"("tableId":"{}")", sample::kTable2)), CommandOptions{},
                   "COMMAND_INVALID", 400, "Hızlı satışta masa seçilmez.", "payload.tableId"}},
                 {source, takeaway});
}

// Takes over the two open checks and the helpers of Moves. Tests written for the base fixture are
// not run again for a derived one.
class Merges : public Moves {
 protected:
  std::string MergeJSON(std::string_view from, std::string_view into) {
    return Payload(from, fmt::format(R"("targetCheckId":"{}")", into));
  }
  // A merge changes both checks and requires both versions, while a move requires only the
  // source's. Call it just before the command, since any change to either check makes the pair
  // stale.
  CommandOptions Both(std::string_view from, std::string_view into) {
    return {.ExpectedVersion = V(from), .TargetExpectedVersion = V(into)};
  }
};

TEST_F(Merges, TheSourceMovesIntoTheTarget) {
  const auto s = Add(source, {{sample::kAyran, 2}, {sample::kCorba, 1}});
  const auto t = Add(target, {{sample::kKofte, 1, {sample::kOptionMedium}}});
  const std::string paid = ids::NewV7();
  ASSERT_OK(Pay(source, "CARD", 1000, R"({"kind":"AMOUNT"})", "", paid));
  Ok(h.Owner(), "CHECK_EQUAL_SPLIT_SET", Payload(target, R"("parts":2)"), At(target));
  // Both checks are captured before the merge, because the source is emptied by it and could no
  // longer supply the expected lines, payments and totals.
  const domain::Check before = h.LiveCheck(source), targetBefore = h.LiveCheck(target);

  auto r = Ok(h.Waiter(), "CHECK_MERGED", MergeJSON(source, target), Both(source, target));
  ASSERT_EQ(r.After.Checks.size(), 2u);
  const domain::Check &src = r.After.Checks[0], &dst = r.After.Checks[1];
  EXPECT_EQ(src.ID, source);
  EXPECT_EQ(src.Status, "MERGED");
  // The emptied source keeps a reference to the check that took its contents.
  EXPECT_EQ(src.MergedIntoCheckID, target);
  EXPECT_TRUE(src.Lines.empty());
  EXPECT_TRUE(src.Payments.empty());
  EXPECT_EQ(src.Totals.TotalKurus, 0);
  EXPECT_EQ(src.Totals.PaidKurus, 0);
  EXPECT_EQ(src.Version, before.Version + 1);
  EXPECT_EQ(dst.Version, targetBefore.Version + 1);
  // The target's own line stays first and the source's lines follow in their old order, with
  // unchanged ids.
  EXPECT_EQ(IdsOf(dst), (std::vector<std::string>{t[0], s[0], s[1]}));
  ASSERT_EQ(dst.Payments.size(), 1u);
  // The payment moves over unaltered, id included, so its whole value can be compared with the one
  // captured earlier.
  EXPECT_EQ(dst.Payments[0], before.Payments[0]);
  EXPECT_EQ(dst.EqualSplit, std::nullopt);
  EXPECT_EQ(dst.GuestCount, 4) << "two checks without a table add up";
  // The totals add up exactly because neither check has a discount that would be worked out again.
  EXPECT_EQ(dst.Totals.TotalKurus, before.Totals.TotalKurus + targetBefore.Totals.TotalKurus);
  EXPECT_EQ(dst.Totals.PaidKurus, 1000);

  // A merged check is final.
  EXPECT_THAT(h.Exec(h.Waiter(), "CHECK_DETAILS_UPDATED", Payload(source)), ErrorIs("CHECK_NOT_OPEN"));
  EXPECT_EQ(h.LiveCheck(source), src) << "stored, no longer live";
}

TEST_F(Merges, GuestCounts) {
  // At one table, 4 and 2 give 4 and not 6, as the same guests may be counted on both checks.
  // Different tables add up, but 60 + 50 = 110 is cut to 99. A check without a table counts as
  // separate, so 3 + 5 = 8.
  const struct {
    std::string sourceMembers, targetMembers;
    int64_t guests;
  } cases[] = {
      {fmt::format(R"("tableId":"{}","guestCount":4)", sample::kTable1),
       fmt::format(R"("tableId":"{}","guestCount":2)", sample::kTable1), 4},
      {fmt::format(R"("tableId":"{}","guestCount":60)", sample::kTable1),
       fmt::format(R"("tableId":"{}","guestCount":50)", sample::kTable2), 99},
      {fmt::format(R"("tableId":"{}","guestCount":3)", sample::kTable1), R"("guestCount":5)", 8},
  };
  for (const auto& tc : cases) {
    const std::string from = h.OpenCheck(h.Waiter(), tc.sourceMembers),
                      into = h.OpenCheck(h.Waiter(), tc.targetMembers);
    EXPECT_EQ(
        Ok(h.Waiter(), "CHECK_MERGED", MergeJSON(from, into), Both(from, into)).After.Checks.at(1).GuestCount,
        tc.guests);
  }
}

TEST_F(Merges, Refusals) {
  const auto s = Add(source, {{sample::kAyran, 1}});
  const std::string closed = h.OpenCheck(h.Owner());
  Ok(h.Owner(), "CHECK_CLOSED", Payload(closed, R"("printReceipt":false)"), At(closed));
  // The source is fixed and the target passed in, so a case can name the source itself, an unknown
  // id or a closed check.
  const auto merge = [&](std::string name, std::string into, CommandOptions o, std::string code,
                         int status = 409, std::string message = {}, std::string path = {}) {
    return Refusal{name,    &h.Waiter(), "CHECK_MERGED", MergeJSON(source, into), o, code, status,
                   message, path};
  };
  const CommandOptions both = Both(source, target);
  // The versions are command options and not payload members, so their paths carry no payload
  // prefix. The stale case is one ahead of the target, while the move's was one behind: a version
  // must match exactly. The unknown target is sent with both versions present, so that the lookup
  // is what fails.
  ExpectRefusals(
      {
          merge("no version", target, {.TargetExpectedVersion = V(target)}, "COMMAND_INVALID", 400,
                "Sürüm gerekli.", "expectedVersion"),
          merge("into itself", source, both, "COMMAND_INVALID", 400, "Hedef adisyon kaynakla aynı olamaz.",
                "payload.targetCheckId"),
          merge("unknown target", ids::NewV7(), both, "CHECK_NOT_FOUND", 404),
          merge("closed target", closed, {.ExpectedVersion = V(source), .TargetExpectedVersion = V(closed)},
                "CHECK_NOT_OPEN"),
          merge("no target version", target, {.ExpectedVersion = V(source)}, "COMMAND_INVALID", 400,
                "Sürüm gerekli.", "targetExpectedVersion"),
          merge("stale target", target,
                {.ExpectedVersion = V(source), .TargetExpectedVersion = V(target) + 1},
                "CHECK_VERSION_CONFLICT"),
      },
      {source, target});

  // Two lines with one id would meet on the target.
  Add(target, {{sample::kCorba, 1, {}, s[0]}});
  // The versions are read again because adding the line changed the target. A merge request lists
  // no lines, so the message itself names the clashing id.
  ExpectRefusals(
      {merge("a line id on both", target, Both(source, target), "COMMAND_INVALID", 400,
             fmt::format("{} satır kimliği hedefte zaten kullanılıyor.", s[0]), "payload.checkId")},
      {source, target});
}

TEST_F(Merges, TheDiscountRule) {
  Add(source, {{sample::kAyran, 2}});
  Add(target, {{sample::kCorba, 1}});
  // Percentages are given in hundredths of a percent: 1000 is 10% and 1500 is 15%.
  const std::string percent10 = R"("discount":{"kind":"PERCENT","value":1000,"reason":"Öğrenci"})";
  const std::string percent15 = R"("discount":{"kind":"PERCENT","value":1500,"reason":"Öğrenci"})";
  const std::string amount = R"("discount":{"kind":"AMOUNT","value":100,"reason":"Yuvarlama"})";
  // Reads both versions on each call, since every discount set between the cases raises one of
  // them.
  const auto merge = [&](std::string name, const domain::Actor& a, std::string code, int status = 409,
                         std::string message = {}) {
    return Refusal{name, &a,     "CHECK_MERGED", MergeJSON(source, target), Both(source, target),
                   code, status, message};
  };
  // A discount on the source is lost unless the target has the same percent.
  Discount(source, percent10);
  // The owner may set discounts, so these refusals come from the discount rule and not from a
  // lacking permission.
  ExpectRefusals({merge("none on the target", h.Owner(), "CHECK_HAS_DISCOUNT")}, {source, target});
  Discount(target, percent15);
  ExpectRefusals({merge("another percent", h.Owner(), "CHECK_HAS_DISCOUNT")}, {source, target});
  // Replaces the percentages with the same amount on both checks. Equal amounts are still refused,
  // whereas equal percentages are accepted further down.
  Discount(source, amount);
  Discount(target, amount);
  ExpectRefusals({merge("an amount", h.Owner(), "CHECK_HAS_DISCOUNT")}, {source, target});

  // The target's percent would grow over the merged lines: a waiter lacks the discount permission.
  Discount(source, R"("discount":null)");
  Discount(target, percent10);
  ExpectRefusals(
      {merge("a waiter", h.Waiter(), "POS_PERMISSION_REQUIRED", 403,
             "Hedef adisyonun indirimi birleştirilen ürünlere de uygulanır; bunun için indirim yetkisi "
             "gerekir.")},
      {source, target});
  auto r = Ok(h.Manager(), "CHECK_MERGED", MergeJSON(source, target), Both(source, target));
  // The target's 10% now covers the two units from the source as well as its own line, which is
  // the growth that needed the permission.
  EXPECT_EQ(r.After.Checks.at(1).Totals.CheckDiscountKurus,
            (2 * sample::kAyranPrice + sample::kCorbaPrice) / 10);

  // The same percent on both merges; an amount held within the target's own lines does not grow.
  const std::string a = h.OpenCheck(h.Waiter()), b = h.OpenCheck(h.Waiter());
  Add(a, {{sample::kAyran, 1}});
  Add(b, {{sample::kAyran, 1}});
  Discount(a, percent10);
  Discount(b, percent10);
  // A waiter may do this because both checks already had 10%, so the merge gives no line a
  // discount it lacked.
  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_MERGED", MergeJSON(a, b), Both(a, b)));
  const std::string c = h.OpenCheck(h.Waiter());
  Add(c, {{sample::kCorba, 1}});
  // Replaces the percentage on b with a fixed 100. The lines from c bring no discount and do not
  // enlarge that amount, so the waiter needs no extra permission.
  Discount(b, amount);
  EXPECT_OK(h.Exec(h.Waiter(), "CHECK_MERGED", MergeJSON(c, b), Both(c, b)));
}

}  // namespace
}  // namespace hub::engine::checktest
