// Stock levels, recipe consumption and automatic sold-out marks, through Execute on the real engine and file:
// recorded movements and their bounds, the consumption of fired and closed lines (each line exactly once in
// its life, whatever moves, voids and merges it goes through), the follow-up operations, and the marks that
// follow the levels.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "check_steps.hpp"
#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "engine/stock.hpp"
#include "hubtest/engine_fixture.hpp"
#include "hubtest/engine_probe.hpp"
#include "hubtest/matchers.hpp"
#include "ids/ids.hpp"
#include "seed.hpp"

namespace hub::engine {
namespace {

using checktest::CheckTest;
using checktest::Refusal;
using checktest::WithStore;
using hub::testing::CommandOptions;
using hub::testing::EngineHarness;
using hub::testing::ErrorIs;
using hub::testing::LineSpec;
namespace sample = hub::testing::sample;
namespace stock = hub::testing::stock;

// The largest level or consumption total the tests expect to be accepted, on either side of zero.
// It lies far under the int64_t limit of about 9.2 * 10^18, so a level plus or minus one bounded
// quantity cannot wrap; what can wrap is recipe times quantity, which StockConsumption tries
// separately.
constexpr int64_t kBound = 1'000'000'000'000'000;  // 10^15
// The moment the harness clock starts from: RecordedMovements advances it twice by a second and
// expects 09:00:02. Rows written straight into the store carry this time, so a later command's own
// time can be told from theirs once the clock has been advanced.
const std::string kNow = "2026-03-10T09:00:00.000Z";

// The id constants are string views, while the domain structs and the map keys hold std::string,
// and that conversion has to be written out.
std::string s(std::string_view v) {
  return std::string(v);
}

// `extra` is raw JSON fields without braces, and the comma before it is written only when it is
// not empty, so both forms parse. The default movement id is evaluated on each call, which gives
// each movement a fresh one; a test that wants a repeated id must pass it, as MovementRefusals
// does.
std::string MovementJSON(std::string_view item, std::string_view kind, int64_t quantity,
                         std::string_view extra = "", const std::string& movementID = ids::NewV7()) {
  return fmt::format(R"({{"movementId":"{}","stockItemId":"{}","kind":"{}","quantityMilli":{}{}{}}})",
                     movementID, item, kind, quantity, extra.empty() ? "" : ",", extra);
}

// A level as if an intake had started it, for writing through the store. It lets a test begin at a
// level such as 10^15 or 500 without the movements that would lead there. StartedAt is what
// matters for the marks, since a level not started never marks a product.
domain::StockLevel StartedLevel(std::string_view item, int64_t level) {
  return domain::StockLevel{.StockItemID = s(item),
                            .LevelMilli = level,
                            .StartedAt = kNow,
                            .LastCountAt = std::nullopt,
                            .LastMovementAt = kNow,
                            .HubEpoch = 1,
                            .Version = 1,
                            .UpdatedAt = kNow};
}

// One "op" event as a subscriber sees it.
struct Published {
  // Taken from the event's cursor. The follow-ups of a command are expected at the seqs right
  // after its own, so tests compare this with the seq in the command's result.
  int64_t Seq;
  std::string Type;
  domain::OpAfter After;
  std::optional<std::string> Actor;
};

class StockTest : public CheckTest {
 protected:
  // The stock master data replaces the harness's default, because consumption and automatic marks
  // need its recipes and stock items.
  StockTest() : CheckTest(EngineHarness::Setup{.Master = testing::StockMaster()}) {}

  base::Result<domain::CommandResult> Move(std::string_view item, std::string_view kind, int64_t quantity,
                                           std::string_view extra = "") {
    return h.Exec(h.Owner(), "STOCK_MOVEMENT_RECORDED", MovementJSON(item, kind, quantity, extra));
  }
  // Reads the engine's state in memory, not the file. `at` throws for an item without a level, so
  // call it only after a movement, a consumption or a direct store write has made one.
  domain::StockLevel Level(std::string_view item) { return Probe::Snapshot(h.E()).StockLevels.at(s(item)); }
  // The check under which a line's stock was decided, or "none" when no decision is stored. A row
  // means decided, not that stock was taken: a fired line without a recipe gets one too.
  std::string SettledUnder(std::string_view line) {
    return h.QueryText(fmt::format("SELECT check_id FROM stock_consumed_lines WHERE line_id = '{}'", line))
        .value_or("none");
  }
  // Compared before and after a command, this shows whether it wrote operations: unchanged after a
  // refusal, equal to the result's seq when there was no follow-up, one more when there was a
  // single one.
  int64_t LastSeq() { return h.QueryInt("SELECT COALESCE(MAX(seq), 0) FROM ops"); }
  // The "op" events published since the subscription began (or since the last call).
  std::vector<Published> Events() {
    // The subscription begins at the first call, so a test calls Events() once and drops the
    // answer just before the command it wants to watch. Operations made earlier, such as opening
    // the check and adding lines, then stay out of the counts. Resetting sub_ makes the next call
    // begin again.
    if (!sub_) {
      sub_ = *h.E().Subscribe(std::nullopt);
      testing::Queued(*sub_);  // the hello
    }
    std::vector<Published> out;
    for (const auto& e : testing::Queued(*sub_)) {
      if (e->Type == "op")
        out.push_back(
            Published{e->Cursor.Seq, e->OpType, e->After.value_or(domain::OpAfter{}), e->ActorUserID});
    }
    return out;
  }
  // Pays the balance by card and closes the check.
  void PayAndClose(std::string_view check) {
    // The balance is read from the live check at the moment of payment, so whatever was added
    // since is covered. The close comes second and asks At(check) only then, because the payment
    // has changed the check's version.
    ASSERT_OK(Pay(check, "CARD", h.LiveCheck(check).Totals.BalanceKurus));
    Ok(h.Owner(), "CHECK_CLOSED", checktest::Payload(check, R"("printReceipt":false)"), At(check));
  }

  std::shared_ptr<domain::Subscription> sub_;
};

// ---- recorded movements ----

TEST_F(StockTest, RecordedMovements) {
  const struct {
    std::string_view kind;
    int64_t quantity;
    std::string_view extra;
    // The steps run in order on one item, each from the level the last one left: 0 - 500 = -500,
    // then + 2000 = 1500, then - 300 = 1200. For a COUNT the quantity is the new level and the
    // delta is derived from it: 1000 - 1200 = -200, then 0 - 1000 = -1000.
    int64_t level, delta;
    bool started, counted;
    std::optional<int64_t> unitCost;
    // The expected note is trimmed: " teslimat " is stored as "teslimat", and one of blanks alone
    // becomes no note at all.
    std::optional<std::string> note;
  } steps[] = {
      // Goods out of an item never received: the level goes below zero and stays not started.
      {"OUT", 500, "", -500, -500, false, false, std::nullopt, std::nullopt},
      // The first intake starts the level and adds to the negative level.
      {"IN", 2000, R"("unitCostKurus":4500,"note":" teslimat ")", 1500, 2000, true, false, 4500, "teslimat"},
      {"WASTE", 300, R"("note":"  ")", 1200, -300, true, false, std::nullopt, std::nullopt},
      {"COUNT", 1000, "", 1000, -200, true, true, std::nullopt, std::nullopt},
      {"COUNT", 0, "", 0, -1000, true, true, std::nullopt, std::nullopt},
  };
  // Raised before each comparison, so the first movement must give version 1 and the fifth version
  // 5: one step per movement, also for a COUNT.
  int64_t version = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.kind);
    // A second between steps gives each its own time. Without it, a LastMovementAt or LastCountAt
    // left over from the step before would pass unnoticed.
    h.Clock().Advance(std::chrono::seconds(1));
    const std::string at = domain::FormatInstant(h.Clock().Now());
    auto r = Move(stock::kBread, st.kind, st.quantity, st.extra);
    ASSERT_OK(r);
    ASSERT_EQ(r->After.StockLevels.size(), 1u);
    ASSERT_EQ(r->After.StockMovements.size(), 1u);
    const domain::StockLevel& l = r->After.StockLevels[0];
    const domain::StockMovement& m = r->After.StockMovements[0];
    EXPECT_EQ(l.LevelMilli, st.level);
    EXPECT_EQ(l.Version, ++version);
    EXPECT_EQ(l.Started(), st.started);
    EXPECT_EQ(l.LastMovementAt, at);
    if (st.counted) {
      EXPECT_EQ(l.LastCountAt, at);
    }
    EXPECT_EQ(l.HubEpoch, 1);
    EXPECT_EQ(m.Kind, st.kind);
    // The quantity stays as it was sent, never negative here even for goods going out; the
    // direction is in the delta. For the OUT of 500 that is quantity 500, delta -500.
    EXPECT_EQ(m.QuantityMilli, st.quantity);
    EXPECT_EQ(m.DeltaMilli, st.delta);
    EXPECT_EQ(m.LevelAfterMilli, st.level);
    EXPECT_EQ(m.UnitCostKurus, st.unitCost);
    EXPECT_EQ(m.Note, st.note);
    EXPECT_EQ(m.CheckID, std::nullopt);
    EXPECT_EQ(m.ByUserID, h.Owner().UserID);
    // The level in the result and the one the engine goes on working with must be the same in
    // every field, version and times included.
    EXPECT_EQ(Level(stock::kBread), l);
  }
  // The OUT at 09:00:01 did not start the level, the IN at 09:00:02 did, and the later waste and
  // counts left that time alone.
  EXPECT_EQ(Level(stock::kBread).StartedAt, "2026-03-10T09:00:02.000Z") << "started by the first intake";
  EXPECT_FALSE(Probe::Snapshot(h.E()).OpenBusinessDate) << "no day is opened";
  EXPECT_EQ(h.QueryText("SELECT json_extract(json, '$.businessDate') FROM ops WHERE seq = 1"), "2026-03-10");

  // Stored with the operation's seq, newest first.
  auto stored = h.E().StockMovements(domain::StockMovementQuery{.StockItemID = s(stock::kBread), .Limit = 0});
  ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), std::size(steps));
  EXPECT_EQ(stored->front().Kind, "COUNT");
  EXPECT_EQ(stored->back().Kind, "OUT");
  // After the reopen the level can come only from the file, so this catches one that was changed
  // in memory and not stored.
  h.Reopen();
  EXPECT_EQ(Level(stock::kBread).LevelMilli, 0) << "the level is stored";
}

TEST_F(StockTest, MovementRefusals) {
  // Stored first for bread, then sent again for meat in a new command. The repeat is therefore not
  // a resend to be answered from memory, and it must be refused although the item differs.
  const std::string used = ids::NewV7();
  Ok(h.Owner(), "STOCK_MOVEMENT_RECORDED", MovementJSON(stock::kBread, "IN", 1000, "", used));
  ExpectRefusals(
      {
          Refusal{"no permission", &h.Cashier(), "STOCK_MOVEMENT_RECORDED",
                  MovementJSON(stock::kBread, "IN", 1), CommandOptions{}, "POS_PERMISSION_REQUIRED", 403},
          Refusal{"unknown item", &h.Owner(), "STOCK_MOVEMENT_RECORDED",
                  MovementJSON("51000000-0000-4000-8000-000000000099", "IN", 1), CommandOptions{},
                  "STOCK_ITEM_NOT_FOUND", 404},
          Refusal{"inactive item", &h.Owner(), "STOCK_MOVEMENT_RECORDED", MovementJSON(stock::kSalt, "IN", 1),
                  CommandOptions{}, "STOCK_ITEM_INACTIVE"},
          Refusal{"a stored movement id, in a new command", &h.Owner(), "STOCK_MOVEMENT_RECORDED",
                  MovementJSON(stock::kMeat, "OUT", 1, "", used), CommandOptions{}, "COMMAND_INVALID", 400,
                  "Bu hareket kimliği zaten kullanılıyor.", "payload.movementId"},
      },
      {});
  // Still the 1000 of the first intake; the cashier's refused IN of 1 would have made it 1001.
  EXPECT_EQ(Level(stock::kBread).LevelMilli, 1000);
}

TEST_F(StockTest, LevelsStayWithinTenToTheFifteen) {
  const struct {
    const char* name;
    // Each case overwrites the level in the store first, so the cases do not build on each other.
    // The two accepted ones land exactly on the bound: 10^15 - 10^12 + 10^12 = 10^15, and -10^15 +
    // 7 - 7 = -10^15.
    int64_t start;
    std::string_view kind;
    int64_t quantity;
    bool ok;
  } cases[] = {
      {"up to the bound", kBound - 1'000'000'000'000, "IN", 1'000'000'000'000, true},
      {"one past it", kBound, "IN", 1, false},
      {"down to minus the bound", -kBound + 7, "OUT", 7, true},
      {"one below it", -kBound, "WASTE", 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WithStore(h,
              [&](store::Tx& tx) { ASSERT_OK(tx.UpsertStockLevel(StartedLevel(stock::kBread, tc.start))); });
    const int64_t seq = LastSeq();
    auto r = Move(stock::kBread, tc.kind, tc.quantity);
    if (tc.ok) {
      ASSERT_OK(r);
      EXPECT_EQ(std::abs(r->After.StockLevels.at(0).LevelMilli), kBound);
    } else {
      EXPECT_THAT(r, ErrorIs("STOCK_LEVEL_LIMIT"));
      // A refusal must leave both the level and the list of operations as they were, not clamp the
      // level to the bound.
      EXPECT_EQ(Level(stock::kBread).LevelMilli, tc.start);
      EXPECT_EQ(LastSeq(), seq);
    }
  }
}

// ---- consumption ----

TEST_F(StockTest, FiringConsumesAndClosingConsumesOnlyWhatIsLeft) {
  const std::string check = h.OpenCheck(h.Owner());
  // Two köfte lines with different options, 2 + 1 = 3 units, show that consumption adds up over
  // lines; the ayran shares yoğurt with them, so one item's total comes from two recipes.
  const auto lines = Add(check, {{sample::kKofte, 2, {sample::kOptionMedium}},
                                 {sample::kKofte, 1, {sample::kOptionWellDone}},
                                 {sample::kAyran, 1},
                                 {sample::kCorba, 1}});
  Events();
  auto fired = Ok(h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(check));

  // One consumption for the check: two köfte lines and an ayran, one total and one movement per item, items
  // in id order; çorba has no recipe and the inactive salt counts for nothing.
  const std::vector<Published> ev = Events();
  // The command's own operation and one STOCK_CONSUMED, not one for each line or item.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Seq, fired.Seq);
  EXPECT_EQ(ev[1].Seq, fired.Seq + 1);
  EXPECT_EQ(ev[1].Type, "STOCK_CONSUMED");
  EXPECT_EQ(ev[1].Actor, h.Owner().UserID);
  EXPECT_TRUE(fired.After.StockLevels.empty()) << "the result names the command's own operation only";
  const domain::OpAfter& after = ev[1].After;
  const struct {
    std::string_view item;
    int64_t total;
  } items[] = {{stock::kMeat, 3 * stock::kKofteMeat},
               {stock::kYogurt, 3 * stock::kKofteYogurt + stock::kAyranYogurt},
               {stock::kBread, 3 * stock::kKofteBread}};
  ASSERT_EQ(after.StockLevels.size(), std::size(items));
  ASSERT_EQ(after.StockMovements.size(), std::size(items));
  // The first movement's id is the one the others must share. If it were missing, the fallback ""
  // would not equal an absent id, so the comparison in the loop fails instead of passing on
  // nothing.
  const std::string consumption = after.StockMovements[0].ConsumptionID.value_or("");
  for (std::size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(items[i].item);
    EXPECT_EQ(after.StockLevels[i].StockItemID, items[i].item);
    EXPECT_EQ(after.StockLevels[i].LevelMilli, -items[i].total);
    EXPECT_FALSE(after.StockLevels[i].Started()) << "levels not started are lowered too";
    const domain::StockMovement& m = after.StockMovements[i];
    EXPECT_EQ(m.Kind, "CONSUMPTION");
    EXPECT_EQ(m.QuantityMilli, items[i].total);
    EXPECT_EQ(m.DeltaMilli, -items[i].total);
    EXPECT_EQ(m.CheckID, check);
    EXPECT_EQ(m.ConsumptionID, consumption);
  }
  // Three of the four fired lines are named, as çorba took no stock. Yet all four are settled
  // below: "nothing to consume" is a decision as well, and storing it keeps a later close from
  // deciding the line again.
  EXPECT_NE(h.QueryText(fmt::format("SELECT json FROM ops WHERE seq = {}", fired.Seq + 1))
                .value_or("")
                .find(fmt::format(R"("lineIds":["{}","{}","{}"])", lines[0], lines[1], lines[2])),
            std::string::npos)
      << "the lines whose recipes counted, in line order";
  // The operation comes from the hub itself, although its actor is the user whose command caused
  // it.
  EXPECT_EQ(h.QueryText(fmt::format("SELECT json_extract(json, '$.deviceId') FROM ops WHERE seq = {}",
                                    fired.Seq + 1)),
            "hub");
  for (const std::string& l : lines) EXPECT_EQ(SettledUnder(l), check) << "every fired line is settled";

  // Closing consumes what was fired without a decision on its stock (here written fired through the store, as
  // a line fired before stock was kept), and only that; a second close after a reopen consumes nothing.
  const auto late = Add(check, {{sample::kAyran, 1}});
  testing::StoreFired(h, check);
  // A new subscription after the direct store write, drained at once, so that `closing` holds just
  // what the payment and the close publish.
  sub_.reset();
  Events();
  PayAndClose(check);
  const std::vector<Published> closing = Events();
  ASSERT_EQ(closing.back().Type, "STOCK_CONSUMED");
  // One movement, the late ayran's yoğurt. Consuming the whole check again would have given one
  // each for meat, yoğurt and bread.
  EXPECT_EQ(closing.back().After.StockMovements.size(), 1u);
  EXPECT_EQ(Level(stock::kYogurt).LevelMilli, -(3 * stock::kKofteYogurt + 2 * stock::kAyranYogurt));
  EXPECT_EQ(SettledUnder(late[0]), check);

  Ok(h.Manager(), "CHECK_REOPENED", checktest::Payload(check, R"("reason":"Yanlış kapandı")"), At(check));
  auto again = Ok(h.Owner(), "CHECK_CLOSED", checktest::Payload(check, R"("printReceipt":false)"), At(check));
  EXPECT_EQ(LastSeq(), again.Seq) << "nothing left to consume";
  // Three items at the firing and one at the first close; the second close added none.
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_movements WHERE kind = 'CONSUMPTION'"), 4);
}

// The proof that a line's stock is decided exactly once in its life: a fired köfte line is partly voided,
// partly moved to another check, that check merged back, the whole fired and closed again; the meat of its
// three units is consumed once, and every part of it stays settled under the check that holds it.
TEST_F(StockTest, MovesVoidsAndMergesCarryTheSettledMark) {
  const std::string a = h.OpenCheck(h.Owner()), b = h.OpenCheck(h.Owner());
  const std::string kofte = Add(a, {{sample::kKofte, 3, {sample::kOptionMedium}}})[0];
  FireAll(a);
  // Three units at 150 each. This figure must hold through the void, the move and the merge that
  // follow.
  EXPECT_EQ(Level(stock::kMeat).LevelMilli, -450);

  // The caller chooses the ids of the parts that are split off, so the test can look up their
  // marks afterwards. The line itself shrinks from 3 units to 2 by the void and to 1 by the move.
  const std::string voided = ids::NewV7(), moved = ids::NewV7();
  Ok(h.Owner(), "CHECK_LINE_VOIDED",
     checktest::Payload(
         a, fmt::format(R"("lineId":"{}","quantity":1,"reason":"Hata","voidLineId":"{}")", kofte, voided)),
     At(a));
  EXPECT_EQ(SettledUnder(voided), a) << "the voided part is settled like its line";
  EXPECT_EQ(Level(stock::kMeat).LevelMilli, -450) << "a void gives no stock back";

  // Left unfired on purpose: it goes through the merge without a mark, beside the moved köfte that
  // has one.
  const std::string ayran = Add(b, {{sample::kAyran, 1}})[0];
  Ok(h.Owner(), "CHECK_LINES_MOVED",
     checktest::Payload(
         a, fmt::format(R"("targetCheckId":"{}","lines":[{{"lineId":"{}","quantity":1,"newLineId":"{}"}}])",
                        b, kofte, moved)),
     {.ExpectedVersion = V(a), .TargetExpectedVersion = V(b)});
  EXPECT_EQ(SettledUnder(moved), b) << "the moved part is filed under the check that holds it";
  EXPECT_EQ(SettledUnder(kofte), a);

  Ok(h.Owner(), "CHECK_MERGED", checktest::Payload(b, fmt::format(R"("targetCheckId":"{}")", a)),
     {.ExpectedVersion = V(b), .TargetExpectedVersion = V(a)});
  EXPECT_EQ(SettledUnder(moved), a) << "merged lines follow the target";
  EXPECT_EQ(SettledUnder(ayran), "none") << "an unfired line is not settled by a merge";

  // Had the moved köfte lost its mark on the way, this firing or the close would take its meat
  // again. The seq shows just one follow-up; that it held nothing but ayran is shown by the levels
  // and the movement count further down.
  auto fired = Ok(h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(a));
  EXPECT_EQ(LastSeq(), fired.Seq + 1) << "one consumption: the merged ayran only";
  PayAndClose(a);

  EXPECT_EQ(Level(stock::kMeat).LevelMilli, -3 * stock::kKofteMeat) << "three units, consumed once";
  EXPECT_EQ(Level(stock::kYogurt).LevelMilli, -(3 * stock::kKofteYogurt + stock::kAyranYogurt));
  // Meat, yoğurt and bread at the first firing, then yoğurt for the ayran.
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_movements WHERE kind = 'CONSUMPTION'"), 4);
  for (const std::string& l : {kofte, voided, moved, ayran}) EXPECT_EQ(SettledUnder(l), a) << l;
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_consumed_lines"), 4);
}

TEST(StockConsumption, TotalsAreBoundedAndNeverWrap) {
  const struct {
    const char* name;
    // In the last three cases the level starts at 10^15, so the level alone would not give the
    // error away: a total of 10^15 + 1 would leave -1, and 2 * 6 * 10^14 would leave -2 * 10^14,
    // both within the bound. The total itself must be bounded too. And 2^62 * 4 is 2^64, which
    // wraps to 0 in 64 bits and would look like no consumption.
    int64_t perUnit;                  // meat per köfte
    std::vector<int64_t> quantities;  // one köfte line each
    int64_t start;
    bool ok;
  } cases[] = {
      {"down to minus the bound", kBound, {1}, 0, true},
      {"one below it", kBound, {1}, -1, false},
      {"a total one past the bound", kBound + 1, {1}, kBound, false},
      {"recipe times quantity overflows", int64_t{1} << 62, {4}, kBound, false},
      {"the sum over lines passes the bound", 600'000'000'000'000, {1, 1}, kBound, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    domain::MasterData m = testing::StockMaster();
    // Köfte is reduced to meat alone, so no other item can reach the bound first. The harness is
    // built anew for each case because the recipe is part of its master data.
    m.Config.Recipes[0].Components = {{s(stock::kMeat), tc.perUnit}};
    EngineHarness h(EngineHarness::Setup{.Master = m});
    WithStore(h,
              [&](store::Tx& tx) { ASSERT_OK(tx.UpsertStockLevel(StartedLevel(stock::kMeat, tc.start))); });
    const std::string check = h.OpenCheck(h.Owner());
    std::vector<LineSpec> lines;
    for (int64_t q : tc.quantities) lines.push_back({sample::kKofte, q, {sample::kOptionMedium}});
    h.AddLines(h.Owner(), check, lines);
    // Read after the lines were added, so that it is the last seq before the firing.
    const int64_t seq = h.QueryInt("SELECT MAX(seq) FROM ops");
    auto r = h.Exec(h.Owner(), "CHECK_LINES_FIRED", checktest::Payload(check));
    const int64_t level = Probe::Snapshot(h.E()).StockLevels.at(s(stock::kMeat)).LevelMilli;
    if (tc.ok) {
      ASSERT_OK(r);
      EXPECT_EQ(level, -kBound);
    } else {
      EXPECT_THAT(r, ErrorIs("STOCK_LEVEL_LIMIT"));
      EXPECT_EQ(level, tc.start);
      EXPECT_EQ(h.QueryInt("SELECT MAX(seq) FROM ops"), seq) << "the whole command is dropped";
      // The refusal comes from the stock, but the firing goes with it: the lines stay unsent and
      // unsettled, as if the command had never been given.
      EXPECT_EQ(h.LiveCheck(check).Lines[0].SendState, "UNSENT");
      EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_consumed_lines"), 0);
    }
  }
}

// ---- automatic sold-out marks ----

struct Mark {
  // One expected follow-up operation; a step's marks are listed in the order in which they must be
  // published.
  std::string_view product;
  bool soldOut;
};

TEST_F(StockTest, AutomaticMarksFollowTheLevels) {
  const std::string check = h.OpenCheck(h.Owner());
  // These two ayran wait unfired until the last step. Until then yoğurt runs -100, 0, 0, 500, then
  // 0 after the waste and 300 after the restock, and the firing uses up what is left.
  Add(check, {{sample::kAyran, 2}});
  // Sent when köfte's automatic mark has just been released. From here on the mark is the owner's,
  // so the waste to zero does not mark köfte again and the next restock does not release it.
  const std::string manualKofte = fmt::format(R"({{"productId":"{}","soldOut":true}})", sample::kKofte);
  const std::string manualAyranOff = fmt::format(R"({{"productId":"{}","soldOut":false}})", sample::kAyran);
  // Yoğurt feeds ayran, köfte and the inactive product; kıyma feeds köfte.
  const struct {
    const char* name;
    std::string type, payload;
    std::vector<Mark> marks;
  } steps[] = {
      {"a level not started is never marked",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kYogurt, "OUT", 100),
       {}},
      {"a count of zero marks the active products",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kYogurt, "COUNT", 0),
       {{sample::kAyran, true}, {sample::kKofte, true}}},
      {"marked products are not marked again",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kYogurt, "COUNT", 0),
       {}},
      {"a restock of one item while another is out releases nothing",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kMeat, "IN", 1000),
       {}},
      {"a restock bringing the recipe back releases",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kYogurt, "IN", 500),
       {{sample::kAyran, false}, {sample::kKofte, false}}},
      {"a manual mark", "PRODUCT_SOLD_OUT_SET", manualKofte, {}},
      {"a manual release", "PRODUCT_SOLD_OUT_SET", manualAyranOff, {}},
      {"a manual release is marked again at zero",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kYogurt, "WASTE", 500),
       {{sample::kAyran, true}}},
      {"a restock never releases a manual mark",
       "STOCK_MOVEMENT_RECORDED",
       MovementJSON(stock::kYogurt, "IN", 300),
       {{sample::kAyran, false}}},
      {"firing consumes and marks", "CHECK_LINES_FIRED", checktest::Payload(check), {{sample::kAyran, true}}},
  };
  Events();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    h.Clock().Advance(std::chrono::seconds(1));
    auto r = Ok(h.Owner(), st.type, st.payload);
    const std::vector<Published> ev = Events();
    // The command's own operation, its consumption if any, then one operation per mark, in seq order.
    std::size_t next = 1;
    if (st.type == "CHECK_LINES_FIRED") {
      ASSERT_GE(ev.size(), 2u);
      EXPECT_EQ(ev[1].Type, "STOCK_CONSUMED");
      next = 2;
    }
    ASSERT_EQ(ev.size(), next + st.marks.size());
    // Seqs without a gap show that no further operation was written between the command and its
    // follow-ups.
    for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].Seq, r.Seq + static_cast<int64_t>(i));
    for (std::size_t i = 0; i < st.marks.size(); ++i) {
      const Published& p = ev[next + i];
      EXPECT_EQ(p.Type, "PRODUCT_SOLD_OUT_SET");
      EXPECT_EQ(p.Actor, h.Owner().UserID);
      ASSERT_EQ(p.After.SoldOut.size(), 1u);
      // The mark says "hub" while the operation's actor is the owner. That ByUserID is what tells
      // an automatic mark, which a restock may release, from one set by hand.
      EXPECT_EQ(p.After.SoldOut[0], (domain::SoldOut{.ProductID = s(st.marks[i].product),
                                                     .SoldOut = st.marks[i].soldOut,
                                                     .At = domain::FormatInstant(h.Clock().Now()),
                                                     .ByUserID = "hub"}));
    }
  }
  const State state = Probe::Snapshot(h.E());
  EXPECT_TRUE(state.SoldOut.at(s(sample::kKofte)).SoldOut);
  EXPECT_EQ(state.SoldOut.at(s(sample::kKofte)).ByUserID, h.Owner().UserID);
  EXPECT_FALSE(state.SoldOut.contains(s(sample::kInactive))) << "an inactive product is never marked";
  const std::vector<domain::StockLevel> levels = SortedStockLevels(state);
  // Yoğurt was moved first, yet meat comes first: the list is sorted by item id, not by the order
  // in which levels appeared.
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].StockItemID, stock::kMeat);
  EXPECT_EQ(levels[1].StockItemID, stock::kYogurt);
  h.Reopen();
  EXPECT_EQ(Probe::Snapshot(h.E()).SoldOut, state.SoldOut) << "the marks are stored";
}

TEST_F(StockTest, OnlyARestockReleases) {
  WithStore(h, [&](store::Tx& tx) {
    // A level above zero beside an automatic mark, a pair written directly so that the kind of
    // movement alone decides. OUT takes 500 to 400 and leaves the mark; IN brings it back to 500
    // and releases it.
    ASSERT_OK(tx.UpsertStockLevel(StartedLevel(stock::kYogurt, 500)));
    ASSERT_OK(tx.UpsertSoldOut(
        domain::SoldOut{.ProductID = s(sample::kAyran), .SoldOut = true, .At = kNow, .ByUserID = "hub"}));
  });
  auto out = Move(stock::kYogurt, "OUT", 100);
  ASSERT_OK(out);
  EXPECT_EQ(LastSeq(), out->Seq) << "above zero, but no restock: the mark stays";
  auto in = Move(stock::kYogurt, "IN", 100);
  ASSERT_OK(in);
  EXPECT_EQ(LastSeq(), in->Seq + 1);
  EXPECT_FALSE(Probe::Snapshot(h.E()).SoldOut.at(s(sample::kAyran)).SoldOut);
}

TEST(StockFollowUps, AFollowUpThatFailsValidationDropsTheCommand) {
  // A product id longer than an operation may carry: its automatic mark cannot be written.
  domain::MasterData m = testing::StockMaster();
  const std::string longID(129, 'p');
  // It must be active and have a recipe on yoğurt, or the count of zero would not try to mark it
  // and nothing would fail.
  m.Products.push_back(domain::MenuProduct{
      .ID = longID, .Name = "Uzun", .Category = "Çorba", .PriceKurus = 100, .Active = true});
  m.Config.Recipes.push_back(domain::Recipe{.ProductID = longID, .Components = {{s(stock::kYogurt), 1}}});
  EngineHarness h(EngineHarness::Setup{.Master = m});
  auto r = h.Exec(h.Owner(), "STOCK_MOVEMENT_RECORDED", MovementJSON(stock::kYogurt, "COUNT", 0));
  EXPECT_THAT(r, ErrorIs("POS_LIMIT_EXCEEDED"));
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM ops"), 1) << "the claim's only";
  EXPECT_EQ(h.QueryInt("SELECT COUNT(*) FROM stock_movements"), 0);
  const State st = Probe::Snapshot(h.E());
  // The movement was valid by itself, and so were the marks for ayran and köfte; the one failing
  // follow-up takes them all with it, in memory as in the file.
  EXPECT_TRUE(st.StockLevels.empty());
  EXPECT_TRUE(st.SoldOut.empty());
}

// ---- a new master data ----

TEST(MasterSoldOut, ReevaluatesOnlyAutomaticMarksAndRecipes) {
  using namespace sample;
  // Before: köfte and ayran have recipes on yoğurt; yoğurt is out (started, at zero).
  domain::MasterData before = testing::StockMaster();
  // This local hides the helper s(), which is why the test spells out std::string.
  State s;
  s.StockLevels.emplace(std::string(stock::kYogurt), StartedLevel(stock::kYogurt, 0));
  // Started and at zero, so that the recipe çorba gains below is out of stock from the start.
  s.StockLevels.emplace(std::string(stock::kMeat), StartedLevel(stock::kMeat, 0));
  auto mark = [](std::string_view product, bool soldOut, std::string_view by) {
    return domain::SoldOut{
        .ProductID = std::string(product), .SoldOut = soldOut, .At = kNow, .ByUserID = std::string(by)};
  };
  s.SoldOut.emplace(std::string(kAyran), mark(kAyran, true, "hub"));        // automatic
  s.SoldOut.emplace(std::string(kKofte), mark(kKofte, false, "u-1"));       // released by hand
  s.SoldOut.emplace(std::string(kInactive), mark(kInactive, true, "u-1"));  // manual

  // After: ayran's recipe is gone; çorba gets a recipe on kıyma; köfte still uses yoğurt; the inactive
  // product's recipe stays, and it is active now.
  domain::MasterData after = before;
  // The second recipe, ayran's, is left out and the other two are kept.
  after.Config.Recipes = {
      before.Config.Recipes[0], before.Config.Recipes[2],
      domain::Recipe{.ProductID = std::string(kCorba), .Components = {{std::string(stock::kMeat), 10}}}};
  after.Products[3].Active = true;
  const MasterIndex cur = BuildIndex(&before), next = BuildIndex(&after);
  const std::vector<domain::SoldOut> got = MasterSoldOut(s, cur, next, "2026-03-10T10:00:00.000Z");
  // Ayran's automatic mark has no recipe left to rest on, so it goes; çorba is out under the new
  // recipe and was not before, so it is marked. Both carry the time passed in, not the kNow of the
  // old marks.
  const std::vector<domain::SoldOut> want = {
      // byte order of product id: urun-ayran, urun-corba, urun-kofte, urun-pasif
      domain::SoldOut{.ProductID = std::string(kAyran),
                      .SoldOut = false,
                      .At = "2026-03-10T10:00:00.000Z",
                      .ByUserID = "hub"},
      domain::SoldOut{.ProductID = std::string(kCorba),
                      .SoldOut = true,
                      .At = "2026-03-10T10:00:00.000Z",
                      .ByUserID = "hub"},
      // köfte was out and active before and released by hand: it stays released; the manual mark is
      // untouched.
  };
  EXPECT_EQ(got, want);

  // The same master again changes nothing but what is automatic and still out.
  for (const domain::SoldOut& m : want) s.SoldOut.insert_or_assign(m.ProductID, m);
  EXPECT_TRUE(MasterSoldOut(s, next, next, kNow).empty());
}

// ---- the stored movements ----

TEST(StockMovementsRead, LimitsAndItems) {
  EngineHarness h;
  WithStore(h, [&](store::Tx& tx) {
    // 230 rows, more than the largest page of 200. Each tenth from 0 to 220 is meat, which makes
    // 23. All share one time, so it cannot order them; the rising seq passed with each row can.
    for (int i = 0; i < 230; ++i) {
      domain::StockMovement m{.ID = ids::NewV7(),
                              .StockItemID = s(i % 10 == 0 ? stock::kMeat : stock::kBread),
                              .Kind = "IN",
                              .QuantityMilli = i + 1,
                              .DeltaMilli = i + 1,
                              .LevelAfterMilli = i + 1,
                              .At = kNow,
                              .ByUserID = "u"};
      ASSERT_OK(tx.InsertStockMovement(m, i + 1));
    }
  });
  const struct {
    std::string_view item;
    // Zero and negative limits give the default of 50, 500 is cut to 200, and 7 is taken as it is.
    // An item without movements gives an empty list, not an error.
    int64_t limit;
    std::size_t rows;
  } cases[] = {{"", 0, 50}, {"", -3, 50},          {"", 500, 200},
               {"", 7, 7},  {stock::kMeat, 0, 23}, {stock::kSalt, 0, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.item, tc.limit));
    auto r = h.E().StockMovements(domain::StockMovementQuery{.StockItemID = s(tc.item), .Limit = tc.limit});
    ASSERT_OK(r);
    ASSERT_EQ(r->size(), tc.rows);
    // Only the unfiltered reads must begin with the last row; the newest meat row is i = 220, with
    // quantity 221.
    if (!r->empty() && tc.item.empty()) {
      EXPECT_EQ(r->front().QuantityMilli, 230) << "newest first";
    }
  }
}

}  // namespace
}  // namespace hub::engine
